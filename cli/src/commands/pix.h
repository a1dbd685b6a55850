#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cli/src/commands.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::pix {

/// `pix pay`: looks the key up, orders one transfer under a fresh
/// idempotency key and follows it every 2 seconds (at most 90 times) to a
/// final status, printing status lines, or with `json` the "pix-send"
/// envelope. Succeeds for sent, manual review and scheduled. A missing or
/// non-positive amount and a missing key fail before any backend call.
/// Once the order may have reached the backend, every failure short of a
/// final answer says the payment may have been sent (see
/// `mirelon_pay_shared::payment`). Prints nothing more on failure.
mirelon_pay_shared::Result<void> run(PixSendArgs args, mirelon_pay_shared::client::KeluClient& client, bool json,
                                     bool quiet);

/// The recipient of a consultation, or the error text of its outcome
/// ("pix key not found: {key}", ...).
mirelon_pay_shared::Result<mirelon_pay_shared::client::FoundKey> check_consultation(
    const mirelon_pay_shared::client::KeyConsultation& consultation, std::string_view key);

/// The value of an owned or claimed key with its state word ("owned",
/// "claimed"); nothing for a key without a state.
std::optional<std::pair<std::string, std::string>> extract_key_value(
    const mirelon_pay_shared::client::PixKey& key);

}  // namespace mirelon_pay::commands::pix
