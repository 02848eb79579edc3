// Clustered databases across node processes: every node is this test binary
// started again in host mode (the disabled BackendHost.Run entry below, with
// its settings in OMBREL_BACKEND_HOST), one Cluster and one set of domain
// caches per process, driven line by line over a pipe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster_backend_host/harness.h"
#include "directory/user.h"
#include "store/backend.h"
#include "store/error.h"

namespace ombrel {
namespace {

constexpr const char* HOST_ENV = "OMBREL_BACKEND_HOST";
constexpr const char* REPLY = test::HOST_REPLY;

std::size_t userCount(AuthBackend& db) {
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    return ids.size();
}

// ---- host mode ----
//
// OMBREL_BACKEND_HOST = "PORT NODEPORT,NODEPORT,... DOMAIN"
// Commands: "create PREFIX N" (N users PREFIX0.. in the domain, one commit
// each), "health" (one health round), "count" (refreshes the domain cache from the cluster, then the
// number of users), "quit". Replies: "@@ ok ..." or "@@ err TEXT".
TEST(BackendHost, DISABLED_Run) {
    const char* env = std::getenv(HOST_ENV);
    if (env == nullptr) GTEST_SKIP() << "host mode only";
    std::istringstream settings(env);
    int port = 0;
    std::string ports, domain;
    settings >> port >> ports >> domain;

    Cluster node;
    if (!test::startHostCluster(node, port, ports)) {
        std::cout << REPLY << "failed listen" << std::endl;
        return;
    }
    std::cout << REPLY << "ready" << std::endl;

    std::unique_ptr<AuthBackend> db;
    auto domainDb = [&]() -> AuthBackend& {
        if (!db) db = std::make_unique<AuthBackend>(2, "nodes-test-" + domain, domain);
        return *db;
    };
    test::serveCommands(
        {{"create",
          [&](std::istringstream& args) {
              std::string prefix;
              int n = 0;
              args >> prefix >> n;
              for (int i = 0; i < n; ++i) {
                  UserData u(uuid::uuid::generate());
                  u.setUserName(prefix + std::to_string(i));
                  User::create(domainDb(), &u);
              }
              return std::string("ok");
          }},
         {"count",
          [&](std::istringstream&) {
              auto* be = static_cast<ClusterBackend*>(domainDb().getBackend());
              be->forceRefresh();
              be->prefetch();
              ClusterBackend::waitForBackgroundReads();
              be->forceRefresh();
              be->prefetch();
              return "ok " + std::to_string(userCount(*db));
          }},
         {"health",
          [&](std::istringstream&) {
              node.runHealthRound();
              return std::string("ok");
          }}},
        REPLY);
    db.reset();
    node.stop();
    ClusterBackend::waitForBackgroundReads();
    g_Cluster = nullptr;
}

// ---- the driver side ----

class Node : public test::HostNode {
public:
    Node(int port, const std::vector<int>& ports, const std::string& domain)
        : HostNode("BackendHost.DISABLED_Run", HOST_ENV, settings(port, ports, domain)) {}
    // The number of users the node sees after refreshing from the cluster.
    long count() {
        const std::string r = command("count");
        return r.rfind("ok ", 0) == 0 ? std::stol(r.substr(3)) : -1;
    }

private:
    static std::string settings(int port, const std::vector<int>& ports, const std::string& domain) {
        std::string list;
        for (int p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
        return std::to_string(port) + " " + list + " " + domain;
    }
};

class ClusterNodes : public ::testing::Test {
protected:
    void start(std::size_t n) {
        for (int attempt = 0; attempt < 5 && nodes.size() < n; ++attempt) {
            nodes.clear();
            std::vector<int> ports;
            for (std::size_t i = 0; i < n; ++i) ports.push_back(test::pickFreePort());
            bool ok = true;
            for (int p : ports) {
                nodes.push_back(std::make_unique<Node>(p, ports, domain));
                ok = ok && nodes.back()->ready();
            }
            if (!ok) nodes.clear();
        }
        ASSERT_EQ(nodes.size(), n) << "node processes did not start";
        // Nodes that started before their peers marked them dead; one round
        // with everyone up clears that.
        for (auto& node : nodes) ASSERT_EQ(node->command("health"), "ok");
    }
    std::string domain = "clustered-" + std::to_string(::getpid());
    std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(ClusterNodes, UsersCreatedOnOneNodeAreSeenByAnotherAfterItsRefresh) {
    start(3);
    ASSERT_EQ(nodes[0]->command("create alpha 5"), "ok");
    EXPECT_EQ(nodes[1]->count(), 5);
    ASSERT_EQ(nodes[1]->command("create beta 3"), "ok");
    EXPECT_EQ(nodes[0]->count(), 8);
    EXPECT_EQ(nodes[2]->count(), 8);
}

TEST_F(ClusterNodes, TwoNodesWritingTheSameDomainAtOnceLoseNoUser) {
    start(3);
    std::string ra, rb;
    std::thread a([&] { ra = nodes[0]->command("create left 100"); });
    std::thread b([&] { rb = nodes[1]->command("create right 100"); });
    a.join();
    b.join();
    ASSERT_EQ(ra, "ok");
    ASSERT_EQ(rb, "ok");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(nodes[i]->count(), 200) << "node " << i;
}

TEST_F(ClusterNodes, WithOneOfThreeNodesDownNothingCommittedIsLost) {
    start(3);
    ASSERT_EQ(nodes[0]->command("create early 4"), "ok");
    nodes[2]->stop();
    ASSERT_EQ(nodes[0]->command("create late 4"), "ok");
    ASSERT_EQ(nodes[1]->command("create other 2"), "ok");
    EXPECT_EQ(nodes[0]->count(), 10);
    EXPECT_EQ(nodes[1]->count(), 10);
}

}  // namespace
}  // namespace ombrel
