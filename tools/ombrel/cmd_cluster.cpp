// ombrel cluster status|scrub|rebalance|vacuum, and the command's way into a
// cluster for clustered domains.
//
// A command that works on a clustered domain (its database given as
// "cluster:NAME", or `domain add --cluster`) joins the cluster as a client
// for as long as it runs: it starts a Cluster from the node's configuration
// file with no piece store, its block server on 127.0.0.1 and a port of the
// system's choosing, and so holds no pieces and is counted by no one. The
// configuration comes from the top-level `--cluster FILE` option or the
// OMBREL_CLUSTER environment variable.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster/config_json.h"
#include "cluster/domain_registry.h"
#include "ombrel/cli.h"
#include "platform/stripefold/piece_format.h"

namespace ombrel::cli {

namespace {

// The --cluster option is bound to this string, and useClusterConfig sets it from code. An empty
// value means no file was named, and clusterConfigPath then turns to the environment. The cluster
// subcommands do not read it: they pass their own --config to joinCluster.
std::string g_clusterConfig;  // --cluster, else OMBREL_CLUSTER

// The process's cluster membership, ended when the command ends.
struct Membership {
    std::unique_ptr<Cluster> node;
    // As g_membership is a static object, this also runs at a normal process exit, so a command
    // that throws before its leaveCluster call still stops its node.
    ~Membership() { leave(); }
    // Does nothing without a node, so an explicit leaveCluster followed by the destructor is fine.
    // Background reads are waited for twice: first while the node still runs and can serve them,
    // then after stop, for those begun in between. Only then is the node destroyed, which ends
    // every reference joinCluster handed out.
    void leave() {
        if (!node) return;
        ClusterBackend::waitForBackgroundReads();
        node->stop();
        ClusterBackend::waitForBackgroundReads();
        // g_Cluster is a plain pointer to the object that node owns, so it is cleared before the
        // object goes.
        g_Cluster = nullptr;
        node.reset();
    }
};
Membership g_membership;

// Turns the loader's std::invalid_argument into a Failure with the same text; exceptions of other
// types pass through unchanged.
ClusterConfig readConfig(const std::string& path) {
    try {
        return loadClusterConfig(path);
    } catch (const std::invalid_argument& e) {
        throw Failure(e.what());
    }
}

// Pads with zeros to at least `digits` places and never cuts a longer value: hex(10, 2) gives
// "0a", hex(0x1234, 2) gives "1234".
std::string hex(std::uint64_t v, int digits = 16) {
    std::ostringstream s;
    s << std::hex << std::setw(digits) << std::setfill('0') << v;
    return s.str();
}

// Shows a version as its decimal sequence, a dot and its tag in at least six hex digits: sequence
// 7 with tag 0x1f reads "7.00001f".
std::string versionText(std::uint64_t v) {
    return std::to_string(stripefold::version_sequence(v)) + "." + hex(v & stripefold::VERSION_TAG_MASK, 6);
}

}  // namespace

void useClusterConfig(const std::string& path) { g_clusterConfig = path; }

// The option wins over the environment. A variable that is unset and one set to nothing both give
// "", which joinCluster answers with a UsageError unless a node has already been joined.
std::string clusterConfigPath() {
    if (!g_clusterConfig.empty()) return g_clusterConfig;
    if (const char* env = std::getenv("OMBREL_CLUSTER"); env && *env) return env;
    return "";
}

Cluster& joinCluster(const std::string& configPath, bool asNode, int waitSeconds) {
    // A process has one membership at most. Once it exists, a later call returns it as it is and
    // ignores all three arguments, so the first caller decides the configuration, the role and the
    // wait.
    if (g_membership.node) return *g_membership.node;
    if (configPath.empty())
        throw UsageError("a clustered domain needs the cluster's node configuration: --cluster FILE or OMBREL_CLUSTER");
    ClusterConfig config = readConfig(configPath);
    if (config.nodes.empty()) throw Failure("the cluster configuration " + configPath + " lists no \"nodes\"");
    if (!asNode) {
        // A client of the cluster, not one of its storage nodes.
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.storePath.clear();
    }
    // A client's start-up is no news; its warnings still are.
    auto node = startClusterNode(config, !asNode, waitSeconds);
    // Moving the unique_ptr on the next line does not move the Cluster itself, so the address
    // stored here stays good until leave() clears it.
    g_Cluster = node.get();
    g_membership.node = std::move(node);
    return *g_membership.node;
}

// Brings a node up in a fixed order: init, start, wait for the block server to listen, then wait
// for peers. The caller owns the result; neither g_Cluster nor g_membership is touched here, so
// joinCluster has to publish it.
std::unique_ptr<Cluster> startClusterNode(const ClusterConfig& config, bool quiet, int waitSeconds) {
    auto node = std::make_unique<Cluster>();
    node->quiet = quiet;
    try {
        node->init(config);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot set up the cluster node: ") + e.what());
    }
    node->start();
    if (!node->server->wait_listening(std::chrono::seconds(10))) {
        // The node has been started by now, so it is stopped before the Failure destroys it. A
        // failed init above needs no stop, as start has not run yet.
        node->stop();
        throw Failure("the block server could not listen on " + config.bindAddress + ":" + std::to_string(config.port));
    }
    // Zero skips the wait, as status does because it reports each node's reachability itself. The
    // outcome of the wait is not looked at here, so a node can be returned while some peers are
    // still missing.
    if (waitSeconds > 0) node->waitForPeers(waitSeconds);
    // Its domains are whatever the cluster's registry names; nothing to load,
    // so its recovery scrub may run at once.
    node->domainsReady = true;
    return node;
}

void leaveCluster() { g_membership.leave(); }

// Joins the cluster if the process has not done so, and leaves the node joined on return, so that
// it is still there while the caller uses the backend.
AuthBackend openClusteredDomain(const std::string& name) {
    Cluster& node = joinCluster(clusterConfigPath(), false, 5);
    std::map<std::uint64_t, DomainRegistryEntry> registry;
    try {
        registry = DomainRegistry::read(*node.dataClient);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot read the cluster's domain registry: ") + e.what());
    }
    // The registry is keyed by the group id derived from the name, the same derivation
    // createClusteredDomain uses. An entry in any state but Live is refused just like a name that
    // was never recorded.
    auto it = registry.find(ClusterBackend::domainGroupId(name));
    if (it == registry.end() || it->second.state != DomainRegistryEntry::Live)
        throw Failure("no clustered domain '" + name +
                      "' in the cluster (create it with 'ombrel domain add ADMIN " + name + " --cluster node.json')");
    return AuthBackend(2, CLUSTER_DB_PREFIX + name, name);
}

// Records a Live registry entry and commits nothing to the domain itself, so until the first
// commit status lists it with "no manifest yet".
void createClusteredDomain(const std::string& configPath, const std::string& name) {
    Cluster& node = joinCluster(configPath, false, 5);
    DomainRegistryEntry e;
    e.group = ClusterBackend::domainGroupId(name);
    e.state = DomainRegistryEntry::Live;
    e.name = name;
    try {
        DomainRegistry::record(*node.dataClient, e);
    } catch (const std::exception& err) {
        throw Failure(std::string("cannot record the domain in the cluster: ") + err.what());
    }
}

namespace {

// ---- ombrel cluster status ----

int status(const std::string& configPath) {
    // Returns 1 when a node is unreachable or has a different node list, when the registry cannot
    // be read, or when a reported group has fewer than all its pieces current. Other findings,
    // such as unknown groups or absent leases, are printed without changing the result.
    Cluster& node = joinCluster(configPath, false, 0);
    stripefold::client& c = *node.maintenanceClient;
    const ClusterConfig& cfg = node.config;
    // Any version needs k pieces to be readable, while total is what full placement holds: with 4
    // data and 2 parity shards, k is 4 and total is 6.
    const std::size_t n = c.node_count(), k = cfg.dataShards, total = cfg.dataShards + cfg.parityShards;
    bool bad = false;

    const auto st = c.get_cluster_status();
    std::cout << "cluster: " << n << " nodes, dataShards=" << k << " parityShards=" << cfg.parityShards
              << ", a write needs " << c.write_quorum() << " nodes, a read " << k << std::endl;
    std::vector<std::vector<stripefold::piece_entry>> lists(n);
    // Tells a node that gave its list from one that did not. Without it, the empty list of a
    // silent node would make its pieces look MISSING instead of unknown.
    std::vector<bool> listed(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const bool reached = std::find(st.reached.begin(), st.reached.end(), i) != st.reached.end();
        if (reached) listed[i] = c.list_entries(i, lists[i]);
        std::cout << "node " << i << "  " << cfg.nodes[i].host << ":" << cfg.nodes[i].port << "  "
                  << (reached ? "reachable" : "UNREACHABLE");
        if (reached && st.boot_ids.size() > i && st.boot_ids[i]) std::cout << "  boot " << hex(st.boot_ids[i]);
        if (reached && st.maintenance.size() > i && st.maintenance[i]) std::cout << "  maintenance running";
        const bool otherList = std::find(st.other_list.begin(), st.other_list.end(), i) != st.other_list.end();
        if (otherList) std::cout << "  HAS A DIFFERENT NODE LIST";
        std::cout << std::endl;
        if (!reached || otherList) bad = true;
    }
    // With 6 nodes and a write quorum of 5, 6 online is HEALTHY, 5 is DEGRADED and 4 is CRITICAL.
    const char* health = st.online >= n ? "HEALTHY" : st.online >= c.write_quorum() ? "DEGRADED" : "CRITICAL";
    std::cout << "health: " << health << " (" << st.online << "/" << n << " nodes online)" << std::endl;

    std::map<std::uint64_t, DomainRegistryEntry> registry;
    // Remembers a failed read, because with an empty registry every domain's group would be
    // counted as unknown below and the advice to remove such groups would be wrong.
    bool registryRead = true;
    try {
        registry = DomainRegistry::read(c);
    } catch (const std::exception& e) {
        std::cout << "registry: UNREADABLE (" << e.what() << ")" << std::endl;
        registryRead = false;
        bad = true;
    }
    // Per group: node -> index -> version held (tombstones apart).
    std::map<std::uint64_t, std::map<std::size_t, std::map<std::uint32_t, std::uint64_t>>> held;
    std::set<std::uint64_t> removed;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& e : lists[i]) {
            if (e.tombstone) removed.insert(e.group);
            else held[e.group][i][e.index] = e.version;
        }
    // Prints one group's pieces and sets bad when any is not current. Callers check
    // held.count(group) first, so held[group] finds an entry here and does not add an empty one.
    auto report = [&](std::uint64_t group, const std::string& label) {
        std::map<std::uint64_t, std::size_t> perVersion;
        for (const auto& [node, pieces] : held[group])
            for (const auto& [index, version] : pieces) ++perVersion[version];
        std::uint64_t current = 0;
        // Goes from the newest version down and takes the first with at least k pieces. With k =
        // 4, five pieces at version 9 and one at 8 make 9 current and the other stale; three at 9
        // and three at 8 leave current at 0, shown as UNREADABLE.
        for (auto v = perVersion.rbegin(); v != perVersion.rend(); ++v)
            if (v->second >= k) {
                current = v->first;
                break;
            }
        std::size_t good = 0;
        std::ostringstream line;
        for (std::uint32_t index = 0; index < total; ++index) {
            // Looks only at the node where placement puts this index. A piece held by another node
            // helped to choose current above, yet is MISSING here.
            const std::size_t at = c.placement(group, index);
            line << "  piece " << index << "@node" << at << ":";
            // An unknown piece does not count as good, so a group with a piece on an unlisted node
            // makes the result 1.
            if (!listed[at]) {
                line << "unknown";
                continue;
            }
            auto p = held[group].find(at);
            if (p == held[group].end() || !p->second.count(index)) {
                line << "MISSING";
            } else if (current == 0) {
                // Fewer than k pieces of any version are in sight: which one is
                // current cannot be told from here, so nothing is called stale.
                line << versionText(p->second.at(index)) << "?";
            } else if (p->second.at(index) != current) {
                line << "STALE(" << versionText(p->second.at(index)) << ")";
            } else {
                line << versionText(current);
                ++good;
            }
        }
        std::cout << label << "  group " << group << "  " << good << "/" << total << " current"
                  << (current == 0 ? "  UNREADABLE" : "") << std::endl
                  << line.str() << std::endl;
        if (good < total) bad = true;
    };
    std::cout << "domains:" << std::endl;
    for (const auto& [group, e] : registry) {
        // The purged line does not end the handling of the entry: if nodes still hold pieces of
        // the group, they are reported after it.
        if (e.state == DomainRegistryEntry::Purged) {
            std::cout << "  " << e.name << "  purged at revision " << e.revision << std::endl;
        }
        if (held.count(group)) report(group, "  " + e.name);
        else if (e.state == DomainRegistryEntry::Live)
            std::cout << "  " << e.name << "  group " << group << "  no manifest yet (no commit so far)" << std::endl;
    }
    // The registry's own group is named by no entry of the registry, so it is reported separately
    // and left out of the unknown count below.
    if (held.count(DomainRegistry::groupId())) report(DomainRegistry::groupId(), "  (domain registry)");
    std::size_t unknown = 0;
    for (const auto& [group, nodes] : held)
        if (!registry.count(group) && group != DomainRegistry::groupId()) ++unknown;
    if (registryRead && unknown > 0)
        std::cout << "unknown groups: " << unknown
                  << " (named by no domain; 'ombrel cluster scrub --remove-unknown' removes them)" << std::endl;

    std::cout << "leases:" << std::endl;
    // Grants are collected by lease name, since several nodes can each hold a grant of the same
    // lease; each node's grant becomes a line under that name.
    std::map<std::string, std::vector<std::string>> grants;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<stripefold::lease_grant> live;
        if (!c.list_leases(i, live)) continue;
        for (const auto& g : live) {
            std::string holder;
            // Shows the first four bytes of the holder as eight hex digits, enough to compare
            // holders by eye.
            for (int b = 0; b < 4; ++b) holder += hex(g.holder[static_cast<std::size_t>(b)], 2);
            grants[g.name].push_back("node" + std::to_string(i) + " holder " + holder + " fence " +
                                     std::to_string(g.fence) + " " + std::to_string(g.left.count()) + "ms left");
        }
    }
    if (grants.empty()) std::cout << "  none" << std::endl;
    for (const auto& [name, where] : grants) {
        std::string label = name;
        // A lease name is matched to its domain by deriving the lease name of every registered
        // group and comparing.
        for (const auto& [group, e] : registry)
            if (ClusterBackend::domainLeaseName(group) == name) label += " (domain " + e.name + ")";
        std::cout << "  " << label << std::endl;
        for (const auto& w : where) std::cout << "    " << w << std::endl;
    }
    // Comes last because node, c and cfg all refer into the Cluster that this destroys.
    leaveCluster();
    return bad ? 1 : 0;
}

}  // namespace

void addClusterCommands(CLI::App& app) {
    app.add_option("--cluster", g_clusterConfig,
                   "Node configuration of the cluster that holds clustered domains (\"cluster:NAME\" databases); "
                   "also OMBREL_CLUSTER");
    auto* cluster = app.add_subcommand("cluster", "Inspect and maintain the cluster");
    cluster->require_subcommand(1);
    // The callbacks run after this function has returned, so they share ownership of the string.
    // One string serves all four subcommands, because require_subcommand(1) lets a single one be
    // chosen.
    auto path = std::make_shared<std::string>();

    auto* st = cluster->add_subcommand(
        "status", "Each node's reachability, the health, every domain's pieces per node (stale or missing flagged) "
                  "and the lease holders; exit code 1 when any group lacks a current piece");
    st->add_option("--config", *path, "The node's cluster configuration file")->required();
    st->callback([path] {
        const int rc = status(*path);
        if (rc != 0) throw Failure("the cluster is not whole (see above)");
    });

    auto removeUnknown = std::make_shared<bool>(false);
    auto* sc = cluster->add_subcommand("scrub", "Rewrite stale or missing pieces of every domain now");
    sc->add_option("--config", *path, "The node's cluster configuration file")->required();
    sc->add_flag("--remove-unknown", *removeUnknown, "Also remove groups that no domain of the cluster names");
    sc->callback([path, removeUnknown] {
        Cluster& node = joinCluster(*path, false, 5);
        Cluster::ScrubOptions o;
        o.removeUnknown = *removeUnknown;
        const auto r = node.scrub(o);
        // The result was returned by value, so it can be read after this; the node reference
        // cannot.
        leaveCluster();
        if (!r.ran) throw Failure("the scrub did not run (another node is scrubbing)");
        std::cout << "checked " << r.checked << ", repaired " << r.repaired << ", failed " << r.failed << ", unknown "
                  << r.unknown << ", removed " << r.removed << std::endl;
        // Unreachable nodes fail the command too, although the line printed above does not show
        // their number.
        if (r.failed > 0 || r.unreachable > 0) throw Failure("the scrub could not repair everything");
    });

    auto* rb = cluster->add_subcommand("rebalance", "Restore every group's full placement");
    rb->add_option("--config", *path, "The node's cluster configuration file")->required();
    rb->callback([path] {
        Cluster& node = joinCluster(*path, false, 5);
        stripefold::client& c = *node.maintenanceClient;
        // Taken before any piece is moved and released on both the normal and the throwing path,
        // so a failed rebalance does not keep other nodes out until the lock's time runs out. Both
        // releases come before the node is left, since c belongs to it.
        if (!c.try_scrub_lock(Cluster::SCRUB_LOCK_TTL)) throw Failure("another node holds the maintenance lock");
        stripefold::rebalance_result r;
        try {
            r = c.rebalance();
        } catch (...) {
            c.release_scrub_lock();
            throw;
        }
        c.release_scrub_lock();
        leaveCluster();
        std::cout << "checked " << r.checked << ", moved " << r.moved << ", failed " << r.failed << std::endl;
        if (r.failed > 0) throw Failure("some groups could not be rebalanced");
    });

    auto* va = cluster->add_subcommand("vacuum", "Compact every node's piece store");
    va->add_option("--config", *path, "The node's cluster configuration file")->required();
    va->callback([path] {
        Cluster& node = joinCluster(*path, false, 5);
        const auto done = node.vacuumAllNodes();
        // Read before leaveCluster, which destroys the node and its configuration. Fewer nodes
        // done than listed shows in the output but does not fail the command.
        const auto count = node.config.nodes.size();
        leaveCluster();
        std::cout << "compacted " << done << " of " << count << " nodes" << std::endl;
    });
}

}  // namespace ombrel::cli
