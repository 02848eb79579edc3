// A realm whose database lives in the cluster, served by the KDCs of two
// node processes: a user created through one node gets tickets from the KDC
// of the other. Every node is this test binary started again in host mode
// (the disabled KdcHost.Run entry, settings in OMBREL_KDC_HOST), driven line
// by line over a pipe.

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
#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/user.h"
#include "krb5/client.h"
#include "krb5/kdc.h"
#include "store/backend.h"

namespace ombrel {
namespace {

constexpr const char* HOST_ENV = "OMBREL_KDC_HOST";
constexpr const char* REPLY = test::HOST_REPLY;

// ---- host mode ----
//
// OMBREL_KDC_HOST = "PORT NODEPORT,NODEPORT,... DOMAIN DIR"
// Commands: "kdc" (opens an administration database in DIR naming DOMAIN as a
// clustered domain and starts a KDC on a free port: "@@ ok PORT"),
// "create NAME PASSWORD" (a user in the clustered domain), "health", "quit".
TEST(KdcHost, DISABLED_Run) {
    const char* env = std::getenv(HOST_ENV);
    if (env == nullptr) GTEST_SKIP() << "host mode only";
    std::istringstream settings(env);
    int port = 0;
    std::string ports, domain, dir;
    settings >> port >> ports >> domain >> dir;

    ClusterBackend::Timing backendTiming = ClusterBackend::timing();
    backendTiming.cacheMaxAge = std::chrono::milliseconds(100);  // see other nodes' writes quickly
    ClusterBackend::setTiming(backendTiming);

    Cluster node;
    if (!test::startHostCluster(node, port, ports)) {
        std::cout << REPLY << "failed listen" << std::endl;
        return;
    }
    std::cout << REPLY << "ready" << std::endl;

    std::unique_ptr<AuthBackend> admin;
    std::unique_ptr<Krb5KDC> kdc;
    std::thread server;
    test::serveCommands(
        {{"kdc",
          [&](std::istringstream&) {
              admin = std::make_unique<AuthBackend>(0, dir + "/admin.db", "admin");
              DomainData d(uuid::uuid::generate());
              d.setDomainName(domain);
              d.setStorageType(2);
              d.setStorageOptions("kdc-nodes-" + domain);
              Domain::create(*admin, &d);
              kdc = std::make_unique<Krb5KDC>(*admin, "127.0.0.1", 0, 32);
              kdc->init();
              server = std::thread([&] { kdc->run(); });
              return "ok " + std::to_string(kdc->boundPort());
          }},
         {"create",
          [&](std::istringstream& args) {
              std::string name, password, digest;
              args >> name >> password;
              Hash::hash(password, digest);
              AuthBackend db(2, "kdc-nodes-" + domain, domain);
              UserData u(uuid::uuid::generate());
              u.setUserName(name);
              u.setPwHash(digest);
              User::create(db, &u);
              return std::string("ok");
          }},
         {"health",
          [&](std::istringstream&) {
              node.runHealthRound();
              return std::string("ok");
          }}},
        REPLY);
    if (kdc) {
        kdc->stop();
        server.join();
        kdc.reset();
    }
    admin.reset();
    node.stop();
    ClusterBackend::waitForBackgroundReads();
    g_Cluster = nullptr;
}

// ---- the driver side ----

class Node : public test::HostNode {
public:
    Node(int port, const std::vector<int>& ports, const std::string& domain, const std::string& dir)
        : HostNode("KdcHost.DISABLED_Run", HOST_ENV, settings(port, ports, domain, dir)) {}

private:
    static std::string settings(int port, const std::vector<int>& ports, const std::string& domain,
                                const std::string& dir) {
        std::string list;
        for (int p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
        return std::to_string(port) + " " + list + " " + domain + " " + dir;
    }
};

int kdcPort(const std::string& reply) { return reply.rfind("ok ", 0) == 0 ? std::stoi(reply.substr(3)) : 0; }

TEST(ClusteredRealm, KdcsOnTwoNodesIssueTicketsForUsersCreatedOnEither) {
    const std::string domain = "realm" + std::to_string(::getpid()) + ".test";
    const std::string realm = [&] {
        std::string r = domain;
        for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return r;
    }();
    std::vector<test::TempDir> dirs(3);
    std::vector<std::unique_ptr<Node>> nodes;
    for (int attempt = 0; attempt < 5 && nodes.size() < 3; ++attempt) {
        nodes.clear();
        std::vector<int> ports;
        for (int i = 0; i < 3; ++i) ports.push_back(test::pickFreePort());
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(std::make_unique<Node>(ports[i], ports, domain, dirs[i].path()));
            ok = ok && nodes.back()->ready();
        }
        if (!ok) nodes.clear();
    }
    ASSERT_EQ(nodes.size(), 3u) << "node processes did not start";
    for (auto& node : nodes) ASSERT_EQ(node->command("health"), "ok");

    const int portA = kdcPort(nodes[0]->command("kdc"));
    const int portB = kdcPort(nodes[1]->command("kdc"));
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);

    ASSERT_EQ(nodes[0]->command("create alice alice-pw"), "ok");
    ASSERT_EQ(nodes[1]->command("create bob bob-pw"), "ok");

    // Each KDC serves both users once its cache of the domain has caught up
    // (a fraction of a second with the hosts' short cache age).
    struct Login {
        int port;
        const char* user;
        const char* password;
    } logins[] = {{portB, "alice", "alice-pw"}, {portA, "bob", "bob-pw"}, {portA, "alice", "alice-pw"}};
    for (const auto& login : logins) {
        bool ok = false;
        for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
            Krb5Client client("127.0.0.1", login.port);
            testing::internal::CaptureStderr();
            ok = client.authenticateUser(login.user, login.password, realm) && client.hasValidTGT();
            testing::internal::GetCapturedStderr();
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(ok) << login.user << " on the KDC at port " << login.port;
    }
    Krb5Client wrong("127.0.0.1", portB);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wrong.authenticateUser("alice", "not-her-password", realm));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(code 24)"), std::string::npos);
}

}  // namespace
}  // namespace ombrel
