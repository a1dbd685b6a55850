#include "cli/src/app.h"

#include <fmt/format.h>

#include "cli/src/commands/brcode.h"
#include "cli/src/commands/whoami.h"
#include "shared/src/auth.h"
#include "shared/src/config.h"

namespace mirelon_pay {

using mirelon_pay_shared::Error;
using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::config::ClientConfig;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Commands whose work is not part of this build yet end with this error,
// after the configuration and the credentials were loaded like any other.
Result<void> not_available(std::string_view command) {
  return mirelon_pay_shared::fail(
      fmt::format("`mirelon-pay {}` is not available in this version yet", command));
}

}  // namespace

Result<void> run_command(Cli cli) {
  ClientConfig config = ClientConfig::load();
  (void)config;
  auto store = CredentialsStore::load_or_default();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto name = store->agent_name()) display::set_agent_name(*name);

  const bool json = cli.output == display::OutputFormat::json;
  const bool quiet = cli.quiet;

  return std::visit(
      Overloaded{
          [&](command::Signup&) { return not_available("signup"); },
          [&](command::Login&) { return not_available("login"); },
          [&](command::Verify&) { return not_available("verify"); },
          [&](command::Logout&) { return not_available("logout"); },
          [&](command::Whoami&) { return commands::whoami::run(*store, json, quiet); },
          [&](command::PixPay&) { return not_available("pix pay"); },
          [&](command::PixKeys&) { return not_available("pix keys"); },
          [&](command::PixBrcode& c) { return commands::brcode::run(std::move(c.args), json, quiet); },
          [&](command::PixHistory&) { return not_available("pix history"); },
          [&](command::PixLimits&) { return not_available("pix limits"); },
          [&](command::PixBalance&) { return not_available("pix balance"); },
          [&](command::PixDeposit&) { return not_available("pix deposit"); },
          [&](command::PixAccount&) { return not_available("pix account"); },
          [&](command::McpServe&) { return not_available("mcp serve"); },
          [&](command::McpInstall&) { return not_available("mcp install"); },
      },
      cli.command);
}

Result<void> async_main() { return run_command(Cli::parse()); }

}  // namespace mirelon_pay
