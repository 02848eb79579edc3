#pragma once
// PluginManager — loads every ".so" library of a directory, creates one
// plugin per library against the host's database, initialises them on
// request, and destroys each plugin through its own library before unloading
// that library. Plugin failures are logged on standard error ("Plugin ...")
// and skipped; file-system errors propagate as std::filesystem::filesystem_error.
// Not thread-safe: one thread uses a manager at a time. The database must
// outlive the manager.

#include <map>
#include <string>
#include <vector>

#include "ombrel_export.h"
#include "plugin/plugin.h"

namespace ombrel {

class OMBREL_API PluginManager {
public:
    struct LoadedPlugin {
        void* handle = nullptr;
        Plugin* plugin = nullptr;
        PluginDestroyFunction destroyFunction = nullptr;
    };

    PluginManager() = default;
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Returns the number of plugins created by this call.
    int loadAll(const std::string& directory, AuthBackend& backend, const char* config);
    void initAll();

    // Registered plugins by name; the host runs them from here.
    std::map<std::string, LoadedPlugin> plugins;

private:
    // Plugins whose name a later library took: no longer reachable by name,
    // but still destroyed and unloaded with the manager.
    std::vector<LoadedPlugin> replaced_;
};

}  // namespace ombrel
