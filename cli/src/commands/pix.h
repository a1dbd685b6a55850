#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cli/src/commands.h"
#include "shared/src/client.h"
#include "shared/src/error.h"
#include "shared/src/payment.h"

namespace mirelon_pay::commands::pix {

/// `pix pay`: runs `mirelon_pay_shared::payment::send_payment` (lookup, one
/// transfer under a fresh idempotency key, a status poll after each 2-second
/// `wait`, at most 90) and prints its progress as status lines, or with
/// `json` only the "pix-send" envelope. Succeeds for sent, manual review and
/// scheduled. A missing or non-positive amount and a missing key fail
/// before any backend call. Once the order may have reached the backend,
/// every failure short of a final answer says the payment may have been
/// sent. A cancel of the client's cancellation ends the payment at once, in
/// the same words. Prints nothing more on failure. An empty `wait` is the
/// real one; tests pass their own.
mirelon_pay_shared::Result<void> run(PixSendArgs args, mirelon_pay_shared::client::KeluClient& client, bool json,
                                     bool quiet, const mirelon_pay_shared::payment::PollWait& wait = {});

}  // namespace mirelon_pay::commands::pix
