// The query string of the browser's return to the sign-in's callback. The
// parameters read are encoded again and read back the same, and a slot
// hands over only the request that carries its state.
#include <string>

#include "cli/src/commands/callback_server.h"
#include "fuzz/check.h"

namespace {

namespace login = mirelon_pay::commands::login;

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string query_of(const login::CallbackParams& params) {
  std::string query = "x=1";
  auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) query += "&" + std::string(name) + "=" + form_encode(*value);
  };
  add("code", params.code);
  add("state", params.state);
  add("error", params.error);
  add("error_description", params.error_description);
  return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = mirelon_pay::fuzz::as_text(data, size);
  (void)login::form_decode(query);
  auto params = login::parse_callback_query(query);
  if (!params) {
    FUZZ_CHECK(!params.error().empty());
    return 0;
  }
  auto again = login::parse_callback_query(query_of(*params));
  FUZZ_CHECK(again && *again == *params);

  login::CallbackSlot slot("expected-state");
  const login::CallbackPage page = slot.offer(*params);
  const bool complete = params->state == "expected-state" && params->code && !params->error;
  FUZZ_CHECK((page == login::CallbackPage::success) == complete);
  if (params->state == "expected-state") {
    const login::SlotEvent event = slot.wait_until(std::chrono::steady_clock::now());
    FUZZ_CHECK(event.kind == login::SlotEvent::Kind::callback && event.params == *params);
  }
  return 0;
}
