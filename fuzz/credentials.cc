// The credentials file. Text that parses is written back, and the written
// form parses to the same record; the file is loaded, saved and loaded
// again through a private folder, and every step keeps the record.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/check.h"
#include "shared/src/auth.h"

namespace {

namespace auth = mirelon_pay_shared::auth;

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirelon-pay-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return std::filesystem::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirelon_pay::fuzz::as_text(data, size);
  auto parsed = auth::parse_credentials(text);
  if (parsed) {
    const std::string written = auth::serialize_credentials(*parsed);
    auto again = auth::parse_credentials(written);
    FUZZ_CHECK(again && *again == *parsed);
    FUZZ_CHECK(auth::serialize_credentials(*again) == written);
  }

  const std::filesystem::path path = folder() / "credentials.json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto store = auth::CredentialsStore::load_or_default_at(path);
  // A file that parses loads (with an installation id added when it has
  // none); one that does not is refused and left as it is.
  FUZZ_CHECK(store.has_value() == parsed.has_value());
  if (store) {
    FUZZ_CHECK(store->credentials().installation_id.has_value());
    if (parsed->installation_id) FUZZ_CHECK(store->credentials() == *parsed);
    FUZZ_CHECK(store->save());
    auto reloaded = auth::CredentialsStore::load_or_default_at(path);
    FUZZ_CHECK(reloaded && reloaded->credentials() == store->credentials());
  }
  std::filesystem::remove(path);
  return 0;
}
