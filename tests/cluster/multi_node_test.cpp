// Three cluster nodes, each in a process of its own (g_Cluster is one per
// process) on 127.0.0.1, sharing one record-store file for the users and
// groups their sessions are built from. The nodes' health monitors and
// cleanup run only on demand here; the push worker runs on its own and is
// also driven on demand.

#include <gtest/gtest.h>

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

class ThreeNodes : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<int> ports;
    std::unique_ptr<NodeProcess> nodes[3];
    std::size_t marks[3] = {0, 0, 0};
    const std::string domain = "7d4a3f0e-58f2-4c8b-9a51-2c3d4e5f6a7b";

    void SetUp() override {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ports = {freePort(), freePort(), freePort()};
            if (ports[0] == ports[1] || ports[1] == ports[2] || ports[0] == ports[2]) continue;
            bool all = true;
            for (int i = 0; i < 3 && all; ++i) all = start(i);
            if (all) return;
            for (auto& n : nodes) n.reset();
        }
        FAIL() << "could not start three nodes";
    }

    void writeConfig(int i) {
        std::string nodesJson;
        for (int p : ports) {
            if (!nodesJson.empty()) nodesJson += ",";
            nodesJson += "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(p) + "}";
        }
        writeFile(dir.file("node" + std::to_string(i) + ".json"),
                  "{\"nodes\":[" + nodesJson + "],\"bindAddress\":\"127.0.0.1\",\"port\":" +
                      std::to_string(ports[i]) + ",\"serverSetting1\":\"node" + std::to_string(i) +
                      "\",\"dataShards\":2,\"parityShards\":1}");
    }

    // Starts node i (again) on its port; false when it could not listen.
    bool start(int i) {
        writeConfig(i);
        nodes[i] = std::make_unique<NodeProcess>(
            std::vector<std::string>{CLUSTER_HOST, "--config", dir.file("node" + std::to_string(i) + ".json"), "--db",
                                     dir.file("db"), "--health-ms", "3600000", "--degraded-ms", "3600000",
                                     "--cleanup-ms", "3600000", "--connect-ms", "500", "--io-ms", "3000"},
            dir.file("node" + std::to_string(i) + ".log"));
        return nodes[i]->readLine() == "ready";
    }

    NodeProcess& node(int i) { return *nodes[i]; }

    // One health round of node i: "running degraded critical" as 0/1 digits.
    std::string health(int i) {
        const auto w = words(node(i).call("health"));
        if (w.size() != 5) return "<no reply>";
        generation[i] = std::stoull(w[4]);
        return w[1] + w[2] + w[3];
    }
    unsigned long long generation[3] = {0, 0, 0};

    // Log lines of node i since the last call for it.
    std::string newLog(int i) {
        const std::string all = node(i).log();
        std::string fresh = all.substr(std::min(marks[i], all.size()));
        marks[i] = all.size();
        return fresh;
    }

    // Health rounds until node i reports healthy (the first rounds of the
    // nodes ran while their peers were still starting).
    void settle(int i) {
        for (int round = 0; round < 10; ++round)
            if (health(i) == "100") break;
        ASSERT_EQ(health(i), "100");
        newLog(i);
    }

    std::string openSession(int i, const std::string& user) {
        const auto uid = words(node(i).call("user " + user));
        EXPECT_EQ(uid.size(), 2u);
        const auto sid = words(node(i).call("add " + uid.at(1) + " " + domain));
        EXPECT_EQ(sid.size(), 2u) << sid.at(0);
        EXPECT_EQ(node(i).call("push"), "ok 1");
        return sid.at(1);
    }

    // The user name node i finds for a session, fetched from the cluster.
    std::string fetch(int i, const std::string& sid) {
        node(i).call("clear");
        const auto got = words(node(i).call("get " + sid));
        if (got.empty() || got[0] != "ok") return "<none>";
        return got.back();
    }
};

}  // namespace

TEST_F(ThreeNodes, SessionsSurviveTheLossOfANodeAndHealthFollowsItsReturn) {
    for (int i = 0; i < 3; ++i) settle(i);
    const std::string first = openSession(0, "alice");
    EXPECT_EQ(fetch(1, first), "alice");
    EXPECT_EQ(fetch(2, first), "alice");

    // Node 2 crashes: the others go degraded and still serve the session.
    node(2).kill();
    const auto settled = generation[0];
    EXPECT_EQ(health(0), "110");
    EXPECT_EQ(newLog(0), "Cluster: DEGRADED — 2/3 nodes online\n");
    EXPECT_EQ(health(0), "110");
    EXPECT_EQ(newLog(0), "");  // no repeated line while nothing changes
    EXPECT_EQ(fetch(1, first), "alice");
    EXPECT_EQ(words(node(0).call("list")), (std::vector<std::string>{"ok", "1", first}));
    const std::string second = openSession(0, "bob");  // degraded still accepts sessions
    EXPECT_EQ(fetch(1, second), "bob");

    // It comes back empty (memory stores): recovered, scrub deferred.
    ASSERT_TRUE(start(2));
    EXPECT_EQ(health(0), "100");
    EXPECT_EQ(generation[0], settled + 1);  // the deferred scrub still tells the caches
    EXPECT_EQ(newLog(0), "Cluster: recovered — all 3/3 nodes online (scrub deferred — domains not ready)\n");
    EXPECT_EQ(fetch(2, first), "alice");

    // A session opened after the return is stored on the returned node too,
    // so it survives the loss of another node.
    const std::string third = openSession(0, "carol");
    node(1).kill();
    EXPECT_EQ(fetch(2, third), "carol");
    EXPECT_EQ(health(0), "110");
    EXPECT_EQ(newLog(0), "Cluster: DEGRADED — 2/3 nodes online\n");

    // Two of three gone: critical, no new sessions; then one returns.
    node(2).kill();
    EXPECT_EQ(health(0), "111");
    EXPECT_EQ(newLog(0), "Cluster: CRITICAL — only 1/3 nodes online (need 2)\n");
    const auto uid = words(node(0).call("user dave"));
    EXPECT_EQ(node(0).call("add " + uid.at(1) + " " + domain),
              "err cluster critical — too few nodes online, please try again later");
    EXPECT_EQ(node(0).call("get " + third).substr(0, 2), "ok");  // the cached copy is kept
    ASSERT_TRUE(start(1));
    EXPECT_EQ(health(0), "110");
    EXPECT_EQ(newLog(0), "Cluster: recovering — 2/3 nodes online (was CRITICAL)\n");
    EXPECT_TRUE(node(0).quit());
    EXPECT_TRUE(node(1).quit());
}

TEST_F(ThreeNodes, ASessionIsFoundReloadedAndRemovedOnAnotherNode) {
    for (int i = 0; i < 3; ++i) settle(i);
    const auto uid = words(node(0).call("user erin")).at(1);
    const auto sid = words(node(0).call("add " + uid + " " + domain)).at(1);
    ASSERT_EQ(node(0).call("push"), "ok 1");

    auto got = words(node(1).call("get " + sid));
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1], sid);
    EXPECT_EQ(got[2], uid);
    EXPECT_EQ(got[3], domain);
    EXPECT_EQ(got[4], "0");  // no group yet
    EXPECT_EQ(got[6], "erin");

    // A group made on node 0; node 1 reloads the session and republishes it.
    ASSERT_EQ(words(node(0).call("group staff " + uid)).at(0), "ok");
    EXPECT_EQ(node(1).call("reload " + sid), "ok");
    EXPECT_EQ(words(node(1).call("get " + sid)).at(4), "1");
    ASSERT_EQ(node(1).call("push"), "ok 1");
    node(0).call("clear");
    EXPECT_EQ(words(node(0).call("get " + sid)).at(4), "1");  // fetched again, with the group
    EXPECT_EQ(node(2).call("reload 00000000-0000-0000-0000-000000000001"), "err reload session: sessionid not found !");

    // Removed on node 1: node 0's cached copy is answered from the cache
    // until it is due for a check, then dropped.
    EXPECT_EQ(node(1).call("remove " + sid), "ok");
    EXPECT_EQ(node(1).call("get " + sid), "none");
    EXPECT_EQ(node(0).call("get " + sid).substr(0, 2), "ok");
    EXPECT_EQ(node(0).call("advance 31"), "ok");
    EXPECT_EQ(node(0).call("get " + sid), "none");
    EXPECT_EQ(node(0).call("list"), "ok 0");
    EXPECT_EQ(node(2).call("get " + sid), "none");
}
