#pragma once
// Cluster — this process's node in a cluster that shares data through the
// erasure-coded block store: it runs the block server for its own piece
// stores, reads and writes whole objects through five clients, tracks the
// cluster's health (healthy, degraded, critical), replicates session blocks
// through an in-memory store, queues and retries data pushes, expires
// session blocks cluster-wide and starts repair (scrub) and rebalancing.
// The cluster backend and the session store reach it only through its
// port (cluster_port.h); its threads, locks and queues are its own.
//
// Life: construct, init(config), start(), usually waitForPeers(); the host
// then publishes the node (g_Cluster = &node) and sets domainsReady once its
// domains are loaded. stop() (or the destructor) ends the threads and the
// server. The host clears g_Cluster after stop() and destroys the node only
// once no library call that may have loaded it is still running: after its
// own threads that call the library have ended and after
// ClusterBackend::waitForBackgroundReads() (or at the end of the process).
//
// Threads: the server loop, the health monitor, the push worker and the
// session cleanup (started by start()), plus short-lived detached scrub and
// rebalance threads, whose errors are logged like the others'. Public
// operations may be called from any thread. The flags and dataGeneration
// are atomic and read without locks. queueLock guards both push queues and
// the retry bookkeeping and is never held during network work; scrubMutex
// is only ever try-locked. Locks are taken in one order only, each inner
// one briefly and never across network work:
//   healthRoundMutex_ (a whole health round, network included)
//     -> jobsMutex_ (starting a detached job), queueLock (waking the
//        push worker);
//   pushPassMutex_ (a whole push pass) -> queueLock;
//   scrubMutex (a whole maintenance run, network included) -> queueLock
//     (noteDataWritten), and the cluster backend's s_cache_mutex_ (shared)
//     and timing mutex (the known domains, the lease timing);
//   cleanupMutex_ (a whole cleanup round, network included) alone.
// g_sgidCacheMtx (a session's group id) is taken before queueLock, never
// inside it. healthLock, cleanupLock_ and jobsMutex_ are otherwise only
// slept on or taken for a moment to wake a sleeper. The port's operations
// take no lock of the node across network work and queueLock only briefly,
// so a caller may hold locks of its own across them.
//
// Errors of the block store inside the node's threads (detached jobs
// included) are logged through the diagnostics sink (standard error unless
// the host installed another) and never end a thread; only the server loop ends the node. Client
// based operations on a node without clients (before init, or no nodes
// configured) return false, nothing or 0.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/blocks.h"
#include "cluster/cluster_port.h"
#include "ombrel_export.h"
#include "platform/stripefold/stripefold.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

class AuthData;
class SessionData;

struct OMBREL_API ClusterNode {
    std::string host;  // host name or address in text form
    std::int32_t port = 0;
};

struct OMBREL_API ClusterConfig {
    std::vector<ClusterNode> nodes;      // all members, this node included; index = node index
    std::string bindAddress = "0.0.0.0"; // the block server's listen address
    std::int32_t port = 4433;            // its port; also recognises this node in `nodes`
    std::string serverSetting1;          // the server's node label (status replies, log lines)
    std::string serverSetting2;          // the server's site text (status replies)
    std::string clientId;                // cluster credential name; empty: no authentication
    std::string clientSecret;            // its secret
    std::string storePath;               // persistent piece store directory; empty: memory only
    std::uint64_t dataShards = 2;        // data pieces per object; also the nodes needed online
    std::uint64_t parityShards = 1;      // parity pieces per object

    ClusterConfig() = default;
    ClusterConfig(const ClusterConfig&) = default;
    ClusterConfig(ClusterConfig&&) = default;
    ClusterConfig& operator=(const ClusterConfig&);
    ClusterConfig& operator=(ClusterConfig&&);
    // Wipes clientSecret.
    ~ClusterConfig();
};

class OMBREL_API Cluster : public ClusterPort {
public:
    // Result of scrub(): all 0 when it did not run.
    struct ScrubResult {
        std::uint64_t checked = 0;
        std::uint64_t repaired = 0;
        std::uint64_t failed = 0;
        std::uint64_t unknown = 0;      // groups no domain of the registry names
        std::uint64_t removed = 0;      // of those, removed on request
        std::uint64_t unreachable = 0;  // nodes that could not be listed
        bool ran = false;               // false when skipped (lock busy)
    };
    struct ScrubOptions {
        // Remove groups that neither the cluster's domain registry nor this
        // process knows (only when the registry could be read).
        bool removeUnknown = false;
    };
    // Periods of the node's threads. The defaults are the production values;
    // tests shorten or lengthen them with setTiming before start().
    struct Timing {
        std::chrono::milliseconds healthPeriod{10000};     // while healthy
        std::chrono::milliseconds degradedPeriod{3000};    // while degraded or critical
        std::chrono::milliseconds pushWait{5000};          // push worker's longest idle wait
        std::chrono::milliseconds cleanupPeriod{300000};   // between session cleanup rounds
        std::chrono::milliseconds cleanupStep{1000};       // cleanup's sleep step
        bool roundAtStart = true;  // the monitor's first round at once, not after a period
    };

    static constexpr std::int64_t SESSION_BLOCK_LIFETIME = 86400;  // seconds after the block's write time
    static constexpr int SESSION_PUSH_ATTEMPTS = 5;                 // a session push is dropped at its 5th failure
    static constexpr int DATA_PUSH_ATTEMPTS = 3;                    // a data push at its 3rd; a removal at its 1st
    static constexpr int REBALANCE_EVERY = 30;                      // healthy rounds between rebalances
    static constexpr unsigned SCRUB_LOCK_TTL = 300;                 // seconds
    static constexpr std::uint32_t SERVER_MAX_CONNECTIONS = 64;
    // In storePath: the block server's lease grants and fencing numbers.
    static constexpr const char* LEASE_STATE_FILE = "leases.state";
    // In storePath: locked by the node that uses the store, for its life;
    // holds that process's id.
    static constexpr const char* STORE_LOCK_FILE = "node.lock";

    Cluster();
    // stop(), then releases clients, server, stores and queues.
    ~Cluster() override;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Builds stores, server and clients; starts nothing. Call once. Throws
    // std::runtime_error when the piece store is locked by another node
    // (before opening anything in it), or holds pieces of another shape
    // (dataShards, parityShards) than the configuration's.
    void init(const ClusterConfig& cfg);
    // Purges stale session pieces from the data store, compacts it and
    // starts the four threads. Does nothing on a running node or before init.
    void start();
    // Clears running, stops the server and joins the threads, also those of
    // a node whose server ended by itself; then waits for detached scrub and
    // rebalance threads to end. Does nothing on a stopped node.
    void stop();
    // Up to `seconds` one-second rounds until at least dataShards nodes are
    // online; the number online (the best seen when it fails).
    std::uint64_t waitForPeers(int seconds);

    // Queues the session's block for the push worker (needs sessionWriteClient).
    void pushSession(const SessionData& session) override;
    void queuePush(const SessionData& session);
    // Queue a store / removal of a data group; at most one pending entry per
    // key, the latest request winning.
    void queueDataPush(std::uint64_t key, std::vector<std::uint8_t> data);
    void queueDataRemove(std::uint64_t key);
    // For writers that store a data group outside the queue: a queued or
    // retried push for `key` that is older than this call is dropped, so it
    // never overwrites what was stored.
    void noteDataWritten(std::uint64_t key);

    // Reads and parses a session's block; false when absent, unparseable or
    // on any error.
    bool fetchSessionBySid(uuid::uuid sid, uuid::uuid& sidOut, uuid::uuid& uid, uuid::uuid& did,
                           std::vector<uuid::uuid>& members, std::string& username,
                           std::vector<std::pair<uuid::uuid, bool>>& gpoResults) override;
    // The same, but errors of the read propagate.
    bool fetchSessionLocalBySid(uuid::uuid sid, uuid::uuid& sidOut, uuid::uuid& uid, uuid::uuid& did,
                                std::vector<uuid::uuid>& members, std::string& username,
                                std::vector<std::pair<uuid::uuid, bool>>& gpoResults);
    // Whether the session's block exists; false without client or on error.
    bool hasSessionBySid(uuid::uuid sid);
    // The same; `answered` tells whether the cluster could be asked at all
    // (false without client or on error, the result then being false).
    bool hasSessionBySid(uuid::uuid sid, bool& answered) override;
    // Deletes the session's block; errors are swallowed. A queued push of
    // that session older than the removal is dropped.
    void removeSessionBySid(uuid::uuid sid) override;
    // Every session block in the cluster, one per session id, by group id.
    void listAllSessions(std::vector<SessionInfo>& out) override;

    // Stores a data-operation block under its content's group id through the
    // data client, on the calling thread; failures are logged, not thrown.
    void replicateOp(OpType op, const std::string& name, uuid::uuid id, int recordType, const AuthData* record);

    // Maintenance (defined with the cluster backend's maintenance code).
    std::uint64_t vacuumAllNodes();
    ScrubResult scrub();
    ScrubResult scrub(const ScrubOptions& options);

    // ---- seams for tests: one round of a thread's work, on the caller ----
    // Set before start(); production never calls it.
    void setTiming(const Timing& timing);
    // Applies connect / I/O time-outs to all five clients (after init).
    void setClientOptions(const stripefold::client::options& options);
    // One health-monitor round (serialised with the monitor's own rounds).
    void runHealthRound();
    // One push-worker pass: false when held because the node is critical.
    bool runPushPass();
    // One session-cleanup round; the number of blocks removed.
    std::size_t runCleanupRound();
    // Holds the node's maintenance slot, as a running scrub or rebalance
    // does, until the returned lock is released.
    std::unique_lock<std::mutex> occupyMaintenance() { return std::unique_lock(scrubMutex); }
    // Entries waiting in the push queues.
    std::size_t pendingSessionPushes();
    std::size_t pendingDataPushes();

    // ---- the port (cluster_port.h) ----
    bool isReady() const override { return running.load(); }
    bool isCritical() const override { return critical.load(); }
    bool inMaintenance() const override { return maintenanceActive.load(); }
    std::uint64_t generation() const override { return dataGeneration.load(); }
    bool hasClients() const override { return dataClient != nullptr; }
    std::optional<Bytes> readManifest(std::uint64_t group) override;
    std::optional<Bytes> readManifestPrefix(std::uint64_t group, std::size_t bytes) override;
    bool holdsLocally(std::uint64_t group) override;
    void storeManifest(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts) override;
    void storeManifestLeased(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts,
                             std::string_view lease, std::chrono::milliseconds ttl, std::uint64_t& fence) override;
    void queueManifest(std::uint64_t group, Bytes manifest) override;
    void recordDomain(const DomainRegistryEntry& entry) override;
    bool tryLease(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t* fence = nullptr,
                  std::size_t* answered = nullptr) override;
    void releaseLease(std::string_view name) override;
    std::size_t writeQuorum() const override;
    std::size_t nodeCount() const override;

    // ---- state: read by anyone, set by the node (and by its host and tests) ----
    ClusterConfig config;
    std::atomic<bool> running{false};
    std::atomic<bool> degraded{false};
    std::atomic<bool> critical{false};
    std::atomic<bool> domainsReady{false};  // set by the host once its domains are loaded
    // Set before init by a process that only joins as a client (a command):
    // its start-up progress lines are left out; warnings and errors stay.
    bool quiet = false;
    std::atomic<std::uint64_t> dataGeneration{0};
    std::atomic<bool> maintenanceActive{false};

    // ---- the node's parts, for its host (the operator's command) and tests;
    // library code goes through the port. Built by init(), released by the
    // destructor. ----
    std::shared_ptr<stripefold::block_store> localStore;    // store 0
    std::shared_ptr<stripefold::block_store> sessionStore;  // store 1, memory only
    std::shared_ptr<stripefold::auth_store> authStore;
    std::unique_ptr<stripefold::server> server;

    std::unique_ptr<stripefold::client> dataClient;          // store 0: pushes, purges, leases, replicateOp, status
    std::unique_ptr<stripefold::client> maintenanceClient;   // store 0: scrub, vacuum, rebalance
    std::unique_ptr<stripefold::client> backendClient;       // store 0: reads of the cluster backend
    std::unique_ptr<stripefold::client> sessionWriteClient;  // store 1: session block writes
    std::unique_ptr<stripefold::client> sessionReadClient;   // store 1: session block reads

private:
    // A queued store of a session block (store 1).
    struct PendingPush {
        std::vector<std::uint8_t> block;
        std::uint64_t groupId = 0;
        int retries = 0;
        std::uint64_t seq = 0;  // queue order of its content; see the retry rule in push_worker.cpp
    };
    // A queued store or removal of a data group (store 0).
    struct PendingDataPush {
        std::uint64_t key = 0;
        std::vector<std::uint8_t> data;
        bool remove = false;
        int retries = 0;
        std::uint64_t seq = 0;
    };
    // Per group: the newest content queued (or written around the queue)
    // and how many queue entries for it are still unresolved.
    struct GroupState {
        std::uint64_t latest = 0;
        int pending = 0;
    };

    void serverLoop();
    void wakeThreads();
    void healthMonitor();
    void healthRound();
    void rebalanceOnce();
    // Runs job on a detached thread; stop() waits until every such job ended.
    void runDetached(void (Cluster::*job)());
    void scrubJob();
    void pushWorker();
    bool pushPass();
    void pushOneSession(PendingPush entry);
    void pushOneData(PendingDataPush entry);
    void sessionCleanup();
    std::size_t cleanupRound();
    // The union of the session group ids held by all nodes, ascending;
    // throws when the status probe fails.
    std::vector<std::uint64_t> collectSessionGroups();
    void purgeStaleSessionPieces();
    void checkStoredShape();
    // Bookkeeping of the retry rule; the caller holds queueLock.
    std::uint64_t noteQueuedLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group,
                                   bool newEntry);
    void supersedeLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group);
    static void resolveLocked(std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group);
    static bool supersededLocked(const std::unordered_map<std::uint64_t, GroupState>& groups, std::uint64_t group,
                                 std::uint64_t seq);

    std::thread serverThread;
    std::thread healthThread;
    std::thread pushThread;
    std::thread cleanupThread;

    std::mutex healthLock;            // the health monitor's sleep
    std::condition_variable healthWake;
    std::mutex queueLock;             // both push queues and the group states
    std::condition_variable queueWake;
    std::mutex scrubMutex;            // one maintenance run at a time (try-locked)
    std::deque<PendingPush> sessionPushQueue;  // queueLock
    std::deque<PendingDataPush> dataPushQueue;  // queueLock

    Timing timing_;
    std::mutex healthRoundMutex_;      // one health round at a time (monitor or test)
    int healthyRounds_ = 0;            // consecutive healthy rounds; healthRoundMutex_
    // A node was down or restarted and no scrub has since found every data
    // group current: the node stays degraded.
    std::atomic<bool> repairPending_{false};
    std::atomic<bool> scrubRunning_{false};
    bool recoveryAnnounced_ = false;   // healthRoundMutex_
    bool isMember_ = false;            // this process is one of config.nodes (set by init)
    int storeLockFd_ = -1;             // holds the lock of storePath (set by init)
    std::vector<bool> lastReached_;    // nodes reached in the last round; healthRoundMutex_
    std::vector<bool> markedDead_;     // nodes this node marked dead; healthRoundMutex_
    std::vector<bool> otherList_;      // nodes told to have another node list; healthRoundMutex_
    std::mutex pushPassMutex_;         // one push pass at a time (worker or test); taken before queueLock
    std::mutex cleanupMutex_;          // one cleanup round at a time
    std::mutex cleanupLock_;           // the cleanup thread's sleep
    std::condition_variable cleanupWake_;
    std::uint64_t nextSeq_ = 0;        // queueLock
    std::unordered_map<std::uint64_t, GroupState> sessionGroups_;  // queueLock
    std::unordered_map<std::uint64_t, GroupState> dataGroups_;     // queueLock
    std::mutex jobsMutex_;
    std::condition_variable jobsDone_;
    int activeJobs_ = 0;               // detached scrub / rebalance threads still running; jobsMutex_
};

// The process's cluster node, published by the host after start() and
// cleared after stop() (see the life rule above); read by library threads
// (through currentClusterPort()), never set by the library.
OMBREL_API extern std::atomic<Cluster*> g_Cluster;

}  // namespace ombrel
