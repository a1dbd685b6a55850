/*
 * Tests the credentials module end to end: parse_credentials turns JSON text, in object form or as
 * a 5 to 8 element array, into a Credentials record; serialize_credentials writes it back in one
 * fixed layout; parse_expiry reads expiry numbers; CredentialsStore keeps the record in memory and
 * loads, saves, locks and reloads it on disk. The disk tests run in CredentialsFileTest, which
 * gives each test a fresh temporary directory under umask 022 and restores permissions before
 * deleting it. five_members and full_record supply the expected texts and records the cases
 * compare against.
 */
#include "shared/src/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/file_size_limit.h"

// g++ 12 warns about every member a designated initializer leaves out, which
// is the point of writing records that way here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mirelon_pay_shared::auth {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Helpers

std::string five_members(std::string_view id_json) {
  // Builds the exact text serialize_credentials writes when only installation_id may be set: five
  // members, two-space indent, no trailing newline. id_json goes in raw, so callers pass "null" or
  // an already quoted string.
  return "{\n"
         "  \"jwt\": null,\n"
         "  \"refresh_token\": null,\n"
         "  \"created_at\": null,\n"
         "  \"jwt_expires_at\": null,\n"
         "  \"installation_id\": " +
         std::string(id_json) + "\n}";
}

// Every one of the eight fields gets a distinct value, so a member written under the wrong key or
// in the wrong place shows up as a mismatch.
Credentials full_record() {
  return Credentials{
      .jwt = "eyJ.jwt",
      .refresh_token = "refresh",
      .created_at = "2024-01-02",
      .jwt_expires_at = "1700000000",
      .installation_id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
      .pending_auth_token = "pending",
      .oauth_client_id = "client-1",
      .agent_name = "claude",
  };
}

// Accepts only the canonical 36-character lowercase form: hyphens at 8, 13, 18 and 23, lowercase
// hex elsewhere, '7' at index 14 and one of 8, 9, a, b at index 19. For
// "0190a1b2-c3d4-7e5f-8a6b-…", id[14] is '7' and id[19] is '8', so it passes; uppercase hex fails.
bool is_uuid_v7(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // Comparing the two booleans rejects both a missing hyphen at a hyphen position and a stray
    // hyphen anywhere else.
    if (hyphen_position != (c == '-')) return false;
    if (!hyphen_position && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '7' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// A temporary directory per test, with a fixed umask so folder modes are
// predictable.
class CredentialsFileTest : public ::testing::Test {
 protected:
  // The umask is fixed before anything is created, so the 0700 and 0600 modes the tests expect do
  // not depend on the runner's umask; the old one is kept for TearDown.
  void SetUp() override {
    old_umask_ = ::umask(022);
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer, and the
    // string then holds the created name.
    std::string pattern = (fs::temp_directory_path() / "auth_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  // Some tests chmod folders to 0 or plant a non-directory where a folder should be, so every
  // directory gets 0700 back first or remove_all could not descend.
  void TearDown() override {
    // Tests take permissions away; give them back so the tree can go.
    std::error_code ignored;
    // The error_code overloads keep an unreadable or odd entry from throwing during cleanup; the
    // walk just moves on.
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      // Symlinks are skipped so chmod never follows a planted link to something outside the
      // temporary tree.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(dir_.c_str(), 0700);
    // Errors are ignored here: a leftover directory must not turn a passing test into a failure.
    fs::remove_all(dir_, ignored);
    ::umask(old_umask_);
  }

  // The data folder inside the fixture directory, the same path load_or_default uses when HOME
  // points at the fixture directory (see DefaultLocationIsUnderHome).
  fs::path folder() const { return dir_ / ".mirelon-pay"; }
  fs::path target() const { return folder() / "credentials.json"; }
  // The name older builds used for every save's temporary file.
  fs::path temp() const { return folder() / "credentials.tmp"; }
  // The lock file a save creates beside the record.
  fs::path lock_file() const { return folder() / "credentials.lock"; }

  // The temporary files of saves left in the folder.
  std::vector<std::string> temp_files() const {
    // Only names are collected; the tests check that the list is empty after each save.
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder(), ignored)) {
      std::string name = entry.path().filename().string();
      // The prefix and suffix test is looser than the 32-hex-digit names saves use, so a leftover
      // of any shape in that family still counts.
      if (name.starts_with(".credentials.json.") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
  }

  // Creates parent folders, so a test can plant a file in the data folder before any store has
  // made it; an existing file is truncated.
  static void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Reads raw bytes; a missing or unreadable file yields an empty string rather than an error.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // lstat reports a symlink's own mode rather than its target's; the mask keeps permission and
  // special bits, dropping the file type.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Used to show a file was left in place: a save that renames a temporary file over the target
  // would give it a new inode.
  static ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }

  // The temporary directory created in SetUp; every path the fixture hands out lies under it.
  fs::path dir_;
  mode_t old_umask_ = 0;
};

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // Does for HOME what ScopedEnv does for any variable, taking a filesystem path.
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  // When HOME was not set before, it is removed again instead of being left pointing at a deleted
  // directory.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset at construction.
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// Reading the file's text

TEST(ParseCredentials, AcceptsObjectAndArrayForms) {
  // Each case pairs an input with the exact record it must yield.
  struct Case {
    std::string json;
    Credentials expected;
  };
  // In array form the positions are jwt, refresh_token, created_at, jwt_expires_at,
  // installation_id, then the optional pending_auth_token, oauth_client_id and agent_name; null
  // leaves a field absent. So ["j", null, "c", "42", "id"] sets four fields and leaves
  // refresh_token empty. Escapes are decoded, a surrogate pair becoming one code point.
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n\t{ } \r\n ", {}},
      {R"({"agent_name":"a","jwt":"j","installation_id":null})",
       {.jwt = "j", .agent_name = "a"}},
      // Unknown members are skipped whatever their value.
      {R"({"jwt":"j","future":{"x":[1,{"y":2}]},"n":3,"b":true,"future2":[1]})", {.jwt = "j"}},
      {R"({"jwt":"tab\there \u00e9 \ud83d\ude00","jwt_expires_at":"42"})",
       {.jwt = "tab\there \u00e9 \U0001F600", .jwt_expires_at = "42"}},
      {R"(["j", null, "c", "42", "id"])",
       {.jwt = "j", .created_at = "c", .jwt_expires_at = "42", .installation_id = "id"}},
      {R"(["1","2","3","4","5","6","7","8"])",
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  // ASSERT stops at the first case that fails to parse and prints its input with the reader's
  // message.
  for (const auto& c : cases) {
    auto parsed = parse_credentials(c.json);
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.json;
  }
}

// Exact messages are pinned where they are stable; the rest only have to fail with some message.
TEST(ParseCredentials, RejectsAmbiguousOrMistypedInput) {
  struct Case {
    std::string json;
    std::string message;  // empty: only the failure is checked
  };
  // Element numbers in messages count from 1: in ["1","2",3,"4","5"] the number is the third
  // element. Arrays longer than 8 report "more than 8" rather than a count. The embedded-NUL
  // strings are built with explicit lengths so the NUL and what follows stay in the input: in the
  // first, the 12-character object ends before the NUL, which the message places at column 13.
  const std::vector<Case> cases = {
      {"{\n  \"jwt\": \"a\",\n  \"jwt\": \"b\"\n}", "duplicate key \"jwt\""},
      {R"({"x": 1, "x": 2})", "duplicate key \"x\""},
      {R"({"jwt_expires_at": 4100})",
       "invalid type for key \"jwt_expires_at\": expected a string or null, found a number"},
      {R"({"jwt": true})",
       "invalid type for key \"jwt\": expected a string or null, found a boolean"},
      {R"({"jwt": {}})",
       "invalid type for key \"jwt\": expected a string or null, found an object"},
      {R"({"agent_name": ["a"]})",
       "invalid type for key \"agent_name\": expected a string or null, found an array"},
      {R"(["1","2","3","4"])", "expected 5 to 8 elements, found 4"},
      {"[]", "expected 5 to 8 elements, found 0"},
      {R"(["1","2","3","4","5","6","7","8","9"])",
       "expected 5 to 8 elements, found more than 8"},
      {R"(["1","2",3,"4","5"])",
       "invalid type for element 3: expected a string or null, found a number"},
      {R"(["1",["2"],"3","4","5"])",
       "invalid type for element 2: expected a string or null, found an array"},
      {R"("jwt")", "expected a JSON object or array, found a string"},
      {"null", "expected a JSON object or array, found null"},
      {"{} x", ""},
      {"{}{}", ""},
      {R"({"jwt": "a"} ,)", ""},
      {"{", ""},
      {"", ""},
      {R"({"jwt": "a",})", ""},
      {"{\"jwt\": \"\xff\"}", ""},
      {"{\"jwt\": \"raw\ttab\"}", ""},
      // The JSON reader would stop at a NUL and take the rest for nothing.
      {std::string("{\"jwt\": \"a\"}\0{\"jwt\": \"b\"}", 25),
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal; last read: "
       "'<U+0000>'; expected end of input"},
      {std::string("{\n  \"jwt\": \"a\"\n}\n  \0", 20),
       "parse error at line 4, column 3: syntax error while parsing value - invalid literal; last read: "
       "'<U+0000>'; expected end of input"},
  };
  // Every rejected input must carry a non-empty message, even where the exact text is not pinned.
  for (const auto& c : cases) {
    auto parsed = parse_credentials(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_FALSE(parsed.error().message().empty()) << c.json;
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.json;
    }
  }
}

// An x where a value belongs is a syntax error on the second line of the input.
TEST(ParseCredentials, SyntaxErrorsCarryTheReaderPosition) {
  auto parsed = parse_credentials("{\n  \"jwt\": x\n}");
  ASSERT_FALSE(parsed);
  // The reader's line position is kept in the message.
  EXPECT_NE(parsed.error().message().find("line 2"), std::string::npos)
      << parsed.error().message();
  // The library's own exception prefix must not leak into the message.
  EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The written form

TEST(SerializeCredentials, WritesFiveMembersAlwaysAndTheRestWhenPresent) {
  // An empty record still writes the five leading members as null; agent_name is written once it
  // is present, even when it is empty.
  EXPECT_EQ(serialize_credentials({}), five_members("null"));
  EXPECT_EQ(serialize_credentials({.agent_name = ""}),
            "{\n"
            "  \"jwt\": null,\n"
            "  \"refresh_token\": null,\n"
            "  \"created_at\": null,\n"
            "  \"jwt_expires_at\": null,\n"
            "  \"installation_id\": null,\n"
            "  \"agent_name\": \"\"\n"
            "}");
  // The three optional members follow the five fixed ones, in this order.
  EXPECT_EQ(serialize_credentials(full_record()),
            "{\n"
            "  \"jwt\": \"eyJ.jwt\",\n"
            "  \"refresh_token\": \"refresh\",\n"
            "  \"created_at\": \"2024-01-02\",\n"
            "  \"jwt_expires_at\": \"1700000000\",\n"
            "  \"installation_id\": \"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\",\n"
            "  \"pending_auth_token\": \"pending\",\n"
            "  \"oauth_client_id\": \"client-1\",\n"
            "  \"agent_name\": \"claude\"\n"
            "}");
}

TEST(SerializeCredentials, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"ação 日本 \U0001F600", "\"ação 日本 \U0001F600\""},
  };
  for (const auto& c : cases) {
    // agent_name is the last member written, so its escaped value must end the text.
    std::string text = serialize_credentials({.agent_name = c.value});
    std::string expected_line = "\n  \"agent_name\": " + c.written + "\n}";
    EXPECT_TRUE(text.ends_with(expected_line)) << text;
  }
}

TEST(SerializeCredentials, RoundTripsThroughTheReader) {
  // Holds every code from 0 to 31, NUL included, so each control escape must survive a round trip.
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control += c;
  Credentials record = full_record();
  // Control characters, quote, backslash and multibyte text in one value.
  record.jwt = every_control + "\"\\ é \u3000";
  // An empty string must come back empty, not as absent.
  record.created_at = "";
  // An absent field must come back absent.
  record.refresh_token.reset();

  auto parsed = parse_credentials(serialize_credentials(record));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, record);
}

// ---------------------------------------------------------------------------
// Expiry and clock

TEST(ParseExpiry, AcceptsSignedDecimalWithinInt64) {
  // nullopt marks input that must be rejected.
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // Surrounding whitespace is trimmed, including Unicode spaces such as U+00A0 and U+3000; then
  // one optional sign and ASCII decimal digits only. Leading zeros are fine even past 19 digits,
  // and the range is exactly int64: one past either end gives nullopt, as do non-ASCII digits,
  // decimals, exponents and hex.
  const std::vector<Case> cases = {
      {" 42 ", 42},
      {"\t42\n", 42},
      {"\u00a042\u3000", 42},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0661", std::nullopt},  // Arabic-Indic digit one
  };
  // The text is quoted in the failure message so whitespace cases can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_expiry(c.text), c.expected) << '"' << c.text << '"';
}

TEST(UnixTimestampSeconds, FollowsTheSystemClock) {
  // Not std::time: it reads the kernel's coarse clock, which can lag a tick behind.
  auto seconds_now = [] {
    // The same clock unix_timestamp_seconds is expected to follow, truncated to whole seconds.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  };
  // Reading before and after brackets the value under test, whatever second boundary falls between
  // the reads.
  auto before = seconds_now();
  auto now = unix_timestamp_seconds();
  auto after = seconds_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---------------------------------------------------------------------------
// The record in memory

CredentialsStore store_with(Credentials credentials) {
  // The tests that use this call only in-memory methods, so nothing is ever read or written at
  // this path.
  return CredentialsStore("/nonexistent/credentials.json", std::move(credentials));
}

// set_session_at stores now plus expires_in as decimal text, with negative expires_in counted as
// zero.
TEST(CredentialsStoreSession, ExpiryIsNowPlusNonNegativeSeconds) {
  struct Case {
    std::int64_t expires_in;
    std::uint64_t now;
    std::string stored;
  };
  // 3600 at 500 gives "4100"; -10 and INT64_MIN count as 0, so the stored text is now itself. now
  // is taken as a signed 64-bit value: 9223372036854775808 becomes INT64_MIN, and INT64_MAX plus 1
  // wraps to it too.
  const std::vector<Case> cases = {
      {3600, 500, "4100"},
      {-10, 500, "500"},
      {0, 0, "0"},
      {INT64_MIN, 7, "7"},
      // The sum wraps as signed 64-bit arithmetic does.
      {INT64_MAX, 1, "-9223372036854775808"},
      {0, 9223372036854775808ULL, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto store = store_with({});
    // No refresh token is given; only the expiry is checked here.
    store.set_session_at("jwt", std::nullopt, c.expires_in, c.now);
    EXPECT_EQ(store.credentials().jwt_expires_at, c.stored) << c.expires_in << " at " << c.now;
  }
}

// set_session is set_session_at with now read from unix_timestamp_seconds, so the expiry must lie
// within the bracketing reads plus 60.
TEST(CredentialsStoreSession, SetSessionUsesTheCurrentClock) {
  auto store = store_with({});
  auto before = static_cast<std::int64_t>(unix_timestamp_seconds());
  store.set_session("jwt", std::nullopt, 60);
  auto after = static_cast<std::int64_t>(unix_timestamp_seconds());
  ASSERT_TRUE(store.jwt_expires_at());
  EXPECT_GE(*store.jwt_expires_at(), before + 60);
  EXPECT_LE(*store.jwt_expires_at(), after + 60);
}

// A refresh token with any non-whitespace character is kept exactly as given; blank or absent
// removes the old one, even the stored "old".
TEST(CredentialsStoreSession, RefreshTokenIsKeptOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  // Blank includes Unicode spaces, such as U+2003 and U+3000, not only ASCII whitespace.
  const std::vector<Case> cases = {
      {"rt", "rt"},
      {" rt ", " rt "},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u2003\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = store_with({.refresh_token = "old"});
    store.set_session("  jwt  ", c.given, 10);
    EXPECT_EQ(store.credentials().refresh_token, c.stored);
    // The jwt is stored as given, surrounding spaces and all.
    EXPECT_EQ(store.credentials().jwt, "  jwt  ");  // never trimmed
  }
}

// clear_session resets exactly jwt, refresh_token and jwt_expires_at; every other field stays as
// it was.
TEST(CredentialsStoreSession, ClearSessionKeepsEverythingElse) {
  auto store = store_with(full_record());
  store.clear_session();
  Credentials expected = full_record();
  expected.jwt.reset();
  expected.refresh_token.reset();
  expected.jwt_expires_at.reset();
  EXPECT_EQ(store.credentials(), expected);
  EXPECT_FALSE(store.has_jwt());
  EXPECT_FALSE(store.jwt_expires_at());
}

// The accessors treat a whitespace-only value as absent, but the raw value stays in the record and
// is still serialized.
TEST(CredentialsStoreAccessors, BlankCountsAsAbsentButIsKept) {
  for (std::string blank : {"", " ", "\t\r\n", "\u00a0\u2028\u3000"}) {
    Credentials record{.jwt = blank,
                       .pending_auth_token = blank,
                       .oauth_client_id = blank,
                       .agent_name = blank};
    auto store = store_with(record);
    EXPECT_FALSE(store.has_jwt());
    EXPECT_FALSE(store.pending_auth_token());
    EXPECT_FALSE(store.oauth_client_id());
    EXPECT_FALSE(store.agent_name());
    // The blank values are kept, not dropped.
    EXPECT_EQ(store.credentials(), record);
    EXPECT_TRUE(serialize_credentials(store.credentials()).find("\"agent_name\"") !=
                std::string::npos);
  }

  // Non-blank values come back from the accessors untrimmed.
  auto store = store_with({.jwt = " j ",
                           .pending_auth_token = " p ",
                           .oauth_client_id = " c ",
                           .agent_name = " a "});
  EXPECT_TRUE(store.has_jwt());
  EXPECT_EQ(store.pending_auth_token(), " p ");
  EXPECT_EQ(store.oauth_client_id(), " c ");
  EXPECT_EQ(store.agent_name(), " a ");
}

// jwt_expires_at goes through parse_expiry: " 4100 " reads as 4100, and text that does not parse
// reads as nullopt, not as an error.
TEST(CredentialsStoreAccessors, JwtExpiresAtParsesTheStoredText) {
  EXPECT_EQ(store_with({}).jwt_expires_at(), std::nullopt);
  EXPECT_EQ(store_with({.jwt_expires_at = " 4100 "}).jwt_expires_at(), 4100);
  EXPECT_EQ(store_with({.jwt_expires_at = "soon"}).jwt_expires_at(), std::nullopt);
}

// set_agent_name and set_oauth_client_id store non-blank values untrimmed and remove the field on
// blank or nullopt input.
TEST(CredentialsStoreAccessors, SettersStoreUntrimmedAndRemoveOnBlank) {
  auto store =
      store_with({.pending_auth_token = "old", .oauth_client_id = "old", .agent_name = "old"});

  store.set_agent_name(" bot ");
  EXPECT_EQ(store.credentials().agent_name, " bot ");
  store.set_agent_name(" ");
  EXPECT_EQ(store.credentials().agent_name, std::nullopt);
  store.set_agent_name("bot");
  store.set_agent_name(std::nullopt);
  EXPECT_EQ(store.credentials().agent_name, std::nullopt);

  store.set_oauth_client_id(" id ");
  EXPECT_EQ(store.credentials().oauth_client_id, " id ");
  store.set_oauth_client_id("\t");
  EXPECT_EQ(store.credentials().oauth_client_id, std::nullopt);

  // The pending token is stored as given, blank or not.
  store.set_pending_auth_token("");
  // The raw blank is stored even though the accessor below hides it.
  EXPECT_EQ(store.credentials().pending_auth_token, "");
  EXPECT_EQ(store.pending_auth_token(), std::nullopt);
  store.set_pending_auth_token("tok");
  EXPECT_EQ(store.pending_auth_token(), "tok");
  // Only clear_pending_auth_token removes the field.
  store.clear_pending_auth_token();
  EXPECT_EQ(store.credentials().pending_auth_token, std::nullopt);
}

// ---------------------------------------------------------------------------
// Loading from disk

TEST_F(CredentialsFileTest, MissingFileIsCreatedWithAFreshInstallationId) {
  // A missing file is not an error: a default record with a new installation id is made and
  // written at once.
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(store) << store.error().report();

  const Credentials& record = store->credentials();
  ASSERT_TRUE(record.installation_id);
  EXPECT_TRUE(is_uuid_v7(*record.installation_id)) << *record.installation_id;
  // The new record holds the id and nothing else.
  EXPECT_EQ(record, Credentials{.installation_id = record.installation_id});

  // The written text is the five-member form with the new id.
  EXPECT_EQ(read_file(target()), five_members("\"" + *record.installation_id + "\""));
  EXPECT_EQ(mode_of(target()), 0600);
  EXPECT_EQ(mode_of(folder()), 0700);
  // The older fixed temporary name must not be used.
  EXPECT_FALSE(fs::exists(temp()));
}

// With umask 022 a plain mkdir would give 0755; each ancestor the load creates must be 0700.
TEST_F(CredentialsFileTest, MissingAncestorsAreCreatedPrivate) {
  fs::path deep = dir_ / "a" / "b" / "credentials.json";
  auto store = CredentialsStore::load_or_default_at(deep);
  ASSERT_TRUE(store) << store.error().report();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700);
  EXPECT_EQ(mode_of(deep), 0600);
}

// With HOME at the fixture directory, the default path is the fixture's target().
TEST_F(CredentialsFileTest, DefaultLocationIsUnderHome) {
  ScopedHome home(dir_);
  auto store = CredentialsStore::load_or_default();
  ASSERT_TRUE(store) << store.error().report();
  EXPECT_EQ(store->path(), target());
  EXPECT_TRUE(fs::is_regular_file(target()));

  // A second load finds the same installation.
  auto again = CredentialsStore::load_or_default();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->credentials().installation_id, store->credentials().installation_id);
}

// "{}" parses, but with no installation id it gets one and the file is rewritten in the full form.
TEST_F(CredentialsFileTest, EmptyObjectGetsAnIdAndIsRewritten) {
  write_file(target(), "{}");
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(store) << store.error().report();
  ASSERT_TRUE(store->credentials().installation_id);
  EXPECT_TRUE(is_uuid_v7(*store->credentials().installation_id));
  EXPECT_EQ(read_file(target()),
            five_members("\"" + *store->credentials().installation_id + "\""));
  EXPECT_EQ(mode_of(target()), 0600);
}

// Any installation_id that is present counts, even "" or blank: no new id, no rewrite. Same bytes,
// same inode and the old 0644 mode show the file was not touched; a save would leave 0600.
TEST_F(CredentialsFileTest, PresentInstallationIdIsNeverReplacedOrRewritten) {
  for (std::string id_json : {R"("")", R"("  ")", R"("kept-id")"}) {
    std::string original = "{\"installation_id\": " + id_json + ", \"jwt\": \"j\"}";
    write_file(target(), original);
    ::chmod(target().c_str(), 0644);
    ino_t inode = inode_of(target());

    auto store = CredentialsStore::load_or_default_at(target());
    ASSERT_TRUE(store) << store.error().report();
    // substr drops the JSON quotes, so R"("  ")" is expected back as two spaces.
    EXPECT_EQ(store->credentials().installation_id, id_json.substr(1, id_json.size() - 2));
    EXPECT_EQ(read_file(target()), original);
    EXPECT_EQ(inode_of(target()), inode);
    EXPECT_EQ(mode_of(target()), 0644);
  }
}

// agent_name mixes a tab, a quote and non-ASCII text so escaping is exercised through a real file.
TEST_F(CredentialsFileTest, EveryFieldSurvivesSaveAndLoad) {
  Credentials record = full_record();
  record.agent_name = "tab\tquote\" é";
  ASSERT_TRUE(CredentialsStore(target(), record).save());
  auto loaded = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->credentials(), record);
}

// Unknown members are skipped on load and so are absent from the next save, while known ones are
// kept.
TEST_F(CredentialsFileTest, UnknownKeyIsDroppedOnTheNextSave) {
  write_file(target(), R"({"installation_id": "id", "created_at": "c", "legacy": {"a": 1}})");
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(store) << store.error().report();
  ASSERT_TRUE(store->save());
  std::string saved = read_file(target());
  EXPECT_EQ(saved.find("legacy"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"created_at\": \"c\""), std::string::npos) << saved;
}

// Each text fails to parse; the error is "parse credentials json" with one cause. The file keeps
// its bytes and no temporary file appears. An empty file fails here too: it is not taken as
// missing.
TEST_F(CredentialsFileTest, UndecodableFileFailsAndIsLeftAlone) {
  for (std::string content : {
           std::string(R"({"jwt": "a", "jwt": "b", "installation_id": "id"})"),
           std::string(R"({"jwt_expires_at": 4100})"),
           std::string(R"({"installation_id": "id"} trailing)"),
           std::string(R"({"installation_id": )"),
           std::string(""),
       }) {
    write_file(target(), content);
    auto store = CredentialsStore::load_or_default_at(target());
    ASSERT_FALSE(store) << content;
    EXPECT_EQ(store.error().message(), "parse credentials json");
    ASSERT_EQ(store.error().causes().size(), 1u);
    EXPECT_FALSE(store.error().causes()[0].empty());
    EXPECT_EQ(read_file(target()), content);
    EXPECT_FALSE(fs::exists(temp()));
  }
}

// Invalid UTF-8 is caught while reading, before parsing, so it fails as "read <path>" and the file
// is left alone.
TEST_F(CredentialsFileTest, TextThatIsNotUtf8FailsAsARead) {
  std::string content = "{\"jwt\": \"\xc3\x28\"}";
  write_file(target(), content);
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + target().string());
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
  EXPECT_EQ(read_file(target()), content);
}

// The array form loads, but a save writes the object form; with no optional members present that
// is the five-member layout.
TEST_F(CredentialsFileTest, ArrayFormLoadsAndIsSavedAsAnObject) {
  write_file(target(), R"(["j", null, null, "4100", "id"])");
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(store) << store.error().report();
  EXPECT_EQ(store->credentials(),
            (Credentials{.jwt = "j", .jwt_expires_at = "4100", .installation_id = "id"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(target()),
            "{\n"
            "  \"jwt\": \"j\",\n"
            "  \"refresh_token\": null,\n"
            "  \"created_at\": null,\n"
            "  \"jwt_expires_at\": \"4100\",\n"
            "  \"installation_id\": \"id\"\n"
            "}");

  // Four elements are too few, so the load fails and the file stays as written.
  const std::string four = R"(["j", null, null, "4100"])";
  write_file(target(), four);
  auto short_array = CredentialsStore::load_or_default_at(target());
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "parse credentials json");
  EXPECT_EQ(read_file(target()), four);
}

// Only a truly missing file leads to a fresh record; any other stat failure is a read error
// carrying the system's message, and nothing is written.
TEST_F(CredentialsFileTest, MetadataFailuresOtherThanMissingAreErrors) {
  // The home folder's data folder is a regular file: ENOTDIR, not "missing".
  write_file(folder(), "not a folder");
  // The folder path is a regular file, so reaching the target gives ENOTDIR.
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + target().string());
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"Not a directory"});
  EXPECT_EQ(read_file(folder()), "not a folder");

  // A symbolic link loop where the file should be.
  fs::path loop_dir = dir_ / "loop";
  fs::create_directories(loop_dir);
  // The link points at its own name, so following it loops.
  fs::create_symlink("credentials.json", loop_dir / "credentials.json");
  auto looped = CredentialsStore::load_or_default_at(loop_dir / "credentials.json");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "read " + (loop_dir / "credentials.json").string());
  // The link is left in place, and no temporary file appears beside it.
  EXPECT_TRUE(fs::is_symlink(loop_dir / "credentials.json"));
  EXPECT_FALSE(fs::exists(loop_dir / "credentials.tmp"));
}

// A directory at the target path is a read error with EISDIR's message, not a missing file.
TEST_F(CredentialsFileTest, DirectoryInPlaceOfTheFileFailsAsARead) {
  fs::create_directories(target());
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + target().string());
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"Is a directory"});
}

TEST_F(CredentialsFileTest, UnreadableHomeIsAnErrorNotAFreshFile) {
  // Root ignores permission bits, so HOME could still be searched and the test would mean nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses permission checks";
  write_file(target(), R"({"installation_id": "id", "jwt": "session"})");
  ::chmod(dir_.c_str(), 0);  // HOME itself cannot be searched
  ScopedHome home(dir_);
  // Permissions are put back right after the load so read_file below can reach the file.
  auto store = CredentialsStore::load_or_default();
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + target().string());
  // EACCES is an error, not a reason to write a fresh record over an existing session.
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"Permission denied"});
  EXPECT_EQ(read_file(target()), R"({"installation_id": "id", "jwt": "session"})");
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(CredentialsFileTest, SavedFileIsPrivateWhateverTheUmask) {
  // The file starts at 0644 and the umask is 0, yet both the saved file and the lock must end at
  // 0600: the mode is set by the save, not inherited.
  write_file(target(), "{}");
  ::chmod(target().c_str(), 0644);
  ::umask(0);
  // Constructing a store reads nothing; the record given here is what save writes.
  CredentialsStore store(target(), {.installation_id = "id"});
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(target()), five_members(R"("id")"));
  EXPECT_EQ(mode_of(target()), 0600);
  EXPECT_EQ(mode_of(lock_file()), 0600);
  EXPECT_TRUE(temp_files().empty());
}

// The temporary file cannot be fully written, so the save fails and the old file stays.
TEST_F(CredentialsFileTest, FailedWriteKeepsThePreviousFileAndNoTemporaryFile) {
  const std::string previous = five_members(R"("old")");
  write_file(target(), previous);

  CredentialsStore store(target(), {.jwt = "new", .installation_id = "old"});
  // Declared outside the block so the size limit ends before anything is asserted.
  Result<void> saved;
  {
    // The 16-byte limit makes writing the temporary file fail with EFBIG.
    mirelon_pay_testing::ScopedFileSizeLimit limit(16);  // a full disk
    saved = store.save();
  }
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(),
              ::testing::MatchesRegex("write " + folder().string() + "/\\.credentials\\.json\\.[0-9a-f]{32}\\.tmp"));
  EXPECT_EQ(saved.error().causes(), std::vector<std::string>{"File too large"});
  EXPECT_EQ(read_file(target()), previous);
  // The failed save removes its own temporary file.
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(store.credentials().jwt, "new");  // memory keeps the change
}

// A symlink at the lock fails with ELOOP and a FIFO with "not a regular file", both before the
// target is written; the other four cases save normally. Whatever the outcome, the victim's bytes
// and the planted entry must be unchanged.
TEST_F(CredentialsFileTest, NothingPlantedBesideTheFileIsWrittenThrough) {
  // Links and a FIFO at the old temporary name and at the lock's name: the
  // secret must reach neither the other file nor a reader of the FIFO, the
  // save must not hang, and what was planted at the old name (perhaps
  // another program's file) stays.
  struct Case {
    const char* name;
    fs::path at;
    void (*plant)(const fs::path& at, const fs::path& victim);
    std::string failure_cause;  // empty: the save succeeds
  };
  // create_symlink takes the target first, so the link at `at` points to the victim.
  auto symlink = [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); };
  auto hard_link = [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); };
  // An ASSERT in this lambda ends only the lambda, but its failure is still recorded for the test.
  auto fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  // The old temporary name is no longer used by saves, so anything planted there is ignored.
  const Case cases[] = {
      {"symlink at the old temporary name", temp(), symlink, ""},
      {"hard link at the old temporary name", temp(), hard_link, ""},
      {"fifo at the old temporary name", temp(), fifo, ""},
      {"symlink at the lock", lock_file(), symlink, "Too many levels of symbolic links"},
      {"hard link at the lock", lock_file(), hard_link, ""},
      {"fifo at the lock", lock_file(), fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    fs::path victim = dir_ / "victim";
    write_file(victim, "precious");
    fs::create_directories(folder());
    // The planted entry is checked again after the save.
    const fs::path& planted = c.at;
    c.plant(planted, victim);

    // A fresh store each time, so only what is on disk differs between cases.
    auto saved = CredentialsStore(target(), {.jwt = "secret"}).save();
    if (c.failure_cause.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().report();
      EXPECT_NE(read_file(target()).find("secret"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().message(), "lock " + lock_file().string()) << c.name;
      EXPECT_EQ(saved.error().causes(), std::vector<std::string>{c.failure_cause}) << c.name;
      // A failed lock stops the save before the target is created.
      EXPECT_FALSE(fs::exists(target())) << c.name;
    }
    // Even the hard link at the lock, which shares the victim's inode, leaves its contents
    // unchanged.
    EXPECT_EQ(read_file(victim), "precious") << c.name;
    // symlink_status does not follow the link, so a planted link counts as still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << c.name;
    EXPECT_TRUE(temp_files().empty()) << c.name;
    // Cleared after every case so each starts with no folder and a new victim.
    fs::remove_all(folder());
    fs::remove(victim);
  }
}

// Each failing step reports its own message, and none leaves a temporary file.
TEST_F(CredentialsFileTest, SaveFailuresNameTheirStep) {
  // The folder cannot be made: a regular file sits where it should be.
  write_file(folder(), "");
  auto no_folder = CredentialsStore(target(), {}).save();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "create credentials folder");
  EXPECT_EQ(no_folder.error().causes(), std::vector<std::string>{"Not a directory"});
  // Removing the file lets the following saves create the folder.
  fs::remove(folder());

  // A value that is not UTF-8 would make the file unreadable later.
  auto bad_text = CredentialsStore(target(), {.agent_name = "\xff"}).save();
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "serialize credentials");
  EXPECT_EQ(bad_text.error().causes(), std::vector<std::string>{"agent_name is not valid UTF-8"});
  // Serialization fails before any temporary file is written.
  EXPECT_TRUE(temp_files().empty());

  // The target is a non-empty directory, so the rename cannot replace it;
  // the save's own temporary file goes away with the failure.
  fs::create_directories(target() / "inside");
  // rename cannot replace a non-empty directory, so the last step fails after the temporary file
  // is written.
  auto no_rename = CredentialsStore(target(), {}).save();
  ASSERT_FALSE(no_rename);
  EXPECT_THAT(no_rename.error().message(),
              ::testing::MatchesRegex("rename credentials temp file " + folder().string() +
                           "/\\.credentials\\.json\\.[0-9a-f]{32}\\.tmp to " + target().string()));
  EXPECT_EQ(no_rename.error().causes().size(), 1u);
  EXPECT_TRUE(fs::is_directory(target() / "inside"));
  // The temporary file is removed after the rename fails.
  EXPECT_TRUE(temp_files().empty());
}

// A save removes only regular files whose names match the save's temporary form exactly and whose
// age puts them between one and eleven minutes at the least. Links, folders, near-miss names,
// uppercase hex, other prefixes and the old fixed name stay.
TEST_F(CredentialsFileTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
  write_file(target(), "{}");
  const std::string random(32, 'a');
  // Sets both access and modification times back; AT_SYMLINK_NOFOLLOW ages a link itself and
  // leaves the victim's times alone.
  auto age = [](const fs::path& path, std::chrono::minutes minutes) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - std::chrono::seconds(minutes).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  struct Entry {
    std::string name;
    // A link to the victim must not be removed, nor followed to remove the victim.
    char kind;  // 'f' file, 'l' link to the victim, 'd' folder
    int minutes_old;
    bool removed;
  };
  const std::vector<Entry> entries{
      {".credentials.json." + random + ".tmp", 'f', 11, true},   // left by a killed save
      {".credentials.json." + std::string(32, 'b') + ".tmp", 'f', 1, false},  // may be a save in progress
      {".credentials.json." + std::string(32, 'c') + ".tmp", 'l', 11, false},
      {".credentials.json." + std::string(32, 'd') + ".tmp", 'd', 11, false},
      {".credentials.json." + std::string(31, 'e') + ".tmp", 'f', 11, false},  // not the exact form
      {".credentials.json." + std::string(32, 'G') + ".tmp", 'f', 11, false},
      {".other.json." + random + ".tmp", 'f', 11, false},
      {"credentials.tmp", 'f', 11, false},
  };
  for (const Entry& e : entries) {
    fs::path path = folder() / e.name;
    if (e.kind == 'f') write_file(path, "x");
    if (e.kind == 'l') fs::create_symlink(victim, path);
    if (e.kind == 'd') fs::create_directory(path);
    age(path, std::chrono::minutes(e.minutes_old));
  }

  // The save runs the sweep while it writes.
  ASSERT_TRUE(CredentialsStore(target(), {.installation_id = "id"}).save());
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(folder() / e.name)), !e.removed) << e.name;
  }
  // The victim keeps its bytes.
  EXPECT_EQ(read_file(victim), "precious");
}

// Four writer and three reader processes share one file through fork.
TEST_F(CredentialsFileTest, ConcurrentSavesAndLoadsAlwaysSeeAWholeRecord) {
  // Processes save distinct records in a loop while others load: every save
  // succeeds, every load parses, and the file ends as one writer's last
  // record with no temporary file left behind.
  constexpr int kWriters = 4;
  // Each writer saves 40 records.
  constexpr int kSaves = 40;
  constexpr int kReaders = 3;
  constexpr int kLoads = 150;
  // The file exists before any reader starts; a reader that found it missing would create a new id
  // and fail its check.
  ASSERT_TRUE(CredentialsStore(target(), {.installation_id = "id"}).save());

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kSaves; ++n) {
        // A 200-character refresh token makes each file larger, so a reader seeing a half-written
        // file would fail to parse.
        Credentials record{.jwt = fmt::format("writer-{}-{}", w, n), .refresh_token = std::string(200, 'r'),
                           .installation_id = "id", .agent_name = fmt::format("agent-{}", w)};
        // _exit ends the forked child without running the copied test process's exit handlers;
        // code 1 marks a failed save, code 2 a failed load.
        if (!CredentialsStore(target(), record).save()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kLoads; ++n) {
        auto loaded = CredentialsStore::load_or_default_at(target());
        // Each load must parse and carry the id; a torn or missing file would fail one of the two.
        if (!loaded || loaded->credentials().installation_id != "id") ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every child is reaped and must have exited with 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit status " << status;
  }

  auto final_record = parse_credentials(read_file(target()));
  ASSERT_TRUE(final_record) << final_record.error().message();
  std::vector<std::string> last_records;
  // Each writer's final save is writer-w-39; the file must end as one of those four.
  for (int w = 0; w < kWriters; ++w) last_records.push_back(fmt::format("writer-{}-{}", w, kSaves - 1));
  EXPECT_NE(std::find(last_records.begin(), last_records.end(), final_record->jwt.value_or("")), last_records.end())
      << final_record->jwt.value_or("(none)");
  EXPECT_TRUE(temp_files().empty());
}

// lock returns a guard that holds the lock file while it lives; a second lock with a timeout fails
// once that much time has passed.
TEST_F(CredentialsFileTest, LockExcludesOtherHoldersForABoundedWait) {
  CredentialsStore first(target(), {});
  CredentialsStore second(target(), {});
  {
    auto held = first.lock();
    ASSERT_TRUE(held) << held.error().report();
    // Waits 30 ms for the first store's lock.
    auto waited = second.lock(std::chrono::milliseconds(30));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "lock " + lock_file().string());
    // The message is the lock path and the cause names the wait.
    EXPECT_EQ(waited.error().causes(), std::vector<std::string>{"another process held it for more than 30 ms"});
    // The holder saves under the lock it holds.
    ASSERT_TRUE(first.save(*held));
  }
  // The first guard left scope above, so the lock is free again.
  auto released = second.lock(std::chrono::milliseconds(30));
  ASSERT_TRUE(released) << released.error().report();
}

// A successful reload replaces the whole record, dropping in-memory fields not on disk; a failed
// reload leaves the record as it was.
TEST_F(CredentialsFileTest, ReloadReplacesTheRecordOrLeavesItOnFailure) {
  ASSERT_TRUE(CredentialsStore(target(), {.jwt = "on-disk", .installation_id = "id"}).save());
  // Nothing is saved; only reload changes this store's record.
  CredentialsStore store(target(), {.jwt = "in-memory", .agent_name = "a"});
  ASSERT_TRUE(store.reload());
  EXPECT_EQ(store.credentials(), (Credentials{.jwt = "on-disk", .installation_id = "id"}));

  write_file(target(), "{broken");
  auto broken = store.reload();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse credentials json");
  // The record from the earlier successful reload is still in memory.
  EXPECT_EQ(store.credentials().jwt, "on-disk");
}

// A FIFO, a link to /dev/zero and a file over 1 MiB are all rejected as reads; a file of exactly 1
// MiB still loads.
TEST_F(CredentialsFileTest, WhatIsNotAPlainSmallFileFailsAsARead) {
  // Each would hang or exhaust memory if opened and read as a file.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& target);
    std::string cause;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& t) { fs::create_symlink("/dev/zero", t); }, "not a regular file"},
      {"file over 1 MiB",
       [](const fs::path& t) { write_file(t, R"({"installation_id":"id"})" + std::string(1 << 20, ' ')); },
       "file is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    fs::create_directories(folder());
    // The link case shows stat follows the link to a device, which is not a regular file.
    c.plant(target());
    auto store = CredentialsStore::load_or_default_at(target());
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().message(), "read " + target().string()) << c.name;
    EXPECT_EQ(store.error().causes(), std::vector<std::string>{c.cause}) << c.name;
    // Removed so the next case plants at a free target.
    fs::remove(target());
  }

  // Exactly 1 MiB is still read.
  std::string at_limit = R"({"installation_id":"id"})";
  // Padded with JSON whitespace to exactly 1 << 20, 1048576 bytes, so the limit is inclusive.
  at_limit += std::string((1 << 20) - at_limit.size(), ' ');
  write_file(target(), at_limit);
  auto store = CredentialsStore::load_or_default_at(target());
  ASSERT_TRUE(store) << store.error().report();
  EXPECT_EQ(store->credentials().installation_id, "id");
}

// A relative target with no folder part is saved in the current directory.
TEST_F(CredentialsFileTest, RelativeTargetWithoutFolderIsSavedInPlace) {
  fs::path old_cwd = fs::current_path();
  // The current directory is changed for the save only, and restored before any assertion so the
  // process does not stay inside a folder TearDown deletes.
  fs::current_path(dir_);
  auto saved = CredentialsStore("creds.json", {.installation_id = "id"}).save();
  fs::current_path(old_cwd);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(read_file(dir_ / "creds.json"), five_members(R"("id")"));
  // The older temporary name is not used here either.
  EXPECT_FALSE(fs::exists(dir_ / "creds.tmp"));
}

}  // namespace
}  // namespace mirelon_pay_shared::auth
