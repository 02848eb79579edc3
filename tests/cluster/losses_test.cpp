// Acknowledged writes survive what an operator's cluster goes through:
// storage nodes killed with SIGKILL and restarted, stores emptied, writers
// stalled past their lease, too few nodes for a store, domains of other
// hosts, purges. Every node and every writer is a cluster_host process of
// its own on 127.0.0.1 with a file piece store; health rounds run only on
// command, so each step happens when the test says.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cluster/node_process.h"
#include "cluster/support.h"
#include "support/temp_dir.h"

using namespace ombrel::test;

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The number in an "ok N" reply, -1 for anything else.
long number(const std::string& reply) {
    const auto w = words(reply);
    return w.size() == 2 && w[0] == "ok" ? std::stol(w[1]) : -1;
}

class FileCluster : public ::testing::Test {
protected:
    TempDir dir;
    std::size_t k = 2, m = 1;
    std::vector<int> ports;
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    std::vector<std::unique_ptr<NodeProcess>> hosts;
    std::string leaseMs = "10000";
    std::string startLine;  // what the last started node answered

    void startCluster(std::size_t n, std::size_t dataShards, std::size_t parityShards) {
        k = dataShards;
        m = parityShards;
        for (int attempt = 0; attempt < 5; ++attempt) {
            ports.clear();
            for (std::size_t i = 0; i < n; ++i) ports.push_back(freePort());
            nodes.clear();
            nodes.resize(n);
            bool all = true;
            for (std::size_t i = 0; i < n && all; ++i) all = startNode(i);
            if (all) {
                for (std::size_t i = 0; i < n; ++i) settle(i);
                return;
            }
        }
        FAIL() << "could not start " << n << " nodes";
    }

    std::string nodesJson() const {
        std::string out;
        for (int p : ports) out += std::string(out.empty() ? "" : ",") + "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(p) + "}";
        return "[" + out + "]";
    }
    std::string storeOf(std::size_t i) const { return dir.file("store" + std::to_string(i)); }

    std::string config(const std::string& name, int port, const std::string& store, std::size_t parity,
                       const std::string& nodeList = "") const {
        const std::string path = dir.file(name + ".json");
        writeFile(path, "{\"nodes\":" + (nodeList.empty() ? nodesJson() : nodeList) + ",\"bindAddress\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                            ",\"serverSetting1\":\"" + name + "\"" +
                            (store.empty() ? "" : ",\"storePath\":\"" + store + "\"") +
                            ",\"dataShards\":" + std::to_string(k) + ",\"parityShards\":" + std::to_string(parity) + "}");
        return path;
    }

    std::vector<std::string> args(const std::string& configPath) const {
        return {CLUSTER_HOST,     configPath,    "--domains-ready", "--health-ms", "3600000", "--degraded-ms",
                "3600000",        "--connect-ms", "300",             "--io-ms",     "3000",    "--lease-ms",
                leaseMs};
    }

    // Starts (or restarts) storage node i on its port with its store (and
    // another node list when one is given).
    bool startNode(std::size_t i, std::size_t parity = SIZE_MAX, const std::string& nodeList = "") {
        std::filesystem::create_directories(storeOf(i));
        auto a = args(
            config("node" + std::to_string(i), ports[i], storeOf(i), parity == SIZE_MAX ? m : parity, nodeList));
        a.insert(a.begin() + 1, "--config");
        nodes[i] = std::make_unique<NodeProcess>(a, dir.file("node" + std::to_string(i) + ".log"));
        startLine = nodes[i]->readLine();
        return startLine == "ready";
    }

    // A writer host: a process of its own that is not a storage node.
    NodeProcess& startHost() {
        const std::size_t j = hosts.size();
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto a = args(config("host" + std::to_string(j), freePort(), "", m));
            a.insert(a.begin() + 1, "--config");
            auto h = std::make_unique<NodeProcess>(a, dir.file("host" + std::to_string(j) + ".log"));
            if (h->readLine() == "ready") {
                hosts.push_back(std::move(h));
                return *hosts.back();
            }
        }
        throw std::runtime_error("writer host did not start");
    }

    NodeProcess& node(std::size_t i) { return *nodes[i]; }

    // Health rounds of node i until it reports healthy ("ok 1 0 0 ..."):
    // its scrub runs in the background after a return.
    bool settle(std::size_t i) {
        return eventually(
            [&] {
                const auto w = words(node(i).call("health"));
                return w.size() == 5 && w[1] == "1" && w[2] == "0" && w[3] == "0";
            },
            std::chrono::seconds(30));
    }
    std::string flags(std::size_t i) {
        const auto w = words(node(i).call("flags"));
        return w.size() == 5 ? w[1] + w[2] + w[3] : "<none>";
    }

    void wipe(std::size_t i) {
        nodes[i]->kill();
        std::filesystem::remove_all(storeOf(i));
    }
};

// Kill -9 one of three nodes, write, restart it before any health round ran
// (only its boot id tells that it was gone), then lose another node's whole
// store: the returning node's pieces were rewritten, so nothing is lost.
TEST_F(FileCluster, ANodeThatReturnsWithOldPiecesIsRepairedBeforeHealthSaysHealthy) {
    startCluster(3, 2, 1);
    NodeProcess& writer = node(0);
    ASSERT_EQ(number(writer.call("cuser corp early 5")), 5);
    nodes[2]->kill();
    ASSERT_EQ(number(writer.call("cuser corp late 20")), 20);
    ASSERT_TRUE(startNode(2));
    // The first round after the return notices it and starts the repair;
    // healthy only once the scrub found every piece current.
    node(0).call("health");
    EXPECT_NE(node(0).log().find("Cluster: node 2 restarted since the last round"), std::string::npos);
    ASSERT_TRUE(settle(0)) << node(0).log();
    // The repair is made by node 0 or by node 2 itself (a storage node
    // that starts scrubs before it counts its pieces as current).
    EXPECT_TRUE(node(0).log().find("— repaired") != std::string::npos ||
                node(2).log().find("— repaired") != std::string::npos)
        << node(0).log() << node(2).log();
    EXPECT_NE(node(0).log().find("Cluster: every data group holds all its current pieces — HEALTHY"),
              std::string::npos);

    // Node 0's store is lost: nodes 1 and 2 must hold the latest version.
    wipe(0);
    ASSERT_TRUE(startNode(0));
    NodeProcess& reader = startHost();
    EXPECT_EQ(number(reader.call("ccount corp")), 25);
}

// Four nodes for three pieces: the repair looks at every node, not only the
// first k + m. ("corp" places its pieces on nodes 1, 2 and 3.)
TEST_F(FileCluster, WithMoreNodesThanPiecesTheRepairCoversEveryNode) {
    startCluster(4, 2, 1);
    ASSERT_EQ(number(node(0).call("cuser corp early 5")), 5);
    nodes[3]->kill();
    ASSERT_EQ(number(node(0).call("cuser corp late 10")), 10);
    ASSERT_TRUE(startNode(3));
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(settle(i)) << node(i).log();
    wipe(1);  // nodes 2 and 3 must now hold the latest pieces
    ASSERT_TRUE(startNode(1));
    NodeProcess& reader = startHost();
    EXPECT_EQ(number(reader.call("ccount corp")), 15);
}

// A domain the cluster cannot read is an error for a fresh host, never an
// empty domain.
TEST_F(FileCluster, ADomainTheClusterCannotReadIsAnErrorNotAnEmptyDomain) {
    startCluster(3, 2, 1);
    ASSERT_EQ(number(node(0).call("cuser corp u 3")), 3);
    nodes[1]->kill();
    nodes[2]->kill();
    NodeProcess& fresh = startHost();
    const std::string reply = fresh.call("ccount corp");
    EXPECT_EQ(reply.rfind("err ", 0), 0u) << reply;
    EXPECT_NE(reply.find("cannot be read from the cluster"), std::string::npos) << reply;
}

// A writer stalled past its lease while another wrote: its commit fails
// with a clear error, and the other writer's user stays everywhere.
TEST_F(FileCluster, AWriterWhoseLeaseRanOutCannotOverwriteTheNextWriter) {
    startCluster(3, 2, 1);
    // a's lease outlasts any one step of its writes on a loaded machine; b
    // waits it out.
    leaseMs = "3000";
    NodeProcess& a = startHost();
    leaseMs = "30000";  // b's commit is never short of time
    NodeProcess& b = startHost();
    ASSERT_EQ(number(a.call("cuser corp base 2")), 2);
    ASSERT_EQ(number(b.call("ccount corp")), 2);
    // a opens a transaction, adds a user and stalls inside it. b's commit
    // waits for a's lease to run out, then lands while a is stalled.
    a.send("cslow corp stalled");
    ASSERT_EQ(a.readLine(), "open");
    ASSERT_EQ(number(b.call("cuser corp other 1")), 1);
    a.send("go");
    const std::string late = a.readLine();
    EXPECT_EQ(late.rfind("err ", 0), 0u) << "a commit without its lease must fail: " << late;
    EXPECT_NE(late.find("not stored in the cluster"), std::string::npos) << late;
    // b's user is there for everyone; a's undone one nowhere.
    NodeProcess& c = startHost();
    EXPECT_EQ(number(c.call("ccount corp")), 3);
    EXPECT_EQ(number(a.call("ccount corp")), 3);
    const std::string again = a.call("cuser corp after 1");
    EXPECT_EQ(number(again), 1) << "a can write again: " << again;
    EXPECT_EQ(number(a.call("ccount corp")), 4);
    NodeProcess& d = startHost();
    EXPECT_EQ(number(d.call("ccount corp")), 4);
    EXPECT_EQ(number(c.call("ccount corp")), 4);
}

// The names in a "cnames" reply ("ok N name..."), sorted.
std::vector<std::string> names(const std::string& reply) {
    auto w = words(reply);
    if (w.size() < 2 || w[0] != "ok") return {"<" + reply + ">"};
    w.erase(w.begin(), w.begin() + 2);
    std::sort(w.begin(), w.end());
    return w;
}

struct Shape {
    std::size_t n, k, m;
};
void PrintTo(const Shape& s, std::ostream* out) { *out << "n=" << s.n << " k=" << s.k << " m=" << s.m; }

class StalledWriter : public FileCluster, public ::testing::WithParamInterface<Shape> {};

// Writer a is stopped after it proved its lease, before its pieces leave; its
// lease runs out and b takes it and is stopped the same way, before it has
// written anything. a resumes: its commit fails, and nothing of it can be
// read, for every shape (N > k + m and m >= k too). Then b's commit lands.
TEST_P(StalledWriter, ResumesAfterItsLeaseRanOutAndLandsNothing) {
    const Shape shape = GetParam();
    startCluster(shape.n, shape.k, shape.m);
    leaseMs = "500";
    NodeProcess& a = startHost();
    leaseMs = "30000";
    NodeProcess& b = startHost();
    NodeProcess& c = startHost();
    ASSERT_EQ(number(b.call("cuser corp base 2")), 2);
    ASSERT_EQ(number(a.call("ccount corp")), 2);
    ASSERT_EQ(a.call("pause"), "ok");
    a.send("cuser corp stalled 1");
    ASSERT_EQ(a.readLine(), "paused");
    // a is stopped; b's lease is granted once a's 500 ms ran out on the
    // nodes' clocks.
    ASSERT_EQ(b.call("pause"), "ok");
    b.send("cuser corp other 1");
    ASSERT_EQ(b.readLine(), "paused");  // b holds the lease and has stored nothing yet
    a.signal(SIGCONT);
    const std::string late = a.readLine();
    EXPECT_EQ(late.rfind("err ", 0), 0u) << "a commit after the lease ran out must fail: " << late;
    EXPECT_NE(late.find("not stored in the cluster"), std::string::npos) << late;
    EXPECT_NE(late.find("write lease had run out"), std::string::npos) << late;
    const std::vector<std::string> before{"base0", "base1"};
    EXPECT_EQ(names(c.call("cnames corp")), before) << "nothing of a's failed commit is readable";
    b.signal(SIGCONT);
    EXPECT_EQ(number(b.readLine()), 1);
    const std::vector<std::string> after{"base0", "base1", "other0"};
    const std::pair<const char*, NodeProcess*> hosts[] = {{"a (the stalled writer)", &a}, {"b", &b}, {"c", &c}};
    for (const auto& [name, h] : hosts) EXPECT_EQ(names(h->call("cnames corp")), after) << "read on host " << name;
    NodeProcess& fresh = startHost();
    EXPECT_EQ(names(fresh.call("cnames corp")), after);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StalledWriter,
                         ::testing::Values(Shape{3, 2, 1}, Shape{5, 2, 2}, Shape{5, 2, 3}),
                         [](const ::testing::TestParamInfo<Shape>& p) {
                             return "n" + std::to_string(p.param.n) + "k" + std::to_string(p.param.k) + "m" +
                                    std::to_string(p.param.m);
                         });

// A writer took its lease while a node was down; the node returns and a
// contender's attempts raise the lease's number there. The writer's commit
// still counts, and everyone sees it.
TEST_F(FileCluster, AHolderCommitsDespiteNumbersAContenderRaisedOnAReturnedNode) {
    startCluster(3, 2, 1);
    NodeProcess& h = startHost();
    NodeProcess& other = startHost();
    ASSERT_EQ(number(h.call("cuser corp base 2")), 2);
    nodes[2]->kill();
    ASSERT_EQ(h.call("pause"), "ok");
    h.send("cuser corp held 1");
    ASSERT_EQ(h.readLine(), "paused");  // granted by nodes 0 and 1 only
    ASSERT_TRUE(startNode(2));
    for (int round = 0; round < 3; ++round) ASSERT_EQ(other.call("ctrylock corp"), "ok 0");
    h.signal(SIGCONT);
    EXPECT_EQ(number(h.readLine()), 1);
    const std::vector<std::string> all{"base0", "base1", "held0"};
    EXPECT_EQ(names(other.call("cnames corp")), all);
    ASSERT_EQ(number(other.call("cuser corp next 1")), 1);
    EXPECT_EQ(number(h.call("ccount corp")), 4);
}

// k=2, m=3 on five nodes with two down: a store needs four, so the write is
// refused up front instead of being acknowledged and later erased.
TEST_F(FileCluster, AWriteTheStoreQuorumCannotTakeIsRefusedAndNothingIsLostLater) {
    startCluster(5, 2, 3);
    NodeProcess& a = startHost();
    ASSERT_EQ(number(a.call("cuser corp base 3")), 3);
    nodes[3]->kill();
    nodes[4]->kill();
    const std::string refused = a.call("cuser corp lost 1");
    EXPECT_EQ(refused.rfind("err ", 0), 0u) << refused;
    EXPECT_NE(refused.find("only 3 of 5 nodes reachable, a write needs 4"), std::string::npos) << refused;
    EXPECT_EQ(number(a.call("ccount corp")), 3) << "the refused user is not shown as written";
    ASSERT_TRUE(startNode(3));
    ASSERT_TRUE(startNode(4));
    NodeProcess& b = startHost();
    ASSERT_EQ(number(b.call("cuser corp next 1")), 1);
    EXPECT_EQ(number(a.call("ccount corp")), 4);
    EXPECT_EQ(number(b.call("ccount corp")), 4);
}

// Two hosts, two domains; a node returns and both hosts scrub: neither
// removes the other's domain.
TEST_F(FileCluster, ScrubsNeverRemoveADomainTheirHostHasNotOpened) {
    startCluster(3, 2, 1);
    NodeProcess& p3 = startHost();
    NodeProcess& p4 = startHost();
    ASSERT_EQ(number(p3.call("cuser corp c 4")), 4);
    ASSERT_EQ(number(p4.call("cuser eng e 6")), 6);
    for (NodeProcess* h : {&p3, &p4}) {
        const auto r = words(h->call("scrub remove"));  // even when asked to remove unknown groups
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[5], "0") << "removed";
    }
    NodeProcess& fresh = startHost();
    EXPECT_EQ(number(fresh.call("ccount corp")), 4);
    EXPECT_EQ(number(fresh.call("ccount eng")), 6);
}

// After a purge, a host whose cache still holds the domain does not push it
// back with its next commit.
TEST_F(FileCluster, APurgedDomainDoesNotComeBackFromAnotherHostsCache) {
    startCluster(3, 2, 1);
    NodeProcess& a = startHost();
    NodeProcess& b = startHost();
    ASSERT_EQ(number(a.call("cuser corp old 5")), 5);
    ASSERT_EQ(number(b.call("ccount corp")), 5);  // b caches the domain
    ASSERT_EQ(a.call("cpurge corp"), "ok");
    ASSERT_EQ(number(b.call("cuser corp new 1")), 1);
    NodeProcess& fresh = startHost();
    EXPECT_EQ(number(fresh.call("ccount corp")), 1) << "only what was written after the purge";
    EXPECT_EQ(number(a.call("ccount corp")), 1);
}

// A node configured with another shape than its stored pieces refuses to
// start with one clear line.
TEST_F(FileCluster, ANodeRefusesToStartOnPiecesOfAnotherShape) {
    startCluster(3, 2, 1);
    ASSERT_EQ(number(node(0).call("cuser corp u 2")), 2);
    nodes[1]->kill();
    const bool started = startNode(1, 2);
    EXPECT_FALSE(started);
    EXPECT_NE(startLine.find("holds pieces of dataShards=2 parityShards=1, but this node is configured with "
                             "dataShards=2 parityShards=2; refusing to start"),
              std::string::npos)
        << startLine;
}

// A node restarted with another node list (one more node) is told apart by
// the others, and tells them apart itself: one line each, not one a round;
// it grants no lease to a client of another list.
TEST_F(FileCluster, ANodeWithADifferentNodeListIsReportedOnce) {
    startCluster(3, 2, 1);
    nodes[2]->kill();
    const std::string longer = nodesJson().substr(0, nodesJson().size() - 1) + ",{\"host\":\"127.0.0.1\",\"port\":" +
                               std::to_string(freePort()) + "}]";
    ASSERT_TRUE(startNode(2, SIZE_MAX, longer)) << startLine;
    const std::string line = "Cluster: node 2 (127.0.0.1:" + std::to_string(ports[2]) +
                             ") has a different node list than this node; every node must list the same nodes in "
                             "the same order";
    node(0).call("health");
    node(0).call("health");
    EXPECT_EQ(countOf(node(0).log(), line), 1u) << node(0).log();
    node(2).call("health");
    EXPECT_NE(node(2).log().find("Cluster: node 0 (127.0.0.1:" + std::to_string(ports[0]) +
                                 ") has a different node list"),
              std::string::npos)
        << node(2).log();
    node(1).call("health");
    EXPECT_EQ(node(1).log().find("Cluster: node 0 (127.0.0.1:" + std::to_string(ports[0]) +
                                 ") has a different node list"),
              std::string::npos)
        << "nodes 0 and 1 agree";
    // Its vote is not counted: with node 1 gone, a write cannot be made.
    nodes[1]->kill();
    const std::string refused = node(0).call("cuser corp lone 1");
    EXPECT_NE(refused.find("only 1 of 3 nodes reachable, a write needs 2"), std::string::npos)
        << refused << "\n" << node(0).log() << node(2).log();
    ASSERT_TRUE(startNode(1));
    nodes[2]->kill();
    ASSERT_TRUE(startNode(2));
    node(0).call("health");
    EXPECT_EQ(countOf(node(0).log(), line), 1u) << "set right: not said again";
}

}  // namespace
