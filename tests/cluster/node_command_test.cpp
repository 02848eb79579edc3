// `ombrel node`: the command runs a node from its JSON file that other
// nodes' clients can use, and stops cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cluster/node_process.h"
#include "cluster/support.h"
#include "platform/stripefold/client.h"
#include "support/temp_dir.h"

using namespace ombrel::test;

#ifdef OMBREL_CLI

namespace {

// Starts `ombrel node` on a one-node config in `dir` (store dir/pieces),
// on a free port; a few tries, since another process may take the port
// first. Null when it never came up.
std::unique_ptr<NodeProcess> startOneNode(TempDir& dir, const char* wait, int& port) {
    std::unique_ptr<NodeProcess> node;
    for (int attempt = 0; attempt < 5 && !node; ++attempt) {
        port = freePort();
        writeFile(dir.file("node.json"), R"({"nodes":[{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                             R"(}],"bindAddress":"127.0.0.1","port":)" + std::to_string(port) +
                                             R"(,"dataShards":1,"parityShards":0,"storePath":")" +
                                             dir.file("pieces") + R"("})");
        node = std::make_unique<NodeProcess>(
            std::vector<std::string>{OMBREL_CLI, "node", "--config", dir.file("node.json"), "--wait", wait},
            dir.file("node.log"));
        const bool up = eventually([&] {
            const std::string log = node->log();
            return log.find("ombrel node: serving on") != std::string::npos ||
                   log.find("could not listen") != std::string::npos;
        });
        if (!up || node->log().find("serving on") == std::string::npos) node.reset();
    }
    return node;
}

}  // namespace

TEST(NodeCommand, ServesTheConfiguredNodeUntilSigterm) {
    TempDir dir;
    int port = 0;
    std::unique_ptr<NodeProcess> node = startOneNode(dir, "1", port);
    ASSERT_TRUE(node) << "the node did not start";
    const std::string log = node->log();
    EXPECT_NE(log.find("Cluster: using file_block_store at " + dir.file("pieces") + "\n"), std::string::npos);
    EXPECT_NE(log.find("Cluster: all nodes online\n"), std::string::npos);

    stripefold::client c(1, 0, {{"127.0.0.1", port}}, {});
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
    c.store(42, data);
    EXPECT_EQ(c.retrieve(42), data);

    EXPECT_EQ(node->terminate(), 0);
    EXPECT_NE(node->log().find("ombrel node: stopping\n"), std::string::npos);
}

TEST(NodeCommand, ASecondNodeOnTheSameStoreIsRefusedAndTouchesNothing) {
    TempDir dir;
    int port = 0;
    std::unique_ptr<NodeProcess> node = startOneNode(dir, "0", port);
    ASSERT_TRUE(node) << "the node did not start";
    struct stat lock {};
    ASSERT_EQ(::stat(dir.file("pieces/node.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    stripefold::client c(1, 0, {{"127.0.0.1", port}}, {});
    const std::vector<std::uint8_t> data{7, 7, 7};
    c.store(42, data);

    // The same unit started twice: the same file, so also the same port.
    NodeProcess second({OMBREL_CLI, "node", "--config", dir.file("node.json"), "--wait", "0"}, dir.file("second.log"));
    EXPECT_EQ(second.wait(), 1);
    const std::string log = second.log();
    EXPECT_EQ(countOf(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("the piece store at " + dir.file("pieces") + " is in use by another node (pid " +
                       std::to_string(node->pid()) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("file_block_store"), std::string::npos) << log;
    EXPECT_EQ(log.find("vacuum"), std::string::npos) << log;

    EXPECT_EQ(c.retrieve(42), data);  // the first node goes on serving
    EXPECT_EQ(node->terminate(), 0);
    // Once the first is gone, the store is free again.
    NodeProcess third({OMBREL_CLI, "node", "--config", dir.file("node.json"), "--wait", "0"}, dir.file("third.log"));
    EXPECT_TRUE(eventually([&] { return third.log().find("serving on") != std::string::npos; })) << third.log();
    EXPECT_EQ(third.terminate(), 0);
}

TEST(NodeCommand, ABadConfigurationIsRefusedWithItsReason) {
    TempDir dir;
    writeFile(dir.file("bad.json"), R"({"dataShards":"two"})");
    NodeProcess node({OMBREL_CLI, "node", "--config", dir.file("bad.json")}, dir.file("node.log"));
    EXPECT_EQ(node.wait(), 1);
    EXPECT_NE(node.log().find("\"dataShards\" must be an integer"), std::string::npos) << node.log();
}

#endif
