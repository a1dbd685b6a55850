/*
 * Turns a failed gRPC call's status into text: the code's standard name, the message quoted with
 * control characters escaped, the detail bytes as numbers and the metadata as quoted pairs. It
 * also rewrites two of the gRPC library's own messages into the program's wording.
 */
#include "shared/src/status_text.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "shared/src/text.h"

namespace mirelon_pay_shared::client {

std::string status_code_name(int code) {
  // Indexed by the numeric code: position 0 is Ok and 16 is Unauthenticated, in the standard gRPC
  // numbering.
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",           "Cancelled",          "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",       "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",      "OutOfRange",
      "Unimplemented", "Internal",          "Unavailable",       "DataLoss",
      "Unauthenticated"};
  // So 16 gives "Unauthenticated", while 17 and -1 give "Code(17)" and "Code(-1)".
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return fmt::format("Code({})", code);
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = text::decode_utf8(text, pos);
    // A byte that starts no valid UTF-8 character is replaced on its own and skipped, so each such
    // byte yields one U+FFFD.
    if (!c) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    switch (*c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          text::append_utf8(out, *c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_status(int code, std::string_view message, std::string_view details,
                          const std::vector<MetadataPair>& metadata) {
  std::string details_text = "[";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) details_text += ", ";
    // Each detail byte is written as its unsigned decimal value, so bytes 0x08 0x01 give [8, 1].
    details_text += fmt::format("{}", static_cast<unsigned char>(details[i]));
  }
  details_text += ']';
  std::string headers = "{";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) headers += ", ";
    headers += quote_debug(metadata[i].first) + ": " + quote_debug(metadata[i].second);
  }
  headers += '}';
  return fmt::format("status: {}, message: {}, details: {}, metadata: MetadataMap {{ headers: {} }}",
                     status_code_name(code), quote_debug(message), details_text, headers);
}

CallStatus translate_library_status(CallStatus status) {
  constexpr int kResourceExhausted = 8;
  constexpr int kOutOfRange = 11;
  unsigned long long found = 0;
  unsigned long long limit = 0;
  // Only ResourceExhausted whose message starts with this text is rewritten; "(5000 vs. 4194304)"
  // becomes OutOfRange naming found 5000 bytes and a limit of 4194304 bytes.
  if (status.code == kResourceExhausted &&
      std::sscanf(status.message.c_str(), "Received message larger than max (%llu vs. %llu)", &found,
                  &limit) == 2) {
    return {kOutOfRange,
            fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                        found, limit)};
  }
  unsigned http_status = 0;
  // Whatever the code, a message starting with this text keeps its code and only the message is
  // replaced by one naming the HTTP status.
  if (std::sscanf(status.message.c_str(), "Received http2 header with status: %u", &http_status) == 1) {
    return {status.code,
            fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status)};
  }
  return status;
}

}  // namespace mirelon_pay_shared::client
