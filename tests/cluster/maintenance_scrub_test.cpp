// Scrub and the cluster-wide vacuum on a real three-node block store: this
// process is node 0, nodes 1 and 2 are block servers whose piece stores the
// tests change directly (a lost piece, an orphan, damaged data).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/cluster_backend.h"
#include "cluster/domain_registry.h"
#include "cluster_backend_host/harness.h"
#include "directory/user.h"
#include "store/backend.h"
#include "store/image_format.h"

namespace ombrel {
namespace {

using test::CapturedStderr;
using test::LocalCluster;
using Bytes = std::vector<std::uint8_t>;

using test::uniqueDomain;

bool holds(stripefold::block_store& store, std::uint64_t group) {
    const auto ids = store.list_groups();
    return std::find(ids.begin(), ids.end(), group) != ids.end();
}

class Scrub : public ::testing::Test {
protected:
    void SetUp() override { ClusterBackend::setTiming(test::quickBackendTiming()); }

    // A clustered domain with one user; its group id.
    std::uint64_t domainWithAUser(const std::string& name) {
        AuthBackend db(2, name + "-opts", name);
        UserData u(uuid::uuid::generate());
        u.setUserName("pat");
        User::create(db, &u);
        return ClusterBackend::domainGroupId(name);
    }

    LocalCluster cluster;
};

TEST_F(Scrub, RepairsAGroupMissingOnOneNodeWithoutEverLosingIt) {
    const auto gid = domainWithAUser(uniqueDomain("repair"));
    auto reader = cluster.outsideClient();
    const Bytes before = reader->retrieve(gid);
    cluster.store(2).remove(gid);
    ASSERT_FALSE(holds(cluster.store(2), gid));
    const auto generation = cluster.node().dataGeneration.load();

    CapturedStderr err;
    const auto r = cluster.node().scrub();
    EXPECT_GE(r.checked, 1u);
    EXPECT_EQ(r.repaired, 1u);
    EXPECT_EQ(r.failed, 0u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(holds(cluster.store(i), gid)) << "node " << i;
    EXPECT_EQ(reader->retrieve(gid), before);
    EXPECT_EQ(cluster.node().dataGeneration.load(), generation + 1);
    EXPECT_FALSE(cluster.node().maintenanceActive.load());
    EXPECT_FALSE(cluster.node().server->maintenance.load());

    const std::string log = err.text();
    const std::string g = "[SCRUB] group " + std::to_string(gid);
    EXPECT_NE(log.find(g + " present on 2/3 nodes — repairing\n"), std::string::npos) << log;
    EXPECT_NE(log.find(g + " — repaired\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[SCRUB] complete: checked=" + std::to_string(r.checked) + " repaired=1 failed=0\n"),
              std::string::npos)
        << log;

    // Every piece is back: one node more may now go without losing the data.
    cluster.stopPeer(1);
    EXPECT_EQ(reader->retrieve(gid), before);
}

TEST_F(Scrub, AGroupOnEveryNodeIsOnlyCheckedAndTheGenerationStillMoves) {
    const auto gid = domainWithAUser(uniqueDomain("whole"));
    // The start's first health round may still be pending and would move
    // the generation: one round here first (rounds are serialised).
    cluster.node().runHealthRound();
    const auto generation = cluster.node().dataGeneration.load();
    CapturedStderr err;
    const auto r = cluster.node().scrub();
    EXPECT_GE(r.checked, 1u);
    EXPECT_EQ(r.repaired, 0u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(err.text().find("[SCRUB] group " + std::to_string(gid)), std::string::npos);
    EXPECT_EQ(cluster.node().dataGeneration.load(), generation + 1);
}

TEST_F(Scrub, DamagedGroupsAreCountedAsFailedAndStay) {
    struct Case {
        const char* what;
        Bytes data;
        const char* line;
    };
    Bytes badMarker(300, 0);
    image::storeI32(badMarker.data(), 77);
    const std::vector<Case> cases = {
        {"too small", Bytes(100, 0xAB), " — retrieved data too small (100 bytes), skipping (NOT removing)\n"},
        {"bad marker", badMarker, " — retrieved data has invalid header marker, skipping (NOT removing)\n"},
    };
    auto writer = cluster.outsideClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueDomain("damaged");
        ClusterBackend known(name, 1, "");  // makes the domain known to this process
        const auto gid = ClusterBackend::domainGroupId(name);
        writer->store(gid, c.data);
        cluster.store(1).remove(gid);

        CapturedStderr err;
        const auto r = cluster.node().scrub();
        EXPECT_EQ(r.failed, 1u);
        EXPECT_EQ(r.repaired, 0u);
        EXPECT_NE(err.text().find("[SCRUB] group " + std::to_string(gid) + c.line), std::string::npos) << err.text();
        EXPECT_EQ(writer->retrieve(gid), c.data) << "damaged data is left where it is";
        writer->remove(gid);
    }
}

TEST_F(Scrub, UnknownGroupsAreReportedAndRemovedOnlyOnRequestAndTheScrubLockIsNeverOne) {
    domainWithAUser(uniqueDomain("anchor"));
    auto writer = cluster.outsideClient();
    const std::uint64_t orphan = 0x0123456789abcdefULL;
    writer->store(orphan, Bytes(400, 1));
    // Holding the scrub lock from another node first puts nothing listable
    // under its group id.
    ASSERT_TRUE(writer->try_scrub_lock(1u));
    writer->release_scrub_lock();

    for (bool ready : {false, true}) {
        cluster.node().domainsReady = ready;
        CapturedStderr err;
        const auto r = cluster.node().scrub();
        EXPECT_EQ(r.unknown, 1u);
        EXPECT_EQ(r.removed, 0u);
        EXPECT_NE(err.text().find("[SCRUB] 1 groups are named by no domain of the cluster; kept"), std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find("nodes (removed 0 orphaned)\n"), std::string::npos) << err.text();
        EXPECT_FALSE(writer->retrieve(orphan).empty());
    }
    {
        CapturedStderr err;
        Cluster::ScrubOptions o;
        o.removeUnknown = true;
        const auto r = cluster.node().scrub(o);
        EXPECT_EQ(r.removed, 1u);
        EXPECT_NE(err.text().find("[SCRUB] removing 1 groups no domain names (on request)\n"), std::string::npos)
            << err.text();
        EXPECT_TRUE(writer->retrieve(orphan).empty());
    }
}

TEST_F(Scrub, ADomainNoProcessOfItsOwnOpenedIsNeverTakenForAnOrphan) {
    // Another host's domain: in the cluster's registry, never opened here.
    auto other = cluster.outsideClient();
    const std::uint64_t foreign = ClusterBackend::domainGroupId(uniqueDomain("foreign"));
    DomainRegistryEntry e;
    e.group = foreign;
    e.name = "foreign";
    DomainRegistry::record(*other, e);
    AuthBackend seed(2, "seed-opts", uniqueDomain("seed"));  // so that this process knows a domain
    Bytes manifestBytes(400, 0);
    image::storeI32(manifestBytes.data() + image::HEADER_MARKER_OFFSET, image::MARKER);
    other->store(foreign, manifestBytes);
    cluster.store(2).remove(foreign);  // and it lost a piece
    Cluster::ScrubOptions o;
    o.removeUnknown = true;
    const auto r = cluster.node().scrub(o);
    EXPECT_EQ(r.removed, 0u);
    EXPECT_EQ(r.repaired, 1u);
    EXPECT_EQ(other->retrieve(foreign), manifestBytes);
}

TEST_F(Scrub, MaintenanceThatIsAlreadyRunningIsSkippedNotQueued) {
    {
        const auto busy = cluster.node().occupyMaintenance();
        CapturedStderr err;
        const auto r = cluster.node().scrub();
        EXPECT_EQ(r.checked + r.repaired + r.failed, 0u);
        EXPECT_EQ(cluster.node().vacuumAllNodes(), 0u);
        EXPECT_NE(err.text().find("[SCRUB] skipped — another scrub/rebalance is already running\n"), std::string::npos);
        EXPECT_NE(err.text().find("[VACUUM] skipped — scrub/rebalance is running\n"), std::string::npos);
    }
    // Another node holds the cluster-wide scrub lock.
    auto other = cluster.outsideClient();
    ASSERT_TRUE(other->try_scrub_lock(30u));
    {
        // The start's first health round may still be pending on the monitor
        // thread and would move the generation: run one here first (rounds
        // are serialised), so only the skipped scrub could move it below.
        cluster.node().runHealthRound();
        const auto generation = cluster.node().dataGeneration.load();
        CapturedStderr err;
        const auto r = cluster.node().scrub();
        EXPECT_EQ(r.checked, 0u);
        EXPECT_EQ(cluster.node().vacuumAllNodes(), 0u);
        EXPECT_NE(err.text().find("[SCRUB] skipped — another node is scrubbing\n"), std::string::npos);
        EXPECT_NE(err.text().find("[VACUUM] skipped — another node holds the scrub lock\n"), std::string::npos);
        EXPECT_FALSE(cluster.node().maintenanceActive.load());
        EXPECT_EQ(cluster.node().dataGeneration.load(), generation);
    }
    other->release_scrub_lock();
    EXPECT_EQ(cluster.node().vacuumAllNodes(), 3u);
}

TEST_F(Scrub, AWriterOfTheDomainIsNotOverwrittenByARepair) {
    const std::string name = uniqueDomain("busy");
    const auto gid = domainWithAUser(name);
    cluster.store(2).remove(gid);
    // Another node is in the middle of a commit to the domain.
    auto other = cluster.outsideClient();
    const std::string lease = ClusterBackend::domainLeaseName(gid);
    ASSERT_TRUE(other->try_lock(lease, std::chrono::seconds(30)));
    CapturedStderr err;
    const auto r = cluster.node().scrub();
    other->release_lock(lease);
    EXPECT_EQ(r.repaired, 0u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_NE(err.text().find("[SCRUB] group " + std::to_string(gid) +
                              " — domain is being written, skipping (NOT removing)\n"),
              std::string::npos)
        << err.text();
    // Once the writer is done the next scrub repairs it.
    EXPECT_EQ(cluster.node().scrub().repaired, 1u);
}

}  // namespace
}  // namespace ombrel
