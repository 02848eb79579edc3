#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "cluster/config_json.h"
#include "support/stderr_file.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

TEST(ClusterConfigJson, MissingKeysKeepTheDefaults) {
    const ClusterConfig cfg = parseClusterConfig("{}");
    EXPECT_TRUE(cfg.nodes.empty());
    EXPECT_EQ(cfg.bindAddress, "0.0.0.0");
    EXPECT_EQ(cfg.port, 4433);
    EXPECT_TRUE(cfg.clientId.empty() && cfg.clientSecret.empty() && cfg.storePath.empty());
    EXPECT_TRUE(cfg.serverSetting1.empty() && cfg.serverSetting2.empty());
    EXPECT_EQ(cfg.dataShards, 2u);
    EXPECT_EQ(cfg.parityShards, 1u);
}

TEST(ClusterConfigJson, EveryKeyIsRead) {
    TempDir dir;
    writeFile(dir.file("secret"), "s3cret\n");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0600), 0);
    const ClusterConfig cfg = parseClusterConfig(
        R"({"nodes":[{"host":"10.0.0.1","port":4433},{"host":"node-b","port":4434}],
            "bindAddress":"10.0.0.1","port":4434,"serverSetting1":"b","serverSetting2":"rack 2",
            "clientId":"cluster","clientSecretFile":")" +
        dir.file("secret") + R"(","storePath":"/var/lib/x","dataShards":3,"parityShards":2})");
    ASSERT_EQ(cfg.nodes.size(), 2u);
    EXPECT_EQ(cfg.nodes[1].host, "node-b");
    EXPECT_EQ(cfg.nodes[1].port, 4434);
    EXPECT_EQ(cfg.bindAddress, "10.0.0.1");
    EXPECT_EQ(cfg.port, 4434);
    EXPECT_EQ(cfg.serverSetting1, "b");
    EXPECT_EQ(cfg.serverSetting2, "rack 2");
    EXPECT_EQ(cfg.clientId, "cluster");
    EXPECT_EQ(cfg.clientSecret, "s3cret");
    EXPECT_EQ(cfg.storePath, "/var/lib/x");
    EXPECT_EQ(cfg.dataShards, 3u);
    EXPECT_EQ(cfg.parityShards, 2u);
    EXPECT_THROW(loadClusterConfig(dir.file("none.json")), std::invalid_argument);
}

TEST(ClusterConfigJson, MistakesAreRefusedWithTheKeyNamed) {
    struct Case {
        const char* json;
        const char* mentions;
    };
    const Case cases[] = {
        {"not json", "JSON"},
        {"[]", "object"},
        {R"({"prot":4433})", "\"prot\""},
        {R"({"port":"4433"})", "\"port\""},
        {R"({"port":70000})", "\"port\""},
        {R"({"nodes":{}})", "\"nodes\""},
        {R"({"nodes":[{"host":"a"}]})", "nodes[0]"},
        {R"({"nodes":[{"host":"a","port":1,"extra":2}]})", "nodes[0].extra"},
        {R"({"dataShards":0})", "\"dataShards\""},
        {R"({"dataShards":30,"parityShards":3})", "must not exceed"},
        {R"({"clientSecret":"x"})", "clientId"},
        {R"({"clientId":"x"})", "secret"},
        {R"({"clientId":"x","clientSecret":"a","clientSecretFile":"/f"})", "only one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            parseClusterConfig(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

TEST(ClusterConfigJson, ASecretFileOthersCanReadIsRefusedAndAnInlineSecretIsWarnedAbout) {
    TempDir dir;
    const std::string secret = dir.file("secret");
    writeFile(secret, "s3cret\n");
    for (mode_t mode : {0640, 0604, 0620}) {
        ASSERT_EQ(::chmod(secret.c_str(), mode), 0);
        try {
            parseClusterConfig(R"({"clientId":"c","clientSecretFile":")" + secret + R"("})");
            ADD_FAILURE() << "accepted mode " << std::oct << mode;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("chmod 600 " + secret), std::string::npos) << e.what();
        }
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0400), 0);
    EXPECT_EQ(parseClusterConfig(R"({"clientId":"c","clientSecretFile":")" + secret + R"("})").clientSecret, "s3cret");

    StderrFile err(dir.file("stderr"));
    EXPECT_EQ(parseClusterConfig(R"({"clientId":"c","clientSecret":"inline"})").clientSecret, "inline");
    EXPECT_NE(err.text().find("keep the secret in a file of mode 0600 named by \"clientSecretFile\""),
              std::string::npos)
        << err.text();
}
