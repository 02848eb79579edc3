#include "plugin/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "store/backend.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class PluginDir : public ::testing::Test {
protected:
    TempDir dir;
    TempDir data;
    AuthBackend db{0, data.file("db"), "d"};
    std::string log = data.file("events");
    std::string plugins = dir.file("plugins");

    void SetUp() override { mkdir(plugins.c_str(), 0755); }
    // Puts fixture `fixture`.so into the plugin directory as `as`.
    void add(const std::string& fixture, const std::string& as) {
        ASSERT_EQ(symlink((std::string(PLUGIN_FIXTURE_DIR) + "/" + fixture + ".so").c_str(),
                          (plugins + "/" + as).c_str()),
                  0);
    }
    int load(PluginManager& m, std::string& err) {
        testing::internal::CaptureStderr();
        int n = m.loadAll(plugins, db, log.c_str());
        err = testing::internal::GetCapturedStderr();
        return n;
    }
};

}  // namespace

TEST_F(PluginDir, MissingDirectoryIsReportedAndLoadsNothing) {
    PluginManager m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.loadAll(dir.file("nope"), db, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Plugin directory not found: " + dir.file("nope") + "\n");
}

TEST_F(PluginDir, LoadsOnlyCompleteLibrariesAndSkipsEverythingElse) {
    add("alpha", "x.so");
    add("nodestroy", "y.so");
    add("gamma", "libz.so.1");  // versioned name: not a plugin file
    writeFile(plugins + "/notes.so", "just text");
    writeFile(plugins + "/readme.txt", "text");
    mkdir((plugins + "/sub.so").c_str(), 0755);
    PluginManager m;
    std::string err;
    EXPECT_EQ(load(m, err), 1);
    EXPECT_NE(err.find("Plugin missing symbols: y.so\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Plugin loaded: alpha (x.so)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Plugin load failed: " + std::filesystem::canonical(plugins + "/notes.so").string() + ": "),
              std::string::npos)
        << err;
    ASSERT_EQ(m.plugins.size(), 1u);
    EXPECT_STREQ(m.plugins.at("alpha").plugin->name(), "alpha");
}

TEST_F(PluginDir, FailedCreatesAreLoggedAndNotCounted) {
    add("throws", "a.so");
    add("throwsnet", "b.so");
    add("returnsnull", "c.so");
    add("gamma", "d.so");
    PluginManager m;
    std::string err;
    EXPECT_EQ(load(m, err), 1);
    EXPECT_NE(err.find("Plugin create failed: a.so: cannot start\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Plugin create failed: b.so: port busy\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("c.so"), std::string::npos) << "a null plugin is dropped silently";
    EXPECT_EQ(m.plugins.count("gamma"), 1u);
}

TEST_F(PluginDir, InitFailuresDoNotStopTheOthersAndDestructionFreesEveryPlugin) {
    add("alpha", "a.so");
    add("beta", "b.so");
    add("gamma", "c.so");
    {
        PluginManager m;
        std::string err;
        EXPECT_EQ(load(m, err), 3);
        testing::internal::CaptureStderr();
        m.initAll();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Plugin init failed: beta: init refused\n");
        EXPECT_EQ(m.plugins.size(), 3u);
    }
    std::string events = readFile(log);
    for (const char* name : {"alpha", "beta", "gamma"}) {
        EXPECT_NE(events.find(std::string("init ") + name), std::string::npos) << events;
        EXPECT_NE(events.find(std::string("destroy ") + name), std::string::npos) << events;
    }
    EXPECT_LT(events.find("destroy alpha"), events.find("destroy beta")) << "destroyed in name order";
}

TEST_F(PluginDir, APluginReplacedByTheSameNameIsStillDestroyed) {
    add("alpha", "a.so");
    add("alpha_again", "b.so");
    {
        PluginManager m;
        std::string err;
        EXPECT_EQ(load(m, err), 2);
        EXPECT_EQ(m.plugins.size(), 1u);
    }
    std::string events = readFile(log);
    std::size_t first = events.find("destroy alpha");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(events.find("destroy alpha", first + 1), std::string::npos) << events;
}
