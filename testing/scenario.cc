/*
 * Turns a JSON scenario into a flat list of scripted gRPC answers, and turns a recorded request
 * back into one JSON line. Each member name is looked up as a method of the `Mobile` service,
 * found in the proto file that declares `kelu::BalancesRequest`. That method's output type decides
 * how a "response" object becomes serialized protobuf bytes, and its input type decides how a
 * recorded body is shown as JSON. `parse_answer` checks one answer object, and `parse_scenario`
 * expands "repeat" and labels each error with the rpc name and the answer index. JSON type errors
 * thrown inside are caught once, at the top of `parse_scenario`.
 */
#include "testing/scenario.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "kelu.pb.h"

namespace mirelon_pay_testing {
namespace {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using nlohmann::json;

// Returns null when the service or the method is absent. `parse_scenario` reports that as an
// unknown rpc, and `request_json_line` then leaves "request" null.
const google::protobuf::MethodDescriptor* find_method(std::string_view rpc) {
  const auto* service = kelu::BalancesRequest::descriptor()->file()->FindServiceByName("Mobile");
  return service == nullptr ? nullptr : service->FindMethodByName(std::string(rpc));
}

// Builds an empty message of a generated type from its prototype. The caller owns the result.
std::unique_ptr<google::protobuf::Message> new_message(const google::protobuf::Descriptor* type) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Decodes two digits per byte, in either case. For example, "0A" gives 0, then 0 << 4 | 10 = 10,
// so one byte of value 10.
Result<std::string> from_hex(std::string_view hex) {
  // An odd length is rejected before any digit is read.
  if (hex.size() % 2 != 0) return fail("odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char c : hex.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return fail(fmt::format("invalid hex digit '{}'", c));
    }
    // After two digits the value is at most 255, so it fits a char.
    out += static_cast<char>(value);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  // Iterates as unsigned char so that high bytes print correctly: byte 0xff gives "ff", not a
  // sign-extended value.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Accepts an integer from 0 to 16, or one of the canonical names. For example, "UNAUTHENTICATED"
// gives 16 and 17 fails. The string "16" also fails, because strings are matched by name only.
Result<int> status_code(const json& code) {
  static const std::map<std::string, int, std::less<>> kCodes = {
      {"OK", 0},        {"CANCELLED", 1},       {"UNKNOWN", 2},           {"INVALID_ARGUMENT", 3},
      {"DEADLINE_EXCEEDED", 4}, {"NOT_FOUND", 5}, {"ALREADY_EXISTS", 6},  {"PERMISSION_DENIED", 7},
      {"RESOURCE_EXHAUSTED", 8}, {"FAILED_PRECONDITION", 9}, {"ABORTED", 10}, {"OUT_OF_RANGE", 11},
      {"UNIMPLEMENTED", 12}, {"INTERNAL", 13},  {"UNAVAILABLE", 14},      {"DATA_LOSS", 15},
      {"UNAUTHENTICATED", 16}};
  // gRPC knows codes 0 to 16 only; any other number would be cast into its
  // enum unchecked when the answer is sent.
  if (code.is_number_integer()) {
    // Reads the value as 64-bit so that a large number cannot wrap into range before the check.
    auto value = code.get<std::int64_t>();
    if (value >= 0 && value <= 16) return static_cast<int>(value);
    return fail(fmt::format("invalid status code {}: codes are 0 to 16", code.dump()));
  }
  if (code.is_string()) {
    auto found = kCodes.find(code.get<std::string>());
    if (found != kCodes.end()) return found->second;
  }
  return fail(fmt::format("invalid status code {}", code.dump()));
}

// Keys come out in the JSON object's iteration order, which is sorted. A non-object or a
// non-string value fails.
Result<std::vector<Header>> headers(const json& object) {
  std::vector<Header> out;
  if (!object.is_object()) return fail("metadata must be an object of strings");
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return fail("metadata must be an object of strings");
    out.emplace_back(key, value.get<std::string>());
  }
  return out;
}

// An answer may combine a message with a failing status, and then the message is sent first. For
// example, {"status": {"code": 0}} alone is rejected: code 0 with no body still needs
// "no_message".
Result<Answer> parse_answer(const google::protobuf::MethodDescriptor& method, const json& entry) {
  if (!entry.is_object()) return fail("an answer must be an object");
  Answer answer;
  if (entry.contains("response")) {
    auto message = new_message(method.output_type());
    // Protobuf's JSON parser takes text, so the member is dumped back to a string first. Field
    // names unknown to the output type make it fail.
    auto parsed = google::protobuf::util::JsonStringToMessage(entry["response"].dump(), message.get());
    if (!parsed.ok()) return fail("invalid response", std::string(parsed.message()));
    answer.body = message->SerializeAsString();
  }
  // When both "raw_hex" and "response" are given, "raw_hex" wins because it is assigned last.
  if (entry.contains("raw_hex")) {
    auto bytes = from_hex(entry["raw_hex"].get<std::string>());
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("invalid raw_hex"));
    answer.body = std::move(*bytes);
  }
  if (entry.contains("status")) {
    const json& status = entry["status"];
    // The code defaults to 0 when "status" has none. A "status" that is not an object throws here,
    // and `parse_scenario` catches the exception.
    auto code = status_code(status.value("code", json(0)));
    if (!code) return std::unexpected(std::move(code.error()));
    answer.code = *code;
    answer.message = status.value("message", "");
    auto details = from_hex(status.value("details_hex", ""));
    if (!details) return std::unexpected(std::move(details.error()).context("invalid details_hex"));
    answer.details = std::move(*details);
  }
  bool no_message = entry.value("no_message", false);
  answer.never = entry.value("never_answer", false);
  if (!answer.body && answer.code == 0 && !no_message && !answer.never) {
    return fail("an answer needs \"response\", \"raw_hex\", \"status\", \"no_message\" or \"never_answer\"");
  }
  answer.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  // A value of 0 means the answer waits on no request count, only on "delay_ms".
  answer.until_requests = entry.value("until_requests", std::size_t{0});
  if (entry.contains("metadata")) {
    auto entries = headers(entry["metadata"]);
    if (!entries) return std::unexpected(std::move(entries.error()));
    answer.initial_metadata = std::move(*entries);
  }
  if (entry.contains("trailers")) {
    auto entries = headers(entry["trailers"]);
    if (!entries) return std::unexpected(std::move(entries.error()));
    answer.trailing_metadata = std::move(*entries);
  }
  return answer;
}

}  // namespace

// Answers keep file order within each rpc, so the backend's per-rpc queue serves them in that
// order.
Result<std::vector<ScriptedAnswer>> parse_scenario(std::string_view json_text) {
  json scenario = json::parse(json_text, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) return fail("a scenario must be a JSON object");
  std::vector<ScriptedAnswer> out;
  try {
    for (const auto& [rpc, answers] : scenario.items()) {
      const auto* method = find_method(rpc);
      // The member name must be a method name of the service exactly as the proto declares it.
      if (method == nullptr) return fail(fmt::format("unknown rpc \"{}\"", rpc));
      if (!answers.is_array()) return fail(fmt::format("{}: answers must be an array", rpc));
      for (std::size_t i = 0; i < answers.size(); ++i) {
        auto answer = parse_answer(*method, answers[i]);
        // The index in the error context is zero-based, so the first answer of an rpc is "answer
        // 0".
        if (!answer) return std::unexpected(std::move(answer.error()).context(fmt::format("{} answer {}", rpc, i)));
        int repeat = answers[i].value("repeat", 1);
        // A "repeat" of 0 or less adds nothing. Each copy is a separate `ScriptedAnswer`.
        for (int n = 0; n < repeat; ++n) out.push_back({rpc, *answer});
      }
    }
  } catch (const json::exception& e) {
    // Wrong value types, such as a numeric "raw_hex" or a non-integer "repeat", throw rather than
    // fail and end up here.
    return fail("invalid scenario", e.what());
  }
  return out;
}

std::string request_json_line(const RecordedRequest& request) {
  json line = {{"rpc", request.rpc}, {"metadata", json::object()}, {"request", nullptr},
               {"request_hex", to_hex(request.body)}};
  // Repeated metadata keys collapse into one member, and the later value overwrites the earlier
  // one.
  for (const auto& [key, value] : request.metadata) line["metadata"][key] = value;
  if (const auto* method = find_method(request.rpc)) {
    auto message = new_message(method->input_type());
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    // A body that does not parse as the input type leaves "request" null, while "request_hex"
    // still carries the raw bytes.
    if (message->ParseFromString(request.body) &&
        google::protobuf::util::MessageToJsonString(*message, &text, options).ok()) {
      line["request"] = json::parse(text, nullptr, false);
    }
  }
  // Invalid UTF-8 in metadata or in the request is replaced instead of making `dump` throw.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirelon_pay_testing
