#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelon_pay_shared::client {

/// One response header or trailer as received.
using MetadataPair = std::pair<std::string, std::string>;

/// The standard CamelCase name of a gRPC status code ("Unauthenticated");
/// codes outside the standard range are written as "Code({})".
std::string status_code_name(int code);

/// `text` as a double-quoted literal: quotes, backslashes and control
/// characters escaped; bytes that are not UTF-8 become U+FFFD.
std::string quote_debug(std::string_view text);

/// The error text of a failed call: "status: {}, message: {}, details: {},
/// metadata: {}" with the code name, the quoted message, the details as a
/// list of byte values and the response metadata received with the failure.
std::string format_status(int code, std::string_view message, std::string_view details,
                          const std::vector<MetadataPair>& metadata);

/// A failure status as the program reports it.
struct CallStatus {
  int code = 0;
  std::string message;
};

/// Rewrites the gRPC library's own texts for the failures that the program
/// reports in its own words: an oversized response (OutOfRange with the
/// sizes) and an HTTP error answer without a gRPC status. Anything else is
/// returned unchanged.
CallStatus translate_library_status(CallStatus status);

}  // namespace mirelon_pay_shared::client
