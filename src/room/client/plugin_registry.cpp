#include "room/client/plugin_registry.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tl::room {

namespace {

// Process-wide: registered by the embedding program, read by every room.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<RegisteredPlugin>> plugins;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

RegisteredPlugin::~RegisteredPlugin() {
  if (library) dlclose(library);
  for (void* d : dependencies)
    if (d) dlclose(d);
}

void register_plugin(std::string name, std::shared_ptr<RegisteredPlugin> plugin) {
  std::unique_lock lock(registry().mutex);
  registry().plugins.insert_or_assign(std::move(name), std::move(plugin));
}

std::vector<std::shared_ptr<RegisteredPlugin>> registered_plugins() {
  std::shared_lock lock(registry().mutex);
  std::vector<std::shared_ptr<RegisteredPlugin>> out;
  for (const auto& [name, p] : registry().plugins) out.push_back(p);
  return out;
}

void notify_plugins(const std::string& first, const std::string& second) {
  for (const auto& plugin : registered_plugins()) {
    if (!plugin->plugin_callback) continue;
    const std::string a = first, b = second;
    plugin->plugin_callback(a.c_str(), b.c_str());
  }
}

}  // namespace tl::room
