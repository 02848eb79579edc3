// ombrel node — run this machine's cluster node (block server, health
// monitor, push worker and session expiry) with its settings from a JSON
// file, until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cluster/cluster.h"
#include "cluster/config_json.h"
#include "ombrel/cli.h"

namespace ombrel::cli {

namespace {

void runNode(const std::string& configPath, int waitSeconds) {
    ClusterConfig config;
    try {
        config = loadClusterConfig(configPath);
    } catch (const std::invalid_argument& e) {
        throw Failure(e.what());
    }
    if (config.nodes.empty())
        std::cerr << "ombrel node: no \"nodes\" configured; serving this node's stores only" << std::endl;

    // Blocked here and in every thread the node starts, so only the wait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto cluster = startClusterNode(config, false, waitSeconds);
    g_Cluster = cluster.get();
    // Each line goes out in one write, so the node's threads, which log
    // meanwhile, never cut into it.
    std::cerr << ("ombrel node: serving on " + config.bindAddress + ":" + std::to_string(config.port) +
                  " (Ctrl-C stops)\n")
              << std::flush;

    bool failed = false;
    while (true) {
        timespec step{1, 0};
        if (sigtimedwait(&stopSignals, nullptr, &step) > 0) break;
        if (!cluster->running) {  // the block server ended by itself
            failed = true;
            break;
        }
    }
    std::cerr << "ombrel node: stopping\n" << std::flush;
    cluster->stop();
    g_Cluster = nullptr;
    cluster.reset();
    if (failed) throw Failure("the block server stopped");
}

}  // namespace

void addNodeCommands(CLI::App& app) {
    auto* node = app.add_subcommand("node", "Run this machine's cluster node until SIGINT/SIGTERM");
    auto path = std::make_shared<std::string>();
    auto wait = std::make_shared<int>(10);
    node->add_option("--config", *path, "JSON file with the node's cluster configuration")->required();
    node->add_option("--wait", *wait, "seconds to wait for peers at start (0: do not wait)")
        ->capture_default_str();
    node->callback([path, wait] { runNode(*path, *wait); });
}

}  // namespace ombrel::cli
