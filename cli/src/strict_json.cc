/*
 * Parses a server's body with nlohmann::json and fails on a syntax error, then on what
 * text::json_nul_error reports, then on a top-level member named twice, in that order of
 * precedence.
 */
#include "cli/src/strict_json.h"

#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/src/text.h"

namespace mirelon_pay {

using json = nlohmann::json;

mirelon_pay_shared::Result<json> parse_json_strict(std::string_view body) {
  std::set<std::string> seen;
  std::string duplicate;
  // Key events at depth 1 belong only to the top-level object, so {"a":1,"a":2} records "a" while
  // a repeat inside a nested object passes; only the first repeated name is kept.
  json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second &&
        duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), on_event);
  } catch (const json::exception& e) {
    return mirelon_pay_shared::fail(e.what());
  }
  if (auto trailing = mirelon_pay_shared::text::json_nul_error(body)) {
    return mirelon_pay_shared::fail("[json.exception.parse_error.101] " + *trailing);
  }
  if (!duplicate.empty()) {
    namespace text = mirelon_pay_shared::text;
    return mirelon_pay_shared::fail(fmt::format("duplicate field `{}`", text::escape_controls(text::cut_bytes(duplicate, 64))));
  }
  return doc;
}

}  // namespace mirelon_pay
