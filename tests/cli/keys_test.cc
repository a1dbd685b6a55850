// The key listings: which slots become entries, in which order, with which
// type, whichever extraction routine is used.
#include <gtest/gtest.h>

#include "cli/src/commands/deposit.h"
#include "cli/src/commands/keys.h"
#include "cli/src/commands/pix.h"

namespace mirelon_pay::commands {
namespace {

using mirelon_pay_shared::client::KeyKind;
using mirelon_pay_shared::client::PixKey;
using mirelon_pay_shared::client::PixKeys;

// Flattens key_list's entries into (type, value) pairs, so that a whole listing compares with one
// EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> listed(const PixKeys& keys, const keys::KeyExtractor& extract) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PixKeyOutput& key : keys::key_list(keys, extract).keys) out.emplace_back(key.key_type, key.key);
  return out;
}

TEST(KeyListTest, FixedOrderAndTypesWithBothExtractors) {
  // Every slot is filled with a different kind, so the result shows the fixed order evp, cpf,
  // email, phone, cnpj. Each type is the slot name joined to its kind, e.g. cpf with owned gives
  // "cpf_owned".
  PixKeys all{.evp = "V1",
              .cpf = PixKey{KeyKind::owned, "111"},
              .email = PixKey{KeyKind::claimed, "e@x"},
              .phone = PixKey{KeyKind::owned, "+55"},
              .cnpj = PixKey{KeyKind::claimed, "222"}};
  const std::vector<std::pair<std::string, std::string>> expected{
      {"evp", "V1"}, {"cpf_owned", "111"}, {"email_claimed", "e@x"}, {"phone_owned", "+55"}, {"cnpj_claimed", "222"}};
  // Wrapped in a lambda to fit KeyExtractor, while deposit's routine converts directly. Both then
  // go through the same key_list.
  keys::KeyExtractor borrowing = [](const PixKey& key) { return pix::extract_key_value(key); };
  keys::KeyExtractor consuming = deposit::extract_key_value;
  EXPECT_EQ(listed(all, borrowing), expected);
  EXPECT_EQ(listed(all, consuming), expected);

  // A set but empty evp is still listed, unlike the default PixKeys whose listing is empty. A kind
  // of none drops its slot despite its value, and an owned email keeps its empty value.
  PixKeys sparse{.evp = "", .cpf = PixKey{KeyKind::none, "ignored"}, .email = PixKey{KeyKind::owned, ""}};
  const std::vector<std::pair<std::string, std::string>> sparse_expected{{"evp", ""}, {"email_owned", ""}};
  EXPECT_EQ(listed(sparse, borrowing), sparse_expected);
  EXPECT_EQ(listed(sparse, consuming), sparse_expected);
  EXPECT_TRUE(listed(PixKeys{}, borrowing).empty());
}

TEST(KeyListTest, ExtractorsAgree) {
  for (const PixKey& key : {PixKey{KeyKind::owned, "a"}, PixKey{KeyKind::claimed, "b"}, PixKey{KeyKind::none, "c"}}) {
    EXPECT_EQ(pix::extract_key_value(key), deposit::extract_key_value(key));
  }
  // The extractor yields the value first and the kind's name second, and nothing at all for kind
  // none.
  EXPECT_EQ(pix::extract_key_value(PixKey{KeyKind::claimed, "b"}), (std::pair<std::string, std::string>{"b", "claimed"}));
  EXPECT_FALSE(pix::extract_key_value(PixKey{KeyKind::none, "c"}));
}

}  // namespace
}  // namespace mirelon_pay::commands
