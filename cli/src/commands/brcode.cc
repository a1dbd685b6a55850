#include "cli/src/commands/brcode.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/src/display.h"
#include "shared/src/text.h"

namespace mirelon_pay::commands::brcode {

namespace text = mirelon_pay_shared::text;
using mirelon_pay_shared::fail;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool both_digits(std::string_view two) { return is_digit(two[0]) && is_digit(two[1]); }

// On valid UTF-8 a boundary cuts a character exactly when the byte after it
// is a continuation byte.
bool splits_char(std::string_view s, std::size_t pos) {
  return pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80;
}

// One level of the tree; `payload` must be valid UTF-8. Each nested call
// works on a value of at most 99 bytes, so the recursion is at most about
// 25 levels deep and costs at most 99 bytes of work per level.
Result<std::vector<BrcodeFieldOutput>> parse_fields(std::string_view payload) {
  const std::string_view s = text::trim(payload);
  if (s.empty()) return fail("brcode payload cannot be empty");

  std::vector<BrcodeFieldOutput> fields;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos < 4) return fail("invalid brcode format: incomplete TLV header");

    // A slot made of digits cannot end inside a character, so the split
    // checks only decide which error a malformed slot gets.
    const std::string_view id = s.substr(pos, 2);
    if (!both_digits(id)) {
      if (splits_char(s, pos + 2)) {
        return fail(fmt::format(
            "invalid tag at position {}: it ends inside a multi-byte character", pos));
      }
      // The id goes to a terminal in the error report: no raw controls.
      return fail(fmt::format("invalid tag {} at position {}", text::escape_controls(id), pos));
    }
    const std::string_view length = s.substr(pos + 2, 2);
    if (!both_digits(length)) {
      if (splits_char(s, pos + 4)) {
        return fail(fmt::format(
            "invalid length for tag {} at position {}: it ends inside a multi-byte character",
            id, pos + 2));
      }
      return fail(fmt::format("invalid length for tag {} at position {}", id, pos + 2));
    }

    const std::size_t n = static_cast<std::size_t>((length[0] - '0') * 10 + (length[1] - '0'));
    const std::size_t start = pos + 4;
    if (n > s.size() - start) {
      return fail(fmt::format("invalid length for tag {}: expected {} bytes", id, n));
    }
    if (splits_char(s, start + n)) {
      return fail(fmt::format(
          "invalid value for tag {} at position {}: it ends inside a multi-byte character", id,
          start));
    }

    const std::string_view value = s.substr(start, n);
    BrcodeFieldOutput field{std::string(id), std::string(value), std::nullopt};
    // Any value that reads as fields is shown as a template, whatever its
    // id; one that does not is simply a plain value. A value shorter than a
    // header cannot hold a field, so most leaves skip the attempt.
    if (value.size() >= 4) {
      if (auto children = parse_fields(value); children && !children->empty()) {
        field.children = std::move(*children);
      }
    }
    fields.push_back(std::move(field));
    pos = start + n;
  }
  return fields;
}

// A leaf value on one line: line breaks become blanks, other controls are
// escaped so that a payload cannot drive the terminal.
std::string leaf_text(std::string_view value) {
  std::string flat(value);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text::escape_controls(flat);
}

void append_outline(std::string& out, const std::vector<BrcodeFieldOutput>& fields,
                    std::size_t depth) {
  const std::string indent(2 * depth, ' ');
  for (const BrcodeFieldOutput& field : fields) {
    const std::string_view name = tag_name(field.tag);
    if (field.children) {
      out += fmt::format("{}- [{}] {}\n", indent, field.tag, name);
      append_outline(out, *field.children, depth + 1);
      // Line feeds are escaped as well: a raw value must not forge lines of
      // the outline.
      out += fmt::format("{}  raw_value: {}\n", indent,
                         text::escape_controls(display::truncate_chars(field.value, 72)));
    } else if (field.value.empty()) {
      out += fmt::format("{}- {}: {}\n", indent, field.tag, name);
    } else {
      out += fmt::format("{}- {}: {} => {}\n", indent, field.tag, name, leaf_text(field.value));
    }
  }
}

}  // namespace

Result<std::vector<BrcodeFieldOutput>> parse_brcode(std::string_view payload) {
  // Rejecting broken UTF-8 once here keeps every nested value (cut on
  // character boundaries) valid, and keeps the JSON writer from failing.
  if (!text::is_valid_utf8(payload)) {
    return fail("invalid brcode format: payload is not valid UTF-8");
  }
  return parse_fields(payload);
}

std::string_view tag_name(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames{{
      {"00", "Payload Format Indicator"},
      {"01", "Point of Initiation Method"},
      {"26", "Merchant Account Information"},
      {"52", "Merchant Category Code"},
      {"53", "Transaction Currency"},
      {"54", "Transaction Amount"},
      {"58", "Country Code"},
      {"59", "Merchant Name"},
      {"60", "Merchant City"},
      {"62", "Additional Data Field Template"},
      {"63", "CRC16"},
      {"80", "Transaction Details"},
  }};
  for (const auto& [tag, name] : kNames) {
    if (tag == id) return name;
  }
  return "Field";
}

std::string format_fields(const std::vector<BrcodeFieldOutput>& fields, std::size_t depth) {
  std::string out;
  append_outline(out, fields, depth);
  return out;
}

void render_fields(const std::vector<BrcodeFieldOutput>& fields, std::size_t depth) {
  display::write_stdout(format_fields(fields, depth));
}

std::string format_report(const BrcodeOutput& output) {
  std::string out = fmt::format("{}:\n  raw_length: {}\n  fields: {}\n",
                                text::escape_controls(output.raw), output.raw.size(),
                                output.field_count);
  out += format_fields(output.fields, 1);
  return out;
}

Result<void> run(BrcodeArgs args, bool json, bool quiet) {
  auto fields = parse_brcode(args.code);
  if (!fields) return std::unexpected(std::move(fields.error()));

  BrcodeOutput output;
  output.field_count = fields->size();
  output.fields = std::move(*fields);
  output.raw = std::move(args.code);

  if (json) return display::emit(display::CommandName::BrcodeDecode, output, true, quiet);
  if (!quiet) display::write_stdout(format_report(output));
  return {};
}

}  // namespace mirelon_pay::commands::brcode
