// The KDC's configuration, plugin entry points, realm table and cross-realm
// keys.

#include <gtest/gtest.h>

#include <filesystem>

#include "kdc_fixture.h"
#include "krb5/kdc_config.h"

namespace kdc_test {
namespace {

// Exercises the configuration parser on its own, then KDCs built over a test store of domains, and
// last a bare realm record. Tests that need certain realms add the domains before the KDC is made,
// because construction fills the realm table and the cross-realm keys; a later change shows only
// after an explicit load. What happened to a domain is read from two sides, the captured stderr
// log and the realm table. KDCs made through the plugin entry point must be given back through its
// destroy function.
TEST(KdcConfig, DefaultsForMissingOrUnreadableText) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "not json", "[1,2]", "{\"port\":"}) {
        KdcConfig c = parseKdcConfig(text);
        EXPECT_EQ(c.bind, "0.0.0.0") << (text ? text : "null");
        EXPECT_EQ(c.port, 88);
        EXPECT_EQ(c.maxconn, 128);
        EXPECT_EQ(c.adminDomainName, "ombrel");
    }
}

TEST(KdcConfig, PresentKeysReplaceTheirDefaultsOnly) {
    KdcConfig c = parseKdcConfig(R"({"port": 1088})");
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.port, 1088);
    EXPECT_EQ(c.maxconn, 128);

    // A second text starts from the defaults again: the port is back at 88, not the 1088 parsed
    // before.
    c = parseKdcConfig(R"({"bind": "127.0.0.1", "maxconn": 5, "admindomain": "corp.example"})");
    EXPECT_EQ(c.bind, "127.0.0.1");
    EXPECT_EQ(c.port, 88);
    EXPECT_EQ(c.maxconn, 5);
    EXPECT_EQ(c.adminDomainName, "corp.example");
}

TEST_F(KdcTest, StoreWithoutDomainsServesOnlyTheAdministrationRealm) {
    std::string log = captureStderr([&] { startKdc(); });
    // The administration realm is served without a "loaded realm" line, and a single realm has no
    // partner to log trust with.
    EXPECT_EQ(log, "");
    EXPECT_EQ(kdc->getRealmNames(), std::vector<std::string>{"OMBREL"});
    RealmInfo* realm = kdc->resolveRealm("OMBREL");
    ASSERT_NE(realm, nullptr);
    EXPECT_EQ(realm->backend, admin.get());
    // This realm works directly on the store handed to the KDC, so it must not count as its owner;
    // realms of added domains own theirs.
    EXPECT_FALSE(realm->ownsBackend);
    EXPECT_EQ(realm->domainName, "ombrel");
    EXPECT_EQ(realm->ticketKey.size(), 32u);
    // Lookup is by exact bytes: the domain name in lower case does not find its realm.
    EXPECT_EQ(kdc->resolveRealm("ombrel"), nullptr);
    Bytes key;
    EXPECT_FALSE(kdc->getCrossRealmKey("OMBREL", "OMBREL", key));
}

TEST_F(KdcTest, ThreeRealmsTrustEachOtherPairwise) {
    // Added out of order, so that the sorted list below cannot come from the order of insertion.
    addDomain("beta.test");
    addDomain("alpha.test");
    std::string log = captureStderr([&] { startKdc(); });
    // Realms in ascending byte order: ALPHA.TEST, BETA.TEST, OMBREL.
    EXPECT_EQ(kdc->getRealmNames(), (std::vector<std::string>{"ALPHA.TEST", "BETA.TEST", "OMBREL"}));
    EXPECT_NE(log.find("KDC: loaded realm BETA.TEST for domain beta.test\n"), std::string::npos) << log;
    EXPECT_NE(log.find("KDC: loaded realm ALPHA.TEST for domain alpha.test\n"), std::string::npos) << log;
    // Takes everything from the first trust line to the end, so the exact comparison also proves
    // that no load line or other message follows.
    std::string trust = log.substr(log.find("KDC: cross-realm"));
    EXPECT_EQ(trust,
              "KDC: cross-realm trust established: ALPHA.TEST <-> BETA.TEST\n"
              "KDC: cross-realm trust established: ALPHA.TEST <-> OMBREL\n"
              "KDC: cross-realm trust established: BETA.TEST <-> OMBREL\n");

    const std::vector<std::string> names = kdc->getRealmNames();
    int entries = 0;
    for (const auto& from : names) {
        for (const auto& to : names) {
            Bytes forward, backward;
            bool found = kdc->getCrossRealmKey(from, to, forward);
            EXPECT_EQ(found, from != to) << from << " -> " << to;
            if (!found) continue;
            ++entries;
            // Both directions of a pair share one key, so a ticket sealed by one realm can be
            // opened by the other.
            ASSERT_TRUE(kdc->getCrossRealmKey(to, from, backward));
            EXPECT_EQ(forward, backward);
            EXPECT_EQ(forward.size(), 32u);
        }
    }
    // Three realms give 9 ordered pairs; the 3 of a realm with itself have no key, which leaves 6.
    EXPECT_EQ(entries, 6);
    Bytes ab, ac;
    kdc->getCrossRealmKey("ALPHA.TEST", "BETA.TEST", ab);
    kdc->getCrossRealmKey("ALPHA.TEST", "OMBREL", ac);
    EXPECT_NE(ab, ac);
    // A failed lookup must leave the caller's buffer as it was, so it starts with recognisable
    // bytes.
    Bytes untouched{1, 2, 3};
    EXPECT_FALSE(kdc->getCrossRealmKey("alpha.test", "BETA.TEST", untouched));
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));

    RealmInfo* alpha = kdc->resolveRealm("ALPHA.TEST");
    ASSERT_NE(alpha, nullptr);
    EXPECT_TRUE(alpha->ownsBackend);
    EXPECT_EQ(alpha->domainName, "alpha.test");
    EXPECT_NE(alpha->ticketKey, kdc->resolveRealm("BETA.TEST")->ticketKey);
}

TEST_F(KdcTest, DomainsThatDifferOnlyInCaseGiveOneRealmAndTheOneLeftOutIsLogged) {
    addDomain("Example.Test");
    addDomain("example.test");
    addDomain("Ombrel");  // the administration realm's name
    std::string log = captureStderr([&] { startKdc(); });
    EXPECT_EQ(kdc->getRealmNames(), (std::vector<std::string>{"EXAMPLE.TEST", "OMBREL"}));
    std::size_t loaded = 0;
    for (std::size_t at = log.find("KDC: loaded realm"); at != std::string::npos; at = log.find("KDC: loaded realm", at + 1))
        ++loaded;
    // One line for two domains: the one left out is not reported as loaded, and the administration
    // realm has no such line.
    EXPECT_EQ(loaded, 1u) << log;
    // Which of the two spellings wins is left open; the expected message is built from the one
    // actually served.
    const std::string served = kdc->resolveRealm("EXAMPLE.TEST")->domainName;
    const std::string leftOut = served == "example.test" ? "Example.Test" : "example.test";
    EXPECT_NE(log.find("KDC: domain " + leftOut + " left out: its realm EXAMPLE.TEST is already served by domain " +
                       served + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("KDC: domain Ombrel left out: its realm OMBREL is already served by domain ombrel\n"),
              std::string::npos)
        << log;
}

TEST_F(KdcTest, ADomainThatCannotBeOpenedIsLoggedAndLeftOut) {
    DomainData broken(uuid::uuid::generate());
    broken.setDomainName("broken.test");
    // No storage backend has this type, so opening the domain fails; the domain added after it
    // must still be served.
    broken.setStorageType(7);
    broken.setStorageOptions(dir.file("broken.db"));
    Domain::create(*admin, &broken);
    addDomain("good.test");
    std::string log = captureStderr([&] { startKdc(); });
    EXPECT_NE(log.find("KDC: failed to load domain: unkown file backend\n"), std::string::npos) << log;
    EXPECT_EQ(kdc->getRealmNames(), (std::vector<std::string>{"GOOD.TEST", "OMBREL"}));
}

TEST_F(KdcTest, ADomainWhoseFileIsGoneIsLeftOutAndNotMadeAnew) {
    DomainData gone(uuid::uuid::generate());
    gone.setDomainName("gone.test");
    gone.setStorageType(0);
    gone.setStorageOptions(dir.file("gone.db"));  // moved away, or a mistyped path
    // Only the domain's record is stored; no database file is made for it.
    Domain::create(*admin, &gone);
    addDomain("good.test");
    std::string log = captureStderr([&] { startKdc(); });
    EXPECT_NE(log.find("KDC: domain gone.test left out: its database " + dir.file("gone.db") + " does not exist\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(kdc->getRealmNames(), (std::vector<std::string>{"GOOD.TEST", "OMBREL"}));
    // Opening the missing path must not have left an empty database behind, which would pass for a
    // realm without users.
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db")));
}

TEST_F(KdcTest, ReloadingRealmsRenewsOnlyEphemeralKeysOfDomainRealms) {
    addDomain("alpha.test");
    for (bool ephemeral : {false, true}) {
        KdcConfig config;
        config.ephemeralKeys = ephemeral;
        kdc = makeKdc(config);
        Bytes adminKey = kdc->resolveRealm("OMBREL")->ticketKey;
        Bytes alphaKey = kdc->resolveRealm("ALPHA.TEST")->ticketKey;
        Bytes crossKey;
        kdc->getCrossRealmKey("ALPHA.TEST", "OMBREL", crossKey);
        captureStderr([&] {
            // Realms come first, since the cross-realm keys are made for pairs in the realm table.
            kdc->loadRealms();
            kdc->generateCrossRealmKeys();
        });
        // The administration realm keeps its key across a reload in both modes, even the ephemeral
        // one.
        EXPECT_EQ(kdc->resolveRealm("OMBREL")->ticketKey, adminKey);
        Bytes newCross;
        // Asserted, because a missing key would leave newCross empty and pass the "differs" check
        // below.
        ASSERT_TRUE(kdc->getCrossRealmKey("ALPHA.TEST", "OMBREL", newCross));
        if (ephemeral) {
            EXPECT_NE(kdc->resolveRealm("ALPHA.TEST")->ticketKey, alphaKey);
            EXPECT_NE(newCross, crossKey);
        } else {
            // Stored keys are read back from the databases, so the reload arrives at the same
            // bytes.
            EXPECT_EQ(kdc->resolveRealm("ALPHA.TEST")->ticketKey, alphaKey);
            EXPECT_EQ(newCross, crossKey);
        }
    }
}

TEST_F(KdcTest, AdministrationDomainNameComesFromTheConfiguration) {
    ombrel::KdcPlugin* plugin = nullptr;
    captureStderr([&] {
        plugin = ombrel_plugin_create(admin.get(), R"({"bind":"127.0.0.1","port":0,"admindomain":"corp.example"})");
    });
    ASSERT_NE(plugin, nullptr);
    auto* made = static_cast<Krb5KDC*>(plugin);
    // The configured name takes the place of the default one, so no OMBREL realm is left beside
    // it.
    EXPECT_EQ(made->getRealmNames(), std::vector<std::string>{"CORP.EXAMPLE"});
    EXPECT_EQ(made->resolveRealm("CORP.EXAMPLE")->domainName, "corp.example");
    ombrel_plugin_destroy(plugin);
}

TEST_F(KdcTest, PluginEntryPointsMakeAndFreeAKdc) {
    ombrel_plugin_destroy(nullptr);  // nothing happens

    KdcPlugin* plugin = ombrel_plugin_create(admin.get(), R"({"bind":"127.0.0.1","port":0})");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->name(), "krb5");
    // Encryption type 18 is aes256-cts-hmac-sha1-96; the plugin must derive the same key as the
    // library called directly.
    EXPECT_EQ(plugin->string2key("password", "ATHENA.MIT.EDUraeburn", 18),
              Krb5Crypto::string2key("password", "ATHENA.MIT.EDUraeburn", AES256));
    // The plugin pointer is the KdcPlugin part of a Krb5KDC.
    auto* made = static_cast<Krb5KDC*>(plugin);
    EXPECT_EQ(static_cast<KdcPlugin*>(made), plugin);
    plugin->init();
    // Port 0 in the configuration lets the system pick a free port; boundPort reports the real
    // one.
    EXPECT_GT(made->boundPort(), 0);
    ombrel_plugin_destroy(plugin);
}

TEST_F(KdcTest, ListenerCreationFailureLeavesTheEntryPoint) {
    // Ports end at 65535. The failure reaches the caller as an exception, not as a null plugin, so
    // a host must be ready to catch it.
    EXPECT_THROW(ombrel_plugin_create(admin.get(), R"({"port": 70000})"), std::exception);
}

TEST(KdcEntryPoint, RealmInfoDefaultsAndConstructor) {
    RealmInfo empty;
    EXPECT_EQ(empty.backend, nullptr);
    EXPECT_FALSE(empty.ownsBackend);
    EXPECT_TRUE(empty.ticketKey.empty());
    EXPECT_TRUE(empty.domainName.empty());
    // Equal arguments still give different ticket keys: each construction makes its own 32 bytes
    // and needs no backend for it.
    RealmInfo a(nullptr, true, "x"), b(nullptr, true, "x");
    EXPECT_EQ(a.ticketKey.size(), 32u);
    EXPECT_NE(a.ticketKey, b.ticketKey);
}

}  // namespace
}  // namespace kdc_test
