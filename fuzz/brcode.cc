// BR Code payloads, as `pix brcode` and `pix pay --brcode` read them. A
// payload that decodes is written back field by field and must give the
// same text and the same tree; its outlines must render.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/commands/brcode.h"
#include "fuzz/check.h"
#include "shared/src/text.h"

namespace {

using mirelon_pay::BrcodeFieldOutput;
namespace brcode = mirelon_pay::commands::brcode;

std::string encode(const std::vector<BrcodeFieldOutput>& fields) {
  std::string out;
  for (const auto& field : fields) {
    FUZZ_CHECK(field.tag.size() == 2 && field.value.size() <= 99);
    out += field.tag;
    out += static_cast<char>('0' + field.value.size() / 10);
    out += static_cast<char>('0' + field.value.size() % 10);
    out += field.value;
  }
  return out;
}

void check_children(const std::vector<BrcodeFieldOutput>& fields) {
  for (const auto& field : fields) {
    if (!field.children) continue;
    FUZZ_CHECK(!field.children->empty());
    // Values are taken from the payload untrimmed; a nested value reads
    // back from its own fields up to the blanks the decoder trims.
    FUZZ_CHECK(encode(*field.children) == mirelon_pay_shared::text::trim(field.value));
    check_children(*field.children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = mirelon_pay::fuzz::as_text(data, size);
  auto fields = brcode::parse_brcode(payload);
  if (!fields) {
    FUZZ_CHECK(!fields.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!fields->empty());
  const std::string written = encode(*fields);
  FUZZ_CHECK(written == mirelon_pay_shared::text::trim(payload));
  check_children(*fields);

  auto again = brcode::parse_brcode(written);
  FUZZ_CHECK(again && *again == *fields);

  (void)brcode::format_fields(*fields, 1);
  const std::string report =
      brcode::format_report({.raw = std::string(payload), .field_count = fields->size(), .fields = *fields});
  FUZZ_CHECK(!report.empty());
  nlohmann::json json = nlohmann::json::array();
  for (const auto& field : *fields) json.push_back(mirelon_pay::to_json_value(field));
  (void)json.dump();
  return 0;
}
