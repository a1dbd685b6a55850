#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/output.h"
#include "shared/src/client.h"

// The output records built from the backend client's records: pure
// functions, shared by the commands and the MCP tools, so both report the
// same account in the same words.
namespace mirelon_pay::records {

/// The available amount; the backend leaves it at 0 where it equals the
/// ledger amount, and then the ledger amount (`cents`) is the balance.
BalanceOutput balance(const mirelon_pay_shared::client::Balances& balances);

/// The limits; the two optional hour counts are 0 when absent.
LimitsOutput limits(const mirelon_pay_shared::client::PixLimits& limits);

/// The profile with its keys in the order received, `user_id` in decimal,
/// and the institution's name and ISPB fixed at build time.
AccountOutput account(const mirelon_pay_shared::client::UserProfile& profile);

/// The value of an owned or claimed key with its state word ("owned",
/// "claimed"); nothing for a key without a state.
std::optional<std::pair<std::string, std::string>> key_value_and_state(const mirelon_pay_shared::client::PixKey& key);

/// The account's keys in a fixed order: evp, then cpf, email, phone, cnpj,
/// typed "evp" or "{slot}_{state}"; absent slots and keys without a state
/// are skipped.
KeysOutput key_list(const mirelon_pay_shared::client::PixKeys& keys);

/// One transaction of the list, whatever its title and status: direction
/// and cents from its credit, else its debit; Brazilian money text; status
/// name of the list's scale; Brasília-time date.
TransactionListItemOutput transaction_row(const mirelon_pay_shared::client::TransactionItem& item);

/// The rows of the Pix transactions (by title) among `items`, in their
/// order, every status kept: the history is where a user checks whether a
/// payment whose outcome was not seen went out, and one still pending must
/// show there.
std::vector<TransactionListItemOutput> pix_transaction_rows(
    const std::vector<mirelon_pay_shared::client::TransactionItem>& items);

/// One transaction in detail: note from `message`, else `warning` (the
/// first present and not empty), else none; `updated_at` always empty; the
/// id is the backend's.
TransactionDetailOutput transaction_detail(const mirelon_pay_shared::client::TransactionDetail& detail);

}  // namespace mirelon_pay::records
