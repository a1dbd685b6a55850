#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace mirelon_pay_shared::client {

/// Checks that `bytes` are a well-formed encoding of the message `type`
/// under strict rules: a declared field must arrive with its own wire type
/// and strings must be UTF-8. Returns nothing when the bytes are fine, else
/// the error text "failed to decode Protobuf message: " followed by the
/// "Message.field: " contexts from the innermost field outwards and the
/// reason.
///
/// protobuf's own parser files a declared field of the wrong wire type under
/// unknown fields and succeeds, which would turn a broken answer into a
/// plausible-looking default; this check runs before it.
std::optional<std::string> check_wire(const google::protobuf::Descriptor& type,
                                      std::string_view bytes);

}  // namespace mirelon_pay_shared::client
