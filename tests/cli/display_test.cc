// The output layer: money text, truncation, agent name, the JSON envelope
// and the two text renderers. Standard output is not a terminal in tests.
#include "cli/src/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/output.h"
#include "shared/src/error.h"

namespace mirelon_pay::display {
namespace {

using json = nlohmann::json;

// The dot is the decimal separator, there is no digit grouping, and the minus follows the "R$ "
// prefix. INT64_MIN shows its full magnitude, 92233720368547758.08, one cent more than INT64_MAX.
TEST(DisplayTest, CentsToBrl) {
  EXPECT_EQ(cents_to_brl(0), "R$ 0.00");
  EXPECT_EQ(cents_to_brl(5), "R$ 0.05");
  EXPECT_EQ(cents_to_brl(-5), "R$ -0.05");
  EXPECT_EQ(cents_to_brl(-150), "R$ -1.50");
  EXPECT_EQ(cents_to_brl(1234), "R$ 12.34");
  EXPECT_EQ(cents_to_brl(123456789), "R$ 1234567.89");
  EXPECT_EQ(cents_to_brl(INT64_MAX), "R$ 92233720368547758.07");
  EXPECT_EQ(cents_to_brl(INT64_MIN), "R$ -92233720368547758.08");
}

// The sign is split from an unsigned magnitude. That is what lets INT64_MIN's 9223372036854775808
// cents come out as 92233720368547758 reais and 8 centavos.
TEST(DisplayTest, MoneyPartsOfTheMagnitude) {
  struct Case {
    std::int64_t cents;
    bool negative;
    std::uint64_t reais;
    unsigned centavos;
  };
  const Case cases[] = {{0, false, 0, 0},
                        {5, false, 0, 5},
                        {-150, true, 1, 50},
                        {123456789, false, 1234567, 89},
                        {INT64_MAX, false, 92233720368547758u, 7},
                        {INT64_MIN, true, 92233720368547758u, 8}};
  for (const Case& c : cases) {
    MoneyParts parts = money_parts(c.cents);
    EXPECT_EQ(parts.negative, c.negative) << c.cents;
    EXPECT_EQ(parts.reais, c.reais) << c.cents;
    EXPECT_EQ(parts.centavos, c.centavos) << c.cents;
  }
}

// The limit includes the ellipsis. Six characters at limit 4 keep three plus the ellipsis, a limit
// of 1 leaves only the ellipsis, and 0 leaves nothing.
TEST(DisplayTest, TruncateCountsCharacters) {
  EXPECT_EQ(truncate_chars("abcdef", 4), "abc\u2026");
  EXPECT_EQ(truncate_chars("abcd", 4), "abcd");
  EXPECT_EQ(truncate_chars("ãéíõ", 4), "ãéíõ");  // four characters, eight bytes
  EXPECT_EQ(truncate_chars("ãéíõú", 4), "ãéí\u2026");
  EXPECT_EQ(truncate_chars("ab", 1), "\u2026");
  EXPECT_EQ(truncate_chars("ab", 0), "");
  EXPECT_EQ(truncate_chars("", 0), "");
}

// Outer whitespace is trimmed. Each inner space, control character or no-break space becomes one
// hyphen, and both kinds of slash become an underscore. Accented letters pass through, and a name
// left with only hyphens becomes empty.
TEST(DisplayTest, SanitizesAgentNames) {
  EXPECT_EQ(sanitize_agent_name("  My Agent/1 "), "My-Agent_1");
  EXPECT_EQ(sanitize_agent_name("a\\b"), "a_b");
  EXPECT_EQ(sanitize_agent_name("---"), "");
  EXPECT_EQ(sanitize_agent_name(" \t "), "");
  EXPECT_EQ(sanitize_agent_name("a\x1b[1mb"), "a-[1mb");
  EXPECT_EQ(sanitize_agent_name("ação\u00a0x"), "ação-x");
  EXPECT_EQ(sanitize_agent_name("a  b"), "a--b");
}

// The first call whose sanitised name is non-empty fixes the name; a blank name does not take the
// slot. Because a set name is kept for later calls, this test depends on nothing earlier in the
// process having set one.
TEST(DisplayTest, AgentNameIsSetOnce) {
  set_agent_name("  ");
  EXPECT_FALSE(current_agent_name());
  set_agent_name("first one");
  set_agent_name("second");
  EXPECT_EQ(current_agent_name(), "first-one");
}

// Pretty output indents by two spaces, puts "command" before "data" and has no trailing newline.
// The data may be an object, an object holding an empty array, or a bare string.
TEST(EnvelopeTest, PrettyBytes) {
  auto text = write_envelope_pretty(CommandName::Balance, to_json_value(BalanceOutput{12345}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"command\": \"balance\",\n  \"data\": {\n    \"available_cents\": 12345\n  }\n}");
  EXPECT_EQ(*write_envelope_pretty(CommandName::Deposit, to_json_value(KeysOutput{})),
            "{\n  \"command\": \"deposit\",\n  \"data\": {\n    \"keys\": []\n  }\n}");
  EXPECT_EQ(*write_envelope_pretty(CommandName::Login, json("PIN sent")),
            "{\n  \"command\": \"login\",\n  \"data\": \"PIN sent\"\n}");
}

// Compact output has no spaces. Tab, newline and other low control bytes are JSON-escaped, while
// slash, é and the DEL byte stay raw and the quote gets a backslash.
TEST(EnvelopeTest, CompactBytesAndEscapes) {
  std::string out;
  ASSERT_TRUE(write_envelope_compact(CommandName::Whoami, to_json_value(WhoamiOutput{}), out));
  EXPECT_EQ(out, R"({"command":"whoami","data":{"has_session":false}})");
  out.clear();
  ASSERT_TRUE(write_envelope_compact(CommandName::McpServe, json("a\tb\nc\x01/é\x7f\""), out));
  EXPECT_EQ(out, "{\"command\":\"mcp-serve\",\"data\":\"a\\tb\\nc\\u0001/é\x7f\\\"\"}");
  out.clear();
  // Text that is not UTF-8 is replaced, not an abort.
  EXPECT_TRUE(write_envelope_compact(CommandName::History, json("\xff"), out));
}

// The JSON name joins words with hyphens, while the text title uses spaces.
TEST(EnvelopeTest, CommandNames) {
  EXPECT_EQ(json_text(CommandName::PixList), "pix-list");
  EXPECT_EQ(json_text(CommandName::BrcodeDecode), "brcode-decode");
  EXPECT_EQ(json_text(CommandName::McpServe), "mcp-serve");
  EXPECT_EQ(text_title(CommandName::McpServe), "mcp serve");
  EXPECT_EQ(text_title(CommandName::SetupMcp), "setup mcp");
  EXPECT_EQ(json_text(CommandName::Limits), "limits");
}

// An absent optional member is omitted here ("value") but written as null there ("note"). Empty
// lists become [], a 4294967295 count stays unsigned, and keys come out sorted. PixKeyOutput and
// AccountKeyOutput serialise identically although their constructors take the two strings in
// opposite order.
TEST(OutputRecordTest, MembersAndOmissions) {
  EXPECT_EQ(to_json_value(BrcodeFieldOutput{"00", "01", std::nullopt}).dump(), R"({"tag":"00","value":"01"})");
  EXPECT_EQ(to_json_value(TransactionDetailOutput{}).at("note"), json(nullptr));
  EXPECT_EQ(to_json_value(AccountOutput{}).at("stark_pix_keys"), json::array());
  LimitsOutput limits;
  limits.max_available_in_up_to_hours = 4294967295u;
  EXPECT_EQ(to_json_value(limits).at("max_available_in_up_to_hours").dump(), "4294967295");
  EXPECT_EQ(to_json_value(WhoamiOutput{true, "a"}).dump(), R"({"agent_name":"a","has_session":true})");
  EXPECT_EQ(to_json_value(PixKeyOutput{"k", "evp"}).dump(), to_json_value(AccountKeyOutput{"evp", "k"}).dump());
  EXPECT_EQ(to_json_value(LogoutOutput{true}).dump(), R"({"session_cleared":true})");
}

// The four-scalar array is listed inline, while the five-element array and any array holding an
// array collapse to an item count. Objects always collapse to a field count. Strings are printed
// without quotes.
TEST(RendererTest, ValueToText) {
  EXPECT_EQ(value_to_text(json::parse(R"([1, "x", null, true])")), "[1, x, null, true]");
  EXPECT_EQ(value_to_text(json::parse("[1,2,3,4,5]")), "[5 items]");
  EXPECT_EQ(value_to_text(json::parse("[[1]]")), "[1 items]");
  EXPECT_EQ(value_to_text(json::parse("[]")), "[]");
  EXPECT_EQ(value_to_text(json::object()), "{0 fields}");
  EXPECT_EQ(value_to_text(json::parse(R"({"a":1,"b":2})")), "{2 fields}");
  EXPECT_EQ(value_to_text(json("")), "");
  EXPECT_EQ(value_to_text(json(-3)), "-3");
}

// An empty object prints the title with "no data". Otherwise keys are sorted and padded to the
// longest key, so "id" gets two spaces to match "name".
TEST(RendererTest, KeyValueLines) {
  EXPECT_EQ(render_kv("balance", json::object()), "balance: no data");
  EXPECT_EQ(render_kv("balance", json{{"available_cents", 12345}}), "available_cents: 12345");
  EXPECT_EQ(render_kv("x", json{{"name", "n"}, {"id", 1}}), "id  : 1\nname: n");
}

// Each column is as wide as its widest text plus one space of padding on each side. The left
// column fits the upper-cased title "MIRELON.PAY // PIX-SEND" (23 characters, 25 dashes), and the
// right one is 12 wide here, giving 14 dashes.
TEST(RendererTest, Receipt) {
  json data{{"amount", "R$ 10.00"}, {"recipient", "Ana (k1)"}, {"status", "sent"}};
  std::string expected =
      "┌─────────────────────────┬──────────────┐\n"
      "│ MIRELON.PAY // PIX-SEND │    VALUE     │\n"
      "├─────────────────────────┼──────────────┤\n"
      "│          FIELD          │   CONTENT    │\n"
      "├─────────────────────────┼──────────────┤\n"
      "│ amount                  │ R$ 10.00     │\n"
      "├─────────────────────────┼──────────────┤\n"
      "│ recipient               │ Ana (k1)     │\n"
      "├─────────────────────────┼──────────────┤\n"
      "│ status                  │ sent         │\n"
      "└─────────────────────────┴──────────────┘";
  EXPECT_EQ(render_receipt("pix-send", data), expected);

  // An empty object still draws the frame and both header rows: six lines, hence five newlines.
  std::string empty = render_receipt("pix-send", json::object());
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 5);

  // A 20-byte value widens the right column to 20 plus two padding spaces, giving 22 dashes.
  std::string wide = render_receipt("pix-send", json{{"k", "a value of 20 bytes."}});
  EXPECT_NE(wide.find("┬──────────────────────┐"), std::string::npos);
}

TEST(ErrorReportTest, Layout) {
  using mirelon_pay_shared::Error;
  // A single cause is indented four spaces with no number, and a multi-line message keeps the same
  // indent on each line.
  EXPECT_EQ(Error("No active session.").report(), "Error: No active session.\n");
  EXPECT_EQ(Error("low").context("top").report(), "Error: top\n\nCaused by:\n    low\n");
  EXPECT_EQ(Error("a\nb").context("top").report(), "Error: top\n\nCaused by:\n    a\n    b\n");
  // With two or more causes, they are numbered from 0, starting nearest the top message.
  // Continuation lines align under the message text, after the "0: " prefix.
  EXPECT_EQ(Error("c").context("b").context("a").context("top").report(),
            "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");
  EXPECT_EQ(Error("x\ny").context("b").context("top").report(),
            "Error: top\n\nCaused by:\n    0: b\n    1: x\n       y\n");
  // Eleven contexts over c0 make eleven causes numbered 0 to 10, with c0 last. The two-digit index
  // is right-aligned so its colon falls where "    0:" puts it.
  Error many("c0");
  for (int i = 1; i <= 11; ++i) many = std::move(many).context("c" + std::to_string(i));
  EXPECT_NE(many.report().find("\n   10: c0\n"), std::string::npos);
}

}  // namespace
}  // namespace mirelon_pay::display
