// The output records built from the client's records: which fields go
// where, which keys are listed in which order, and which transactions the
// history keeps. Pure functions, so tables and no backend.
#include "cli/src/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/src/config.h"

namespace mirelon_pay::records {
namespace {

using mirelon_pay_shared::client::Amount;
using mirelon_pay_shared::client::KeyKind;
using mirelon_pay_shared::client::PixKey;
using mirelon_pay_shared::client::PixKeys;
using mirelon_pay_shared::client::TransactionItem;

// Flattens `key_list` into (type, key) pairs so that order and content compare in one step.
std::vector<std::pair<std::string, std::string>> listed(const PixKeys& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PixKeyOutput& key : key_list(keys).keys) out.emplace_back(key.key_type, key.key);
  return out;
}

TEST(KeyListTest, FixedOrderAndTypes) {
  // The list order is evp, cpf, email, phone, cnpj, whatever the field order in the struct. Each
  // type except evp gets the kind as a suffix.
  PixKeys all{.evp = "V1",
              .cpf = PixKey{KeyKind::owned, "111"},
              .email = PixKey{KeyKind::claimed, "e@x"},
              .phone = PixKey{KeyKind::owned, "+55"},
              .cnpj = PixKey{KeyKind::claimed, "222"}};
  const std::vector<std::pair<std::string, std::string>> expected{
      {"evp", "V1"}, {"cpf_owned", "111"}, {"email_claimed", "e@x"}, {"phone_owned", "+55"}, {"cnpj_claimed", "222"}};
  EXPECT_EQ(listed(all), expected);

  // An evp of "" is still listed, while a default `PixKeys` lists none, so only an absent evp is
  // skipped. A key of kind `none` is dropped even with a value. An owned key with an empty value
  // is kept.
  PixKeys sparse{.evp = "", .cpf = PixKey{KeyKind::none, "ignored"}, .email = PixKey{KeyKind::owned, ""}};
  const std::vector<std::pair<std::string, std::string>> sparse_expected{{"evp", ""}, {"email_owned", ""}};
  EXPECT_EQ(listed(sparse), sparse_expected);
  EXPECT_TRUE(listed(PixKeys{}).empty());
}

TEST(KeyListTest, KeyValueAndState) {
  // `none` yields no pair; the other kinds pair the value with the kind's name.
  EXPECT_EQ(key_value_and_state(PixKey{KeyKind::owned, "a"}), (std::pair<std::string, std::string>{"a", "owned"}));
  EXPECT_EQ(key_value_and_state(PixKey{KeyKind::claimed, "b"}), (std::pair<std::string, std::string>{"b", "claimed"}));
  EXPECT_FALSE(key_value_and_state(PixKey{KeyKind::none, "c"}));
}

TEST(AccountRecordsTest, BalanceFallsBackToTheLedgerAmount) {
  // A nonzero available amount wins, even a negative one. Zero falls back to the ledger cents, 900
  // here.
  const std::pair<mirelon_pay_shared::client::Balances, std::int64_t> cases[] = {
      {{.cents = 900, .available_cents = 1500}, 1500},
      {{.cents = 900, .available_cents = 0}, 900},
      {{.cents = 0, .available_cents = 0}, 0},
      {{.cents = 900, .available_cents = -250}, -250},
  };
  for (const auto& [balances, cents] : cases) EXPECT_EQ(balance(balances).available_cents, cents) << cents;
}

TEST(AccountRecordsTest, LimitsHoursDefaultToZero) {
  // Hour fields that are not given come out as 0, while given ones pass unchanged, up to the
  // largest uint32.
  LimitsOutput absent = limits({.max_available_in_up_to_hours = 24, .daily_limit_cents = 100000});
  EXPECT_EQ(absent.daily_limit_available_in_up_to_hours, 0u);
  EXPECT_EQ(absent.nightly_limit_available_in_up_to_hours, 0u);
  EXPECT_EQ(absent.max_available_in_up_to_hours, 24u);
  EXPECT_EQ(absent.daily_limit_cents, 100000);
  LimitsOutput present = limits({.daily_limit_available_in_up_to_hours = 4294967295u,
                                 .nightly_limit_available_in_up_to_hours = 3,
                                 .min_available_in_up_to_hours = 1,
                                 .nightly_limit_cents = 20000});
  EXPECT_EQ(present.daily_limit_available_in_up_to_hours, 4294967295u);
  EXPECT_EQ(present.nightly_limit_available_in_up_to_hours, 3u);
  EXPECT_EQ(present.min_available_in_up_to_hours, 1u);
  EXPECT_EQ(present.nightly_limit_cents, 20000);
}

TEST(AccountRecordsTest, AccountCopiesTheProfileAndAddsTheInstitution) {
  // The user id becomes decimal text, so the smallest int32 prints as "-2147483648". The
  // institution name and ISPB come from config, not from the profile.
  AccountOutput record = account({.user_id = std::numeric_limits<std::int32_t>::min(),
                                  .owner_name = "Ana",
                                  .document = "***.456",
                                  .status = "active",
                                  .stark_pix_account_branch = "0001",
                                  .stark_pix_account_number = "123-4",
                                  .stark_pix_keys = {{"B", "2"}, {"A", "1"}}});
  EXPECT_EQ(record.user_id, "-2147483648");
  EXPECT_EQ(record.owner_name, "Ana");
  EXPECT_EQ(record.document, "***.456");
  EXPECT_EQ(record.status, "active");
  EXPECT_EQ(record.stark_pix_account_branch, "0001");
  EXPECT_EQ(record.stark_pix_account_number, "123-4");
  EXPECT_EQ(record.kelu_name, mirelon_pay_shared::config::kelu_name());
  EXPECT_EQ(record.kelu_ispb, mirelon_pay_shared::config::kelu_ispb());
  ASSERT_EQ(record.stark_pix_keys.size(), 2u);
  // Keys keep the backend's order, "B" before "A", with no sorting.
  EXPECT_EQ(record.stark_pix_keys[0].key_type, "B");  // the backend's order
  EXPECT_EQ(record.stark_pix_keys[1].key, "1");
  // A default profile gives the user id "0", not an empty string.
  EXPECT_EQ(account({}).user_id, "0");
}

// Every item has both a credit and a debit amount, and a timestamp of zero. The credit is in text
// form, "150", and the debit is in numeric form, 99.
TransactionItem item(std::string id, std::int32_t status, std::string title) {
  return {.id = std::move(id), .timestamp = 0, .status = status, .title = std::move(title),
          .credit = Amount{Amount::Kind::amount_text, 0, "150"}, .debit = Amount{Amount::Kind::amount_1, 99, {}}};
}

TEST(TransactionRecordsTest, ARowMapsAnyTransaction) {
  // The row mapping keeps what it is given, Pix or not: the filter is apart.
  TransactionListItemOutput row = transaction_row(item("b1", 0, "Boleto pago"));
  EXPECT_EQ(row.transaction_id, "b1");
  // With both amounts present, the row takes the credit: direction "credit", 150 cents, formatted
  // with a comma as "+R$ 1,50".
  EXPECT_EQ(row.direction, "credit");
  EXPECT_EQ(row.amount_cents, 150);
  EXPECT_EQ(row.amount_formatted, "+R$ 1,50");
  // Status 0 maps to "unspecified".
  EXPECT_EQ(row.status, "unspecified");
  // Timestamp 0 shows as 31/12/1969 21:00, three hours behind UTC midnight at the start of 1970.
  EXPECT_EQ(row.timestamp, "31/12/1969 21:00");
  EXPECT_EQ(row.title, "Boleto pago");
}

TEST(TransactionRecordsTest, TheHistoryKeepsPixTransactionsOfEveryStatusInOrder) {
  // Titles starting with "Pix" or "PIX" are kept, while "Boleto pago" and "Transferência" are
  // dropped. Statuses 1, 2 and 3 map to pending, approved and rejected, and input order is kept.
  const std::vector<TransactionItem> items = {item("t1", 1, "Pix enviado"), item("t2", 2, "PIX recebido"),
                                              item("t3", 2, "Boleto pago"), item("t4", 3, "Pix devolvido"),
                                              item("t5", 2, "Transferência")};
  std::vector<std::string> kept;
  for (const auto& row : pix_transaction_rows(items)) kept.push_back(row.transaction_id + ":" + row.status);
  EXPECT_EQ(kept, (std::vector<std::string>{"t1:pending", "t2:approved", "t4:rejected"}));
  EXPECT_TRUE(pix_transaction_rows({}).empty());
}

}  // namespace
}  // namespace mirelon_pay::records
