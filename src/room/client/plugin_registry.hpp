#pragma once
// The process-wide registry of loaded plugins, told when a room's server URL
// or access token changes. Nothing in the agent loads plugins: the registry
// stays empty unless an embedding program fills it.

#include <memory>
#include <string>
#include <vector>

namespace tl::room {

using PluginCallback = void (*)(const char*, const char*);

// A loaded library, the libraries it needs, and its optional callback. The
// handles are closed (library first, then its dependencies in order) when
// the last reference goes.
struct RegisteredPlugin {
  void* library = nullptr;
  std::vector<void*> dependencies;
  PluginCallback plugin_callback = nullptr;
  ~RegisteredPlugin();
};

void register_plugin(std::string name, std::shared_ptr<RegisteredPlugin> plugin);
std::vector<std::shared_ptr<RegisteredPlugin>> registered_plugins();
// Calls every plugin's callback with the two texts; a text holding a NUL
// cannot be passed whole and is cut there.
void notify_plugins(const std::string& first, const std::string& second);

}  // namespace tl::room
