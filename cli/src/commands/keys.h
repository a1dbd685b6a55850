#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/src/display.h"
#include "cli/src/output.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::keys {

using KeyExtractor = std::function<std::optional<std::pair<std::string, std::string>>(
    mirelon_pay_shared::client::PixKey)>;

/// The account's keys in a fixed order: evp, then cpf, email, phone, cnpj,
/// typed "evp" or "{slot}_{state}"; slots without a key are skipped.
KeysOutput key_list(mirelon_pay_shared::client::PixKeys keys, const KeyExtractor& extract);

/// Lists the keys under `command` and `tag`; shared by `pix keys` and
/// `pix deposit`.
mirelon_pay_shared::Result<void> list(mirelon_pay_shared::client::KeluClient& client, display::CommandName command,
                                      std::string_view tag, const KeyExtractor& extract, bool json, bool quiet);

/// `pix keys`.
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet);

}  // namespace mirelon_pay::commands::keys
