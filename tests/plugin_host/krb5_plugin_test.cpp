// The KDC library itself loaded as a plugin from a plugin directory, by a
// host that links the same library (so both share one loaded copy).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plugin/manager.h"
#include "store/backend.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

TEST(Krb5Plugin, RegistersAsKrb5AndServesUntilStopped) {
    TempDir dir;
    AuthBackend db(0, dir.file("admin.db"), "plugin.test");
    std::string plugins = dir.file("plugins");
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    ASSERT_EQ(symlink(OMBREL_LIBRARY_PATH, (plugins + "/libombrel-krb5.so").c_str()), 0);

    PluginManager manager;
    testing::internal::CaptureStderr();
    int loaded = manager.loadAll(plugins, db, R"({"bind":"127.0.0.1","port":0,"maxconn":16})");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded, 1) << log;
    EXPECT_NE(log.find("Plugin loaded: krb5 (libombrel-krb5.so)\n"), std::string::npos) << log;
    ASSERT_EQ(manager.plugins.count("krb5"), 1u);

    auto* kdc = dynamic_cast<KdcPlugin*>(manager.plugins.at("krb5").plugin);
    ASSERT_NE(kdc, nullptr) << "the host and the plugin share one copy of the library";
    EXPECT_EQ(kdc->string2key("password", "ATHENA.MIT.EDUraeburn", 17).size(), 16u);
    manager.initAll();
    std::thread runner([kdc] { kdc->run(); });
    kdc->stop();
    runner.join();
}
