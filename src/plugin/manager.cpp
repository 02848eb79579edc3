#include "plugin/manager.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>

#include "platform/diag/diag.h"
#include "platform/wirelay/net_exception.h"

namespace ombrel {

namespace {

void logLine(const std::string& line) { diag::emit("plugin", line); }

bool isPluginFileName(const std::string& name) {
    return name.size() >= 4 && name.compare(name.size() - 3, 3, ".so") == 0;
}

void release(const PluginManager::LoadedPlugin& loaded) {
    if (loaded.plugin && loaded.destroyFunction) loaded.destroyFunction(loaded.plugin);
    if (loaded.handle) dlclose(loaded.handle);
}

}  // namespace

int PluginManager::loadAll(const std::string& directory, AuthBackend& backend, const char* config) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(fs::status(directory))) {
        logLine("Plugin directory not found: " + directory);
        return 0;
    }
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (fs::is_directory(fs::status(entry.path()))) continue;
        const std::string fileName = entry.path().filename().string();
        if (!isPluginFileName(fileName)) continue;
        const std::string canonical = fs::canonical(entry.path()).string();

        void* handle = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            logLine("Plugin load failed: " + canonical + ": " + (error ? error : ""));
            continue;
        }
        auto create = reinterpret_cast<PluginCreateFunction>(dlsym(handle, PLUGIN_CREATE_SYMBOL));
        auto destroy = reinterpret_cast<PluginDestroyFunction>(dlsym(handle, PLUGIN_DESTROY_SYMBOL));
        if (!create || !destroy) {
            logLine("Plugin missing symbols: " + fileName);
            dlclose(handle);
            continue;
        }
        Plugin* plugin = nullptr;
        bool failed = false;
        // The exception may live in the plugin's own code: it must be gone
        // before the library is unloaded, so unload after the handler.
        try {
            plugin = create(&backend, config);
        } catch (const wirelay::NetException& e) {
            logLine("Plugin create failed: " + fileName + ": " + e.what());
            failed = true;
        } catch (const std::exception& e) {
            logLine("Plugin create failed: " + fileName + ": " + e.what());
            failed = true;
        }
        if (failed || !plugin) {
            dlclose(handle);
            continue;
        }
        const std::string name = plugin->name();
        logLine("Plugin loaded: " + name + " (" + fileName + ")");
        auto existing = plugins.find(name);
        if (existing != plugins.end()) replaced_.push_back(existing->second);
        plugins[name] = LoadedPlugin{handle, plugin, destroy};
        ++count;
    }
    return count;
}

void PluginManager::initAll() {
    for (auto& [name, loaded] : plugins) {
        if (!loaded.plugin) continue;
        try {
            loaded.plugin->init();
        } catch (const wirelay::NetException& e) {
            logLine("Plugin init failed: " + name + ": " + e.what());
        } catch (const std::exception& e) {
            logLine("Plugin init failed: " + name + ": " + e.what());
        }
    }
}

PluginManager::~PluginManager() {
    for (auto& [name, loaded] : plugins) release(loaded);
    plugins.clear();
    for (const auto& loaded : replaced_) release(loaded);
    replaced_.clear();
}

}  // namespace ombrel
