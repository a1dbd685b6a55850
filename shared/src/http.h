#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/src/error.h"

namespace mirelon_pay_shared::http {

/// One HTTP answer. `body` is cut at `kMaxBodyBytes`.
struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// Bodies larger than this are cut: the OAuth endpoints answer a few hundred
/// bytes, and nothing a server sends may make the program grow unbounded.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

/// `application/x-www-form-urlencoded` text of the fields, in order.
std::string form_encode(const FormFields& fields);

/// POSTs the fields form-encoded to `url`. Honours the proxy variables and
/// the system's trust store; connects within 10 s, ends within 60 s, follows
/// no redirect. An error means no answer arrived (the cause says why).
Result<Response> post_form(const std::string& url, const FormFields& fields);

/// POSTs `json_body` as `application/json` to `url`, with the same limits.
Result<Response> post_json(const std::string& url, const std::string& json_body);

/// The standard reason phrase of a status ("Bad Request"), or "".
std::string reason_phrase(long status);

/// "400 Bad Request", or the bare number for a status without a phrase.
std::string status_text(long status);

}  // namespace mirelon_pay_shared::http
