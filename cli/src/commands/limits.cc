/*
 * Fetches the Pix limits once and converts them to a LimitsOutput record. It then prints the
 * record as JSON, or as one status line with both limits formatted from cents by
 * display::cents_to_brl.
 */
#include "cli/src/commands/limits.h"

#include <fmt/format.h>
#include "cli/src/display.h"
#include "cli/src/records.h"

namespace mirelon_pay::commands::limits {

mirelon_pay_shared::Result<void> run(mirelon_pay_shared::client::KeluClient& client, bool json, bool quiet) {
  auto limits = client.get_pix_limits();
  if (!limits) return std::unexpected(std::move(limits.error()));
  LimitsOutput record = records::limits(*limits);
  // In JSON mode quiet is passed on to display::emit instead of being checked here.
  if (json) return display::emit(display::CommandName::Limits, record, true, quiet);
  if (!quiet) {
    display::emit_status("LIMITS",
                         fmt::format("daily {} | nightly {}", display::cents_to_brl(record.daily_limit_cents),
                                     display::cents_to_brl(record.nightly_limit_cents)),
                         display::StatusLevel::Info);
  }
  return {};
}

}  // namespace mirelon_pay::commands::limits
