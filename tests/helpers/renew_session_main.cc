// renew-session-helper CREDENTIALS_PATH BACKEND_URL OAUTH_URL
//
// Runs the session check once, as a command run does, on the credentials
// file at CREDENTIALS_PATH. On success prints the JWT the client ends with
// on one line, then the record the store ends with in the file's written
// form, and exits 0; on failure prints the error's report and exits 1.
// The tests start several at once to renew one session concurrently.
#include <iostream>

#include "cli/src/session.h"
#include "shared/src/auth.h"
#include "shared/src/client.h"

int main(int argc, char** argv) {
  using mirelon_pay_shared::auth::CredentialsStore;
  using mirelon_pay_shared::client::KeluClient;
  if (argc != 4) {
    std::cerr << "usage: renew-session-helper CREDENTIALS_PATH BACKEND_URL OAUTH_URL\n";
    return 2;
  }
  mirelon_pay_shared::client::silence_library_logs();
  mirelon_pay_shared::config::ClientConfig config{.endpoint = argv[2], .oauth_endpoint = argv[3]};
  auto store = CredentialsStore::load_or_default_at(argv[1]);
  if (!store) {
    std::cout << store.error().report();
    return 1;
  }
  auto client = KeluClient::connect(config);
  if (!client) {
    std::cout << client.error().report();
    return 1;
  }
  if (auto checked = mirelon_pay::session::ensure_session(config, *client, *store); !checked) {
    std::cout << checked.error().report();
    return 1;
  }
  std::cout << client->jwt().value_or("") << "\n"
            << mirelon_pay_shared::auth::serialize_credentials(store->credentials()) << std::flush;
  return 0;
}
