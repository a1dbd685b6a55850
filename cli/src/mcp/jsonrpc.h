#pragma once

// JSON-RPC 2.0 messages as MCP exchanges them: one JSON object per message,
// no batches. Internal to the MCP server, whose every part reads or builds
// JSON, so the JSON library is included here rather than forward-declared.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelon_pay::mcp {

using Json = nlohmann::json;

namespace error_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
/// Implementation-defined: the server refuses more requests in progress.
inline constexpr int kServerBusy = -32000;
}  // namespace error_code

/// An error answer. It never carries a `data` member.
struct RpcError {
  int code = 0;
  std::string message;

  bool operator==(const RpcError&) const = default;
};

/// A request id: a string or an integer, echoed exactly as received. An
/// integer is kept as signed when it fits, so 5 and 5 compare equal whatever
/// the reader made of them; "5" and 5 stay different ids.
using RequestId = std::variant<std::int64_t, std::uint64_t, std::string>;

enum class MessageKind : std::uint8_t { request, notification, response };

/// One member of an object as written: order and repeated names kept.
struct Member {
  std::string name;
  Json value;
};

/// A message that is well formed as JSON-RPC. What its parameters mean is
/// for the method to judge.
struct Message {
  MessageKind kind = MessageKind::request;
  /// Requests and responses.
  std::optional<RequestId> id;
  /// Requests and notifications.
  std::string method;
  /// As sent; null when absent.
  Json params;
  /// A member named twice directly in `params` (the first such name).
  std::optional<std::string> repeated_param;
  /// The members of `params.arguments` as written, when it is an object:
  /// the arguments of a tool, whose decoding must see every member in
  /// order, repeated ones included.
  std::optional<std::vector<Member>> arguments;
};

/// Why a text is not a message, and the id to answer with when one could be
/// read (the answer carries a null id otherwise).
struct BadMessage {
  RpcError error;
  std::optional<RequestId> id;
};

/// Objects and arrays nest at most this deep in a message.
inline constexpr int kMaxNesting = 64;

/// Reads one message. Malformed JSON (invalid UTF-8 included) is
/// -32700 "Parse error"; JSON that is not a message (an array, a wrong
/// "jsonrpc", an id that is neither a string nor an integer, a top-level
/// member given twice, nesting deeper than `kMaxNesting`) is -32600.
std::expected<Message, BadMessage> parse_message(std::string_view text);

/// Finds the id of a message too long to be read whole, in constant memory:
/// fed the message's bytes in order, piece by piece, it keeps the first
/// top-level "id" whose value is an integer or a string (of at most
/// `kMaxIdBytes`). Clients may write the id last, so every piece counts.
class IdScanner {
 public:
  static constexpr std::size_t kMaxIdBytes = 256;

  void feed(std::string_view bytes);
  const std::optional<RequestId>& id() const { return id_; }

 private:
  enum class Expect : std::uint8_t { key, colon, value, other };
  void end_value();

  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Expect expect_ = Expect::other;
  // What is being copied: a top-level key, or the value of "id".
  enum class Copy : std::uint8_t { none, key, value };
  Copy copy_ = Copy::none;
  std::string copied_;
  bool copy_overflowed_ = false;
  bool in_number_ = false;
  bool id_value_next_ = false;
  std::optional<RequestId> id_;
};

/// An integer or string id; nothing for any other JSON value (null, a
/// number with a fraction or exponent, an integer beyond 64 bits).
std::optional<RequestId> id_from_json(const Json& value);
Json id_to_json(const RequestId& id);

/// {"id":...,"jsonrpc":"2.0","result":...}, compact.
std::string result_response(const RequestId& id, const Json& result);
/// {"error":{"code":...,"message":...},"id":...|null,"jsonrpc":"2.0"}.
std::string error_response(const std::optional<RequestId>& id, const RpcError& error);

/// Compact JSON on one line. Never throws: bytes that are not UTF-8 in a
/// string become U+FFFD.
std::string to_compact_text(const Json& value);

}  // namespace mirelon_pay::mcp
