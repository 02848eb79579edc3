// The cluster node in this process, with its peers as plain block-store
// servers on 127.0.0.1 (tests/platform/stripefold/test_cluster.h) that the
// tests stop and start. Most tests drive the node through its seams (one
// health round, one push pass, one cleanup round) without starting its
// threads; the node still serves itself through its local stores.

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "cluster/cluster.h"
#include "cluster/local_node.h"
#include "cluster/support.h"
#include "directory/clock.h"
#include "platform/stripefold/piece_format.h"
#include "platform/stripefold/test_cluster.h"
#include "session/session_data.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call generates new ids, so two sessions with the same name still count as different ones.
// The single member is what a later check on the fetched member list relies on.
SessionData makeSession(const std::string& name) {
    std::vector<uuid::uuid> members{uuid::uuid::generate()};
    SessionData s(uuid::uuid::generate(), uuid::uuid::generate(), uuid::uuid::generate(), members);
    s.setUsername(name);
    return s;
}

// Turns the out-parameter of getSid into a return value so that the id can be used inside an
// expression.
uuid::uuid sidOf(const SessionData& s) {
    uuid::uuid sid;
    s.getSid(sid);
    return sid;
}

// A node at index 0 of a three-node cluster whose two other members are
// block servers of this process.
class Node : public ::testing::Test {
protected:
    TempDir dir;
    // Members are built in declaration order: the capture needs dir for its path, and it stands
    // before node so that it outlives the node as well.
    StderrFile err{dir.file("stderr")};
    // Peer index i here is node i + 1 of the cluster, because index 0 is the node under test.
    // Stopping peer 1 therefore takes node 2 away.
    stripefold::test::test_cluster peers{2};
    // Held by pointer so that a test or TearDown can destroy the node at a chosen moment, while
    // the peers and the log capture still exist.
    std::unique_ptr<Cluster> node = std::make_unique<Cluster>();
    int port = freePort();

    // The node goes first, while its peers and the stderr file are still there. The expiry clock
    // is reached through static calls, so an advance made by one test would otherwise carry over
    // into the next.
    void TearDown() override {
        node.reset();
        ExpiryClock::reset();
    }

    ClusterConfig config() { return test::localConfig(port, peers.node_list()); }

    // Sets the timing before init and the client options after it. With waits of an hour, a
    // started push worker or cleanup thread does not act on its timer during a test, so what
    // happens comes from an explicit call or a wake-up. The 500 ms client timeouts keep the tests
    // that stop peers short.
    void init(ClusterConfig cfg) {
        Cluster::Timing t = test::manualHealthTiming();
        t.pushWait = std::chrono::hours(1);
        t.cleanupPeriod = std::chrono::hours(1);
        t.cleanupStep = std::chrono::milliseconds(20);
        node->setTiming(t);
        node->init(cfg);
        node->setClientOptions(test::shortTimeouts(std::chrono::milliseconds(500)));
    }
    void init() { init(config()); }

    std::string log() const { return err.text(); }

    std::string fetchedName(const uuid::uuid& sid) {
        uuid::uuid s, u, d;
        std::vector<uuid::uuid> m;
        std::string name;
        std::vector<std::pair<uuid::uuid, bool>> r;
        if (!node->fetchSessionBySid(sid, s, u, d, m, name, r)) return "<none>";
        return name;
    }
};

}  // namespace

TEST_F(Node, WithoutNodesThereAreNoClientsAndEveryClientOperationReturnsAtOnce) {
    ClusterConfig cfg;
    cfg.bindAddress = "127.0.0.1";
    cfg.port = port;
    init(cfg);
    EXPECT_NE(log().find("Cluster: using memory_block_store (no PATH configured)\n"), std::string::npos);
    ASSERT_TRUE(node->server);
    ASSERT_TRUE(node->localStore);
    ASSERT_TRUE(node->sessionStore);
    // The server and both local stores exist even without nodes; only the clients stay null, and
    // the calls below have to cope with that.
    EXPECT_FALSE(node->dataClient || node->backendClient || node->maintenanceClient || node->sessionWriteClient ||
                 node->sessionReadClient);

    SessionData s = makeSession("alice");
    node->pushSession(s);
    node->queuePush(s);
    // Zero straight after queueing, with no push pass run, shows that the request was not queued
    // at all rather than queued and sent.
    EXPECT_EQ(node->pendingSessionPushes(), 0u);
    EXPECT_EQ(fetchedName(sidOf(s)), "<none>");
    EXPECT_FALSE(node->hasSessionBySid(sidOf(s)));
    node->removeSessionBySid(sidOf(s));
    std::vector<Cluster::SessionInfo> all;
    node->listAllSessions(all);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(node->waitForPeers(30), 0u);  // at once: no client to ask
    node->replicateOp(1, "d", uuid::uuid::generate(), 1, nullptr);

    // Without peers the node still has its own server to run, so start must bring it up and
    // listening.
    node->start();
    EXPECT_TRUE(node->running);
    EXPECT_TRUE(node->server->wait_listening(std::chrono::seconds(5)));
    node->runHealthRound();  // nothing to ask: the flags stay
    EXPECT_FALSE(node->degraded || node->critical);
    node->stop();
    EXPECT_FALSE(node->running);
    node->stop();  // a stopped node ignores a second stop
}

TEST_F(Node, InitNamesItsStoreAndFindsItselfAmongTheNodes) {
    ClusterConfig cfg = config();
    cfg.storePath = dir.file("pieces");
    init(cfg);
    const std::string text = log();
    EXPECT_NE(text.find("Cluster: using file_block_store at " + cfg.storePath + "\n"), std::string::npos);
    EXPECT_NE(text.find("Cluster: self node index 0 (127.0.0.1:" + std::to_string(port) + ")\n"), std::string::npos);
    // Session and data clients talk to the same nodes, and the selector decides which store there
    // is addressed: 1 for sessions, 0 for data. Mixing them up would put session pieces among the
    // data pieces.
    EXPECT_EQ(node->sessionWriteClient->store_selector, 1);
    EXPECT_EQ(node->sessionReadClient->store_selector, 1);
    EXPECT_EQ(node->dataClient->store_selector, 0);
    // Three, because the node counts itself along with its two peers.
    EXPECT_EQ(node->maintenanceClient->node_count(), 3u);
}

TEST_F(Node, WaitForPeersReportsEachOutcome) {
    init();
    // With a limit of zero seconds the result is 0 although all the nodes are up, so the failure
    // line reports 0/3.
    EXPECT_EQ(node->waitForPeers(0), 0u);
    EXPECT_NE(log().find("Cluster: FAILED — only 0/3 nodes reachable after 0s (need 2)\n"), std::string::npos);

    EXPECT_EQ(node->waitForPeers(3), 3u);
    std::string text = log();
    // The elapsed time is still 0s: with every node up, the wait ends without using up its three
    // seconds.
    EXPECT_NE(text.find("Cluster: 3/3 nodes online (0s/3s)\n"), std::string::npos);
    EXPECT_NE(text.find("Cluster: session_client 3/3 nodes online\n"), std::string::npos);
    EXPECT_NE(text.find("Cluster: all nodes online\n"), std::string::npos);
    EXPECT_FALSE(node->degraded || node->critical);

    peers.stop(1);
    // Two of three meets the minimum of 2 from the log text, so the wait accepts the cluster as
    // degraded but not critical.
    EXPECT_EQ(node->waitForPeers(3), 2u);
    EXPECT_NE(log().find("Cluster: DEGRADED — 2/3 nodes online, continuing\n"), std::string::npos);
    EXPECT_TRUE(node->degraded);
    EXPECT_FALSE(node->critical);
}

TEST_F(Node, HealthRoundsFollowTheStateMachineAndLogEachTransitionOnce) {
    init();
    peers.stop(0);
    peers.stop(1);
    // The state changes once and the later rounds see the same picture, so three rounds must leave
    // one log line. The repeated rounds further down check the same rule for the other states.
    for (int i = 0; i < 3; ++i) node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: CRITICAL — only 1/3 nodes online (need 2)\n"), 1u);
    EXPECT_TRUE(node->degraded && node->critical);

    peers.start(0);
    node->runHealthRound();
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: recovering — 2/3 nodes online (was CRITICAL)\n"), 1u);
    EXPECT_TRUE(node->degraded);
    // With 2 of 3 nodes back the critical flag clears, but degraded stays set until all three are
    // online.
    EXPECT_FALSE(node->critical);
    EXPECT_EQ(countOf(log(), "DEGRADED"), 0u);  // recovering is not announced as a new degradation

    // Taken before the full recovery so that the check below can show a rise of exactly one,
    // although two rounds run with all the nodes online.
    const auto generation = node->dataGeneration.load();
    peers.start(1);
    node->runHealthRound();
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: recovered — all 3/3 nodes online (scrub deferred — domains not ready)\n"), 1u);
    EXPECT_EQ(node->dataGeneration.load(), generation + 1);
    // While the domains are not ready no scrub is started, so there is nothing to wait for and
    // both flags clear with the recovery.
    EXPECT_FALSE(node->degraded || node->critical);

    peers.stop(1);
    node->runHealthRound();
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: DEGRADED — 2/3 nodes online\n"), 1u);
    EXPECT_TRUE(node->degraded);
    EXPECT_FALSE(node->critical);

    // From here on a full recovery starts a scrub, and degraded is held until that scrub has
    // finished.
    node->domainsReady = true;
    peers.start(1);
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: recovered — all 3/3 nodes online, starting scrub\n"), 1u);
    EXPECT_FALSE(node->critical);
    // Healthy again once the scrub found every group current, not before.
    for (int i = 0; i < 200 && node->degraded; ++i) {
        // Up to 200 rounds 25 ms apart give the scrub about five seconds. The rounds are run by
        // hand because this test never starts the node's threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        node->runHealthRound();
    }
    EXPECT_FALSE(node->degraded || node->critical);
    EXPECT_EQ(countOf(log(), "Cluster: every data group holds all its current pieces — HEALTHY\n"), 1u);
    // Still one line after all the rounds of the loop: waiting for the scrub must not be taken for
    // another recovery.
    EXPECT_EQ(countOf(log(), "Cluster: recovered — all 3/3 nodes online, starting scrub\n"), 1u);

    // Straight from healthy to critical, and from critical to all online.
    peers.stop(0);
    peers.stop(1);
    node->runHealthRound();
    // The log grows over the whole test, so this 2 is the line from the first outage plus one new
    // line.
    EXPECT_EQ(countOf(log(), "Cluster: CRITICAL — only 1/3 nodes online (need 2)\n"), 2u);
    // Back to the deferred path, which lets a single round go from critical to healthy without a
    // scrub in between.
    node->domainsReady = false;
    peers.start(0);
    peers.start(1);
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: recovered — all 3/3 nodes online (scrub deferred — domains not ready)\n"), 2u);
    EXPECT_FALSE(node->degraded || node->critical);
}

TEST_F(Node, AnUnwritableStoreDirectoryMakesTheNodeCritical) {
    ClusterConfig cfg = config();
    cfg.storePath = dir.file("pieces");
    init(cfg);
    node->runHealthRound();
    EXPECT_FALSE(node->critical);
    EXPECT_FALSE(fileExists(cfg.storePath + "/.health_probe"));  // the probe is removed again
    // A directory in the probe's place cannot be opened for writing, even by root.
    ASSERT_EQ(::mkdir((cfg.storePath + "/.health_probe").c_str(), 0755), 0);
    node->runHealthRound();
    // The second round fails in the same way and must add no second line.
    node->runHealthRound();
    EXPECT_EQ(countOf(log(), "Cluster: CRITICAL — local store not writable\n"), 1u);
    EXPECT_TRUE(node->degraded && node->critical);
    ::rmdir((cfg.storePath + "/.health_probe").c_str());
    // The store is probed anew in each round, so one round after the obstacle is gone is enough to
    // clear the critical flag.
    node->runHealthRound();
    EXPECT_FALSE(node->critical);
}

TEST_F(Node, ANodeThatComesBackReceivesNewSessionPiecesAgain) {
    init();
    peers.stop(1);
    node->runHealthRound();  // marks node 2 dead in the session clients
    peers.start(1);
    node->runHealthRound();  // recovered
    SessionData s = makeSession("after");
    node->queuePush(s);
    ASSERT_TRUE(node->runPushPass());
    // Looks into the peer's own session store instead of reading through a client: a read could
    // succeed from the other two nodes and hide that this one received nothing.
    const auto groups = peers.node(1).session_store->list_groups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), sidGroupId(sidOf(s))), groups.end());
}

TEST_F(Node, EveryThirtiethHealthyRoundRebalances) {
    init();
    peers.stop(1);
    node->runHealthRound();
    const std::uint64_t group = 0x1234;
    const Bytes data = stripefold::test::pattern(1000, 7);
    node->dataClient->store(group, data);  // two pieces: node 2 is down
    peers.start(1);
    node->runHealthRound();  // recovery counts as the first healthy round
    // Asks the peer's data store directly, since the cluster could rebuild the data from the two
    // other pieces without it.
    auto peerHolds = [&] {
        const auto groups = peers.node(1).store->list_groups();
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    // The recovery round counts as 1, and 28 more make 29, so the peer must still lack its piece
    // here. The next round is the one that triggers the rebalance.
    for (int i = 0; i < 28; ++i) node->runHealthRound();
    ASSERT_FALSE(peerHolds());
    node->runHealthRound();  // the 30th
    // The rebalance may still be going on when the round returns, so its effects are polled for.
    EXPECT_TRUE(eventually([&] { return countOf(log(), "Cluster: periodic rebalance moved 1 group(s)\n") == 1; }));
    EXPECT_TRUE(peerHolds());
    // Both the node's own flag and the one its server shows must drop again, or the node would
    // seem to be in maintenance for good.
    EXPECT_TRUE(eventually([&] { return !node->maintenanceActive && !node->server->maintenance; }));
    EXPECT_EQ(node->backendClient->retrieve(group), data);
}

TEST_F(Node, FailingPushesAreDroppedAtTheirRetryLimits) {
    init();
    peers.stop(0);
    peers.stop(1);  // stores fail, but no health round has made the node critical
    SessionData s = makeSession("alice");
    node->queuePush(s);
    node->queueDataPush(11, Bytes{1, 2, 3});
    node->queueDataRemove(12);
    // True means that the pass ran, not that anything was delivered: here all three requests fail.
    // Only a pass held back by the critical state returns false.
    ASSERT_TRUE(node->runPushPass());  // the removal is dropped at its first failure
    EXPECT_EQ(node->pendingSessionPushes(), 1u);
    EXPECT_EQ(node->pendingDataPushes(), 1u);
    // A removal shares the data queue, so its drop is logged as a data push, with a count of 1
    // against the 3 allowed to a store.
    EXPECT_EQ(countOf(log(), "[CLUSTER] push_worker: dropped data push after 1 retries: "), 1u);
    node->runPushPass();
    node->runPushPass();  // third failure of the data push
    EXPECT_EQ(node->pendingDataPushes(), 0u);
    EXPECT_EQ(countOf(log(), "[CLUSTER] push_worker: dropped data push after 3 retries: "), 1u);
    // The fourth failure of the session push: passes one to four leave it queued, and the fifth
    // drops it.
    node->runPushPass();
    EXPECT_EQ(node->pendingSessionPushes(), 1u);
    EXPECT_EQ(countOf(log(), "dropped session"), 0u);
    node->runPushPass();  // fifth failure
    EXPECT_EQ(node->pendingSessionPushes(), 0u);
    EXPECT_EQ(countOf(log(), "[CLUSTER] push_worker: dropped session after 5 retries: "), 1u);
    // Each drop line carries the store's error text.
    const std::string text = log();
    const auto at = text.find("dropped session after 5 retries: ");
    // The distance from the start of the match to the end of its line must exceed the fixed text,
    // which proves that something follows the colon.
    EXPECT_GT(text.find('\n', at) - at, std::string("dropped session after 5 retries: ").size());
}

TEST_F(Node, QueuedDataPushesMergePerGroupTheLatestWinning) {
    init();
    // A critical node leaves its queue untouched, so setting the flag by hand lets requests pile
    // up and merge without stopping a peer.
    node->critical = true;  // hold the queue
    node->queueDataPush(1, Bytes{1});
    node->queueDataPush(1, Bytes{2, 2});
    node->queueDataPush(2, Bytes{3});
    node->queueDataRemove(2);
    node->queueDataRemove(3);
    node->queueDataPush(3, Bytes{4});
    // Six requests for three groups leave three entries: group 1 holds {2, 2}, group 2 a removal
    // and group 3 the bytes {4}. A store and a removal replace each other in either order.
    EXPECT_EQ(node->pendingDataPushes(), 3u);
    // Gives the queued removal something to remove; without it, the empty read of group 2 below
    // would prove nothing.
    node->dataClient->store(2, Bytes{9});
    EXPECT_FALSE(node->runPushPass());
    EXPECT_EQ(node->pendingDataPushes(), 3u);
    node->critical = false;
    ASSERT_TRUE(node->runPushPass());
    EXPECT_EQ(node->pendingDataPushes(), 0u);
    EXPECT_EQ(node->dataClient->retrieve(1), (Bytes{2, 2}));
    EXPECT_TRUE(node->dataClient->retrieve(2).empty());
    EXPECT_EQ(node->dataClient->retrieve(3), (Bytes{4}));
}

TEST_F(Node, PushesWaitWhileCriticalAndGoOutInOrderAfterwards) {
    init();
    peers.stop(0);
    peers.stop(1);
    node->runHealthRound();
    ASSERT_TRUE(node->critical);
    SessionData s = makeSession("first");
    node->queuePush(s);
    s.setUsername("second");
    node->queuePush(s);
    node->queueDataPush(5, Bytes{5});
    EXPECT_FALSE(node->runPushPass());
    // Unlike data pushes, two pushes of one session are not merged. They must go out in queue
    // order, or "first" would end up as the stored name.
    EXPECT_EQ(node->pendingSessionPushes(), 2u);
    EXPECT_EQ(node->pendingDataPushes(), 1u);
    peers.start(0);
    peers.start(1);
    node->runHealthRound();
    ASSERT_FALSE(node->critical);
    ASSERT_TRUE(node->runPushPass());
    EXPECT_EQ(fetchedName(sidOf(s)), "second");
    EXPECT_EQ(node->dataClient->retrieve(5), (Bytes{5}));
    EXPECT_EQ(countOf(log(), "dropped"), 0u);
}

TEST_F(Node, TheWorkerHoldsPushesWhileCriticalAndSendsThemOnceRecovered) {
    init();
    node->start();
    peers.stop(0);
    peers.stop(1);
    node->runHealthRound();
    ASSERT_TRUE(node->critical);
    node->queueDataPush(6, Bytes{6});
    node->queueDataPush(7, Bytes{7});
    EXPECT_EQ(node->pendingDataPushes(), 2u);
    peers.start(0);
    node->runHealthRound();  // recovering: the worker is woken and sends
    // The worker's own wait is set to an hour, so a queue that empties within the polling time
    // shows that the recovery woke it.
    EXPECT_TRUE(eventually([&] { return node->pendingDataPushes() == 0; }));
    node->runPushPass();  // waits for a pass the worker may still be in
    EXPECT_EQ(node->dataClient->retrieve(6), (Bytes{6}));
    EXPECT_EQ(node->dataClient->retrieve(7), (Bytes{7}));
}

TEST_F(Node, ARetriedPushNeverOverwritesNewerContent) {
    init();
    peers.stop(0);
    peers.stop(1);
    SessionData gone = makeSession("gone");
    SessionData stale = makeSession("v1");
    node->queuePush(gone);
    node->queuePush(stale);
    node->queueDataPush(8, Bytes{1});
    node->runPushPass();  // all three fail and wait for a retry
    // One failure is below both limits, so these entries are still queued when the newer changes
    // below arrive.
    ASSERT_EQ(node->pendingSessionPushes(), 2u);
    ASSERT_EQ(node->pendingDataPushes(), 1u);
    peers.start(0);
    peers.start(1);

    // Removed meanwhile: the retry must not bring the session back.
    node->removeSessionBySid(sidOf(gone));
    // Pushed again meanwhile: the newer block wins.
    stale.setUsername("v2");
    node->queuePush(stale);
    // Stored around the queue meanwhile: the stored data stays.
    node->dataClient->store(8, Bytes{2});
    // A direct client store bypasses the queue, so the node has to be told of it. Without this
    // call the waiting retry would write {1} over the stored {2}.
    node->noteDataWritten(8);

    ASSERT_TRUE(node->runPushPass());
    EXPECT_EQ(node->pendingSessionPushes(), 0u);
    EXPECT_EQ(node->pendingDataPushes(), 0u);
    EXPECT_FALSE(node->hasSessionBySid(sidOf(gone)));
    EXPECT_EQ(fetchedName(sidOf(stale)), "v2");
    EXPECT_EQ(node->dataClient->retrieve(8), (Bytes{2}));

    // A retried data entry that a newer request merged into carries the newer data.
    peers.stop(0);
    peers.stop(1);
    node->queueDataPush(9, Bytes{1});
    node->runPushPass();
    peers.start(0);
    peers.start(1);
    node->queueDataPush(9, Bytes{3});
    // The failed {1} and the new {3} share one entry, so the next pass sends only the newer bytes.
    EXPECT_EQ(node->pendingDataPushes(), 1u);
    ASSERT_TRUE(node->runPushPass());
    EXPECT_EQ(node->dataClient->retrieve(9), (Bytes{3}));
}

TEST_F(Node, SessionBlocksAreFoundTestedListedAndRemoved) {
    init();
    SessionData a = makeSession("alice"), b = makeSession("bob");
    node->pushSession(a);
    node->pushSession(b);
    node->pushSession(b);  // the same session twice is listed once
    ASSERT_TRUE(node->runPushPass());
    // Foreign bytes in the session store are skipped by the listing.
    node->sessionWriteClient->store(77, Bytes(80, 0xAB));
    std::vector<uuid::uuid> none;
    // A session whose own id is empty still serializes into a proper block, so the listing has to
    // check the id as well as the block's form.
    SessionData noId(uuid::uuid(), uuid::uuid::generate(), uuid::uuid::generate(), none);
    node->sessionWriteClient->store(78, SessionBlock::serialize(noId, 5));

    uuid::uuid s, u, d;
    std::vector<uuid::uuid> m;
    std::string name;
    std::vector<std::pair<uuid::uuid, bool>> r;
    ASSERT_TRUE(node->fetchSessionLocalBySid(sidOf(a), s, u, d, m, name, r));
    EXPECT_EQ(s, sidOf(a));
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(node->hasSessionBySid(sidOf(b)));
    // Separates the two meanings of a false result: `answered` is true when the cluster was asked
    // and has no such session, and false when it could not be asked.
    bool answered = false;
    EXPECT_FALSE(node->hasSessionBySid(uuid::uuid::generate(), answered));
    EXPECT_TRUE(answered);

    std::vector<Cluster::SessionInfo> all;
    node->listAllSessions(all);
    ASSERT_EQ(all.size(), 2u);
    // The listing comes in order of group id, not in the order the sessions were pushed.
    EXPECT_LT(sidGroupId(all[0].sid), sidGroupId(all[1].sid));
    for (const auto& info : all) EXPECT_GT(info.written, 0);

    node->removeSessionBySid(sidOf(a));
    EXPECT_FALSE(node->hasSessionBySid(sidOf(a)));
    EXPECT_EQ(fetchedName(sidOf(a)), "<none>");
    // The vector still holds the two earlier entries, so a size of 1 shows that the call replaces
    // its contents instead of appending.
    node->listAllSessions(all);
    EXPECT_EQ(all.size(), 1u);

    // With too few nodes a read fails: fetch reports false, the local
    // variant passes the error on, and has... says it could not ask.
    peers.stop(0);
    peers.stop(1);
    EXPECT_EQ(fetchedName(sidOf(b)), "<none>");
    EXPECT_THROW(node->fetchSessionLocalBySid(sidOf(b), s, u, d, m, name, r), std::exception);
    EXPECT_FALSE(node->hasSessionBySid(sidOf(b), answered));
    EXPECT_FALSE(answered);
}

TEST_F(Node, ACleanupRoundRemovesBlocksWrittenMoreThanADayAgo) {
    init();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    SessionData old = makeSession("old"), fresh = makeSession("fresh"), timeless = makeSession("timeless");
    // The limit is 86400 seconds, and this block is 60 seconds past it, while the fresh one is
    // only 60 seconds old.
    node->sessionWriteClient->store(sidGroupId(sidOf(old)), SessionBlock::serialize(old, now - 86400 - 60));
    node->sessionWriteClient->store(sidGroupId(sidOf(fresh)), SessionBlock::serialize(fresh, now - 60));
    Bytes noTime = SessionBlock::serialize(timeless, 0);
    // The write time is the last 8 bytes of a block, so cutting them off gives one whose age
    // cannot be known. Cleanup must keep such a block however far the clock moves.
    noTime.resize(noTime.size() - 8);  // an older block without a time
    node->sessionWriteClient->store(sidGroupId(sidOf(timeless)), noTime);

    node->critical = true;
    EXPECT_EQ(node->runCleanupRound(), 0u);  // paused while critical
    node->critical = false;
    EXPECT_EQ(node->runCleanupRound(), 1u);
    EXPECT_EQ(countOf(log(), "[CLUSTER-SESSION] cleanup: removed 1 expired sessions\n"), 1u);
    EXPECT_FALSE(node->hasSessionBySid(sidOf(old)));
    EXPECT_TRUE(node->hasSessionBySid(sidOf(fresh)));
    EXPECT_TRUE(node->hasSessionBySid(sidOf(timeless)));
    EXPECT_EQ(node->runCleanupRound(), 0u);

    // Moves only the clock used for expiry. The fresh block is now 25 hours and one minute old and
    // goes, while the block without a time stays.
    ExpiryClock::advance(std::chrono::hours(25));
    EXPECT_EQ(node->runCleanupRound(), 1u);
    EXPECT_FALSE(node->hasSessionBySid(sidOf(fresh)));
    EXPECT_TRUE(node->hasSessionBySid(sidOf(timeless)));

    peers.stop(0);
    peers.stop(1);
    EXPECT_EQ(node->runCleanupRound(), 0u);  // blocks cannot be read: nothing removed, nothing thrown
}

TEST_F(Node, TheCleanupThreadRunsRoundsOnItsPeriod) {
    init();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    SessionData old = makeSession("old");
    // 90000 seconds are 25 hours, an hour past the limit, so the first round can already remove
    // the block.
    node->sessionWriteClient->store(sidGroupId(sidOf(old)), SessionBlock::serialize(old, now - 90000));
    // Replaces the hour-long cleanup period from init, and has to be set before start. The health
    // period is long so that the health rounds stay out of the way.
    Cluster::Timing t;
    t.healthPeriod = std::chrono::hours(1);
    t.cleanupPeriod = std::chrono::milliseconds(100);
    t.cleanupStep = std::chrono::milliseconds(20);
    node->setTiming(t);
    node->start();
    EXPECT_TRUE(eventually([&] { return !node->hasSessionBySid(sidOf(old)); }));
}

TEST_F(Node, ReplicateOpStoresTheBlockUnderItsContentId) {
    init();
    const uuid::uuid id = uuid::uuid::generate();
    node->replicateOp(3, "example.org", id, 1, nullptr);
    // Serializing the same arguments again gives the same bytes and therefore the same group id.
    // This holds only as long as the block carries nothing that changes from call to call, such as
    // a time.
    const Bytes block = DataOpBlock::serialize(3, "example.org", id, 1, nullptr);
    EXPECT_EQ(node->dataClient->retrieve(dataOpGroupId(block)), block);
    peers.stop(0);
    peers.stop(1);
    node->replicateOp(4, "example.org", id, 1, nullptr);  // logged, not thrown
    EXPECT_EQ(countOf(log(), "Cluster replicate failed: "), 1u);
}

TEST_F(Node, AStoreInUseIsRefusedBeforeAnythingInItIsOpened) {
    // A host that runs a node inside its own process (the KDC with a
    // cluster) takes the same lock as a node of its own.
    ClusterConfig cfg = config();
    cfg.storePath = dir.file("pieces");
    init(cfg);
    ClusterConfig other = cfg;
    // A port of its own, so that the refusal can only come from the store and not from a port
    // already taken.
    other.port = freePort();
    auto second = std::make_unique<Cluster>();
    try {
        second->init(other);
        ADD_FAILURE() << "a second node took a store in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the piece store at " + cfg.storePath + " is in use by another node (pid " +
                                             std::to_string(::getpid()) + ")");
    }
    // Together with the log count below, this shows that init failed on the lock before it opened
    // the store, so the first node's pieces were not touched.
    EXPECT_FALSE(second->localStore);
    EXPECT_EQ(countOf(log(), "Cluster: using file_block_store"), 1u);
    second.reset();
    // TearDown resets this pointer again, which does nothing once it is null.
    node.reset();  // releases the lock with the store
    Cluster third;
    third.init(other);
    EXPECT_TRUE(third.localStore);
}

TEST_F(Node, StartPurgesSessionPiecesLeftInTheDataStore) {
    ClusterConfig cfg = config();
    cfg.storePath = dir.file("pieces");
    {
        // The inner scope closes this store before init opens the same directory.
        stripefold::file_block_store store(cfg.storePath, 0);
        Bytes sessionPiece(8, 0);
        // The piece's content begins after 8 leading bytes, and there the letters SESB mark a
        // session block. The data piece below has other bytes in that place and has to survive.
        sessionPiece.insert(sessionPiece.end(), {'S', 'E', 'S', 'B', 1, 2, 3, 4});
        Bytes dataPiece(8, 0);
        dataPiece.insert(dataPiece.end(), {254, 0, 0, 0, 9, 9, 9, 9});
        // The version number sits above the tag bits, so the shift makes this version 1 with an
        // empty tag.
        store.put(100, 0, 1 << stripefold::VERSION_TAG_BITS, sessionPiece);
        store.put(101, 0, 1 << stripefold::VERSION_TAG_BITS, dataPiece);
        store.put(102, 1, 1 << stripefold::VERSION_TAG_BITS, sessionPiece);  // not piece 0: left alone
    }
    init(cfg);
    node->start();
    // Read straight after start without polling, so the purge and the vacuum must both be done by
    // the time start returns.
    const std::string text = log();
    EXPECT_NE(text.find("Cluster: purged 1 old session groups from file store\n"), std::string::npos);
    EXPECT_NE(text.find("Cluster: startup vacuum completed\n"), std::string::npos);
    // Only group 100 is gone: 101 does not begin with the session mark, and 102 has no piece 0 to
    // judge by.
    EXPECT_EQ(node->localStore->list_groups(), (std::vector<std::uint64_t>{101, 102}));
}

TEST_F(Node, AServerThatCannotListenEndsTheNode) {
    stripefold::test::test_cluster occupant{1};  // takes a port the node then asks for
    ClusterConfig cfg = config();
    cfg.port = occupant.node(0).port;
    // The node's entry in the list must name the same port as the configuration, since the node
    // looks for itself among the nodes.
    cfg.nodes[0].port = cfg.port;
    init(cfg);
    node->start();
    // The flag may drop only after start has returned, so it is polled.
    EXPECT_TRUE(eventually([&] { return !node->running; }));
    EXPECT_EQ(countOf(log(), "Cluster server error: "), 1u);
    node->stop();  // joins the threads of a node that ended by itself
}
