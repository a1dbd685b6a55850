#pragma once

// The arguments of the four tools that take some: their JSON Schemas and
// their decoding from a `tools/call` request. Decoding keeps every text as
// sent; what the values must satisfy beyond their types is the tools' to
// check.

#include <expected>
#include <string>
#include <vector>

#include "cli/src/mcp/backend.h"
#include "cli/src/mcp/jsonrpc.h"

namespace mirelon_pay::mcp {

/// A decoded record, or the reason it is not one, as "missing field `key`",
/// "duplicate field `key`", "invalid type: integer `5`, expected a string"
/// or "invalid value: integer `9223372036854775808`, expected i64".
template <class T>
using Decoded = std::expected<T, std::string>;

/// `arguments` is the request's arguments object member by member as
/// written; null when the request has none (read as an empty object).
/// Members are read in order and the first failure is reported; members of
/// other names are skipped unread.
Decoded<PayInput> decode_pay_input(const std::vector<Member>* arguments);
Decoded<HistoryInput> decode_history_input(const std::vector<Member>* arguments);
Decoded<PixLookupInput> decode_pix_lookup_input(const std::vector<Member>* arguments);

/// The advertised JSON Schema of each input (draft 2020-12), built from the
/// same field lists as the decoders. Built once.
const Json& pay_input_schema();
const Json& history_input_schema();
const Json& pix_lookup_input_schema();
/// {"properties":{},"type":"object"}: the tools without arguments.
const Json& empty_input_schema();

/// A JSON number with a fraction or exponent as the decoding messages show
/// it: the shortest text that reads back to the same double, never with an
/// exponent, and with ".0" when it has no fraction ("1.5", "100.0").
std::string float_text(double value);

}  // namespace mirelon_pay::mcp
