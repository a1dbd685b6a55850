// The backend's answers. The first byte picks the call, the rest is the
// response message as it comes off the wire; the client checks and decodes
// it as it does a real answer. An answer that passes the wire check and
// parses is decoded; the message, written again, passes the check again.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "fuzz/check.h"
#include "kelu.pb.h"
#include "shared/src/client.h"
#include "shared/src/wire_check.h"

namespace {

namespace client = mirelon_pay_shared::client;
using client::KeluClient;

struct Call {
  const google::protobuf::Message* prototype;
  // Runs the call; true when it returned a value.
  std::function<bool(KeluClient&)> run;
};

template <class Message>
const google::protobuf::Message* prototype() {
  return &Message::default_instance();
}

const std::array<Call, 16> kCalls{{
    {prototype<kelu::AttemptAuthResponse>(), [](KeluClient& c) { return c.attempt_auth_email("a@b.c").has_value(); }},
    {prototype<kelu::AttemptAuthResponse>(), [](KeluClient& c) { return c.attempt_auth_phone("5511").has_value(); }},
    {prototype<kelu::ValidateAuthResponse>(), [](KeluClient& c) { return c.validate_auth("123456", "t").has_value(); }},
    {prototype<kelu::RefreshAuthResponse>(), [](KeluClient& c) { return c.refresh_auth().has_value(); }},
    {prototype<kelu::LogoutResponse>(), [](KeluClient& c) { return c.logout().has_value(); }},
    {prototype<kelu::LoadUserCliResponse>(), [](KeluClient& c) { return c.load_user_cli().has_value(); }},
    {prototype<kelu::GetRegisterStatusResponse>(), [](KeluClient& c) { return c.get_register_status().has_value(); }},
    {prototype<kelu::GetRegisterStatusResponse>(),
     [](KeluClient& c) { return c.get_register_status_for_registration().has_value(); }},
    {prototype<kelu::BalancesResponse>(), [](KeluClient& c) { return c.balances().has_value(); }},
    {prototype<kelu::GetPixLimitsResponse>(), [](KeluClient& c) { return c.get_pix_limits().has_value(); }},
    {prototype<kelu::ListStarkPixKeysResponse>(), [](KeluClient& c) { return c.list_stark_pix_keys().has_value(); }},
    {prototype<kelu::ConsultStarkPixKeyResponse>(),
     [](KeluClient& c) { return c.consult_stark_pix_key("key").has_value(); }},
    {prototype<kelu::RequestStarkPixOutflowResponse>(),
     [](KeluClient& c) {
       auto response = c.request_stark_pix_outflow(7, 100, "note");
       if (response) (void)client::outflow_poll_id(*response);
       return response.has_value();
     }},
    {prototype<kelu::GetStarkPixOutflowRequestStatusResponse>(),
     [](KeluClient& c) { return c.get_stark_pix_outflow_request_status(7).has_value(); }},
    {prototype<kelu::CompactTransactions>(),
     [](KeluClient& c) { return c.list_compact_transactions(20, 0).has_value(); }},
    {prototype<kelu::DetailedTransaction>(),
     [](KeluClient& c) { return c.get_detailed_transaction("id").has_value(); }},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Call& call = kCalls[data[0] % kCalls.size()];
  const std::string body(mirelon_pay::fuzz::as_text(data + 1, size - 1));

  bool asked = false;
  KeluClient kelu = KeluClient::answered_by([&](std::string_view, const std::string&) {
    asked = true;
    return mirelon_pay_shared::Result<std::string>(body);
  });
  const bool returned = call.run(kelu);
  FUZZ_CHECK(asked);

  const google::protobuf::Descriptor& type = *call.prototype->GetDescriptor();
  const bool well_formed = !client::check_wire(type, body).has_value();
  std::unique_ptr<google::protobuf::Message> message(call.prototype->New());
  const bool decoded = well_formed && message->ParseFromString(body);
  // An answer that cannot be read is never taken for a value.
  if (returned) FUZZ_CHECK(decoded);
  if (decoded) {
    const std::string written = message->SerializeAsString();
    FUZZ_CHECK(!client::check_wire(type, written).has_value());
    std::unique_ptr<google::protobuf::Message> again(call.prototype->New());
    FUZZ_CHECK(again->ParseFromString(written) && again->SerializeAsString() == written);
  }
  return 0;
}
