#pragma once
// The plugin interface. A plugin library exports two plain entry points:
//
//   Plugin* ombrel_plugin_create(AuthBackend* database, const char* config);
//   void    ombrel_plugin_destroy(Plugin* plugin);
//
// create may return null or throw; destroy frees a plugin the same library
// made. The host calls init() once and run() on a thread of its choice.

#include <cstdint>
#include <string>
#include <vector>

#include "ombrel_export.h"

namespace ombrel {

class AuthBackend;

class OMBREL_API Plugin {
public:
    virtual ~Plugin() = default;
    // The plugin's name; valid while the plugin lives.
    virtual const char* name() const = 0;
    virtual void init() = 0;
    virtual void run() = 0;
};

// The KDC's plugin interface: a plugin that also turns passwords into keys
// and that a host can stop. stop() is thread-safe and makes a running run()
// return (or a later one return at once). reload() (thread-safe) has the KDC
// read its realms, keys and log target again, as a host does on SIGHUP. New
// slots come last so the earlier ones keep their places.
class OMBREL_API KdcPlugin : public Plugin {
public:
    virtual std::vector<std::uint8_t> string2key(const std::string& password, const std::string& salt,
                                                 int enctype) = 0;
    virtual void stop() = 0;
    virtual void reload() {}
};

using PluginCreateFunction = Plugin* (*)(AuthBackend* database, const char* config);
using PluginDestroyFunction = void (*)(Plugin* plugin);

constexpr const char* PLUGIN_CREATE_SYMBOL = "ombrel_plugin_create";
constexpr const char* PLUGIN_DESTROY_SYMBOL = "ombrel_plugin_destroy";

}  // namespace ombrel
