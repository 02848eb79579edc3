// ombrel kdc (and, below, ombrel kinit)

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

#include <json-c/json.h>

#include "krb5/kdc.h"
#include "ombrel/cli.h"
#include "plugin/manager.h"

namespace ombrel::cli {

namespace {

std::string kdcConfig(const std::string& bind, int port, int maxconn, const std::string& adminDomain) {
    json_object* config = json_object_new_object();
    json_object_object_add(config, "bind", json_object_new_string(bind.c_str()));
    json_object_object_add(config, "port", json_object_new_int(port));
    json_object_object_add(config, "maxconn", json_object_new_int(maxconn));
    json_object_object_add(config, "admindomain", json_object_new_string(adminDomain.c_str()));
    std::string text = json_object_to_json_string_ext(config, JSON_C_TO_STRING_PLAIN);
    json_object_put(config);
    return text;
}

// Blocks SIGINT and SIGTERM in this thread and every thread it starts, so
// they can be waited for with sigwait.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void serve(const std::string& dbPath, const std::string& bind, int port, int maxconn, const std::string& pluginDir) {
    AuthBackend db = openExisting(dbPath);
    const std::string adminDomain = databaseName(dbPath).empty() ? std::string("ombrel") : databaseName(dbPath);
    const std::string config = kdcConfig(bind, port, maxconn, adminDomain);
    sigset_t stopSignals = blockStopSignals();

    std::vector<KdcPlugin*> kdcs;
    std::unique_ptr<PluginManager> manager;
    KdcPlugin* direct = nullptr;
    if (pluginDir.empty()) {
        direct = ombrel_plugin_create(&db, config.c_str());
        direct->init();
        kdcs.push_back(direct);
    } else {
        manager = std::make_unique<PluginManager>();
        manager->loadAll(pluginDir, db, config.c_str());
        manager->initAll();
        for (auto& [name, loaded] : manager->plugins)
            if (auto* kdc = dynamic_cast<KdcPlugin*>(loaded.plugin)) kdcs.push_back(kdc);
        if (kdcs.empty()) throw Failure("no KDC plugin in " + pluginDir);
    }
    std::cerr << "ombrel: serving realm " << upper(adminDomain) << " and its domains on " << bind << ":" << port
              << " (Ctrl-C stops)" << std::endl;
    std::vector<std::thread> runners;
    for (KdcPlugin* kdc : kdcs) runners.emplace_back([kdc] { kdc->run(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "ombrel: stopping" << std::endl;
    for (KdcPlugin* kdc : kdcs) kdc->stop();
    for (auto& t : runners) t.join();
    if (direct) ombrel_plugin_destroy(direct);
    manager.reset();
}

}  // namespace

void addKerberosCommands(CLI::App& app) {
    auto* kdc = app.add_subcommand("kdc", "Serve the administration database and its domains as Kerberos realms");
    auto db = std::make_shared<std::string>();
    auto bind = std::make_shared<std::string>("0.0.0.0");
    auto port = std::make_shared<int>(88);
    auto maxconn = std::make_shared<int>(128);
    auto plugins = std::make_shared<std::string>();
    kdc->add_option("--db", *db, "Administration database")->required();
    kdc->add_option("--bind", *bind, "Address to listen on")->capture_default_str();
    kdc->add_option("--port", *port, "TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
    kdc->add_option("--maxconn", *maxconn, "Most connections served at once")->capture_default_str();
    kdc->add_option("--plugins", *plugins, "Load the KDC from this plugin directory instead");
    kdc->callback([=] { serve(*db, *bind, *port, *maxconn, *plugins); });
}

}  // namespace ombrel::cli
