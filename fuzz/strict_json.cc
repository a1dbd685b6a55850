// The strict JSON reader of the servers' answers. A value it reads is the
// whole text (a NUL byte cannot end it early), and is written back and read
// again to the same value.
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/strict_json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = mirelon_pay::parse_json_strict(mirelon_pay::fuzz::as_text(data, size));
  if (!value) {
    FUZZ_CHECK(!value.error().message().empty());
    return 0;
  }
  const std::string_view body = mirelon_pay::fuzz::as_text(data, size);
  FUZZ_CHECK(body.find('\0') == std::string_view::npos);
  const std::string written = value->dump();
  auto again = mirelon_pay::parse_json_strict(written);
  FUZZ_CHECK(again && *again == *value);
  FUZZ_CHECK(again->dump() == written);
  return 0;
}
