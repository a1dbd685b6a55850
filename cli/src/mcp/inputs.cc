/*
 * Decodes the arguments of the pay, history and Pix-lookup tools into typed inputs, and builds the
 * JSON schemas advertised for them, both from one constant field list per record. decode_fields
 * matches each argument member to a field by name, decodes it by the field's type and checks that
 * required fields are present. The public decoders then take the values out by position, so those
 * positions must follow the order of the list. Error messages describe the value found through
 * found_text, quoted_text and float_text. Each schema is built once, on first use, and kept in a
 * function-local static.
 */
#include "cli/src/mcp/inputs.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay::mcp {

namespace {

namespace text = mirelon_pay_shared::text;

// ---- the fields of each record: one list serves the decoder and the schema ----

enum class FieldType : std::uint8_t { text, optional_text, int64 };

struct Field {
  std::string_view name;
  FieldType type;
  /// Advertised with "default": null.
  bool defaulted = false;
};

// The decoders read these by index (key 0, amount_cents 1, note 2, request_id 3, idempotency_key
// 4), so reordering this list means changing decode_pay_input to match.
constexpr Field kPayFields[] = {
    {"key", FieldType::text},
    {"amount_cents", FieldType::int64},
    {"note", FieldType::optional_text},
    {"request_id", FieldType::text},
    {"idempotency_key", FieldType::optional_text, true},
};
constexpr Field kHistoryFields[] = {{"id", FieldType::optional_text, true}};
constexpr Field kPixLookupFields[] = {{"key", FieldType::text}};

// Only optional_text may be absent; a text or int64 field left out makes decode_fields fail with
// "missing field".
bool required(const Field& field) { return field.type != FieldType::optional_text; }

// ---- decoding messages ----

// A text as the messages quote it: in double quotes, with the usual escapes
// for quotes, backslashes and control characters.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    // start marks where the code point began, so a printable one is copied as its original bytes.
    std::size_t start = pos;
    auto c = text::decode_utf8(s, pos);
    if (!c) {  // the reader accepts only UTF-8; keep the byte if one slips through
      out += s[pos++];
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out += s.substr(start, pos - start);
        }
    }
  }
  return out + "\"";
}

// What was found, as the messages name it.
std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Signed and unsigned JSON integers are both named "integer", so the message does not show how
    // the library stored the number.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + quoted_text(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(value), expected);
}

// ---- decoding ----

/// A decoded field: null (an optional text left absent), a text or a number.
using Value = std::variant<std::monostate, std::string, std::int64_t>;

Decoded<Value> decode_value(const Field& field, const Json& value) {
  switch (field.type) {
    case FieldType::optional_text:
      if (value.is_null()) return Value();
      // A non-null optional text falls through to the text check, so 5 gives "invalid type:
      // integer `5`, expected a string".
      [[fallthrough]];
    case FieldType::text:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return Value(value.get<std::string>());
    case FieldType::int64:
      // The JSON library stores non-negative numbers as unsigned; one above the int64 maximum,
      // such as 9223372036854775808, is rejected rather than wrapped to a negative.
      if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
        }
        return Value(static_cast<std::int64_t>(n));
      }
      if (value.is_number_integer()) return Value(value.get<std::int64_t>());
      // Floating point values are rejected even when whole, so 5.0 gives "invalid type: floating
      // point `5.0`, expected i64".
      return std::unexpected(invalid_type(value, "i64"));
  }
  // Reached only for a FieldType value outside the enumerators.
  return std::unexpected(invalid_type(value, "a value"));
}

/// The fields by position; unset for a field that was not given.
using Fields = std::vector<std::optional<Value>>;

Decoded<Fields> decode_fields(std::span<const Field> fields, const std::vector<Member>* arguments) {
  Fields values(fields.size());
  // Null arguments are treated as no members, so the call then fails on the first required field.
  if (arguments != nullptr) {
    for (const Member& member : *arguments) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != member.name) ++i;
      // Members with unknown names are skipped, not reported.
      if (i == fields.size()) continue;
      // A name that is given twice fails on its second occurrence, before that occurrence is
      // decoded.
      if (values[i]) return std::unexpected(fmt::format("duplicate field `{}`", fields[i].name));
      auto value = decode_value(fields[i], member.value);
      if (!value) return std::unexpected(std::move(value.error()));
      values[i] = std::move(*value);
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i] && required(fields[i])) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  }
  return values;
}

// Precondition: the value is set and holds a string. decode_fields guarantees this for text
// fields, which are required.
std::string take_text(std::optional<Value>& value) { return std::get<std::string>(std::move(*value)); }

std::optional<std::string> take_optional_text(std::optional<Value>& value) {
  // An absent field and an explicit null both give nullopt.
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(std::move(*value));
}

// ---- schemas ----

Json schema_of(std::string_view title, std::span<const Field> fields) {
  Json properties = Json::object();
  Json schema = Json::object();
  for (const Field& field : fields) {
    Json property = Json::object();
    switch (field.type) {
      case FieldType::text: property["type"] = "string"; break;
      case FieldType::optional_text: property["type"] = Json::array({"string", "null"}); break;
      case FieldType::int64:
        property["type"] = "integer";
        property["format"] = "int64";
        break;
    }
    // JSON null is written as the default.
    if (field.defaulted) property["default"] = nullptr;
    properties[std::string(field.name)] = std::move(property);
    // The "required" array is created by its first push_back, so a record with no required field,
    // such as HistoryInput, has no "required" key.
    if (required(field)) schema["required"].push_back(std::string(field.name));
  }
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["properties"] = std::move(properties);
  schema["title"] = std::string(title);
  schema["type"] = "object";
  return schema;
}

}  // namespace

Decoded<PayInput> decode_pay_input(const std::vector<Member>* arguments) {
  auto fields = decode_fields(kPayFields, arguments);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Fields& f = *fields;
  return PayInput{
      .key = take_text(f[0]),
      .amount_cents = std::get<std::int64_t>(*f[1]),
      .note = take_optional_text(f[2]),
      .request_id = take_text(f[3]),
      .idempotency_key = take_optional_text(f[4]),
  };
}

Decoded<HistoryInput> decode_history_input(const std::vector<Member>* arguments) {
  auto fields = decode_fields(kHistoryFields, arguments);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return HistoryInput{.id = take_optional_text((*fields)[0])};
}

Decoded<PixLookupInput> decode_pix_lookup_input(const std::vector<Member>* arguments) {
  auto fields = decode_fields(kPixLookupFields, arguments);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PixLookupInput{.key = take_text((*fields)[0])};
}

const Json& pay_input_schema() {
  // The schema is built on the first call; static initialization runs once, even when the first
  // calls happen on several threads.
  static const Json schema = schema_of("PayInput", kPayFields);
  return schema;
}

const Json& history_input_schema() {
  static const Json schema = schema_of("HistoryInput", kHistoryFields);
  return schema;
}

const Json& pix_lookup_input_schema() {
  static const Json schema = schema_of("PixLookupInput", kPixLookupFields);
  return schema;
}

const Json& empty_input_schema() {
  // Has no $schema, title or required list, unlike the schemas that schema_of builds.
  static const Json schema = {{"properties", Json::object()}, {"type", "object"}};
  return schema;
}

std::string float_text(double value) {
  // The shortest scientific form that reads back the same, then written out
  // without the exponent.
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back the same value.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  // Infinities and NaN have no exponent to expand, so they are returned as written.
  if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") return std::string(sci);

  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Digits before the decimal point.
  const int whole = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (whole <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
  } else if (whole >= count) {
    out += digits + std::string(static_cast<std::size_t>(whole - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole)) + "." + digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

}  // namespace mirelon_pay::mcp
