// The cluster backend against a real three-node block store on 127.0.0.1:
// this process is node 0 (g_Cluster), nodes 1 and 2 are block servers whose
// piece stores the tests reach directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster/manifest.h"
#include "cluster_backend_host/harness.h"
#include "directory/export.h"
#include "directory/import.h"
#include "directory/user.h"
#include "platform/stripefold/piece_format.h"
#include "store/backend.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel {
namespace {

using test::CapturedStderr;
using test::LocalCluster;
using Bytes = std::vector<std::uint8_t>;

using test::uniqueDomain;

void addUser(AuthBackend& db, const std::string& name) {
    UserData u(uuid::uuid::generate());
    u.setUserName(name);
    u.setMail(name + "@example.org");
    User::create(db, &u);
}

std::size_t userCount(AuthBackend& db) {
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    return ids.size();
}

// One record (header and data) as the record code lays it out.
Bytes makeRecord(const std::array<unsigned char, 16>& id, int type, const char* name, const std::string& value) {
    Bytes r(image::RECORD_HEADER_SIZE + value.size() + 1, 0);
    image::storeI32(r.data() + image::RECORD_MARKER_OFFSET, image::MARKER);
    std::memcpy(r.data() + image::RECORD_UUID_OFFSET, id.data(), 16);
    image::storeI32(r.data() + image::RECORD_TYPE_OFFSET, type);
    image::storeI32(r.data() + image::RECORD_DATATYPE_OFFSET, image::DATA_TEXT);
    std::strncpy(reinterpret_cast<char*>(r.data() + image::RECORD_NAME_OFFSET), name, image::MAX_NAME_LENGTH);
    image::storeU64(r.data() + image::RECORD_SIZE_OFFSET, value.size() + 1);
    std::memcpy(r.data() + image::RECORD_HEADER_SIZE, value.c_str(), value.size() + 1);
    return r;
}

Bytes imageWith(const std::string& domain, std::uint64_t revision, const std::vector<Bytes>& records) {
    Bytes img(image::HEADER_SIZE);
    image::makeImageHeader(img.data(), domain, 1);
    image::storeU64(img.data() + image::HEADER_REVISION_OFFSET, revision);
    for (const auto& r : records) img.insert(img.end(), r.begin(), r.end());
    return img;
}

Bytes manifestOf(const Bytes& img) {
    std::vector<EntityKey> keys;
    for (const auto& [key, bytes] : parseEntityBytes(img)) keys.push_back(key);
    return buildManifest(img, keys);
}

std::array<unsigned char, 16> idOf(unsigned char seed) {
    std::array<unsigned char, 16> id{};
    id.fill(seed);
    return id;
}

Bytes imageOf(ClusterBackend& be) {
    Bytes out(be.end());
    be.setPos(0);
    if (!out.empty()) be.read(out.data(), out.size());
    return out;
}

// Lets the cache of `be` take what the cluster holds now: the first
// prefetch starts the background read, the second takes its result.
void refreshFromCluster(ClusterBackend& be) {
    be.forceRefresh();
    be.prefetch();
    ClusterBackend::waitForBackgroundReads();
    be.forceRefresh();
    be.prefetch();
}

class ClusterBackendTest : public ::testing::Test {
protected:
    void SetUp() override { ClusterBackend::setTiming(test::quickBackendTiming()); }
    LocalCluster cluster;
};

TEST_F(ClusterBackendTest, NewDomainStartsWithAHeaderAndTheFirstCommitPushesRevisionOne) {
    const std::string name = uniqueDomain("fresh");
    ClusterBackend be(name, 1, "");
    EXPECT_EQ(be.end(), image::HEADER_SIZE);
    EXPECT_FALSE(be.clusterDataExists());
    EXPECT_FALSE(be.isDirty());
    EXPECT_EQ(be.getRevesion(), 0u);

    const Bytes rec = makeRecord(idOf(7), image::RECORD_USER, "username", "ann");
    be.lock();
    be.setPos(be.end());
    be.write(rec.data(), rec.size());
    be.unlock();
    EXPECT_FALSE(be.isDirty());

    auto reader = cluster.outsideClient();
    const Bytes stored = reader->retrieve(ClusterBackend::domainGroupId(name));
    ASSERT_EQ(stored.size(), manifest::KEYS_OFFSET + manifest::KEY_SIZE + rec.size());
    EXPECT_EQ(image::loadU64(stored.data() + image::HEADER_REVISION_OFFSET), 1u);
    EXPECT_EQ(image::loadI32(stored.data()), image::MARKER);
    EXPECT_EQ(std::memcmp(stored.data() + manifest::MAGIC_OFFSET, "YTNE", 4), 0);
    EXPECT_EQ(image::loadI32(stored.data() + manifest::COUNT_OFFSET), 1);
    EXPECT_EQ(std::memcmp(stored.data() + manifest::KEYS_OFFSET, idOf(7).data(), 16), 0);
    EXPECT_EQ(image::loadI32(stored.data() + manifest::KEYS_OFFSET + 16), image::RECORD_USER);
    EXPECT_EQ(Bytes(stored.end() - static_cast<long>(rec.size()), stored.end()), rec);
}

TEST_F(ClusterBackendTest, ACommitWithoutChangedEntitiesStoresNothing) {
    const std::string name = uniqueDomain("same");
    ClusterBackend be(name, 1, "");
    const Bytes rec = makeRecord(idOf(1), image::RECORD_USER, "username", "bo");
    be.lock();
    be.setPos(be.end());
    be.write(rec.data(), rec.size());
    be.unlock();
    auto reader = cluster.outsideClient();
    const auto gid = ClusterBackend::domainGroupId(name);
    const Bytes first = reader->retrieve(gid);

    // Only the header changes (a revision bump): no entity differs.
    be.lock();
    be.newRevesion();
    be.unlock();
    EXPECT_EQ(reader->retrieve(gid), first);
    EXPECT_EQ(be.getRevesion(), 3u);
}

TEST_F(ClusterBackendTest, AnImportIsOneManifestStoreAndEditsOfOldUsersPushOnlyWhatChanged) {
    const std::string source = uniqueDomain("import-src"), target = uniqueDomain("import-dst");
    AuthBackend from(2, source + "-opts", source);
    {
        AuthBackend::Guard guard(from, AuthBackend::Exclusive);
        for (int i = 0; i < 300; ++i) addUser(from, "imported" + std::to_string(i));
    }
    json_object* doc = Export::toJson(from);
    AuthBackend to(2, target + "-opts", target);
    const auto gid = ClusterBackend::domainGroupId(target);
    // Every store of the group raises the version sequence each node keeps.
    auto stores = [&] { return stripefold::version_sequence(cluster.store(1).version(gid)); };
    const auto before = stores();
    Import::fromJson(to, doc);
    json_object_put(doc);
    EXPECT_EQ(stores() - before, 1u);
    EXPECT_EQ(userCount(to), 300u);
    auto reader = cluster.outsideClient();
    const Bytes stored = reader->retrieve(gid);
    {
        auto* be = static_cast<ClusterBackend*>(to.getBackend());
        AuthBackend::Guard guard(to, AuthBackend::Shared);
        std::vector<EntityKey> keys;
        for (const auto& [key, bytes] : be->parseEntities()) keys.push_back(key);
        Bytes img(to.size());
        to.readAt(0, img.data(), static_cast<unsigned long>(img.size()));
        // The manifest is exactly the one built from the whole image (the
        // revision aside: the import's commit raised it after the store).
        Bytes want = buildManifest(img, keys);
        ASSERT_EQ(stored.size(), want.size());
        std::memcpy(want.data() + image::HEADER_REVISION_OFFSET, stored.data() + image::HEADER_REVISION_OFFSET, 8);
        EXPECT_TRUE(stored == want);
    }

    // Editing a user in the middle of the image is a change and is pushed; a
    // commit that rewrites nothing is not.
    std::vector<uuid::uuid> ids;
    User::list(to, ids);
    ASSERT_FALSE(ids.empty());
    UserData u(ids[ids.size() / 2]);
    u.setMail("changed@example.org");
    unsigned long position = 0;
    EXPECT_TRUE(User::edit(to, u, position));
    EXPECT_EQ(stores() - before, 2u);
    {
        AuthBackend::Guard guard(to, AuthBackend::Exclusive);
        to.newRevesion();
    }
    EXPECT_EQ(stores() - before, 2u);
    const Bytes edited = reader->retrieve(gid);
    const std::string mail = "changed@example.org";
    EXPECT_NE(std::search(edited.begin(), edited.end(), mail.begin(), mail.end()), edited.end());
}

TEST_F(ClusterBackendTest, ASecondBackendInTheProcessStartsFromTheCacheWithoutAClusterRead) {
    const std::string name = uniqueDomain("shared");
    AuthBackend first(2, name + "-opts-a", name);
    addUser(first, "carol");
    addUser(first, "dave");

    // Take the data away from every node: only the cache still has it.
    const auto gid = ClusterBackend::domainGroupId(name);
    for (std::size_t i = 0; i < 3; ++i) cluster.store(i).remove(gid);
    ClusterBackend::setTiming([] {
        auto t = test::quickBackendTiming();
        t.cacheMaxAge = std::chrono::hours(1);
        return t;
    }());

    AuthBackend second(2, name + "-opts-b", name);
    EXPECT_TRUE(second.clusterDataExists());
    EXPECT_EQ(userCount(second), 2u);
    EXPECT_EQ(second.getRevesion(), first.getRevesion());
}

TEST_F(ClusterBackendTest, ManifestsOfALowerRevisionAreIgnored) {
    const std::string name = uniqueDomain("lower");
    ClusterBackend be(name, 1, "");
    const Bytes rec = makeRecord(idOf(2), image::RECORD_USER, "username", "eve");
    be.lock();
    be.setPos(be.end());
    be.write(rec.data(), rec.size());
    for (int i = 0; i < 4; ++i) be.newRevesion();
    be.unlock();
    ASSERT_EQ(be.getRevesion(), 5u);
    const Bytes before = imageOf(be);

    auto other = cluster.outsideClient();
    const Bytes older = imageWith(name, 3, {makeRecord(idOf(3), image::RECORD_USER, "username", "mallory")});
    other->store(ClusterBackend::domainGroupId(name), manifestOf(older));
    refreshFromCluster(be);
    EXPECT_EQ(imageOf(be), before);

    // A newer one is taken over.
    const Bytes newer = imageWith(name, 9, {rec, makeRecord(idOf(4), image::RECORD_USER, "username", "frank")});
    other->store(ClusterBackend::domainGroupId(name), manifestOf(newer));
    refreshFromCluster(be);
    EXPECT_EQ(imageOf(be), newer);
}

TEST_F(ClusterBackendTest, AFinishedBackgroundReadIsTakenByTheNextPrefetch) {
    const std::string name = uniqueDomain("background");
    ClusterBackend be(name, 1, "");
    const Bytes rec = makeRecord(idOf(2), image::RECORD_USER, "username", "quinn");
    be.lock();
    be.setPos(be.end());
    be.write(rec.data(), rec.size());
    be.unlock();
    ClusterBackend::setTiming([] {
        auto t = test::quickBackendTiming();
        t.cacheMaxAge = std::chrono::hours(1);
        return t;
    }());
    const Bytes newer = imageWith(name, 7, {rec, makeRecord(idOf(3), image::RECORD_USER, "username", "rae")});
    cluster.outsideClient()->store(ClusterBackend::domainGroupId(name), manifestOf(newer));

    be.forceRefresh();
    be.prefetch();  // stale: starts the read and serves the cached image
    EXPECT_EQ(be.getRevesion(), 1u);
    ClusterBackend::waitForBackgroundReads();
    be.prefetch();  // fresh again, but the read has finished
    EXPECT_EQ(imageOf(be), newer);
}

TEST_F(ClusterBackendTest, APushIsSkippedWhileTheClusterHoldsAHigherRevision) {
    const std::string name = uniqueDomain("skip");
    ClusterBackend be(name, 1, "");
    const auto gid = ClusterBackend::domainGroupId(name);
    const Bytes theirs = manifestOf(imageWith(name, 40, {makeRecord(idOf(5), image::RECORD_USER, "username", "g")}));
    auto other = cluster.outsideClient();
    other->store(gid, theirs);

    const Bytes rec = makeRecord(idOf(6), image::RECORD_USER, "username", "h");
    be.setPos(be.end());
    be.write(rec.data(), rec.size());
    be.newRevesion();
    CapturedStderr err;
    be.pushManifestSync({EntityKey{idOf(6), image::RECORD_USER}});
    EXPECT_NE(err.text().find("[CLUSTER-BE] pushManifestSync domain=" + name + " skipped: local rev=1 < cluster rev=40\n"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(other->retrieve(gid), theirs);
}

TEST_F(ClusterBackendTest, DamagedManifestsLeaveTheImageAndAreReported) {
    struct Case {
        const char* what;
        bool wrongMagic;
        const char* line;
    } cases[] = {
        {"record data runs past the end", false, " manifest record data is corrupt, discarding\n"},
        {"no YTNE magic", true, " manifest has wrong magic (legacy format?), needs re-import\n"},
    };
    auto other = cluster.outsideClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueDomain("damaged");
        Bytes m = manifestOf(imageWith(name, 4, {makeRecord(idOf(8), image::RECORD_USER, "username", "ivy")}));
        if (c.wrongMagic) {
            std::memcpy(m.data() + manifest::MAGIC_OFFSET, "LGCY", 4);
        } else {
            const std::size_t rec = manifest::KEYS_OFFSET + manifest::KEY_SIZE;
            image::storeU64(m.data() + rec + image::RECORD_SIZE_OFFSET, 1000);
        }
        other->store(ClusterBackend::domainGroupId(name), m);

        CapturedStderr err;
        ClusterBackend be(name, 1, "");  // the first fetch waits for the cluster
        EXPECT_NE(err.text().find("[CLUSTER-BE] domain=" + name + c.line), std::string::npos) << err.text();
        // Unreadable data counts as data; discarded data does not.
        EXPECT_EQ(be.clusterDataExists(), c.wrongMagic);
        EXPECT_EQ(be.end(), image::HEADER_SIZE);
        if (c.wrongMagic)
            EXPECT_EQ(be.getRevesion(), 0u) << "the fresh header stays";
        else
            EXPECT_EQ(be.getRevesion(), 4u) << "the manifest's header, no records";
    }
}

TEST_F(ClusterBackendTest, VacuumChangesNothingOnACompactImageAndDropsSupersededRecords) {
    const std::string name = uniqueDomain("vacuum");
    ClusterBackend be(name, 1, "");
    const Bytes a = makeRecord(idOf(1), image::RECORD_USER, "username", "old");
    const Bytes b = makeRecord(idOf(1), image::RECORD_USER, "mail", "m");
    be.lock();
    be.setPos(be.end());
    be.write(a.data(), a.size());
    be.write(b.data(), b.size());
    be.unlock();
    const Bytes compact = imageOf(be);
    be.vacuum();
    EXPECT_FALSE(be.isDirty());
    EXPECT_EQ(imageOf(be), compact);

    // A newer value of the same field: one record stays, where the first stood.
    const Bytes a2 = makeRecord(idOf(1), image::RECORD_USER, "username", "new");
    Bytes erased = makeRecord(idOf(9), image::RECORD_USER, "username", "gone");
    std::memset(erased.data() + image::RECORD_UUID_OFFSET, 0, image::RECORD_ERASE_END - image::RECORD_UUID_OFFSET);
    be.lock();
    be.setPos(be.end());
    be.write(a2.data(), a2.size());
    be.write(erased.data(), erased.size());
    be.vacuum();
    EXPECT_TRUE(be.isDirty());
    Bytes expected(compact.begin(), compact.begin() + image::HEADER_SIZE);
    expected.insert(expected.end(), a2.begin(), a2.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(imageOf(be), expected);
    be.unlock();
    EXPECT_EQ(be.getRevesion(), 2u);
}

TEST_F(ClusterBackendTest, PurgeLeavesATombstoneAboveEveryRevisionAndEmptiesTheImage) {
    const std::string name = uniqueDomain("purge");
    {
        AuthBackend db(2, name + "-opts", name);
        addUser(db, "judy");
    }
    const auto gid = ClusterBackend::domainGroupId(name);
    auto reader = cluster.outsideClient();
    ASSERT_FALSE(reader->retrieve(gid).empty());

    ClusterBackend be(name, 1, "");
    ASSERT_GT(be.end(), image::HEADER_SIZE);
    be.purge();
    EXPECT_EQ(be.end(), 0u);
    EXPECT_EQ(be.getRevesion(), 0u);
    be.newRevesion();
    EXPECT_EQ(be.end(), 0u);
    EXPECT_FALSE(be.isDirty());
    // What stays is an empty manifest whose revision is above the domain's
    // last one: a host that still caches the domain adopts it.
    const auto tomb = reader->retrieve(gid);
    ASSERT_EQ(tomb.size(), manifest::MIN_SIZE);
    EXPECT_GT(image::loadU64(tomb.data() + image::HEADER_REVISION_OFFSET), 1u);

    // A backend opened afterwards does not bring the removed data back.
    ClusterBackend later(name, 1, "");
    EXPECT_EQ(later.end(), image::HEADER_SIZE);
}

TEST_F(ClusterBackendTest, LockTakesOverAnotherNodesNewerCommitBeforeWriting) {
    const std::string name = uniqueDomain("takeover");
    AuthBackend db(2, name + "-opts", name);
    addUser(db, "kim");
    const auto ownRevision = db.getRevesion();
    ClusterBackend::setTiming([] {
        auto t = test::quickBackendTiming();
        t.cacheMaxAge = std::chrono::hours(1);  // no refresh: only lock() can see the commit
        return t;
    }());

    // Another node commits: its image has kim and lee, at a higher revision.
    auto* be = static_cast<ClusterBackend*>(db.getBackend());
    Bytes theirs = imageOf(*be);
    const Bytes lee = makeRecord(idOf(0x42), image::RECORD_USER, "username", "lee");
    theirs.insert(theirs.end(), lee.begin(), lee.end());
    image::storeU64(theirs.data() + image::HEADER_REVISION_OFFSET, ownRevision + 10);
    auto other = cluster.outsideClient();
    other->store(ClusterBackend::domainGroupId(name), manifestOf(theirs));

    addUser(db, "max");
    EXPECT_EQ(userCount(db), 3u);
    const Bytes stored = other->retrieve(ClusterBackend::domainGroupId(name));
    const std::string text(stored.begin(), stored.end());
    for (const char* n : {"kim", "lee", "max"}) EXPECT_NE(text.find(n), std::string::npos) << n;
    EXPECT_GT(image::loadU64(stored.data() + image::HEADER_REVISION_OFFSET), ownRevision + 10);
}

TEST_F(ClusterBackendTest, AWriterWaitsABoundedTimeForTheDomainLeaseAndFailsClearly) {
    const std::string name = uniqueDomain("leased");
    AuthBackend db(2, name + "-opts", name);
    addUser(db, "nina");
    auto t = test::quickBackendTiming();
    t.lockWait = std::chrono::milliseconds(300);
    ClusterBackend::setTiming(t);

    auto other = cluster.outsideClient();
    const std::string lease = ClusterBackend::domainLeaseName(ClusterBackend::domainGroupId(name));
    ASSERT_TRUE(other->try_lock(lease, std::chrono::seconds(30)));
    try {
        addUser(db, "oscar");
        ADD_FAILURE() << "the write went through while another node held the domain";
    } catch (const AuthBackendError& e) {
        EXPECT_NE(std::string(e.what()).find("could not take the cluster lock of domain " + name), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(_guard_locked_backend, nullptr);
    EXPECT_EQ(userCount(db), 1u);

    other->release_lock(lease);
    addUser(db, "oscar");
    EXPECT_EQ(userCount(db), 2u);
}

TEST_F(ClusterBackendTest, ALongTransactionKeepsItsLeaseWhileItWrites) {
    const std::string name = uniqueDomain("long");
    auto t = test::quickBackendTiming();
    t.leaseTtl = std::chrono::milliseconds(1000);
    ClusterBackend::setTiming(t);
    ClusterBackend be(name, 1, "");
    auto other = cluster.outsideClient();
    const std::string lease = ClusterBackend::domainLeaseName(be.domainGroupId());
    const Bytes rec = makeRecord(idOf(5), image::RECORD_USER, "username", "sam");
    be.lock();
    be.setPos(be.end());
    // Past the lease's time-to-live in all, writing every 400 ms.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_FALSE(other->try_lock(lease, std::chrono::milliseconds(100))) << "round " << i;
        be.write(rec.data(), rec.size());
    }
    be.unlock();
    EXPECT_TRUE(other->try_lock(lease, std::chrono::milliseconds(100)));
}

TEST_F(ClusterBackendTest, HandlesOfOneProcessWritingAtOnceLoseNothing) {
    const std::string name = uniqueDomain("threads");
    AuthBackend a(2, name + "-opts-a", name);
    AuthBackend b(2, name + "-opts-b", name);
    auto writer = [](AuthBackend& db, const std::string& prefix) {
        for (int i = 0; i < 25; ++i) addUser(db, prefix + std::to_string(i));
    };
    std::thread ta(writer, std::ref(a), "a");
    std::thread tb(writer, std::ref(b), "b");
    ta.join();
    tb.join();
    AuthBackend check(2, name + "-opts-c", name);
    EXPECT_EQ(userCount(check), 50u);
    auto reader = cluster.outsideClient();
    const Bytes stored = reader->retrieve(ClusterBackend::domainGroupId(name));
    Bytes img(stored.begin(), stored.begin() + image::HEADER_SIZE);
    const auto count = static_cast<std::uint32_t>(image::loadI32(stored.data() + manifest::COUNT_OFFSET));
    img.insert(img.end(), stored.begin() + static_cast<long>(manifest::KEYS_OFFSET + manifest::KEY_SIZE * count),
               stored.end());
    EXPECT_EQ(parseEntityBytes(img).size(), 50u);
}

// Clustered domains opened with the same options keep separate indexes (each
// handle's image is its own), and a commit leaves the writer's index current,
// so the next read does not rebuild it.
TEST_F(ClusterBackendTest, EachClusteredImageHasItsOwnIndexAndACommitKeepsItCurrent) {
    const std::string nameA = uniqueDomain("index-a"), nameB = uniqueDomain("index-b");
    AuthBackend a(2, "same-options", nameA);
    AuthBackend b(2, "same-options", nameB);
    EXPECT_NE(a.getIndex(), b.getIndex());
    for (int i = 0; i < 3; ++i) addUser(a, "a" + std::to_string(i));
    for (int i = 0; i < 3; ++i) addUser(b, "b" + std::to_string(i));
    ASSERT_EQ(a.getRevesion(), b.getRevesion());  // the case that used to mix them up
    for (auto* db : {&a, &b}) {
        const std::string prefix = db == &a ? "a" : "b";
        std::vector<uuid::uuid> ids;
        User::list(*db, ids);
        ASSERT_EQ(ids.size(), 3u);
        for (const auto& id : ids) {
            UserData u(id);
            unsigned long position = image::HEADER_SIZE;
            User::info(*db, u, position);
            EXPECT_EQ(u.getUsername().substr(0, 1), prefix);
        }
        RecordIndex* index = db->getIndex();
        EXPECT_TRUE(index->valid());
        EXPECT_EQ(index->revision(), db->getRevesion()) << "the commit left the index stale";
    }
    // A's next write appends at A's own end: B's records are untouched.
    addUser(a, "a3");
    EXPECT_EQ(userCount(a), 4u);
    EXPECT_EQ(userCount(b), 3u);
}

TEST_F(ClusterBackendTest, GroupIdsAreTheFirstEightDigestBytesAndEveryOpenedDomainIsKnown) {
    // SHA-256("abc") begins ba7816bf 8f01cfea.
    EXPECT_EQ(ClusterBackend::domainGroupId("abc"), 0xba7816bf8f01cfeaULL);
    const std::string name = uniqueDomain("known");
    ClusterBackend be(name, 1, "");
    EXPECT_TRUE(ClusterBackend::knownDomainGroupIds().count(ClusterBackend::domainGroupId(name)));
    EXPECT_NE(be.entityGroupId({idOf(1), 1}), be.entityGroupId({idOf(1), 2}));
    EXPECT_NE(be.entityGroupId({idOf(1), 1}), be.domainGroupId());
}

TEST(EntityKeys, OrderByUnsignedUuidBytesThenRecordType) {
    EntityKey low{idOf(0x01), 5}, high{idOf(0xF0), 1}, sameIdLater{idOf(0x01), 6};
    EXPECT_LT(low, high);  // 0xF0 counts as 240, not -16
    EXPECT_LT(low, sameIdLater);
    EXPECT_FALSE(high < low);
    EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ULL);
    const std::uint8_t a[] = {'a'};
    EXPECT_EQ(fnv1a64(a), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace ombrel
