#pragma once

#include <string_view>

#include "cli/src/display.h"
#include "shared/src/client.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::keys {

/// Lists the account's keys (`records::key_list`) under `command` and
/// `tag`: one status line, "none" when there is no key, or the JSON
/// envelope. Shared by `pix keys` and `pix deposit`.
mirelon_pay_shared::Result<void> list(mirelon_pay_shared::client::KeluClient& client, display::CommandName command,
                                      std::string_view tag, bool json, bool quiet);

/// `pix keys`.
mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet);

}  // namespace mirelon_pay::commands::keys
