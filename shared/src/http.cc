/*
 * Sends POST requests through libcurl loaded at run time with dlopen. curl_library resolves the
 * needed entry points once and caches the table. post builds a handle, a header list and options
 * from that table, keeps the body through append_body up to kMaxBodyBytes, and returns the status
 * and content type of any completed exchange. post_form and post_json differ only in body encoding
 * and Content-Type.
 */
#include "shared/src/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace mirelon_pay_shared::http {
namespace {

// libcurl and the thirty libraries it pulls in are loaded only when an OAuth
// request is made: linked in, they would more than double the start-up time
// of every command, most of which never speak HTTP.
struct Curl {
  // Each pointer has the exact type of the function it stands for, so calls through the table are
  // type-checked like direct ones.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Returns false when the symbol is absent, which stops the && chain in curl_library at the first
// missing name.
template <class F>
bool bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// The loaded library, or nullptr when it cannot be loaded.
const Curl* curl_library() {
  // The static is initialized once, thread-safely; a failure is cached as nullptr, so a missing
  // library is not retried by later requests.
  static const Curl* loaded = [] () -> const Curl* {
    // RTLD_NOW resolves libcurl's own symbols at load time, so a broken install fails here rather
    // than in the middle of a request.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static so the returned pointer stays valid after the lambda ends; the library is never
    // closed, so the bound pointers stay valid as well.
    static Curl curl;
    bool ok = bind(library, "curl_global_init", curl.global_init) &&
              bind(library, "curl_easy_init", curl.easy_init) &&
              bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
              bind(library, "curl_easy_setopt", curl.easy_setopt) &&
              bind(library, "curl_easy_perform", curl.easy_perform) &&
              bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
              bind(library, "curl_easy_strerror", curl.easy_strerror) &&
              bind(library, "curl_easy_escape", curl.easy_escape) && bind(library, "curl_free", curl.free) &&
              bind(library, "curl_slist_append", curl.slist_append) &&
              bind(library, "curl_slist_free_all", curl.slist_free_all);
    // Global initialization runs once here, before any handle is made.
    if (!ok || curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &curl;
  }();
  return loaded;
}

struct CurlDeleter {
  const Curl* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

// Reports every byte as taken, because returning less would abort the transfer, but keeps only up
// to kMaxBodyBytes: with 100 bytes of room left, a 300-byte chunk appends 100 and returns 300.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t bytes = size * count;
  std::size_t room = kMaxBodyBytes > body->size() ? kMaxBodyBytes - body->size() : 0;
  body->append(data, std::min(bytes, room));
  return bytes;  // keep reading (and dropping) so the exchange completes
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes every byte outside the unreserved set as two uppercase hex digits, space
// included, so "a b&c" becomes "a%20b%26c".
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string form_encode(const FormFields& fields) {
  std::string out;
  // Pairs are joined with '&' in iteration order, with name and value each escaped; an empty field
  // list gives an empty body.
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

namespace {

// One POST of `body` under the given Content-Type header line.
Result<Response> post(const std::string& url, const std::string& body, const char* content_type_header) {
  const Curl* lib = curl_library();
  if (lib == nullptr) return fail("cannot load the HTTP client library (libcurl.so.4)");
  std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init(), CurlDeleter{lib});
  if (!curl) return fail("cannot start the HTTP client");
  curl_slist* list = nullptr;
  // A failed append returns nullptr and leaves the old list as it was, so that list is freed
  // before returning.
  for (const char* header : {content_type_header, "Accept: application/json"}) {
    curl_slist* extended = lib->slist_append(list, header);
    if (extended == nullptr) {
      lib->slist_free_all(list);
      return fail("cannot start the HTTP client");
    }
    list = extended;
  }
  auto free_list = [lib](curl_slist* l) { lib->slist_free_all(l); };
  // Owned from here so every later return frees the list.
  std::unique_ptr<curl_slist, decltype(free_list)> headers(list, free_list);
  Response response;
  // Zero-filled so that an empty first byte shows libcurl wrote no detail.
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  lib->easy_setopt(c, CURLOPT_URL, url.c_str());
  lib->easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must outlive easy_perform; the explicit size lets any
  // byte, NUL included, be sent.
  lib->easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  lib->easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Redirects are not followed, so a 3xx is returned to the caller as the response.
  lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib->easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from installing signal handlers for its timeouts.
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &response.body);

  // Only a failed exchange takes this branch; any HTTP status, 4xx and 5xx included, comes back as
  // a Response for the caller to judge.
  CURLcode rc = lib->easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : lib->easy_strerror(rc);
    return fail(reason);
  }
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  // Copied because the string belongs to the handle and goes away with it.
  if (lib->easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    response.content_type = content_type;
  }
  return response;
}

}  // namespace

Result<Response> post_form(const std::string& url, const FormFields& fields) {
  return post(url, form_encode(fields), "Content-Type: application/x-www-form-urlencoded");
}

Result<Response> post_json(const std::string& url, const std::string& json_body) {
  return post(url, json_body, "Content-Type: application/json");
}

// Any code not listed gives an empty string, which status_text treats as having no phrase.
std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// 401 gives "401 Unauthorized"; 418, which is not listed, gives "418".
std::string status_text(long status) {
  std::string phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

}  // namespace mirelon_pay_shared::http
