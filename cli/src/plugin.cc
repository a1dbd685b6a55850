#include "cli/src/plugin.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay::plugin {

namespace text = mirelon_pay_shared::text;
using mirelon_pay_shared::fail;

std::filesystem::path beside_binary(std::string_view file_name) {
  std::error_code ec;
  // Without /proc this is the bare name, which `load` refuses.
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / file_name;
}

mirelon_pay_shared::Result<std::vector<void*>> load(const std::filesystem::path& path,
                                                    std::initializer_list<const char*> symbols,
                                                    std::string_view action, std::string_view what) {
  // The loader would look for a bare name along LD_LIBRARY_PATH and in the
  // system's folders, and for a relative path in the current directory.
  if (!path.is_absolute()) {
    return fail(std::string(action), fmt::format("{} is not an absolute path", text::escape_controls(path.string())));
  }
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return fail(std::string(action), text::escape_controls(reason != nullptr ? reason : path.string()));
  }
  std::vector<void*> found;
  for (const char* name : symbols) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
      return fail(std::string(action), fmt::format("{} is not the {}", text::escape_controls(path.string()), what));
    }
    found.push_back(symbol);
  }
  return found;
}

}  // namespace mirelon_pay::plugin
