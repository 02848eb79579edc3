// A plugin library for the plugin manager's tests. Its behaviour is chosen at
// build time (see tests/CMakeLists.txt); it appends one line per event to the
// file named by its configuration text, so tests can see what happened.

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/wirelay/net_exception.h"
#include "plugin/plugin.h"

#ifndef PLUGIN_NAME
#define PLUGIN_NAME "test"
#endif

namespace {

void note(const char* logPath, const std::string& line) {
    if (!logPath) return;
    std::ofstream(logPath, std::ios::app) << line << "\n";
}

class TestPlugin : public ombrel::Plugin {
public:
    explicit TestPlugin(const char* log) : log_(log ? log : "") {}
    ~TestPlugin() override { note(log_.c_str(), std::string("destroy ") + PLUGIN_NAME); }
    const char* name() const override { return PLUGIN_NAME; }
    void init() override {
        note(log_.c_str(), std::string("init ") + PLUGIN_NAME);
#ifdef INIT_THROWS
        throw std::runtime_error("init refused");
#endif
    }
    void run() override {}

private:
    std::string log_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ombrel::Plugin* ombrel_plugin_create(ombrel::AuthBackend*,
                                                                                       const char* config) {
#if defined(CREATE_THROWS)
    throw std::runtime_error("cannot start");
#elif defined(CREATE_THROWS_NET)
    throw wirelay::NetException("port busy");
#elif defined(CREATE_NULL)
    (void)config;
    return nullptr;
#else
    note(config, std::string("create ") + PLUGIN_NAME);
    return new TestPlugin(config);
#endif
}

#ifndef NO_DESTROY
extern "C" __attribute__((visibility("default"))) void ombrel_plugin_destroy(ombrel::Plugin* plugin) {
    delete plugin;
}
#endif
