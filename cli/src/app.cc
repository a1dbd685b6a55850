#include "cli/src/app.h"

#include <fmt/format.h>

#include "cli/src/commands/account.h"
#include "cli/src/commands/balance.h"
#include "cli/src/commands/brcode.h"
#include "cli/src/commands/deposit.h"
#include "cli/src/commands/history.h"
#include "cli/src/commands/keys.h"
#include "cli/src/commands/limits.h"
#include "cli/src/commands/login.h"
#include "cli/src/commands/logout.h"
#include "cli/src/commands/mcp.h"
#include "cli/src/commands/pix.h"
#include "cli/src/commands/signup.h"
#include "cli/src/commands/verify.h"
#include "cli/src/commands/whoami.h"
#include "cli/src/interrupt.h"
#include "cli/src/session.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"
#include "shared/src/config.h"

namespace mirelon_pay {

using mirelon_pay_shared::Result;
using mirelon_pay_shared::auth::CredentialsStore;
using mirelon_pay_shared::client::KeluClient;
using mirelon_pay_shared::config::ClientConfig;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for clang before 17, which does not deduce aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;


// A command that only needs a connected client (no session check).
template <class Body>
Result<void> with_client(const ClientConfig& config, CredentialsStore& store, Body body,
                         StoredAgentName agent_name = StoredAgentName::required_sendable) {
  auto client = build_client(config, store, agent_name);
  if (!client) return std::unexpected(std::move(client.error()));
  return body(*client);
}

// A backend command on the user's behalf: connect, then check the session,
// then run the body. The connection comes first so an unreachable backend is
// reported before a missing session.
template <class Body>
Result<void> with_session(const ClientConfig& config, CredentialsStore& store, Body body) {
  return with_client(config, store, [&](KeluClient& client) -> Result<void> {
    if (auto checked = session::ensure_session(config, client, store); !checked) return checked;
    return body(client);
  });
}

}  // namespace

Result<KeluClient> build_client(const ClientConfig& config, const CredentialsStore& store,
                                StoredAgentName agent_name) {
  std::optional<std::string> name = store.agent_name();
  // A name stored before names were limited (or written by hand): sent, it
  // would get every call refused for its size, so it is never sent.
  if (name && !commands::parse_agent_name(*name)) {
    if (agent_name == StoredAgentName::required_sendable) {
      return mirelon_pay_shared::fail(
          fmt::format("The stored agent name is longer than {} characters. Run `mirelon-pay login --agent-name "
                      "<NAME>` with a shorter name, or an empty one to clear it.",
                      commands::kMaxAgentNameChars));
    }
    name.reset();
  }
  // The agent name goes into the channel's user agent, fixed when it is built.
  auto client = KeluClient::connect(config, {.agent_name = name});
  if (!client) return client;
  client->set_device_id(store.credentials().installation_id.value_or(""));
  if (name) client->set_agent_name(*name);
  client->set_jwt(store.credentials().jwt);
  return client;
}

Result<void> run_command(Cli cli) {
  // Over HTTP every session brings its own token: the credentials file is
  // not read at all, so not even a broken one stops the server.
  if (auto* serve = std::get_if<command::McpServe>(&cli.command); serve != nullptr && serve->args.http) {
    return commands::mcp::serve_http(std::move(serve->args));
  }
  // A refused endpoint ends every command before anything is sent or read.
  auto loaded = ClientConfig::load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const ClientConfig& config = *loaded;
  auto store = CredentialsStore::load_or_default();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto name = store->agent_name()) display::set_agent_name(*name);

  const bool json = cli.output == display::OutputFormat::json;
  const bool quiet = cli.quiet;

  return std::visit(
      Overloaded{
          [&](command::Signup& c) {
            return with_client(config, *store,
                               [&](KeluClient&) { return commands::signup::run(std::move(c.args), json, quiet); });
          },
          [&](command::Login& c) {
            // `login --agent-name` is how a stored name that cannot be sent
            // is replaced, so it must run with one stored.
            const auto agent_name =
                c.args.agent_name ? StoredAgentName::being_replaced : StoredAgentName::required_sendable;
            return with_client(
                config, *store,
                [&](KeluClient& client) {
                  return commands::login::run(std::move(c.args), config, client, *store, json, quiet);
                },
                agent_name);
          },
          [&](command::Verify& c) {
            return with_client(config, *store, [&](KeluClient& client) {
              return commands::verify::run(std::move(c.args), client, *store, json, quiet);
            });
          },
          [&](command::Logout&) {
            return with_session(config, *store,
                                [&](KeluClient& client) { return commands::logout::run(client, *store, json, quiet); });
          },
          [&](command::Whoami&) { return commands::whoami::run(*store, json, quiet); },
          [&](command::PixPay& c) {
            return with_session(config, *store, [&](KeluClient& client) -> Result<void> {
              // Ctrl-C or SIGTERM must not end a payment in silence: it
              // cancels the payment, whose error says whether money may
              // have moved.
              auto watch = interrupt::Watch::start();
              if (!watch) return std::unexpected(std::move(watch.error()));
              client.set_cancellation(watch->cancellation());
              return commands::pix::run(std::move(c.args), client, json, quiet);
            });
          },
          [&](command::PixKeys&) {
            return with_session(config, *store, [&](KeluClient& c) { return commands::keys::run(c, json, quiet); });
          },
          [&](command::PixBrcode& c) { return commands::brcode::run(std::move(c.args), json, quiet); },
          [&](command::PixHistory& c) {
            return with_session(config, *store, [&](KeluClient& client) {
              return commands::history::run(std::move(c.args), client, json, quiet);
            });
          },
          [&](command::PixLimits&) {
            return with_session(config, *store, [&](KeluClient& c) { return commands::limits::run(c, json, quiet); });
          },
          [&](command::PixBalance&) {
            return with_session(config, *store, [&](KeluClient& c) { return commands::balance::run(c, json, quiet); });
          },
          [&](command::PixDeposit&) {
            return with_session(config, *store, [&](KeluClient& c) { return commands::deposit::run(c, json, quiet); });
          },
          [&](command::PixAccount&) {
            return with_session(config, *store, [&](KeluClient& c) { return commands::account::run(c, json, quiet); });
          },
          [&](command::McpServe& c) { return commands::mcp::serve(std::move(c.args), config, std::move(*store)); },
          [&](command::McpInstall& c) { return commands::mcp::install(std::move(c.args)); },
      },
      cli.command);
}

Result<void> async_main() { return run_command(Cli::parse()); }

}  // namespace mirelon_pay
