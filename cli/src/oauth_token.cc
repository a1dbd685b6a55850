/*
 * Turns the token endpoint's JSON body into a TokenResponse, and also supplies the stored lifetime
 * and the status test used after a failed request. The body is parsed strictly, then each of the
 * four members is located as a pointer into the parsed document, null when absent, whether it came
 * from an object or the three-slot array. Small helpers then type each pointer, so absent and null
 * are handled in one place and every error names the member at fault.
 */
#include "cli/src/oauth_token.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/strict_json.h"

namespace mirelon_pay::oauth {

using mirelon_pay_shared::fail;
using mirelon_pay_shared::Result;
using json = nlohmann::json;

namespace {

// An optional string member: absent and null are both nothing.
Result<std::optional<std::string>> optional_string(const json* value, std::string_view name) {
  // Absent and JSON null both end here as an empty optional, so a caller cannot tell them apart;
  // any other non-string fails with the JSON type, e.g. `5` gives "invalid type: number, expected
  // a string for `access_token`".
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", value->type_name(), name));
  }
  return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<std::uint64_t>> optional_lifetime(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  // nlohmann keeps a non-negative parsed integer as unsigned, so this branch takes most values;
  // the signed branch accepts only values of 0 or more, and a float such as 3600.0 or a negative
  // such as -1 fails.
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>{value->get<std::uint64_t>()};
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(value->get<std::int64_t>())};
  }
  return fail("`expires_in` must be a non-negative integer or null");
}

const json* member(const json& object, const char* name) {
  auto found = object.find(name);
  // The pointer refers into `object`, so it is valid only while the parsed document lives, which
  // in parse_token_response covers every use.
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

Result<TokenResponse> parse_token_response(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(std::move(doc.error()));

  // Every pointer starts null, so a member the array form has no slot for (`token_type`) decodes
  // as absent.
  const json *access_token = nullptr, *refresh_token = nullptr, *expires_in = nullptr, *token_type = nullptr;
  if (doc->is_object()) {
    access_token = member(*doc, "access_token");
    refresh_token = member(*doc, "refresh_token");
    expires_in = member(*doc, "expires_in");
    token_type = member(*doc, "token_type");
  } else if (doc->is_array() && doc->size() == 3) {
    // The positional form of the same record.
    access_token = &(*doc)[0];
    refresh_token = &(*doc)[1];
    expires_in = &(*doc)[2];
  } else {
    // Any other JSON type, or an array of any length but three, ends here, e.g. a two-element
    // array gives "invalid type: array, expected struct TokenResponse".
    return fail(fmt::format("invalid type: {}, expected struct TokenResponse", doc->type_name()));
  }

  TokenResponse out;
  auto access = optional_string(access_token, "access_token");
  if (!access) return std::unexpected(std::move(access.error()));
  // optional_string lets null through, so a null or missing access token is refused here, while an
  // empty string still passes.
  if (!*access) return fail("missing field `access_token`");
  out.access_token = std::move(**access);
  auto refresh = optional_string(refresh_token, "refresh_token");
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  out.refresh_token = std::move(*refresh);
  auto type = optional_string(token_type, "token_type");
  if (!type) return std::unexpected(std::move(type.error()));
  out.token_type = std::move(*type);
  // The members are checked in this order, so when several are wrong the error reported is that of
  // the first: access, refresh, type, then lifetime.
  auto lifetime = optional_lifetime(expires_in);
  if (!lifetime) return std::unexpected(std::move(lifetime.error()));
  out.expires_in = *lifetime;
  return out;
}

std::int64_t lifetime_seconds(const TokenResponse& response) {
  return static_cast<std::int64_t>(response.expires_in.value_or(kDefaultLifetimeSeconds));
}

bool refuses_grant(long http_status) { return http_status == 400 || http_status == 401; }

}  // namespace mirelon_pay::oauth
