#pragma once

// Plugins: shared libraries shipped beside the binary and loaded only by the
// commands that need them, so their libraries (libmicrohttpd and what it
// brings) cost the other commands nothing at start.

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "shared/src/error.h"

namespace mirelon_pay::plugin {

/// `file_name` in the folder of the running binary (an installed program
/// keeps its plugins beside it too).
std::filesystem::path beside_binary(std::string_view file_name);

/// Loads the plugin at `path`, which must be absolute (kept loaded for the
/// life of the process) and resolves `symbols`, in order. Errors: `action`
/// over "{path} is not an absolute path", the loader's reason, or "{path}
/// is not the {what}" when a symbol is missing.
mirelon_pay_shared::Result<std::vector<void*>> load(const std::filesystem::path& path,
                                                    std::initializer_list<const char*> symbols,
                                                    std::string_view action, std::string_view what);

}  // namespace mirelon_pay::plugin
