// cluster_bench — clustered databases on a three-node cluster on 127.0.0.1.
//
//  1. User-create latency on a clustered domain of 1,000, 10,000 and 100,000
//     users: each create is one write transaction (domain lease, revision
//     check, whole-manifest store), beside the loopback floor measured in
//     the same run (one plain TCP stream on 127.0.0.1).
//  2. A JSON import of 10,000 users into a clustered domain: one write
//     transaction, one manifest store (counted by the version sequence of
//     the domain's group on node C).
//  3. Read-after-write visibility across nodes: node A commits a user, node B
//     (another process, its own domain cache) polls until it sees it; once
//     with the production cache timing, once refreshing on every poll.
//
//   cluster_bench [largest-domain]   (default 100000)
//
// Node A and a plain block server (node C) live in this process; node B is a
// forked child driven over a pipe. Production constants throughout.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "directory/export.h"
#include "directory/import.h"
#include "directory/user.h"
#include "platform/stripefold/piece_format.h"
#include "platform/stripefold/stripefold.h"
#include "store/backend.h"
#include "support/ports.h"

using namespace ombrel;
using ombrel::test::freePort;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::unique_ptr<Cluster> startNode(int self, const std::vector<int>& ports) {
    ClusterConfig cfg;
    cfg.bindAddress = "127.0.0.1";
    cfg.port = self;
    for (int p : ports) cfg.nodes.push_back({"127.0.0.1", p});
    auto node = std::make_unique<Cluster>();
    node->init(cfg);
    node->start();
    node->server->wait_listening(std::chrono::seconds(5));
    return node;
}

void addUser(AuthBackend& db, const std::string& name) {
    UserData u(uuid::uuid::generate());
    u.setUserName(name);
    u.setMail(name + "@example.org");
    u.setPwHash(std::string(128, 'a'));
    User::create(db, &u);
}

bool sees(AuthBackend& db, const std::string& name) {
    int code = 0;
    return User::exits(db, uuid::uuid(), name, code);
}

// Node B: answers "watch NAME refresh|cached" with the monotonic time (ns)
// at which NAME became visible.
int runNodeB(int self, const std::vector<int>& ports, int in, int out) {
    auto node = startNode(self, ports);
    g_Cluster = node.get();
    node->waitForPeers(10);
    std::unique_ptr<AuthBackend> db;
    FILE* cmd = fdopen(in, "r");
    char line[512];
    while (std::fgets(line, sizeof line, cmd)) {
        char name[256] = {}, mode[32] = {};
        if (std::sscanf(line, "watch %255s %31s", name, mode) != 2) break;
        if (!db) db = std::make_unique<AuthBackend>(2, "bench-vis-b", "bench-vis");
        auto* be = static_cast<ClusterBackend*>(db->getBackend());
        const bool refresh = std::strcmp(mode, "refresh") == 0;
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        std::int64_t seen = -1;
        while (Clock::now() < give_up) {
            if (refresh) be->forceRefresh();
            if (sees(*db, name)) {
                seen = nowNs();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string reply = std::to_string(seen) + "\n";
        if (::write(out, reply.data(), reply.size()) < 0) break;
    }
    db.reset();
    node->stop();
    ClusterBackend::waitForBackgroundReads();
    g_Cluster = nullptr;
    return 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One plain TCP stream on 127.0.0.1, 1 MiB writes into a discarding reader,
// for about 0.3 s: MiB/s.
double loopbackFloorOnce() {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    constexpr std::size_t CHUNK = 1 << 20;
    std::size_t received = 0;
    std::thread reader([&] {
        int fd = ::accept(ls, nullptr, nullptr);
        std::vector<char> buf(CHUNK);
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    std::vector<char> buf(CHUNK, 'x');
    std::size_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    reader.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::close(ls);
    return static_cast<double>(sent) / (1024.0 * 1024.0) / secs;
}

double loopbackFloor() {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, loopbackFloorOnce());
    return best;
}

// Manifest stores of a group so far: the version sequence node C holds.
std::uint64_t storesOf(stripefold::block_store& store, std::uint64_t group) {
    return stripefold::version_sequence(store.version(group));
}

}  // namespace

int main(int argc, char** argv) {
    const int largest = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
    const std::vector<int> ports = {freePort(), freePort(), freePort()};
    int toB[2], fromB[2];
    if (::pipe(toB) != 0 || ::pipe(fromB) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toB[1]);
        ::close(fromB[0]);
        std::_Exit(runNodeB(ports[1], ports, toB[0], fromB[1]));
    }
    ::close(toB[0]);
    ::close(fromB[1]);

    // Node C: a plain block server.
    stripefold::server::config ccfg;
    ccfg.host = "127.0.0.1";
    ccfg.port = ports[2];
    auto cStore = std::make_shared<stripefold::memory_block_store>();
    stripefold::server nodeC(ccfg, cStore, std::make_shared<stripefold::auth_store>());
    nodeC.set_peer_status_callback([] { return std::pair<std::uint32_t, std::uint32_t>{3, 3}; });
    std::thread cThread([&] { nodeC.run(); });
    nodeC.wait_listening(std::chrono::seconds(5));

    auto nodeA = startNode(ports[0], ports);
    g_Cluster = nodeA.get();
    nodeA->waitForPeers(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nodeA->runHealthRound();

    const double floorMiB = loopbackFloor();
    std::printf("\nloopback floor (one TCP stream on 127.0.0.1, best of 3): %.0f MiB/s\n", floorMiB);
    std::printf("\nUser-create latency on a clustered domain (3 nodes, k=2 m=1, loopback; 20 creates each)\n");
    std::printf("%-10s %-14s %-12s %-12s %-12s %-12s\n", "users", "manifest", "median ms", "p90 ms", "max ms",
                "fill s");
    for (int size : {1000, 10000, 100000}) {
        if (size > largest) break;
        const std::string domain = "bench-create-" + std::to_string(size);
        AuthBackend db(2, domain + "-a", domain);
        const auto fill0 = Clock::now();
        {
            AuthBackend::Guard guard(db, AuthBackend::Exclusive);  // one commit for the whole fill
            for (int i = 0; i < size; ++i) addUser(db, "fill" + std::to_string(i));
        }
        const double fillSeconds = ms(Clock::now() - fill0) / 1000.0;
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            addUser(db, "timed" + std::to_string(i));
            times.push_back(ms(Clock::now() - t0));
        }
        std::sort(times.begin(), times.end());
        const double manifestMiB = static_cast<double>(db.size()) / (1024.0 * 1024.0);
        std::printf("%-10d %8.2f MiB   %-12.2f %-12.2f %-12.2f %-12.2f\n", size, manifestMiB,
                    times[times.size() / 2], times[times.size() * 9 / 10], times.back(), fillSeconds);
        std::fflush(stdout);
    }
    std::printf("goal: median <= 200 ms at 100,000 users\n");

    {
        // Export 10,000 users from a clustered domain, import them into another.
        const int users = std::min(10000, largest);
        AuthBackend source(2, "bench-import-src-a", "bench-import-src");
        {
            AuthBackend::Guard guard(source, AuthBackend::Exclusive);
            for (int i = 0; i < users; ++i) addUser(source, "imp" + std::to_string(i));
        }
        json_object* doc = Export::toJson(source);
        AuthBackend target(2, "bench-import-dst-a", "bench-import-dst");
        const std::uint64_t gid = ClusterBackend::domainGroupId("bench-import-dst");
        const std::uint64_t storesBefore = storesOf(*cStore, gid);
        const auto t0 = Clock::now();
        const int records = Import::fromJson(target, doc);
        const double took = ms(Clock::now() - t0);
        json_object_put(doc);
        const std::uint64_t stores = storesOf(*cStore, gid) - storesBefore;
        std::printf("\nImport of %d users (%d records, %.2f MiB) into a clustered domain: %.0f ms, "
                    "%llu manifest store%s\n",
                    users, records, static_cast<double>(target.size()) / (1024.0 * 1024.0), took,
                    static_cast<unsigned long long>(stores), stores == 1 ? "" : "s");
        std::fflush(stdout);
    }

    std::printf("\nRead-after-write visibility: node A starts a create -> node B sees the user\n");
    std::printf("%-34s %-8s %-12s %-12s %-12s\n", "node B reads", "samples", "min ms", "median ms", "max ms");
    AuthBackend vis(2, "bench-vis-a", "bench-vis");
    addUser(vis, "seed");
    FILE* replies = fdopen(fromB[0], "r");
    struct Mode {
        const char* mode;
        const char* label;
        int samples;
    } modes[] = {{"refresh", "refreshing its cache on each poll", 10}, {"cached", "production cache (10 s)", 3}};
    for (const auto& m : modes) {
        std::vector<double> delays;
        for (int i = 0; i < m.samples; ++i) {
            const std::string name = std::string(m.mode) + std::to_string(i);
            const std::string cmd = "watch " + name + " " + m.mode + "\n";
            if (::write(toB[1], cmd.data(), cmd.size()) < 0) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::int64_t committed = nowNs();  // the create starts: an upper bound on the delay
            addUser(vis, name);
            char line[64] = {};
            if (!std::fgets(line, sizeof line, replies)) return 1;
            const long long seen = std::atoll(line);
            delays.push_back(seen < 0 ? -1.0 : static_cast<double>(seen - committed) / 1e6);
        }
        std::sort(delays.begin(), delays.end());
        std::printf("%-34s %-8d %-12.1f %-12.1f %-12.1f\n", m.label, m.samples, delays.front(),
                    delays[delays.size() / 2], delays.back());
    }

    ::close(toB[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    nodeA->stop();
    ClusterBackend::waitForBackgroundReads();
    g_Cluster = nullptr;
    nodeC.stop();
    cThread.join();
    return 0;
}
