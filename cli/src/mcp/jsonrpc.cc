/*
 * Reads one JSON-RPC message, recovers the id of a message too long to read, and builds compact
 * answers. `parse_message` parses with a callback in which a `Tracker` sees what the finished
 * document hides: top-level and `params` members given twice, and the members of
 * `params.arguments` in written order. It then checks the document's shape step by step and sorts
 * it into a request, a notification or a response. `IdScanner` is a byte-level state machine whose
 * state lasts between `feed` calls, so a key, string or number split across pieces is still read
 * whole.
 */
#include "cli/src/mcp/jsonrpc.h"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace {

namespace text = mirelon_pay_shared::text;

// Thrown from the parse callback and carried out through `Json::parse`; `parse_message` catches it
// apart from the library's own errors, so it gets its own error code.
struct NestingTooDeep {};

// Follows the reader through the document to see what the finished value
// no longer shows: members given twice (the reader keeps the last), and the
// tool arguments in the order they were written.
class Tracker {
 public:
  // Called for every parse event and always returns true, so nothing is dropped from the parsed
  // document. On a closing bracket the frame is popped before `completed`, so a nested object or
  // array inside `arguments` is recorded as one member, under its key, in the enclosing frame.
  bool on_event(Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open(event == Json::parse_event_t::object_start);
        break;
      case Json::parse_event_t::key:
        on_key(parsed.get<std::string>());
        break;
      case Json::parse_event_t::value:
        completed(parsed);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        completed(parsed);
        break;
    }
    return true;
  }

  std::optional<std::string> repeated_top;
  std::optional<std::string> repeated_param;
  std::optional<std::vector<Member>> arguments;

 private:
  // Only three places are tracked: the outermost object, the `params` object directly in it, and
  // the `arguments` object directly in that.
  enum class Role : std::uint8_t { other, top, params, arguments };
  struct Frame {
    bool object = false;
    Role role = Role::other;
    std::string key;  // of the member being read
    // A member name is looked up here and not in the parsed object, because the parsed object
    // keeps only the last value of a repeated name.
    std::set<std::string, std::less<>> seen;
  };

  // A new frame's role comes from the key that its parent is reading, so a `params` or `arguments`
  // found at any other depth gets no role, and arrays never get one. With 64 frames open, the 65th
  // bracket throws, so at most `kMaxNesting` levels are read. If `arguments` is given twice, both
  // objects append to the one list, and the repeated name is reported as well.
  void open(bool object) {
    // The limit keeps a line of brackets from growing memory and stack.
    if (frames_.size() >= static_cast<std::size_t>(kMaxNesting)) throw NestingTooDeep{};
    Role role = Role::other;
    if (object && frames_.empty()) {
      role = Role::top;
    } else if (object && frames_.back().role == Role::top && frames_.back().key == "params") {
      role = Role::params;
    } else if (object && frames_.back().role == Role::params && frames_.back().key == "arguments") {
      role = Role::arguments;
      if (!arguments) arguments.emplace();
    }
    frames_.push_back({.object = object, .role = role});
  }

  // A repeated name is recorded only in the top and `params` roles, and only the first such name
  // in each; repeats inside other frames are ignored. `insert` copies the name before it is moved
  // into `key`.
  void on_key(std::string name) {
    Frame& frame = frames_.back();
    if (!frame.seen.insert(name).second) {
      if (frame.role == Role::top && !repeated_top) repeated_top = name;
      if (frame.role == Role::params && !repeated_param) repeated_param = name;
    }
    frame.key = std::move(name);
  }

  // Each finished value directly inside `arguments` is appended with the key it was read under, in
  // written order, repeats included. The empty check covers a document that is a single scalar.
  void completed(const Json& value) {
    if (!frames_.empty() && frames_.back().role == Role::arguments) {
      arguments->push_back({frames_.back().key, value});
    }
  }

  std::vector<Frame> frames_;
};

std::unexpected<BadMessage> bad(int code, std::string message, std::optional<RequestId> id = std::nullopt) {
  return std::unexpected(BadMessage{{code, std::move(message)}, std::move(id)});
}

// Names from the peer go into messages short.
std::string shown_name(std::string_view name) { return text::cut_bytes(name, 64); }

}  // namespace

// A non-negative integer that fits in `int64_t` is stored as signed, so 5 yields the same id
// however the parser typed it. 9223372036854775808 stays `uint64_t`, a negative integer is caught
// by the later signed check, and a float, bool, null or object gives nothing.
std::optional<RequestId> id_from_json(const Json& value) {
  if (value.is_string()) return RequestId(value.get<std::string>());
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return RequestId(static_cast<std::int64_t>(n));
    }
    return RequestId(n);
  }
  if (value.is_number_integer()) return RequestId(value.get<std::int64_t>());
  return std::nullopt;
}

Json id_to_json(const RequestId& id) {
  return std::visit([](const auto& v) { return Json(v); }, id);
}

// Closes the pending top-level value. Only the first complete, unclipped copy of an "id" value is
// parsed: a string copy includes its quotes, so escapes are decoded, while a copy such as "-" or
// "1.5" is discarded or is not an id. Every per-value flag is reset for the next member.
void IdScanner::end_value() {
  if (copy_ == Copy::value && !copy_overflowed_ && !id_) {
    Json value = Json::parse(copied_, nullptr, false);
    if (!value.is_discarded()) id_ = id_from_json(value);
  }
  copy_ = Copy::none;
  in_number_ = false;
  id_value_next_ = false;
  expect_ = Expect::other;
  copied_.clear();
}

void IdScanner::feed(std::string_view bytes) {
  // Stops copying at `kMaxIdBytes` and marks the copy as overflowed, so a clipped value is never
  // taken as the id.
  auto keep = [&](char c) {
    if (copied_.size() >= kMaxIdBytes) {
      copy_overflowed_ = true;
      return;
    }
    copied_.push_back(c);
  };
  for (char c : bytes) {
    // While a string is being copied, every byte is kept, the closing quote included. The escape
    // flag stops a backslash-quote from ending the string.
    if (in_string_) {
      if (copy_ != Copy::none) keep(c);
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (copy_ == Copy::key) {
          // The opening quote of a key is never kept, so what remains is the key's raw bytes. Only
          // a key written literally as `id`, with no escapes, matches.
          copied_.pop_back();  // the closing quote
          id_value_next_ = !copy_overflowed_ && copied_ == "id";
          copy_ = Copy::none;
          copied_.clear();
          expect_ = Expect::colon;
        } else if (copy_ == Copy::value) {
          end_value();
        }
      }
      continue;
    }
    // A number ends at the first byte outside its character set. That byte is then handled below
    // as usual, for example as the comma or closing brace that follows.
    if (in_number_) {
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        keep(c);
        continue;
      }
      end_value();
    }
    // Depth 1 is directly inside the outermost container; deeper members are skipped.
    const bool top = depth_ == 1;
    switch (c) {
      case '{':
      case '[':
        if (top && expect_ == Expect::value) end_value();  // an object or array is no id
        ++depth_;
        // Keys are expected only when the outermost value is an object.
        if (depth_ == 1) expect_ = c == '{' ? Expect::key : Expect::other;
        break;
      case '}':
      case ']': --depth_; break;
      case '"':
        in_string_ = true;
        // Reset for every string, copied or not, so an earlier overflow never affects the next
        // key.
        copy_overflowed_ = false;
        if (top && expect_ == Expect::key) {
          copy_ = Copy::key;
        } else if (top && expect_ == Expect::value && id_value_next_) {
          copy_ = Copy::value;
          keep(c);
        }
        break;
      case ':':
        if (top && expect_ == Expect::colon) expect_ = Expect::value;
        break;
      case ',':
        if (top) {
          expect_ = Expect::key;
          id_value_next_ = false;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n': break;
      default:
        // An id value can start a number only with a digit or '-'. Any other bare byte at a value
        // position (null, true or false) ends the value with no id.
        if (top && expect_ == Expect::value && id_value_next_ && ((c >= '0' && c <= '9') || c == '-')) {
          copy_ = Copy::value;
          copy_overflowed_ = false;
          in_number_ = true;
          keep(c);
        } else if (top && expect_ == Expect::value) {
          end_value();  // null, true, false: no id
        }
        break;
    }
  }
}

// Checks run in order: JSON syntax, nesting depth, the further check of the text, the top-level
// shape, a repeated top-level member, `jsonrpc`, the id, then the kind. Each error carries
// whatever id had been read by then.
std::expected<Message, BadMessage> parse_message(std::string_view input) {
  Tracker tracker;
  Json doc;
  try {
    doc = Json::parse(input.begin(), input.end(),
                      [&](int, Json::parse_event_t event, Json& parsed) { return tracker.on_event(event, parsed); });
  } catch (const Json::exception&) {
    return bad(error_code::kParseError, "Parse error");
  } catch (const NestingTooDeep&) {
    return bad(error_code::kInvalidRequest,
               fmt::format("Invalid Request: nesting deeper than {} levels", kMaxNesting));
  }
  if (mirelon_pay_shared::text::json_nul_error(input)) return bad(error_code::kParseError, "Parse error");

  if (doc.is_array()) return bad(error_code::kInvalidRequest, "Invalid Request: batches are not supported");
  if (!doc.is_object()) return bad(error_code::kInvalidRequest, "Invalid Request: a message is a JSON object");

  // The id is read before the duplicate check so that error can still be answered with it. When
  // `id` itself is repeated, `doc["id"]` holds only the last value, so no id is used.
  const bool has_id = doc.contains("id");
  std::optional<RequestId> id = has_id ? id_from_json(doc["id"]) : std::nullopt;
  if (tracker.repeated_top) {
    // With two ids there is no telling which one to answer.
    if (*tracker.repeated_top == "id") id.reset();
    return bad(error_code::kInvalidRequest,
               fmt::format("Invalid Request: duplicate field `{}`", shown_name(*tracker.repeated_top)), id);
  }
  // A `jsonrpc` that is not the string "2.0", whatever its type, compares unequal and is refused.
  if (auto version = doc.find("jsonrpc"); version == doc.end() || *version != "2.0") {
    return bad(error_code::kInvalidRequest, R"(Invalid Request: "jsonrpc" must be "2.0")", id);
  }
  // An id of the wrong type is answered with a null id, since there is none to echo.
  if (has_id && !id) {
    return bad(error_code::kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }

  if (auto method = doc.find("method"); method != doc.end()) {
    if (!method->is_string()) return bad(error_code::kInvalidRequest, "Invalid Request: method must be a string", id);
    Message message;
    // An id member present with a null value was already refused above, so a notification is
    // exactly a message with no id member.
    message.kind = has_id ? MessageKind::request : MessageKind::notification;
    message.id = std::move(id);
    message.method = method->get<std::string>();
    if (auto params = doc.find("params"); params != doc.end()) message.params = std::move(*params);
    message.repeated_param = std::move(tracker.repeated_param);
    message.arguments = std::move(tracker.arguments);
    return message;
  }
  // A response needs an id and exactly one of `result` or `error`; with both or neither, it falls
  // through to the final error.
  if (has_id && doc.contains("result") != doc.contains("error")) {
    Message message;
    message.kind = MessageKind::response;
    message.id = std::move(id);
    return message;
  }
  return bad(error_code::kInvalidRequest, "Invalid Request: neither a request, a notification nor a response", id);
}

// The library stores object members in sorted order, so the text always comes out as id, jsonrpc,
// result.
std::string result_response(const RequestId& id, const Json& result) {
  Json doc = Json::object();
  doc["jsonrpc"] = "2.0";
  doc["id"] = id_to_json(id);
  doc["result"] = result;
  return to_compact_text(doc);
}

std::string error_response(const std::optional<RequestId>& id, const RpcError& error) {
  Json doc = Json::object();
  doc["jsonrpc"] = "2.0";
  doc["id"] = id ? id_to_json(*id) : Json(nullptr);
  doc["error"] = {{"code", error.code}, {"message", error.message}};
  return to_compact_text(doc);
}

std::string to_compact_text(const Json& value) {
  // Indent -1 gives one line; `ensure_ascii` false keeps UTF-8 as it is, and the replace handler
  // substitutes invalid bytes instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirelon_pay::mcp
