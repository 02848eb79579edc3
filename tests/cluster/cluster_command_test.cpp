// The operator's path through the `ombrel` command: three `ombrel node`
// processes, a clustered domain made with `domain add --cluster`, users
// administered through `--cluster`, `ombrel cluster status` telling the
// truth about a lost node, and the KDC refusing a clustered domain it has
// no cluster for.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cluster/node_process.h"
#include "cluster/support.h"
#include "support/temp_dir.h"

using namespace ombrel::test;

#ifdef OMBREL_CLI

namespace {

struct CommandRun {
    int code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the command to its end, with `input` as its first line of input.
CommandRun ombrelCommand(TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
    static int n = 0;
    const std::string errPath = dir.file("cmd" + std::to_string(n++) + ".err");
    args.insert(args.begin(), OMBREL_CLI);
    NodeProcess p(args, errPath);
    if (!input.empty()) p.send(input);
    CommandRun r;
    // (an empty line ends the reading too; the commands here print none)
    for (std::string line; !(line = p.readLine(std::chrono::seconds(60))).empty();) r.out += line + "\n";
    r.code = p.wait();
    r.err = readFile(errPath);
    return r;
}

class ClusterCommand : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<int> ports;
    std::vector<std::unique_ptr<NodeProcess>> nodes;

    std::string configOf(std::size_t i) const { return dir.file("node" + std::to_string(i) + ".json"); }

    void writeConfigs() {
        std::string list;
        for (int p : ports) list += std::string(list.empty() ? "" : ",") + R"({"host":"127.0.0.1","port":)" + std::to_string(p) + "}";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            std::filesystem::create_directories(dir.file("pieces" + std::to_string(i)));
            writeFile(configOf(i), R"({"nodes":[)" + list + R"(],"bindAddress":"127.0.0.1","port":)" +
                                       std::to_string(ports[i]) + R"(,"serverSetting1":"node)" + std::to_string(i) +
                                       R"(","storePath":")" + dir.file("pieces" + std::to_string(i)) +
                                       R"(","dataShards":2,"parityShards":1})");
        }
    }

    bool startNode(std::size_t i) {
        static int starts = 0;  // a log of its own per start
        nodes[i] = std::make_unique<NodeProcess>(
            std::vector<std::string>{OMBREL_CLI, "node", "--config", configOf(i), "--wait", "0"},
            dir.file("node" + std::to_string(i) + "-" + std::to_string(starts++) + ".log"));
        return eventually([&] {
            const std::string log = nodes[i]->log();
            return log.find("ombrel node: serving on") != std::string::npos;
        });
    }

    void SetUp() override {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ports = {freePort(), freePort(), freePort()};
            writeConfigs();
            nodes.clear();
            nodes.resize(3);
            bool all = true;
            for (std::size_t i = 0; i < 3 && all; ++i) all = startNode(i);
            if (all) return;
        }
        FAIL() << "the nodes did not start";
    }
};

TEST_F(ClusterCommand, AClusteredDomainIsAdministeredFromTheCommandAndStatusTellsTheTruth) {
    const std::string admin = dir.file("admin.db");
    ASSERT_EQ(ombrelCommand(dir, {"init", admin, "--domain", "example.org"}).code, 0);
    const CommandRun added = ombrelCommand(dir, {"domain", "add", admin, "corp", "--cluster", configOf(0)});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("added clustered domain corp"), std::string::npos) << added.out;

    // Users of the clustered domain, written through one node's
    // configuration and read through another's.
    const CommandRun user = ombrelCommand(
        dir, {"--cluster", configOf(0), "user", "add", "--db", "cluster:corp", "alice", "--password-stdin"}, "Secret-1");
    ASSERT_EQ(user.code, 0) << user.err;
    const CommandRun listed = ombrelCommand(dir, {"--cluster", configOf(1), "user", "list", "--db", "cluster:corp"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("alice"), std::string::npos) << listed.out;
    // A command joining as a client tells no start-up progress.
    for (const char* progress : {"nodes online", "startup vacuum", "memory_block_store"})
        EXPECT_EQ(listed.err.find(progress), std::string::npos) << listed.err;
    // A typo in the domain's name creates nothing.
    const CommandRun typo = ombrelCommand(dir, {"--cluster", configOf(1), "user", "list", "--db", "cluster:copr"});
    EXPECT_EQ(typo.code, 1);
    EXPECT_NE(typo.err.find("no clustered domain 'copr' in the cluster"), std::string::npos) << typo.err;

    const CommandRun whole = ombrelCommand(dir, {"cluster", "status", "--config", configOf(2)});
    EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
    EXPECT_NE(whole.out.find("health: HEALTHY (3/3 nodes online)"), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find("  corp  group "), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find("3/3 current"), std::string::npos) << whole.out;

    // One node lost: status says so and exits non-zero.
    nodes[2]->kill();
    const CommandRun broken = ombrelCommand(dir, {"cluster", "status", "--config", configOf(0)});
    EXPECT_EQ(broken.code, 1) << broken.out;
    EXPECT_NE(broken.out.find("node 2  127.0.0.1:" + std::to_string(ports[2]) + "  UNREACHABLE"), std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find("2/3 current"), std::string::npos) << broken.out;
    // While it is down a user is added: its piece of the domain is older.
    const CommandRun more = ombrelCommand(
        dir, {"--cluster", configOf(1), "user", "add", "--db", "cluster:corp", "bob", "--password-stdin"}, "Secret-2");
    ASSERT_EQ(more.code, 0) << more.err;
    EXPECT_NE(more.err.find("Cluster: DEGRADED — 2/3 nodes online"), std::string::npos) << "warnings stay: " << more.err;
    // Its store emptied and the node back: it repairs itself (a storage node
    // that starts counts its pieces as current only after a scrub), and an
    // operator's scrub finds nothing left to do.
    std::filesystem::remove_all(dir.file("pieces2"));
    std::filesystem::create_directories(dir.file("pieces2"));
    ASSERT_TRUE(startNode(2));
    EXPECT_TRUE(eventually(
        [&] { return ombrelCommand(dir, {"cluster", "status", "--config", configOf(0)}).code == 0; },
        std::chrono::seconds(30)));
    // The returned node's own scrub may still hold the cluster's scrub lock
    // for a moment after status turned clean; the operator's waits its turn.
    CommandRun scrub;
    EXPECT_TRUE(eventually(
        [&] {
            scrub = ombrelCommand(dir, {"cluster", "scrub", "--config", configOf(0)});
            return (scrub.out + scrub.err).find("the scrub did not run") == std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(scrub.code, 0) << scrub.out << scrub.err;
    EXPECT_NE(scrub.out.find("repaired 0, failed 0"), std::string::npos) << scrub.out;
    nodes[0]->kill();  // the other two hold everything, bob included
    const CommandRun both = ombrelCommand(dir, {"--cluster", configOf(1), "user", "list", "--db", "cluster:corp"});
    EXPECT_NE(both.out.find("bob"), std::string::npos) << both.out << both.err;
    // With fewer than k pieces in sight, status cannot tell which version is
    // current: it says the group is unreadable and calls no piece stale.
    nodes[1]->kill();
    const CommandRun blind = ombrelCommand(dir, {"cluster", "status", "--config", configOf(2)});
    EXPECT_EQ(blind.code, 1) << blind.out;
    EXPECT_NE(blind.out.find("UNREADABLE"), std::string::npos) << blind.out;
    EXPECT_EQ(blind.out.find("STALE"), std::string::npos) << blind.out;
    ASSERT_TRUE(startNode(1));
    ASSERT_TRUE(startNode(0));

    // The KDC does not serve a clustered domain it has no cluster for.
    const CommandRun kdc = ombrelCommand(dir, {"kdc", "--db", admin, "--port", std::to_string(freePort())});
    EXPECT_EQ(kdc.code, 1);
    EXPECT_NE(kdc.err.find("domain corp is kept in a cluster"), std::string::npos) << kdc.err;
}

TEST_F(ClusterCommand, ACommandThatJoinedTheClusterEndsWithItsOwnExitCodeEveryTime) {
    // The command leaves the cluster before the process exits: left to the
    // end of the process, the membership's threads raced the libraries' own
    // clean-up (a hang or a crash after the command had said its line).
    for (int run = 0; run < 20; ++run) {
        const CommandRun typo =
            ombrelCommand(dir, {"--cluster", configOf(run % 3), "user", "list", "--db", "cluster:copr"});
        ASSERT_EQ(typo.code, 1) << "run " << run << ": " << typo.err;
    }
}

TEST_F(ClusterCommand, RealmKeysOfAClusteredDomainRotateInTheClusterOrNotAtAll) {
    const std::string admin = dir.file("admin.db");
    ASSERT_EQ(ombrelCommand(dir, {"init", admin, "--domain", "example.org"}).code, 0);
    ASSERT_EQ(ombrelCommand(dir, {"domain", "add", admin, "corp", "--cluster", configOf(0)}).code, 0);
    // Without the cluster there is nowhere to keep CORP's keys: refused,
    // and nothing rotated (not even the realm that could be).
    const std::string before = readFile(admin);
    const CommandRun blind = ombrelCommand(dir, {"realm", "rotate-keys", "--db", admin});
    EXPECT_EQ(blind.code, 1) << blind.out;
    EXPECT_NE(blind.err.find("realm CORP is kept in a cluster"), std::string::npos) << blind.err;
    EXPECT_EQ(blind.out, "");
    EXPECT_EQ(readFile(admin), before);
    // Through the cluster each rotation is stored: the next one, through
    // another node, finds the version before it.
    for (const auto& [node, version] : std::vector<std::pair<std::size_t, std::string>>{{0, "1"}, {1, "2"}}) {
        const CommandRun rotated =
            ombrelCommand(dir, {"--cluster", configOf(node), "realm", "rotate-keys", "--db", admin, "CORP"});
        ASSERT_EQ(rotated.code, 0) << rotated.err;
        EXPECT_NE(rotated.out.find("krbtgt/CORP@CORP: now version " + version), std::string::npos) << rotated.out;
    }
}

TEST_F(ClusterCommand, AnExportImportsIntoAClusteredDomain) {
    const std::string admin = dir.file("admin.db"), plain = dir.file("plain.db"), doc = dir.file("users.json");
    ASSERT_EQ(ombrelCommand(dir, {"init", admin, "--domain", "example.org"}).code, 0);
    ASSERT_EQ(ombrelCommand(dir, {"domain", "add", admin, "corp", "--cluster", configOf(0)}).code, 0);
    ASSERT_EQ(ombrelCommand(dir, {"init", plain, "--domain", "plain.org"}).code, 0);
    for (const char* name : {"bob", "carol"})
        ASSERT_EQ(ombrelCommand(dir, {"user", "add", "--db", plain, name, "--password-stdin"}, "Secret-1").code, 0);
    ASSERT_EQ(ombrelCommand(dir, {"export", plain, "-o", doc}).code, 0);

    const CommandRun imported = ombrelCommand(dir, {"--cluster", configOf(0), "import", "cluster:corp", doc});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_NE(imported.out.find("into cluster:corp"), std::string::npos) << imported.out;
    const CommandRun listed = ombrelCommand(dir, {"--cluster", configOf(2), "user", "list", "--db", "cluster:corp"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("bob"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("carol"), std::string::npos) << listed.out;
    // A clustered domain the cluster does not know is refused, not made.
    const CommandRun typo = ombrelCommand(dir, {"--cluster", configOf(0), "import", "cluster:copr", doc});
    EXPECT_EQ(typo.code, 1);
    EXPECT_FALSE(std::filesystem::exists("cluster:copr"));
}

}  // namespace

#endif
