#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/error.h"
#include "testing/test_backend.h"

namespace mirelon_pay_testing {

/// One scripted answer for one RPC, in file order.
struct ScriptedAnswer {
  std::string rpc;
  Answer answer;
};

/// Reads a scenario: a JSON object whose members are RPC names of
/// `kelu.Mobile`, each an array of answer objects:
///
///   {"response": {...}}        the response message in protobuf's JSON form
///   {"raw_hex": "0a03..."}     these bytes as the message, valid or not
///   {"no_message": true}       status OK without a message
///   {"never_answer": true}     holds the call and never answers it
///   {"status": {"code": 16, "message": "...", "details_hex": "..."}}
///                              a failed call ("code", 0 to 16, may also be
///                              a name such as "UNAUTHENTICATED"); with "response"
///                              or "raw_hex" the message is sent first
///   "delay_ms": 500            wait before answering
///   "until_requests": 2        before that, wait until the backend has
///                              received two requests in all
///   "metadata" / "trailers": {"key": "value"}
///   "repeat": 3                the same answer three times
mirelon_pay_shared::Result<std::vector<ScriptedAnswer>> parse_scenario(std::string_view json_text);

/// A recorded request as one JSON line (no line feed): {"rpc", "metadata"
/// (object, keys sorted), "request" (the message in protobuf's JSON form with
/// the schema's field names, or null when it does not parse), "request_hex"}.
std::string request_json_line(const RecordedRequest& request);


}  // namespace mirelon_pay_testing
