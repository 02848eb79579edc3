#pragma once
// ClusterBackend — the storage backend of a clustered database (storage
// type 2): the whole image (header and records) in memory, replicated as one
// domain manifest (cluster/manifest.h) under the domain's group id through
// the process's cluster node, reached only through its port
// (cluster/cluster_port.h), loaded once per operation.
//
// Readers work from memory: prefetch refreshes the image from a process-wide
// cache of the domain (s_domain_cache_) that asks the cluster at most once
// per CACHE_MAX_AGE (or sooner when the node's dataGeneration moved), in the
// background after the first fetch.
//
// Writers are serialised across the whole cluster: lock() takes the domain's
// write slot in this process and then the domain's majority lease in the
// block store (waiting at most LOCK_WAIT, else AuthBackendError), and brings
// the image up to the cluster's latest revision under it; unlock() raises
// the revision, stores the manifest when an entity changed, and releases the
// lease and the slot. So two nodes writing the same domain at once never
// store the same revision over each other.
//
// A commit is acknowledged only once its manifest is stored: the store is
// fenced by the lease's number (a writer whose lease ran out is refused by
// every node that granted the lease to a newer holder, and counts only when
// its lease is shown unbroken after the pieces landed), and the cluster's
// revision is read again just before it, so a change made meanwhile by
// another writer is never overwritten. When the manifest cannot be stored, unlock() throws
// AuthBackendError and the image goes back to the cluster's state.
//
// A purge stores an empty manifest at a revision above every earlier one (a
// tombstone): hosts whose caches still hold the domain adopt it instead of
// pushing the old image back. A domain the cluster holds but cannot read is
// an error (prefetch throws), never an empty domain.
//
// The backend has one internal mutex over its image and position (prefetch
// runs without the handle's lock); the owning AuthBackend serialises
// everything else. The domain caches outlive every backend. Cluster errors
// are logged on standard error and swallowed, except that lock() fails with
// AuthBackendError when the lease cannot be had or the cluster cannot be
// read under it; read() past the end throws
// "cluster backend: read past end of data!".
//
// A host that destroys its Cluster while the process goes on calls
// waitForBackgroundReads() after stop(), before the destruction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/domain_registry.h"
#include "cluster/entity_index.h"
#include "cluster/manifest.h"
#include "ombrel_export.h"
#include "store/backend_api.h"

namespace ombrel {

class ClusterPort;

class OMBREL_API ClusterBackend : public AuthBackendApi {
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::chrono::seconds INITIAL_TIMEOUT{30};  // first fetch of a domain
    static constexpr std::chrono::seconds CACHE_MAX_AGE{10};    // a cache this old is refreshed
    static constexpr std::chrono::seconds LOCK_WAIT{30};        // longest wait for the write lock
    static constexpr std::chrono::seconds LEASE_TTL{60};        // the domain lease's time-to-live
    static constexpr std::chrono::seconds REPAIR_LEASE_WAIT{5};
    // Written ranges noted per transaction; beyond them the next commit
    // walks the whole image instead.
    static constexpr std::size_t MAX_WRITTEN_RANGES = 1 << 16;

    // The shared state of one domain in this process.
    struct DomainCache {
        Bytes cachedImage;                       // the last known image; dataMutex
        std::atomic<std::int64_t> fetchedAt{0};  // steady clock, ns; 0 forces a refresh
        std::atomic<std::uint64_t> generation{0};  // dataGeneration seen at the last fetch
        std::mutex lock;                         // held (try-lock) by the one refresher
        std::future<std::optional<Bytes>> pending;  // background read; lock
        std::mutex dataMutex;                    // copies into and out of cachedImage

        // The domain's write slot in this process (backends of one process
        // share the block-store client, so the lease alone cannot tell them
        // apart).
        std::mutex writerMutex;
        std::condition_variable writerFree;
        bool writerHeld = false;  // writerMutex
    };

    // Timing for tests; the defaults are the constants above.
    struct Timing {
        std::chrono::milliseconds cacheMaxAge = CACHE_MAX_AGE;
        std::chrono::milliseconds initialTimeout = INITIAL_TIMEOUT;
        std::chrono::milliseconds lockWait = LOCK_WAIT;
        std::chrono::milliseconds leaseTtl = LEASE_TTL;
        // How long a scrub repair waits for a writer of the domain.
        std::chrono::milliseconds repairLeaseWait = REPAIR_LEASE_WAIT;
    };
    static void setTiming(const Timing& timing);
    static Timing timing();

    // `options` is not used.
    ClusterBackend(const std::string& domain, unsigned long formatVersion, const std::string& options);
    ~ClusterBackend() override;
    ClusterBackend(const ClusterBackend&) = delete;
    ClusterBackend& operator=(const ClusterBackend&) = delete;

    void write(const unsigned char* data, unsigned long length) override;
    void read(unsigned char* data, unsigned long length) override;
    void prefetch() override;
    void lock() override;
    void unlock() override;
    void setPos(unsigned long position) override;
    unsigned long getPos() override;
    unsigned long end() override;
    std::uint64_t getRevesion() override;
    void newRevesion() override;
    void vacuum() override;
    void purge() override;
    void flushSync() override;
    bool clusterDataExists() const override;

    void fetchFromCluster();
    // Raises the revision and stores the manifest when dirty.
    void pushToCluster();
    // Queues the manifest with `entities` for the node's push worker.
    void pushManifest(const std::set<EntityKey>& entities);
    // Stores the manifest with `entities` now, unless the cluster holds a
    // higher revision.
    void pushManifestSync(const std::set<EntityKey>& entities);
    // Every live record of the image, by entity, in image order.
    std::map<EntityKey, Bytes> parseEntities() const;
    std::shared_ptr<DomainCache> getDomainCache();
    void forceRefresh();

    std::uint64_t domainGroupId() const;
    std::uint64_t entityGroupId(const EntityKey& key) const;
    static std::uint64_t domainGroupId(const std::string& domain);
    // The manifest group ids of every domain opened in this process.
    static std::set<std::uint64_t> knownDomainGroupIds();
    // The name of a domain's write lease in the block store.
    static std::string domainLeaseName(std::uint64_t domainGroupId);
    // Waits for every background read of every domain cache to end.
    static void waitForBackgroundReads();

    // Records the domain in the cluster's registry (once per process and
    // domain); failures are logged and retried at the next commit.
    void registerInCluster(DomainRegistryEntry::State state, std::uint64_t revision);

    const std::string& domainName() const { return domain; }
    bool isDirty() const { return dirty.load(); }

private:
    enum class Decoded { Image, WrongMagic, BadKeys, Corrupt };
    // Decodes a manifest of at least MIN_SIZE bytes into an image.
    Decoded decodeManifest(const Bytes& manifest, Bytes& out) const;
    // decodeManifest with the rules every applier follows: a wrong magic
    // marks the data as existing and is logged, bad keys are ignored, a
    // corrupt record chain is logged and leaves a bare header. True when
    // `out` is to be applied.
    bool decodeForApply(const Bytes& manifest, Bytes& out);
    // Takes the finished background read (the caller holds cache.lock) into
    // `fetched`. When it failed: logs why, counts the domain's data as
    // existing (unread, not absent) and returns false.
    bool takeBackgroundRead(DomainCache& cache, std::optional<Bytes>& fetched);
    // Applies a fetched manifest (read from the cluster or the background
    // read) following the revision, magic and corruption rules.
    void applyFetched(DomainCache& cache, const std::optional<Bytes>& fetched);
    // Copies the cache into the image (when it holds one, and, with
    // onlyIfHeaderOnly, only into an image of at most a header).
    void copyFromCache(DomainCache& cache, bool onlyIfHeaderOnly);
    void publishToCache(DomainCache& cache);
    // Whether the image may be replaced: no write transaction is open on
    // this backend and nothing unpushed would be lost.
    bool imageReplaceable() const { return !lockHeld_ && !dirty.load(); }
    // Notes that [from, to) of the image was written.
    void noteWrittenLocked(std::uint64_t from, std::uint64_t to);
    // entityHashes describe `image` from now on (a fetched or replaced image).
    void recomputeHashesLocked();
    // The image no longer matches entityHashes, which describe nothing: the
    // next commit counts every entity as new.
    void forgetHashesLocked();
    // Brings entityHashes up to the image; true when an entity appeared,
    // vanished or changed since they last described it (the last push or
    // fetch).
    bool refreshHashesLocked();
    std::vector<EntityKey> currentKeys();
    // Stores the manifest with `keys` (in key order) unless the cluster holds
    // a higher revision: pushManifestSync without building a key set.
    void pushManifestKeys(const std::vector<EntityKey>& keys);
    // The cluster's manifest header: its revision read from the first bytes
    // only. False when it could not be read.
    bool readClusterRevision(ClusterPort& port, bool& hasHeader, std::uint64_t& revision) const;
    std::uint64_t revisionLocked() const;
    // lock() under the lease: bring the image up to the cluster's revision.
    void syncUnderLease(ClusterPort& port, DomainCache& cache);
    void releaseWriteLock();
    // Renews the domain lease when a third of its time-to-live has passed;
    // on refusal the lease counts as lost (see unlock).
    void renewLease();
    // Before a commit's store: the lease is held (taken again when it ran
    // out and nobody took it meanwhile) and the cluster still holds the
    // revision read under it. Throws std::runtime_error otherwise.
    void proveLease(ClusterPort& port);
    // Takes the domain's lease within `wait`; false when refused.
    bool takeLease(std::chrono::milliseconds wait);
    // After a failed commit: the image becomes the cluster's state as last
    // known (the domain cache), and the index is rebuilt.
    void revertToCluster();

    std::string domain;
    Bytes image;
    std::uint64_t position = 0;
    std::atomic<bool> dirty{false};
    std::atomic<bool> dataExists{false};
    // Per entity, its hash as last pushed or fetched; kept in step with the
    // image through the ranges written since (write notes them), so a commit
    // rehashes only what it touched.
    EntityIndex entityHashes;
    std::vector<EntityIndex::Range> written_;
    bool hashesStale_ = true;  // rebuild entityHashes from the whole image at the next refresh

    mutable std::mutex imageMutex_;  // image, position, entityHashes
    std::shared_ptr<DomainCache> cache_;
    std::atomic<bool> lockHeld_{false};  // between lock() and unlock() (read by prefetch)
    bool leaseHeld_ = false;
    std::chrono::steady_clock::time_point leaseAt_{};
    std::uint64_t leaseClusterRevision_ = 0;  // the cluster's revision as read under the lease
    bool leaseClusterHasManifest_ = false;
    std::uint64_t leaseFence_ = 0;            // the lease's fencing number
    std::string options_;                     // the storage options (the index's key)
    unsigned long formatVersion_ = 1;
    // Why the domain could not be read from the cluster; empty when it was.
    std::string unreadable_;                  // imageMutex_

    static std::map<std::string, std::shared_ptr<DomainCache>> s_domain_cache_;
    static std::shared_mutex s_cache_mutex_;
};

// Installs the cluster backend as storage type 2 of AuthBackend.
OMBREL_API void registerClusterBackend();

}  // namespace ombrel
