// A minimal host for the KDC plugin: opens the administration database,
// creates the KDC through its plain entry point with the given JSON
// configuration, readies it and serves until it is terminated.
//
//   kdc_interop_host <database path> <domain name> <json configuration>
//
// Prints "ready" on standard output once the listener accepts connections.
// SIGTERM or SIGINT ends the process.

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#include "krb5/kdc.h"
#include "store/backend.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <database> <domain> <json>\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        ombrel::AuthBackend database(0, argv[1], argv[2]);
        ombrel::KdcPlugin* plugin = ombrel_plugin_create(&database, argv[3]);
        if (plugin == nullptr) {
            std::fprintf(stderr, "kdc_interop_host: no plugin\n");
            return 1;
        }
        plugin->init();
        std::printf("ready\n");
        std::fflush(stdout);
        plugin->run();
        ombrel_plugin_destroy(plugin);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdc_interop_host: %s\n", e.what());
        return 1;
    }
    return 0;
}
