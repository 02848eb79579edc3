// cluster_host — one cluster node in a process of its own, driven line by
// line over standard input for the multi-process cluster tests.
//
//   cluster_host --config NODE.json [--db FILE] [--connect-ms N] [--io-ms N]
//                [--health-ms N] [--degraded-ms N] [--push-ms N] [--cleanup-ms N]
//                [--domains-ready] [--lease-ms N]
//
// It initialises and starts the node, publishes it through g_Cluster and
// prints "ready" (or "failed <why>") once the block server listens. Then it
// answers one line per command on standard output; the node's diagnostics go
// to standard error. Commands (ids in text form):
//   flags                 ok <running> <degraded> <critical> <dataGeneration>
//   health                one health round, then as flags
//   push                  one push pass: ok <1 sent | 0 held>
//   pending               ok <session entries> <data entries>
//   cleanup               one cleanup round: ok <removed>
//   wait N                waitForPeers(N): ok <online>
//   domainsready 0|1      ok
//   user NAME             creates a user in --db: ok <uid>
//   group NAME UID        creates a group with that member: ok <gid>
//   add UID DID           ClusterSession::addSession: ok <sid> | err <text>
//   get SID               ok <sid> <uid> <did> <members> <gpo results> <name> | none
//   reload SID            ok | err <text>
//   remove SID            ok
//   list                  ok <count> <sid>...
//   clear                 ok
//   advance SECONDS       moves the expiry clock forward: ok
//   cuser DOMAIN PREFIX N creates users PREFIX0.. in the clustered domain
//                         DOMAIN, one commit each: ok N | err <text>
//   cfill DOMAIN PREFIX N creates users PREFIX0.. in DOMAIN in one commit
//                         (a large domain in one step): ok N | err <text>
//   cslow DOMAIN NAME     one commit that creates NAME, prints "open" and
//                         then waits for one more line on standard input
//                         before it ends: ok 1 | err <text>
//   ccount DOMAIN         refreshes the domain from the cluster: ok <users>
//   cnames DOMAIN         as ccount, then the users' names: ok <users> <name>...
//   cpurge DOMAIN         purges the clustered domain: ok | err <text>
//   pause                 the next store under a lease (a commit's), once its
//                         lease is proven and before its pieces are sent,
//                         prints "paused" and stops this process (SIGSTOP;
//                         the test sends SIGCONT): ok
//   ctrylock DOMAIN       one attempt at the domain's write lease, released
//                         again when granted: ok <granted 0|1>
//   scrub [remove]        ok <checked> <repaired> <failed> <unknown> <removed>
//   quit                  stops the node and exits

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster/cluster_session.h"
#include "cluster/command_loop.h"
#include "cluster/config_json.h"
#include "directory/clock.h"
#include "directory/group.h"
#include "directory/user.h"
#include "store/backend.h"
#include "store/error.h"

using namespace ombrel;

namespace {

struct Options {
    std::string config;
    std::string db;
    long connectMs = 500;
    long ioMs = 3000;
    long healthMs = 10000;
    long degradedMs = 3000;
    long pushMs = 5000;
    long cleanupMs = 300000;
    bool domainsReady = false;
    long leaseMs = 0;  // 0: the backend's default
};

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "cluster_host: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--config") o.config = value();
        else if (a == "--db") o.db = value();
        else if (a == "--connect-ms") o.connectMs = std::stol(value());
        else if (a == "--io-ms") o.ioMs = std::stol(value());
        else if (a == "--health-ms") o.healthMs = std::stol(value());
        else if (a == "--degraded-ms") o.degradedMs = std::stol(value());
        else if (a == "--push-ms") o.pushMs = std::stol(value());
        else if (a == "--cleanup-ms") o.cleanupMs = std::stol(value());
        else if (a == "--domains-ready") o.domainsReady = true;
        else if (a == "--lease-ms") o.leaseMs = std::stol(value());
        else {
            std::cerr << "cluster_host: unknown argument " << a << "\n";
            std::exit(2);
        }
    }
    if (o.config.empty()) {
        std::cerr << "cluster_host: --config is required\n";
        std::exit(2);
    }
    return o;
}

std::string flags(const Cluster& c) {
    std::ostringstream s;
    s << "ok " << c.running.load() << ' ' << c.degraded.load() << ' ' << c.critical.load() << ' '
      << c.dataGeneration.load();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parseArgs(argc, argv);
    auto cluster = std::make_unique<Cluster>();
    try {
        Cluster::Timing timing;
        timing.healthPeriod = std::chrono::milliseconds(opt.healthMs);
        timing.degradedPeriod = std::chrono::milliseconds(opt.degradedMs);
        timing.pushWait = std::chrono::milliseconds(opt.pushMs);
        timing.cleanupPeriod = std::chrono::milliseconds(opt.cleanupMs);
        cluster->setTiming(timing);
        cluster->init(loadClusterConfig(opt.config));
        stripefold::client::options copt;
        copt.connect_timeout = std::chrono::milliseconds(opt.connectMs);
        copt.io_timeout = std::chrono::milliseconds(opt.ioMs);
        copt.reconnect_backoff = std::chrono::milliseconds(0);
        cluster->setClientOptions(copt);
        cluster->domainsReady = opt.domainsReady;
        cluster->start();
        if (!cluster->server->wait_listening(std::chrono::seconds(10))) {
            std::cout << "failed not listening" << std::endl;
            cluster->stop();
            return 1;
        }
    } catch (const std::exception& e) {
        std::cout << "failed " << e.what() << std::endl;
        return 1;
    }
    g_Cluster = cluster.get();
    {
        // Clustered domains: every read refreshes from the cluster.
        ClusterBackend::Timing t;
        t.cacheMaxAge = std::chrono::milliseconds(0);
        t.initialTimeout = std::chrono::milliseconds(10000);
        t.lockWait = std::chrono::milliseconds(10000);
        if (opt.leaseMs > 0) t.leaseTtl = std::chrono::milliseconds(opt.leaseMs);
        t.repairLeaseWait = std::chrono::milliseconds(2000);
        ClusterBackend::setTiming(t);
    }
    std::map<std::string, std::unique_ptr<AuthBackend>> domains;
    auto domainDb = [&](const std::string& name) -> AuthBackend& {
        auto& slot = domains[name];
        if (!slot) slot = std::make_unique<AuthBackend>(2, "host-" + name, name);
        return *slot;
    };
    // Brings a clustered domain up to the cluster's state. A background read
    // an earlier command left may have begun before the last commit: it is
    // let finish first, so the first round takes it, and the last read taken
    // is one that began within this refresh. (Without that wait, a read still
    // on its way in the first round was taken only in the second, and the
    // command answered from before the commit.)
    auto refresh = [](AuthBackend& d) {
        auto* be = static_cast<ClusterBackend*>(d.getBackend());
        ClusterBackend::waitForBackgroundReads();
        for (int round = 0; round < 2; ++round) {
            be->forceRefresh();
            be->prefetch();
            ClusterBackend::waitForBackgroundReads();
        }
        be->forceRefresh();
        be->prefetch();
    };
    std::unique_ptr<AuthBackend> db;
    if (!opt.db.empty()) db = std::make_unique<AuthBackend>(0, opt.db, "example.org");
    ClusterSession sessions;
    std::atomic<bool> pauseNext{false};
    cluster->dataClient->set_leased_store_hook([&](std::uint64_t) {
        if (!pauseNext.exchange(false)) return;
        std::cout << "paused" << std::endl;
        ::raise(SIGSTOP);
    });
    std::cout << "ready" << std::endl;

    test::Commands commands{
        {"flags", [&](std::istringstream& args) -> std::string {
            return flags(*cluster);
        }},
        {"health", [&](std::istringstream& args) -> std::string {
            cluster->runHealthRound();
            return flags(*cluster);
        }},
        {"push", [&](std::istringstream& args) -> std::string {
            return std::string("ok ") + (cluster->runPushPass() ? "1" : "0");
        }},
        {"pending", [&](std::istringstream& args) -> std::string {
            return "ok " + std::to_string(cluster->pendingSessionPushes()) + " " +
                    std::to_string(cluster->pendingDataPushes());
        }},
        {"cleanup", [&](std::istringstream& args) -> std::string {
            return "ok " + std::to_string(cluster->runCleanupRound());
        }},
        {"wait", [&](std::istringstream& args) -> std::string {
            int n = 0;
            args >> n;
            return "ok " + std::to_string(cluster->waitForPeers(n));
        }},
        {"domainsready", [&](std::istringstream& args) -> std::string {
            int v = 0;
            args >> v;
            cluster->domainsReady = v != 0;
            return "ok";
        }},
        {"get", [&](std::istringstream& args) -> std::string {
            std::string sid;
            args >> sid;
            SessionData* s = sessions.getSession(uuid::uuid::parse(sid));
            if (!s) return "none";
            uuid::uuid id, uid, did;
            s->getSid(id);
            s->getUid(uid);
            s->getDid(did);
            std::vector<uuid::uuid> members;
            s->getMembers(members);
            std::vector<std::pair<uuid::uuid, bool>> results;
            s->getGPOResults(results);
            return std::string("ok ") + id.c_str() + " " + uid.c_str() + " " + did.c_str() + " " +
                   std::to_string(members.size()) + " " + std::to_string(results.size()) + " " + s->getUsername();
        }},
        {"remove", [&](std::istringstream& args) -> std::string {
            std::string sid;
            args >> sid;
            sessions.remSession(uuid::uuid::parse(sid));
            return "ok";
        }},
        {"list", [&](std::istringstream& args) -> std::string {
            std::vector<SessionInfo> rows;
            sessions.listSessions(rows);
            std::string reply = "ok " + std::to_string(rows.size());
            for (const auto& r : rows) reply += std::string(" ") + r.sid.c_str();
            return reply;
        }},
        {"clear", [&](std::istringstream& args) -> std::string {
            sessions.clear();
            return "ok";
        }},
        {"advance", [&](std::istringstream& args) -> std::string {
            long seconds = 0;
            args >> seconds;
            ExpiryClock::advance(std::chrono::seconds(seconds));
            return "ok";
        }},
        {"cuser", [&](std::istringstream& args) -> std::string {
            std::string domain, prefix;
            int n = 0;
            args >> domain >> prefix >> n;
            AuthBackend& d = domainDb(domain);
            for (int i = 0; i < n; ++i) {
                UserData user(uuid::uuid::generate());
                user.setUserName(prefix + std::to_string(i));
                User::create(d, &user);
            }
            return "ok " + std::to_string(n);
        }},
        {"cfill", [&](std::istringstream& args) -> std::string {
            std::string domain, prefix;
            int n = 0;
            args >> domain >> prefix >> n;
            AuthBackend& d = domainDb(domain);
            AuthBackend::Guard guard(d, AuthBackend::Exclusive);
            for (int i = 0; i < n; ++i) {
                UserData user(uuid::uuid::generate());
                user.setUserName(prefix + std::to_string(i));
                User::create(d, &user);
            }
            return "ok " + std::to_string(n);
        }},
        {"cslow", [&](std::istringstream& args) -> std::string {
            std::string domain, name;
            args >> domain >> name;
            AuthBackend& d = domainDb(domain);
            {
                AuthBackend::Guard guard(d, AuthBackend::Exclusive);
                UserData user(uuid::uuid::generate());
                user.setUserName(name);
                User::create(d, &user);
                // The transaction stays open, its lease taken, until the
                // test says go on: whatever others do meanwhile happens
                // inside it, however slow the machine is.
                std::cout << "open" << std::endl;
                std::string go;
                std::getline(std::cin, go);
            }
            return "ok 1";
        }},
        {"ccount", [&](std::istringstream& args) -> std::string {
            std::string domain;
            args >> domain;
            AuthBackend& d = domainDb(domain);
            refresh(d);
            std::vector<uuid::uuid> ids;
            User::list(d, ids);
            return "ok " + std::to_string(ids.size());
        }},
        {"cnames", [&](std::istringstream& args) -> std::string {
            std::string domain;
            args >> domain;
            AuthBackend& d = domainDb(domain);
            refresh(d);
            std::vector<uuid::uuid> ids;
            User::list(d, ids);
            std::string reply = "ok " + std::to_string(ids.size());
            for (const auto& id : ids) {
                UserData u(id);
                unsigned long position = 280;
                User::info(d, u, position);
                reply += " " + u.getUsername();
            }
            return reply;
        }},
        {"cpurge", [&](std::istringstream& args) -> std::string {
            std::string domain;
            args >> domain;
            domainDb(domain).purge();
            return "ok";
        }},
        {"pause", [&](std::istringstream& args) -> std::string {
            pauseNext = true;
            return "ok";
        }},
        {"ctrylock", [&](std::istringstream& args) -> std::string {
            std::string domain;
            args >> domain;
            const std::string lease = ClusterBackend::domainLeaseName(ClusterBackend::domainGroupId(domain));
            const bool granted = cluster->dataClient->try_lock(lease, std::chrono::seconds(30));
            if (granted) cluster->dataClient->release_lock(lease);
            return std::string("ok ") + (granted ? "1" : "0");
        }},
        {"scrub", [&](std::istringstream& args) -> std::string {
            std::string mode;
            args >> mode;
            Cluster::ScrubOptions o;
            o.removeUnknown = mode == "remove";
            const auto r = cluster->scrub(o);
            return "ok " + std::to_string(r.checked) + " " + std::to_string(r.repaired) + " " +
                    std::to_string(r.failed) + " " + std::to_string(r.unknown) + " " + std::to_string(r.removed);
        }},
    };
    if (db) {  // the commands that need --db
        test::Commands withDb{
            {"user", [&](std::istringstream& args) -> std::string {
                std::string name;
                args >> name;
                UserData user(uuid::uuid::generate());
                user.setUserName(name);
                User::create(*db, &user);
                return std::string("ok ") + user.id().c_str();
            }},
            {"group", [&](std::istringstream& args) -> std::string {
                std::string name, member;
                args >> name >> member;
                GroupData group(uuid::uuid::generate());
                group.setName(name);
                group.addMember(uuid::uuid::parse(member));
                Group::create(*db, &group);
                return std::string("ok ") + group.id().c_str();
            }},
            {"add", [&](std::istringstream& args) -> std::string {
                std::string uid, did;
                args >> uid >> did;
                SessionData* s = sessions.addSession(*db, uuid::uuid::parse(did), uuid::uuid::parse(uid));
                uuid::uuid sid;
                s->getSid(sid);
                return std::string("ok ") + sid.c_str();
            }},
            {"reload", [&](std::istringstream& args) -> std::string {
                std::string sid;
                args >> sid;
                sessions.relSession(*db, uuid::uuid::parse(sid));
                return "ok";
            }},
        };
        commands.merge(withDb);
    }
    test::serveCommands(commands);
    sessions.clear();
    domains.clear();
    cluster->stop();
    ClusterBackend::waitForBackgroundReads();
    g_Cluster = nullptr;
    cluster.reset();
    std::cout << "bye" << std::endl;
    return 0;
}
