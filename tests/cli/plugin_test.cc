// Where plugins are loaded from: the program's own folder, by absolute path.
#include "cli/src/plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/src/commands/callback_plugin.h"

namespace mirelon_pay::plugin {
namespace {

// A bare name would send the loader through LD_LIBRARY_PATH, the cache and
// the system's folders, a relative path through the current directory:
// either could load a library that is not the program's.
TEST(PluginTest, LoadsOnlyByAbsolutePath) {
  for (const char* path : {"libc.so.6", "./libc.so.6", "mirelon-pay-callback.so"}) {
    auto loaded = load(path, {"printf"}, "start plugin", "plugin");
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().message(), "start plugin") << path;
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{std::string(path) + " is not an absolute path"});
  }
  auto plugin = load(MIRELON_PAY_CALLBACK_PLUGIN, {MIRELON_CALLBACK_START_SYMBOL, MIRELON_CALLBACK_STOP_SYMBOL},
                     "start plugin", "plugin");
  ASSERT_TRUE(plugin) << plugin.error().report();
  EXPECT_EQ(plugin->size(), 2u);
}

}  // namespace
}  // namespace mirelon_pay::plugin
