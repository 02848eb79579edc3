// Realm ticket keys and cross-realm keys kept in the realms' databases:
// tickets outlive the KDC object that issued them, KDCs on one database open
// each other's tickets, rotation keeps older versions for their time, and
// realms added while the KDC runs are picked up by a reload.

#include <gtest/gtest.h>

#include "directory/service.h"
#include "kdc_fixture.h"
#include "krb5/realm_keys.h"

namespace kdc_test {
namespace {

class KdcRealmKeys : public TwoRealmKdcTest {
protected:
    void SetUp() override {
        addTwoRealms();
    }
    static Krb5Principal dbHost() {
        return Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "B.TEST", "host", "db.b.test");
    }

    Reply sendTo(Krb5KDC& to, const Krb5KdcReq& req) {
        Bytes bytes = Asn1Der::encodeKdcReq(req);
        return readReply(to.handleStandardRequest(bytes.data(), bytes.size()));
    }
    Reply tgsAt(Krb5KDC& at, const Credentials& tgt, const Krb5Principal& service, const std::string& realm) {
        return sendTo(at, tgsRequest(tgt, service, clock, realm));
    }
};

TEST_F(KdcRealmKeys, ATgtFromAnEarlierKdcOpensUnlessKeysAreEphemeral) {
    for (bool ephemeral : {false, true}) {
        KdcConfig config;
        config.ephemeralKeys = ephemeral;
        kdc = makeKdc(config);
        Credentials tgt = login("A.TEST", "alice", aliceKey);
        kdc = makeKdc(config);  // a restart
        Reply r = tgsAt(*kdc, tgt, web(), "A.TEST");
        if (ephemeral) {
            EXPECT_EQ(r.text(), "TGT decryption failed");
        } else {
            EXPECT_TRUE(r.rep) << r.text();
        }
    }
}

TEST_F(KdcRealmKeys, TwoKdcsOnOneDatabaseOpenEachOthersTicketsAndReferrals) {
    std::unique_ptr<Krb5KDC> first = makeKdc({});
    std::unique_ptr<Krb5KDC> second = makeKdc({});
    kdc = std::move(first);
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    EXPECT_EQ(tgt.ticket.encKvno, 1);
    ASSERT_TRUE(tgsAt(*second, tgt, web(), "A.TEST").rep);

    // A referral krbtgt/B.TEST@A.TEST from the first opens at the second.
    Reply referral = tgsAt(*kdc, tgt, dbHost(), "B.TEST");
    ASSERT_TRUE(referral.rep) << referral.text();
    Credentials cross = fromTgsRep(*referral.rep, tgt.sessionKey);
    Reply service = tgsAt(*second, cross, dbHost(), "B.TEST");
    ASSERT_TRUE(service.rep) << service.text();
    EXPECT_EQ(service.rep->ticket.sname, dbHost());

    // Each key is one record krbtgt/TARGET: A.TEST's and the A/B pair key in
    // A.TEST's database, B.TEST's and the B/OMBREL pair key in B.TEST's.
    AuthBackend& a = *domainDbs[0];
    uuid::uuid id;
    EXPECT_TRUE(ServiceManager::findByNameAndHost(a, "krbtgt", "A.TEST", id));
    EXPECT_TRUE(ServiceManager::findByNameAndHost(a, "krbtgt", "B.TEST", id));
    EXPECT_TRUE(ServiceManager::findByNameAndHost(a, "krbtgt", "OMBREL", id));
    EXPECT_FALSE(ServiceManager::findByNameAndHost(*domainDbs[1], "krbtgt", "A.TEST", id));
    EXPECT_TRUE(ServiceManager::findByNameAndHost(*admin, "krbtgt", "OMBREL", id));
}

TEST_F(KdcRealmKeys, RotationKeepsTheOldVersionForItsTimeAndRunningKdcsFollow) {
    kdc = makeKdc({});
    Credentials before = login("A.TEST", "alice", aliceKey);
    const std::int64_t keep = 3600;
    KeySet rotated = realmkeys::rotate(*domainDbs[0], "A.TEST", clock, keep);
    ASSERT_EQ(rotated.versions().size(), 2u);
    EXPECT_EQ(rotated.current().kvno, 2);
    EXPECT_EQ(rotated.versions()[1].kvno, 1);
    EXPECT_EQ(rotated.versions()[1].until, clock + keep);

    // The running KDC still seals with version 1 until it looks again.
    EXPECT_EQ(login("A.TEST", "alice", aliceKey).ticket.encKvno, 1);
    kdc->refreshKeys();
    Credentials after = login("A.TEST", "alice", aliceKey);
    EXPECT_EQ(after.ticket.encKvno, 2);
    EXPECT_TRUE(tgsAt(*kdc, before, web(), "A.TEST").rep);
    EXPECT_TRUE(tgsAt(*kdc, after, web(), "A.TEST").rep);

    // Past its time the old version opens nothing (the TGT itself is still
    // within its life here: its end is T0 + 36000).
    clock += keep + 1;
    EXPECT_EQ(tgsAt(*kdc, before, web(), "A.TEST").text(), "TGT decryption failed");
    EXPECT_TRUE(tgsAt(*kdc, after, web(), "A.TEST").rep);

    // A second rotation drops the expired version.
    KeySet again = realmkeys::rotate(*domainDbs[0], "A.TEST", clock, keep);
    ASSERT_EQ(again.versions().size(), 2u);
    EXPECT_EQ(again.current().kvno, 3);
    EXPECT_EQ(again.versions()[1].kvno, 2);
}

TEST_F(KdcRealmKeys, ADamagedKeyRecordIsReportedAndTheRealmStillServes) {
    // A record krbtgt/A.TEST whose key is not 64 hex digits.
    ServiceData bad(uuid::uuid::generate());
    bad.setServiceName("krbtgt");
    bad.setHostName("A.TEST");
    bad.setSecret("");
    bad.setKrbKey("not a key");
    ServiceManager::create(*domainDbs[0], &bad);
    std::string log = captureStderr([&] { kdc = std::make_unique<Krb5KDC>(*admin, "127.0.0.1", 0, 16); });
    kdc->setTimeSource([this] { return clock; });
    EXPECT_NE(log.find("KDC: cannot keep the ticket key of realm A.TEST in its database"), std::string::npos) << log;
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    EXPECT_TRUE(tgsAt(*kdc, tgt, web(), "A.TEST").rep);
}

TEST_F(KdcRealmKeys, ARealmAddedWhileRunningIsServedAfterAReload) {
    kdc = makeKdc({});
    Bytes aKey = kdc->resolveRealm("A.TEST")->ticketKey;
    Credentials tgt = login("A.TEST", "alice", aliceKey);
    AuthBackend& c = addDomain("c.test");
    addUser(c, "carol", "carol-pw");
    EXPECT_EQ(kdc->resolveRealm("C.TEST"), nullptr);
    std::string log = captureStderr([&] { kdc->reload(); });
    EXPECT_NE(log.find("KDC: loaded realm C.TEST for domain c.test\n"), std::string::npos) << log;
    EXPECT_NE(log.find("KDC: cross-realm trust established: A.TEST <-> C.TEST\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("KDC: loaded realm A.TEST"), std::string::npos) << log;  // only new realms are logged
    ASSERT_NE(kdc->resolveRealm("C.TEST"), nullptr);
    EXPECT_EQ(kdc->resolveRealm("A.TEST")->ticketKey, aKey);
    EXPECT_TRUE(login("C.TEST", "carol", userKey("C.TEST", "carol", "carol-pw")).ticket.encKvno > 0);
    EXPECT_TRUE(tgsAt(*kdc, tgt, web(), "A.TEST").rep);  // no ticket died

    // A removed domain's realm goes at the next reload.
    std::vector<uuid::uuid> ids;
    Domain::list(*admin, ids);
    for (const uuid::uuid& id : ids) {
        DomainData d(id);
        unsigned long position = 0;
        Domain::info(*admin, d, position);
        if (std::string(d.getDomainName()) == "b.test") Domain::remove(*admin, id);
    }
    log = captureStderr([&] { kdc->reload(); });
    EXPECT_NE(log.find("KDC: dropped realm B.TEST\n"), std::string::npos) << log;
    EXPECT_EQ(kdc->getRealmNames(), (std::vector<std::string>{"A.TEST", "C.TEST", "OMBREL"}));
}

TEST(RealmKeyText, OlderVersionsRoundTripAndDamageIsRefused) {
    const std::string hex(64, 'a');
    std::vector<KeyVersion> older{{4, Bytes(32, 0xaa), 1750000000}, {2, Bytes(32, 0xaa), 1740000000}};
    EXPECT_EQ(realmkeys::encodeOlder(older), "4:" + hex + ":1750000000;2:" + hex + ":1740000000");
    std::vector<KeyVersion> back = realmkeys::parseOlder(realmkeys::encodeOlder(older));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].kvno, 4);
    EXPECT_EQ(back[1].until, 1740000000);
    EXPECT_TRUE(realmkeys::parseOlder("").empty());
    for (const std::string& damaged : std::vector<std::string>{"4", "4:" + hex, "x:" + hex + ":1", std::string("4:abcd:1"), "0:" + hex + ":1",
                                       "4:" + hex + ":0", "4:" + hex + ":-1", "4:" + std::string(64, 'g') + ":1"})
        EXPECT_THROW(realmkeys::parseOlder(damaged), std::runtime_error) << damaged;
}

}  // namespace
}  // namespace kdc_test
