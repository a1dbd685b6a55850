/*
 * Tests the BR Code decoder and its command: parse_brcode splits a payload into a tree of tag,
 * two-digit length and value fields, tag_name labels ids, format_fields and render_fields print an
 * indented outline, and run wraps them into a text report or JSON envelope. Tables of payloads
 * with expected trees, error messages or printed text pin the trimming, the UTF-8 boundary rules,
 * control-character escaping and raw-value truncation. A randomized sweep of large and short
 * inputs checks that the parser returns either fields or an error, and that returned fields
 * reassemble to the input.
 */
#include "cli/src/commands/brcode.h"

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/src/text.h"

namespace mirelon_pay::commands::brcode {
namespace {

// A field whose value was not read as nested fields: children is nullopt, which the expected trees
// compare against, not an empty vector.
BrcodeFieldOutput leaf(std::string tag, std::string value) {
  return {std::move(tag), std::move(value), std::nullopt};
}

// A field whose value parsed in full as nested fields, kept in payload order.
BrcodeFieldOutput node(std::string tag, std::string value,
                       std::vector<BrcodeFieldOutput> children) {
  return {std::move(tag), std::move(value), std::move(children)};
}

// The outline of a payload that must parse.
std::string outline(std::string_view payload, std::size_t depth) {
  // A parse failure becomes text, so an outline comparison shows the message instead of
  // dereferencing an error.
  auto fields = parse_brcode(payload);
  if (!fields) return "parse error: " + fields.error().message();
  return format_fields(*fields, depth);
}

// Wraps gtest's stdout capture around `body` and returns what it printed, so tests can check that
// a call prints exactly something or nothing.
std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// A real static Pix code (CRC computed with CRC-16/CCITT-FALSE).
constexpr std::string_view kPixCode =
    "000201"
    "010212"
    "26580014br.gov.bcb.pix0136123e4567-e89b-12d3-a456-426614174000"
    "52040000"
    "5303986"
    "540510.00"
    "5802BR"
    "5913FULANO DE TAL"
    "6008BRASILIA"
    "62070503***"
    "63040EFC";

// Writing each field back as tag, two-digit length and value must give the
// trimmed text again, at every level that has children.
void expect_reassembles(const std::vector<BrcodeFieldOutput>& fields, std::string_view source) {
  std::string joined;
  for (const auto& f : fields) {
    // The length is the value's byte count, zero-padded to two digits, e.g. tag 53 with value
    // "986" gives "5303986".
    joined += fmt::format("{}{:02}{}", f.tag, f.value.size(), f.value);
    // Children must reassemble to their parent's value, so every nested level is checked too.
    if (f.children) expect_reassembles(*f.children, f.value);
  }
  // The source is trimmed first because the parser trims at each level; e.g. the child value "
  // 0000 " compares as "0000", rebuilt from the empty field 00.
  EXPECT_EQ(joined, mirelon_pay_shared::text::trim(source));
}

// ---- parsing ----

TEST(BrcodeParse, DecodesFieldTrees) {
  struct Case {
    std::string payload;
    std::vector<BrcodeFieldOutput> fields;
  };
  // A value becomes a node only when it parses in full as fields; "26060101Ã" stays a leaf because
  // the nested field 01 claims one byte and that byte cuts the two-byte Ã.
  const std::vector<Case> cases = {
      // Values shorter than a header never get children.
      {"00020153039865802BR", {leaf("00", "01"), leaf("53", "986"), leaf("58", "BR")}},
      {"26140004ABCD0102XY",
       {node("26", "0004ABCD0102XY", {leaf("00", "ABCD"), leaf("01", "XY")})}},
      {"59040000", {node("59", "0000", {leaf("00", "")})}},
      {"0000", {leaf("00", "")}},
      {"62070503***", {node("62", "0503***", {leaf("05", "***")})}},
      {"26140002800504ABCD",
       {node("26", "0002800504ABCD", {leaf("00", "80"), leaf("05", "ABCD")})}},
      {"261262080504ABCD",
       {node("26", "62080504ABCD", {node("62", "0504ABCD", {leaf("05", "ABCD")})})}},
      // Surrounding white space, ASCII or not, is not part of the payload.
      {"  \r\n00020153039865802BR \t\n", {leaf("00", "01"), leaf("53", "986"), leaf("58", "BR")}},
      {"\u3000\u00a0000201\u2003", {leaf("00", "01")}},
      // Inner blanks belong to the value.
      {"5903A B", {leaf("59", "A B")}},
      // A nested parse trims too.
      {"5906 0000 000201", {node("59", " 0000 ", {leaf("00", "")}), leaf("00", "01")}},
      // Nested failures are silent: the value simply has no children.
      {"59040A00", {leaf("59", "0A00")}},
      {"59040099", {leaf("59", "0099")}},
      // Ten bytes, nine characters; the nested id slot would cut the Ã.
      {"6010SÃO PAULO", {leaf("60", "SÃO PAULO")}},
      {"26060102Ã", {node("26", "0102Ã", {leaf("01", "Ã")})}},
      {"26060101Ã", {leaf("26", "0101Ã")}},
      // The checksum is shown, never checked.
      {"63041D3F", {leaf("63", "1D3F")}},
  };
  for (const auto& c : cases) {
    // Labels each failure with its payload, since every case otherwise reports from the same line.
    SCOPED_TRACE(c.payload);
    auto fields = parse_brcode(c.payload);
    // ASSERT returns from the whole test, so one unparsed payload stops the remaining cases rather
    // than reading an error as fields.
    ASSERT_TRUE(fields.has_value()) << fields.error().message();
    EXPECT_EQ(*fields, c.fields);
  }
}

// Each malformed payload must fail with exactly this message; positions count bytes, e.g. in
// "000201Ã000" the bad tag starts at byte 6, just after the first field.
TEST(BrcodeParse, RejectsMalformedPayloads) {
  struct Case {
    std::string payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "brcode payload cannot be empty"},
      {" \r\n\t ", "brcode payload cannot be empty"},
      {"\u3000\u2028", "brcode payload cannot be empty"},
      {"000", "invalid brcode format: incomplete TLV header"},
      {"000201630", "invalid brcode format: incomplete TLV header"},
      {"0A0201", "invalid tag 0A at position 0"},
      {"0000" "0 0201", "invalid tag 0  at position 4"},
      {"000201Ã000", "invalid tag Ã at position 6"},
      {"00A201", "invalid length for tag 00 at position 2"},
      {"00 201", "invalid length for tag 00 at position 2"},
      {"000000Ã", "invalid length for tag 00 at position 6"},
      {"000501", "invalid length for tag 00: expected 5 bytes"},
      {"5899XXXXXXXXXX", "invalid length for tag 58: expected 99 bytes"},
      // A slot or value that would cut a character.
      {"5901Ã", "invalid value for tag 59 at position 4: it ends inside a multi-byte character"},
      {"000201aÃ00", "invalid tag at position 6: it ends inside a multi-byte character"},
      {"0000000Ã",
       "invalid length for tag 00 at position 6: it ends inside a multi-byte character"},
      // Ids end up in the error report on a terminal: controls are escaped.
      {"000201\x1b[0201", "invalid tag \\x1b[ at position 6"},
      {"0002\xff\xfe", "invalid brcode format: payload is not valid UTF-8"},
      {"0002\xc3", "invalid brcode format: payload is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto fields = parse_brcode(c.payload);
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(fields.error().message(), c.message);
    // Errors are single flat messages with no chained causes.
    EXPECT_TRUE(fields.error().causes().empty());
  }
}

TEST(BrcodeParse, DecodesFullPixCode) {
  auto fields = parse_brcode(kPixCode);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  // Eleven top-level fields: 00, 01, 26, 52, 53, 54, 58, 59, 60, 62 and 63.
  ASSERT_EQ(fields->size(), 11u);
  expect_reassembles(*fields, kPixCode);
  // Names come from tag_name by id alone, so the ids nested under 26 are labelled with the
  // top-level names.
  EXPECT_EQ(format_fields(*fields, 1),
            "  - 00: Payload Format Indicator => 01\n"
            "  - 01: Point of Initiation Method => 12\n"
            "  - [26] Merchant Account Information\n"
            "    - 00: Payload Format Indicator => br.gov.bcb.pix\n"
            "    - 01: Point of Initiation Method => 123e4567-e89b-12d3-a456-426614174000\n"
            "    raw_value: 0014br.gov.bcb.pix0136123e4567-e89b-12d3-a456-426614174000\n"
            // MCC 0000 happens to read as an empty field 00.
            "  - [52] Merchant Category Code\n"
            "    - 00: Payload Format Indicator\n"
            "    raw_value: 0000\n"
            "  - 53: Transaction Currency => 986\n"
            "  - 54: Transaction Amount => 10.00\n"
            "  - 58: Country Code => BR\n"
            "  - 59: Merchant Name => FULANO DE TAL\n"
            "  - 60: Merchant City => BRASILIA\n"
            "  - [62] Additional Data Field Template\n"
            "    - 05: Field => ***\n"
            "    raw_value: 0503***\n"
            "  - 63: CRC16 => 0EFC\n");
}

// The deepest tree a 99-byte value can hold: 24 fields nested in each other.
TEST(BrcodeParse, DecodesDeepestNesting) {
  // Each pass wraps the payload in a field 00 with a four-byte header while the result still fits
  // in 99 bytes: sizes go 4, 8, up to 96, which is 24 wraps.
  std::string payload;
  while (payload.size() + 4 <= 99) payload = fmt::format("00{:02}{}", payload.size(), payload);
  auto fields = parse_brcode(payload);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  std::size_t depth = 0;
  // Walks down the single chain of children, counting one level per field list until a field has
  // none; the innermost "0000" has an empty value and so no children.
  for (const auto* level = &*fields; level; ++depth) {
    ASSERT_EQ(level->size(), 1u);
    level = level->front().children ? &*level->front().children : nullptr;
  }
  EXPECT_EQ(depth, 24u);
  expect_reassembles(*fields, payload);
}

// Whatever the input, the parser returns (fields or an error) and what it
// returns reassembles to the input; the outline of it can be built.
TEST(BrcodeParse, SurvivesArbitraryInput) {
  // A fixed seed makes the inputs, and so any failure, repeat from run to run.
  std::mt19937 rng(20240611);
  // Text of at least `size` bytes made of the given pieces.
  auto random_text = [&](std::size_t size, const std::vector<std::string>& pieces) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    while (out.size() < size) out += pieces[pick(rng)];
    return out;
  };
  std::vector<std::string> bytes;
  // Every byte value from 0 to 255, so invalid UTF-8 and control bytes are drawn too.
  for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
  const std::vector<std::string> digits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // Mostly zeros, so that short lengths and nested fields are common.
  const std::vector<std::string> mixed = {"0", "0", "0", "0", "1", "2", "5", "9", " ", "\t",
                                    "\n", "Ã", "€", "\x1b", "\u0085"};
  // The same 96-byte chain of 24 nested fields as DecodesDeepestNesting, repeated below to fill a
  // megabyte.
  std::string nested;
  while (nested.size() + 4 <= 99) nested = fmt::format("00{:02}{}", nested.size(), nested);

  constexpr std::size_t kMegabyte = 1 << 20;
  std::vector<std::string> inputs = {
      random_text(kMegabyte, bytes),
      random_text(kMegabyte, digits),
      random_text(kMegabyte, mixed),
  };
  // Repeated empty fields and repeated nested chains are the two well-formed megabytes the final
  // count expects to decode.
  std::string many_empty;
  while (many_empty.size() < kMegabyte) many_empty += "0000";
  inputs.push_back(many_empty);
  std::string many_nested;
  while (many_nested.size() < kMegabyte) many_nested += nested;
  inputs.push_back(many_nested);
  // Short inputs of 0 to 120 bytes, each possibly longer by one piece, drawn 5000 times from the
  // zero-heavy pieces.
  std::uniform_int_distribution<std::size_t> short_size(0, 120);
  for (int i = 0; i < 5000; ++i) {
    inputs.push_back(random_text(short_size(rng), mixed));
  }

  std::size_t parsed = 0;
  for (const auto& input : inputs) {
    auto fields = parse_brcode(input);
    // A failure only needs a non-empty message; a success must reassemble to the input and produce
    // an outline.
    if (!fields) {
      EXPECT_FALSE(fields.error().message().empty());
      continue;
    }
    ++parsed;
    expect_reassembles(*fields, input);
    EXPECT_FALSE(format_fields(*fields, 0).empty());
  }
  // The two regular megabytes must decode in full.
  EXPECT_GE(parsed, 2u);
}

// ---- names and outline ----

TEST(BrcodeTagName, NamesKnownIdsOnly) {
  // Only the listed ids get names; any other string, whether an unlisted two-digit id, empty or of
  // the wrong length, falls back to "Field".
  const std::vector<std::pair<std::string, std::string>> cases = {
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
      {"05", "Field"},
      {"27", "Field"},
      {"99", "Field"},
      {"", "Field"},
      {"0", "Field"},
      {"000", "Field"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(tag_name(id), name) << id;
}

TEST(BrcodeOutline, PrintsFieldsAtDepth) {
  // x76 gives the 80-character raw value "0076" plus 76 X, shown as its first 71 characters and
  // "…", 72 in all; the 68-X case is exactly 72 and kept whole.
  const std::string x76(76, 'X');
  const std::string y80(80, 'Y');
  // Thirty-five two-byte characters: 70 bytes, so the raw value is 74 bytes but only 39 characters
  // and stays under the cut.
  std::string a35;
  for (int i = 0; i < 35; ++i) a35 += "Ã";
  struct Case {
    std::string payload;
    std::size_t depth;
    std::string expected;
  };
  // Depth indents two spaces per level; a field with children prints "[id] name", its subtree one
  // level deeper, then raw_value, and a leaf prints "id: name => value", dropping " => " when the
  // value is empty; on leaf lines CR and LF each become a blank.
  const std::vector<Case> cases = {
      {"00020153039865802BR", 1,
       "  - 00: Payload Format Indicator => 01\n"
       "  - 53: Transaction Currency => 986\n"
       "  - 58: Country Code => BR\n"},
      {"000201", 0, "- 00: Payload Format Indicator => 01\n"},
      {"26140004ABCD0102XY", 1,
       "  - [26] Merchant Account Information\n"
       "    - 00: Payload Format Indicator => ABCD\n"
       "    - 01: Point of Initiation Method => XY\n"
       "    raw_value: 0004ABCD0102XY\n"},
      {"59040000", 1,
       "  - [59] Merchant Name\n"
       "    - 00: Payload Format Indicator\n"
       "    raw_value: 0000\n"},
      {"0000", 1, "  - 00: Payload Format Indicator\n"},
      // The parent's raw value comes after its whole subtree.
      {"261262080504ABCD", 1,
       "  - [26] Merchant Account Information\n"
       "    - [62] Additional Data Field Template\n"
       "      - 05: Field => ABCD\n"
       "      raw_value: 0504ABCD\n"
       "    raw_value: 62080504ABCD\n"},
      {"63041D3F", 1, "  - 63: CRC16 => 1D3F\n"},
      {"5906A\r\nB C", 1, "  - 59: Merchant Name => A  B C\n"},
      // raw_value is cut to 72 characters; leaf values never are.
      {"8080" "0076" + x76, 1,
       "  - [80] Transaction Details\n"
       "    - 00: Payload Format Indicator => " + x76 + "\n"
       "    raw_value: 0076" + x76.substr(0, 67) + "…\n"},
      {"8072" "0068" + x76.substr(0, 68), 1,
       "  - [80] Transaction Details\n"
       "    - 00: Payload Format Indicator => " + x76.substr(0, 68) + "\n"
       "    raw_value: 0068" + x76.substr(0, 68) + "\n"},
      {"5980" + y80, 1, "  - 59: Merchant Name => " + y80 + "\n"},
      // 74 bytes but 39 characters: not cut.
      {"2674" "0070" + a35, 1,
       "  - [26] Merchant Account Information\n"
       "    - 00: Payload Format Indicator => " + a35 + "\n"
       "    raw_value: 0070" + a35 + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outline(c.payload, c.depth), c.expected);
  }
  // An empty field list prints nothing at any depth.
  EXPECT_EQ(format_fields({}, 3), "");
}

// A payload must not be able to send escape sequences to the terminal or
// forge outline lines.
TEST(BrcodeOutline, EscapesControlCharacters) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"5906\x1b[31mX", "  - 59: Merchant Name => \\x1b[31mX\n"},
      {"5903\xc2\x9b" "A", "  - 59: Merchant Name => \\u{9b}A\n"},
      {"5902A\x7f", "  - 59: Merchant Name => A\\x7f\n"},
      {"5903A\tB", "  - 59: Merchant Name => A\\x09B\n"},
      {"6210" "0506\x1b]0;X\a",
       "  - [62] Additional Data Field Template\n"
       "    - 05: Field => \\x1b]0;X\\x07\n"
       "    raw_value: 0506\\x1b]0;X\\x07\n"},
      // Line breaks become blanks on a leaf line but stay visible, escaped,
      // in raw_value.
      {"6209" "0505A\r\nBC",
       "  - [62] Additional Data Field Template\n"
       "    - 05: Field => A  BC\n"
       "    raw_value: 0505A\\x0d\\x0aBC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outline(c.payload, 1), c.expected);
  }
}

TEST(BrcodeOutline, RenderWritesOutlineToStdout) {
  auto fields = parse_brcode("26140004ABCD0102XY");
  ASSERT_TRUE(fields.has_value());
  // render_fields must print exactly what format_fields returns.
  EXPECT_EQ(captured([&] { render_fields(*fields, 1); }), format_fields(*fields, 1));
}

// ---- the command ----

TEST(BrcodeRun, PrintsTextReport) {
  struct Case {
    std::string code;
    std::string expected;
  };
  // The report starts with the argument as received but escaped, then raw_length in bytes of that
  // untrimmed argument, then the field count and the outline at depth 1; e.g. "5904SÃO" is 8
  // bytes.
  const std::vector<Case> cases = {
      {"62070503***",
       "62070503***:\n"
       "  raw_length: 11\n"
       "  fields: 1\n"
       "  - [62] Additional Data Field Template\n"
       "    - 05: Field => ***\n"
       "    raw_value: 0503***\n"},
      {"000201",
       "000201:\n  raw_length: 6\n  fields: 1\n  - 00: Payload Format Indicator => 01\n"},
      // The argument is shown and counted as received, blanks included.
      {"  000201  ",
       "  000201  :\n  raw_length: 10\n  fields: 1\n  - 00: Payload Format Indicator => 01\n"},
      {"5904SÃO", "5904SÃO:\n  raw_length: 8\n  fields: 1\n  - 59: Merchant Name => SÃO\n"},
      {"\n000201\n",
       "\\x0a000201\\x0a:\n  raw_length: 8\n  fields: 1\n"
       "  - 00: Payload Format Indicator => 01\n"},
      {"5904\x1b[2J",
       "5904\\x1b[2J:\n  raw_length: 8\n  fields: 1\n  - 59: Merchant Name => \\x1b[2J\n"},
      {std::string(kPixCode),
       std::string(kPixCode) + ":\n  raw_length: " + std::to_string(kPixCode.size()) +
           "\n  fields: 11\n" + outline(kPixCode, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The result is assigned inside the lambda so that the call runs while stdout is captured.
    Result<void> result;
    std::string out = captured([&] { result = run({c.code}, false, false); });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out, c.expected);
  }
}

// Quiet suppresses output in both the text and the JSON mode, and a failure prints nothing either:
// the error comes back only in the result.
TEST(BrcodeRun, PrintsNothingWhenQuietOrFailing) {
  struct Case {
    std::string code;
    bool json;
    bool quiet;
    std::string error;  // empty when the command succeeds
  };
  const std::vector<Case> cases = {
      {"000201", false, true, ""},
      {"000201", true, true, ""},
      {"   ", false, false, "brcode payload cannot be empty"},
      {"   ", true, false, "brcode payload cannot be empty"},
      {"5901Ã", false, false,
       "invalid value for tag 59 at position 4: it ends inside a multi-byte character"},
      {"000501", true, true, "invalid length for tag 00: expected 5 bytes"},
  };
  for (const auto& c : cases) {
    // {:?} writes the code quoted and escaped, so blanks and control bytes stay readable in the
    // trace.
    SCOPED_TRACE(fmt::format("{:?} json={} quiet={}", c.code, c.json, c.quiet));
    Result<void> result;
    EXPECT_EQ(captured([&] { result = run({c.code}, c.json, c.quiet); }), "");
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// JSON escapes on its own, so the record keeps the argument byte for byte.
TEST(BrcodeRun, EmitsJsonEnvelope) {
  // The leading blank, the escape sequence and the trailing newline show that raw keeps the
  // argument untrimmed and unescaped while the parse itself still trims.
  const std::string code = " 62080504\x1b[2J\n";
  Result<void> result;
  std::string out = captured([&] { result = run({code}, true, false); });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // With exceptions off, bad JSON yields a discarded value instead of throwing, which the next
  // line checks.
  auto doc = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  EXPECT_EQ(doc["command"], "brcode-decode");
  EXPECT_EQ(doc["data"]["raw"], code);
  EXPECT_EQ(doc["data"]["field_count"], 1);
  // The leaf carries no children key at all, while the node carries its list.
  EXPECT_EQ(doc["data"]["fields"], nlohmann::json::parse(R"([{
      "tag": "62", "value": "0504\u001b[2J",
      "children": [{"tag": "05", "value": "\u001b[2J"}]}])"));
}

}  // namespace
}  // namespace mirelon_pay::commands::brcode
