// The cluster backend: the image in memory, the domain caches, the write
// lease, and the manifest's fetch and push.

#include "cluster/cluster_backend.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include "cluster/cluster_port.h"
#include "cluster/node_log.h"
#include "platform/wirelay/bytes.h"
#include "platform/wirelay/crypto/sha256.h"
#include "store/backend.h"
#include "store/compaction.h"
#include "store/error.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel {

using cluster_detail::logLine;
using namespace std::chrono;

// Maps a domain name to the cache that this process's backends of that domain share. This code
// adds entries and never erases them. The values are shared pointers, so a backend can keep its
// cache in cache_ and use it without holding the map's lock.
std::map<std::string, std::shared_ptr<ClusterBackend::DomainCache>> ClusterBackend::s_domain_cache_;
// Guards the map itself, shared for lookups and exclusive for inserts. What a DomainCache holds
// has locks of its own: lock for the right to fetch, dataMutex for the cached bytes, writerMutex
// for the write slot.
std::shared_mutex ClusterBackend::s_cache_mutex_;

namespace {

constexpr const char* LEASE_PREFIX = "ombrel/domain/";

std::mutex g_timingMutex;
ClusterBackend::Timing g_timing;

// Steady clock time in nanoseconds, for the fetchedAt stamps. The values mean something only
// within this process, and a stored 0 is kept apart as "never fetched or forced".
std::int64_t nowNs() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Domains this process has seen in the cluster's registry.
std::mutex g_registeredMutex;
// Holds group ids already recorded as live, so registerInCluster contacts the registry once per
// domain and process, not at every push. A purge takes the id out again, which lets a later push
// record the domain as live once more.
std::set<std::uint64_t> g_registered;

// Works on an image and on a manifest alike, because both begin with the same header. Bytes too
// short for a header count as revision 0, so any stored revision above 0 is newer than them.
std::uint64_t headerRevision(std::span<const std::uint8_t> img) {
    if (img.size() < image::HEADER_SIZE) return 0;
    return image::loadU64(img.data() + image::HEADER_REVISION_OFFSET);
}

std::string errorText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// The object is handed out as a plain owning pointer; nothing here deletes it.
AuthBackendApi* makeClusterBackend(const std::string& name, unsigned long formatVersion, const std::string& options) {
    return new ClusterBackend(name, formatVersion, options);
}

// A program that links the cluster layer gets storage type 2 without a call.
struct Registration {
    Registration() { registerClusterBackend(); }
} g_registration;

}  // namespace

void registerClusterBackend() { AuthBackend::setClusterBackendFactory(&makeClusterBackend); }

void ClusterBackend::setTiming(const Timing& t) {
    std::lock_guard lock(g_timingMutex);
    g_timing = t;
}

// Returns a copy taken under the mutex, so a caller that keeps it in a local, as lock() and
// fetchFromCluster() do, works with one consistent set of times even if setTiming runs meanwhile.
ClusterBackend::Timing ClusterBackend::timing() {
    std::lock_guard lock(g_timingMutex);
    return g_timing;
}

// ---- construction and destruction ----

ClusterBackend::ClusterBackend(const std::string& domainName, unsigned long formatVersion, const std::string& options)
    : domain(domainName), options_(options), formatVersion_(formatVersion) {
    ClusterPort* port = readyClusterPort();
    if (!port) {
        // Without a node there is nothing to read the domain from: say so
        // once, rather than serve an empty domain without a word.
        static std::mutex warnedMutex;
        static std::set<std::string> warned;
        std::lock_guard lock(warnedMutex);
        if (warned.insert(domain).second)
            logLine("[CLUSTER-BE] domain=" + domain +
                    " is a clustered domain but this process runs no cluster node: it is empty here");
    }
    if (port) {
        // Start from what this process already holds: a cached image makes a new backend usable
        // without any network work. Without one, a piece in the local store is enough to know that
        // the domain exists, and the first fetch below is made.
        auto cache = getDomainCache();
        {
            std::lock_guard data(cache->dataMutex);
            if (!cache->cachedImage.empty()) {
                image = cache->cachedImage;
                dataExists = true;
            }
        }
        if (image.empty()) {
            try {
                if (port->holdsLocally(domainGroupId())) dataExists = true;
            } catch (const std::exception& e) {
                logLine(std::string("ClusterBackend::ClusterBackend: local store read failed: ") + e.what());
            }
        }
    }
    // With no cached copy the image starts as a bare header, so the header always exists to be
    // read and compared. If the domain is known to exist, the fetch then tries to fill it. A
    // failed fetch does not throw here: the reason stays in unreadable_ and prefetch() reports it.
    if (image.empty()) {
        image.resize(image::HEADER_SIZE);
        image::makeImageHeader(image.data(), domain, formatVersion);
        dirty = false;
        if (dataExists) {
            fetchFromCluster();
            dirty = false;
        }
    }
}

ClusterBackend::~ClusterBackend() {
    // The lock goes first, which clears lockHeld_, so the push below takes the path without a
    // lease: it works from a snapshot and stores with storeManifest. Errors are logged and
    // swallowed because an exception leaving a destructor would end the process.
    if (lockHeld_) releaseWriteLock();
    if (!dirty) return;
    try {
        pushToCluster();
    } catch (const std::exception& e) {
        logLine(std::string("ClusterBackend::~ClusterBackend: pushToCluster failed: ") + e.what());
    } catch (...) {
        logLine("ClusterBackend::~ClusterBackend: pushToCluster failed (unknown error)");
    }
}

// ---- positioned access ----

void ClusterBackend::write(const unsigned char* data, unsigned long length) {
    // Done before imageMutex_ is taken, because a renewal talks to other nodes and readers of the
    // image must not wait for that.
    if (leaseHeld_) renewLease();
    std::lock_guard guard(imageMutex_);
    // The position is tested first, so the subtraction cannot wrap below zero, and position +
    // length is never computed before it is known to fit. setPos accepts any value; it is judged
    // here and in read().
    if (position > image::MAX_IMAGE_SIZE || length > image::MAX_IMAGE_SIZE - position)
        throw AuthBackendError("cluster backend: write beyond the largest image!");
    const std::uint64_t endAt = position + length;
    if (endAt > image.size()) image.resize(static_cast<std::size_t>(endAt));  // a gap reads as zeros
    if (length > 0) {
        std::memcpy(image.data() + position, data, length);
        noteWrittenLocked(position, endAt);
    }
    position = endAt;
    dirty = true;
}

void ClusterBackend::read(unsigned char* data, unsigned long length) {
    std::lock_guard guard(imageMutex_);
    // The same order as in write() keeps the subtraction from wrapping. With 100 bytes in the
    // image, position 90 and length 20, 20 is more than the 10 left, so it throws and neither the
    // position nor the caller's buffer changes.
    if (position > image.size() || length > image.size() - position)
        throw AuthBackendError("cluster backend: read past end of data!");
    if (length > 0) std::memcpy(data, image.data() + position, length);
    position += length;
}

void ClusterBackend::setPos(unsigned long p) {
    std::lock_guard guard(imageMutex_);
    position = p;
}

unsigned long ClusterBackend::getPos() {
    std::lock_guard guard(imageMutex_);
    return static_cast<unsigned long>(position);
}

unsigned long ClusterBackend::end() {
    std::lock_guard guard(imageMutex_);
    return static_cast<unsigned long>(image.size());
}

std::uint64_t ClusterBackend::revisionLocked() const { return headerRevision(image); }

std::uint64_t ClusterBackend::getRevesion() {
    std::lock_guard guard(imageMutex_);
    return revisionLocked();
}

// Raises the revision in the image's own header, so the next manifest built from it carries the
// higher number. An image without a full header, as purge() leaves it, is left alone and does not
// become dirty.
void ClusterBackend::newRevesion() {
    std::lock_guard guard(imageMutex_);
    if (image.size() < image::HEADER_SIZE) return;
    image::storeU64(image.data() + image::HEADER_REVISION_OFFSET, revisionLocked() + 1);
    dirty = true;
}

bool ClusterBackend::clusterDataExists() const { return dataExists.load(); }

// ---- the domain caches ----

std::shared_ptr<ClusterBackend::DomainCache> ClusterBackend::getDomainCache() {
    // After the first call the backend has its cache at hand and takes no lock. The lookup needs
    // only the shared lock; the exclusive one is for a domain new to this process.
    if (cache_) return cache_;
    {
        std::shared_lock lookup(s_cache_mutex_);
        auto it = s_domain_cache_.find(domain);
        if (it != s_domain_cache_.end() && it->second) return cache_ = it->second;
    }
    std::unique_lock insert(s_cache_mutex_);
    // Another thread may have inserted the entry between the two locks. operator[] then finds it,
    // and the null test keeps it, so all backends of a domain end up with the same cache.
    auto& entry = s_domain_cache_[domain];
    if (!entry) entry = std::make_shared<DomainCache>();
    return cache_ = entry;
}

// Marks the cache stale without fetching. The next fetchFromCluster asks the cluster, unless
// maintenance is running and a cached copy exists.
void ClusterBackend::forceRefresh() { getDomainCache()->fetchedAt = 0; }

std::set<std::uint64_t> ClusterBackend::knownDomainGroupIds() {
    std::set<std::uint64_t> ids;
    std::shared_lock lookup(s_cache_mutex_);
    for (const auto& [name, cache] : s_domain_cache_) ids.insert(domainGroupId(name));
    return ids;
}

// The caches are gathered first so that the map's lock is not held while waiting. Holding each
// cache's lock keeps fetchFromCluster from starting another read on it meanwhile. wait() leaves
// the result in the future, so a later fetch can still take it, and errors do not surface here.
void ClusterBackend::waitForBackgroundReads() {
    std::vector<std::shared_ptr<DomainCache>> caches;
    {
        std::shared_lock lookup(s_cache_mutex_);
        for (const auto& [name, cache] : s_domain_cache_) caches.push_back(cache);
    }
    for (auto& cache : caches) {
        std::lock_guard refresher(cache->lock);
        if (cache->pending.valid()) cache->pending.wait();
    }
}

// Brings this backend's image up to the cached one. With onlyIfHeaderOnly an image that already
// has records stays as it is; without it any different image is replaced. The lock order is
// dataMutex, then imageMutex_, as everywhere both are held; the reverse order could deadlock.
void ClusterBackend::copyFromCache(DomainCache& cache, bool onlyIfHeaderOnly) {
    std::lock_guard data(cache.dataMutex);
    if (cache.cachedImage.empty()) return;
    std::lock_guard guard(imageMutex_);
    if (onlyIfHeaderOnly && image.size() > image::HEADER_SIZE) return;
    if (!imageReplaceable()) return;
    if (image != cache.cachedImage) {
        image = cache.cachedImage;
        // The hashes described the old image; the next commit compares
        // against nothing and so pushes.
        forgetHashesLocked();
    }
    // Set from the image in both cases, so a cached tombstone or bare header makes the domain
    // count as having no data.
    dataExists = image.size() > image::HEADER_SIZE;
}

void ClusterBackend::publishToCache(DomainCache& cache) {
    std::lock_guard data(cache.dataMutex);
    std::lock_guard guard(imageMutex_);
    // Copied into the cache's own buffer, kept with room to grow: a domain
    // that grows by a few records per commit is not reallocated (and its
    // pages faulted in afresh) every time.
    if (cache.cachedImage.capacity() < image.size()) {
        Bytes room;
        // A quarter more plus 4096 bytes: an image of 40000 bytes gets room for 54096. Swapping in
        // a new buffer, instead of calling reserve on the old one, avoids copying old bytes that
        // the assign below overwrites anyway.
        room.reserve(image.size() + image.size() / 4 + 4096);
        cache.cachedImage.swap(room);
    }
    cache.cachedImage.assign(image.begin(), image.end());
}

// ---- fetching ----

void ClusterBackend::prefetch() {
    // Remembered so that a fetch cannot leave a clean image marked as changed, while changes that
    // were there before stay marked.
    const bool wasDirty = dirty.load();
    fetchFromCluster();
    if (!wasDirty) dirty = false;
    std::string why;
    {
        std::lock_guard guard(imageMutex_);
        // The recorded reason matters only while there are no records to serve. With an older copy
        // in the image, a failed read goes unreported here and that copy is used.
        if (image.size() <= image::HEADER_SIZE) why = unreadable_;
    }
    if (!why.empty()) {
        // Serving the bare header would show an empty domain; the cluster
        // holds data it cannot give now.
        throw AuthBackendError("cluster backend: domain " + domain + " cannot be read from the cluster: " + why);
    }
}

// Brings the image up to date while waiting as little as possible. A fresh cache is copied; a
// stale one makes one caller start a background read, whose result a later call collects, and
// until then the old copy serves. Only a domain with no copy at all waits for the answer. Results
// pass through applyFetched into both the cache and this image.
void ClusterBackend::fetchFromCluster() {
    ClusterPort* port = readyClusterPort();
    if (!port) return;
    ClusterPort& node = *port;
    auto cachePtr = getDomainCache();
    DomainCache& cache = *cachePtr;

    if (node.inMaintenance()) {
        // While a repair runs, the copy at hand serves; a domain this process
        // has never read has none, and an empty domain is no answer.
        bool haveCopy = false;
        {
            std::lock_guard data(cache.dataMutex);
            haveCopy = !cache.cachedImage.empty();
        }
        if (haveCopy) {
            copyFromCache(cache, true);
            return;
        }
    }

    const Timing t = timing();
    // fetchedAt 0 means "never fetched or forced": stale whatever the clock
    // reads (the steady clock counts from boot, so 0 may be less than an age ago).
    const std::int64_t fetchedAt = cache.fetchedAt.load();
    // The cache is stale as soon as the node's generation differs from the one noted at the last
    // applied read, however young it is. Otherwise its age decides, measured from fetchedAt
    // against cacheMaxAge.
    const bool stale = cache.generation.load() != node.generation() || fetchedAt == 0 ||
                       nowNs() - fetchedAt >= duration_cast<nanoseconds>(t.cacheMaxAge).count();
    if (!stale) {
        // A background read that has finished meanwhile is taken now rather
        // than at the next stale moment; this asks the cluster nothing more.
        std::unique_lock refresher(cache.lock, std::try_to_lock);
        if (refresher.owns_lock() && cache.pending.valid() &&
            cache.pending.wait_for(seconds(0)) == std::future_status::ready) {
            std::optional<Bytes> fetched;
            if (!takeBackgroundRead(cache, fetched)) return;
            applyFetched(cache, fetched);
            copyFromCache(cache, false);
            return;
        }
        copyFromCache(cache, true);
        return;
    }

    // One backend at a time talks to the cluster for a domain. The others do not queue behind it
    // but take what is cached, perhaps one read behind.
    std::unique_lock refresher(cache.lock, std::try_to_lock);
    if (!refresher.owns_lock()) {
        copyFromCache(cache, false);
        return;
    }
    if (!node.hasClients()) return;

    // A read started by an earlier call is collected before another is started. While it still
    // runs, the cached copy serves, so at most one read per domain is under way.
    if (cache.pending.valid()) {
        if (cache.pending.wait_for(seconds(0)) != std::future_status::ready) {
            copyFromCache(cache, false);
            return;
        }
        std::optional<Bytes> fetched;
        if (!takeBackgroundRead(cache, fetched)) {
            // Counts the failure as an attempt, so the next try waits for cacheMaxAge rather than
            // following at once. It does not wait if the generation differs too, since that is
            // left as it was.
            cache.fetchedAt = nowNs();
            return;
        }
        applyFetched(cache, fetched);
        return;
    }

    try {
        const std::uint64_t group = domainGroupId();
        // The task captures the port and the group by value and nothing of this backend, which may
        // therefore be destroyed while the read runs. The future belongs to the shared cache; in a
        // local variable its destructor would block until the read ended. The port must outlive
        // the task, and that is what waitForBackgroundReads() is for.
        cache.pending = std::async(std::launch::async, [port, group] { return port->readManifest(group); });
    } catch (const std::exception& e) {
        logLine(std::string("ClusterBackend::fetchFromCluster: async launch failed: ") + e.what());
        return;
    }

    bool initial = false;
    {
        std::lock_guard data(cache.dataMutex);
        std::lock_guard guard(imageMutex_);
        // True when neither the image nor the cache has anything to show. Only then is it worth
        // blocking for the read.
        initial = image.size() <= image::HEADER_SIZE && cache.cachedImage.empty();
    }
    if (initial) {
        // A time-out does not abandon the read. It stays in cache.pending, and a later call picks
        // up its result if it finishes after all.
        if (cache.pending.wait_for(t.initialTimeout) != std::future_status::ready) {
            logLine("[CLUSTER-BE] domain=" + domain + " initial retrieve timed out after " +
                    std::to_string(duration_cast<seconds>(t.initialTimeout).count()) + "s");
            std::lock_guard guard(imageMutex_);
            unreadable_ = "the first read timed out";
            return;
        }
        std::optional<Bytes> fetched;
        try {
            fetched = cache.pending.get();
        } catch (...) {
            const std::string why = errorText(std::current_exception());
            logLine("ClusterBackend::fetchFromCluster: async launch failed: " + why);
            std::lock_guard guard(imageMutex_);
            unreadable_ = why;
            return;
        }
        {
            std::lock_guard guard(imageMutex_);
            unreadable_.clear();
        }
        applyFetched(cache, fetched);
        return;
    }
    // Stamped when the read starts, not when it ends. With an unchanged generation the following
    // calls then take the branch for a fresh cache, which polls the pending read and applies it
    // once it is ready.
    cache.fetchedAt = nowNs();
    copyFromCache(cache, false);
}

// Expects a valid, finished future and the cache's lock held by the caller. get() empties the
// future whether it returns or throws, so after a failure the next stale call starts a new read.
bool ClusterBackend::takeBackgroundRead(DomainCache& cache, std::optional<Bytes>& fetched) {
    try {
        fetched = cache.pending.get();
        return true;
    } catch (...) {
        logLine("ClusterBackend::fetchFromCluster: background retrieve failed: " + errorText(std::current_exception()));
        // A failed read does not show that the domain is absent, so it is treated as existing.
        dataExists = true;
        return false;
    }
}

// Turns a manifest into an image by cutting out the key list: the header is copied, then
// everything after the keys. The manifest must have at least MIN_SIZE bytes, which both paths to
// this method check first. On Corrupt the output keeps the header, revision included, and no
// records.
ClusterBackend::Decoded ClusterBackend::decodeManifest(const Bytes& m, Bytes& out) const {
    if (std::memcmp(m.data() + manifest::MAGIC_OFFSET, manifest::MAGIC, manifest::MAGIC_SIZE) != 0)
        return Decoded::WrongMagic;
    // The count is taken as unsigned and multiplied in 64 bits, so it cannot wrap. A stored -1
    // becomes 4294967295 keys, which puts recordsAt far beyond any ordinary manifest and ends in
    // BadKeys rather than in a read past the end.
    const auto count = static_cast<std::uint32_t>(image::loadI32(m.data() + manifest::COUNT_OFFSET));
    const std::uint64_t recordsAt = manifest::KEYS_OFFSET + std::uint64_t(manifest::KEY_SIZE) * count;
    if (recordsAt > m.size()) return Decoded::BadKeys;
    out.assign(m.begin(), m.begin() + image::HEADER_SIZE);
    out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(recordsAt), m.end());
    if (!recordChainIsSound(out)) {
        out.resize(image::HEADER_SIZE);
        return Decoded::Corrupt;
    }
    return Decoded::Image;
}

// Returns true when decoded holds something to adopt. That includes the corrupt case, where it is
// the header alone. False means the caller must leave the image and the cache as they are.
bool ClusterBackend::decodeForApply(const Bytes& m, Bytes& decoded) {
    switch (decodeManifest(m, decoded)) {
        case Decoded::WrongMagic:
            dataExists = true;
            logLine("[CLUSTER-BE] domain=" + domain + " manifest has wrong magic (legacy format?), needs re-import");
            return false;
        case Decoded::BadKeys:
            return false;
        case Decoded::Corrupt:
            logLine("[CLUSTER-BE] domain=" + domain + " manifest record data is corrupt, discarding");
            return true;
        case Decoded::Image:
            return true;
    }
    return false;
}

// Takes a finished read into the cache and, where allowed, into this image. Every caller holds
// cache.lock. The time and the generation are noted before the content is looked at, so a missing
// or unusable manifest also counts as an answer and is not asked for again at once.
void ClusterBackend::applyFetched(DomainCache& cache, const std::optional<Bytes>& fetched) {
    cache.fetchedAt = nowNs();
    if (ClusterPort* port = currentClusterPort()) cache.generation = port->generation();
    if (!fetched || fetched->empty()) return;
    const Bytes& m = *fetched;
    if (m.size() < manifest::MIN_SIZE) {
        dataExists = true;
        return;
    }
    {
        std::lock_guard data(cache.dataMutex);
        std::uint64_t refRevision = 0;
        bool refComplete = false;
        // The fetched revision is measured against the cached image, or against this backend's own
        // image if nothing is cached. A lower one is dropped: with 8 cached, a late answer
        // carrying 7 changes nothing, while another 8 is applied.
        if (!cache.cachedImage.empty()) {
            refComplete = cache.cachedImage.size() >= image::HEADER_SIZE;
            refRevision = headerRevision(cache.cachedImage);
        } else {
            std::lock_guard guard(imageMutex_);
            refComplete = image.size() >= image::HEADER_SIZE;
            refRevision = revisionLocked();
        }
        if (refComplete && refRevision > headerRevision(m)) return;
    }
    // Decoded with no lock held, since copying and checking a large manifest would otherwise keep
    // readers and writers waiting.
    Bytes decoded;
    if (!decodeForApply(m, decoded)) return;
    std::lock_guard data(cache.dataMutex);
    std::lock_guard guard(imageMutex_);
    // An image that must not be replaced now stays as it is, but the cache still gets the new one.
    // The hashes are rebuilt from the fetched image, so the next commit compares against what the
    // cluster holds.
    if (imageReplaceable()) {
        image = decoded;
        dataExists = image.size() > image::HEADER_SIZE;
        recomputeHashesLocked();
    }
    cache.cachedImage = std::move(decoded);
}

// ---- entities ----

std::map<EntityKey, ClusterBackend::Bytes> ClusterBackend::parseEntities() const {
    std::lock_guard guard(imageMutex_);
    return parseEntityBytes(image);
}

// Keeps the list of byte ranges that changed since the last hash refresh. Writes to [100, 140) and
// then [140, 200) become one range [100, 200). At MAX_WRITTEN_RANGES the list is given up and the
// next refresh walks the whole image. The caller holds imageMutex_.
void ClusterBackend::noteWrittenLocked(std::uint64_t from, std::uint64_t to) {
    if (hashesStale_) return;  // the next refresh walks everything anyway
    if (!written_.empty() && written_.back().second == from) {
        written_.back().second = to;  // appends extend one range
        return;
    }
    if (written_.size() >= MAX_WRITTEN_RANGES) {
        hashesStale_ = true;
        written_.clear();
        return;
    }
    written_.emplace_back(from, to);
}

// Makes the current image the basis for later comparisons; used after taking over an image from
// the cluster or the cache. forgetHashesLocked is its opposite: it leaves no basis at all.
void ClusterBackend::recomputeHashesLocked() {
    entityHashes.rebuild(image);
    written_.clear();
    hashesStale_ = false;
}

void ClusterBackend::forgetHashesLocked() {
    entityHashes.clear();
    written_.clear();
    hashesStale_ = true;
}

// Tells whether the entities differ from those at the last refresh and makes the present state the
// new basis. A second call without a write in between therefore has nothing new to compare, so a
// caller must act on the first answer. written_ is cleared because it may have been moved from.
bool ClusterBackend::refreshHashesLocked() {
    const bool changed = hashesStale_ ? entityHashes.rebuild(image) : entityHashes.update(image, std::move(written_));
    written_.clear();
    hashesStale_ = false;
    return changed;
}

// Discards the result of the refresh, so it suits callers that push whatever the answer is, as
// flushSync and pushToCluster do.
std::vector<EntityKey> ClusterBackend::currentKeys() {
    std::lock_guard guard(imageMutex_);
    refreshHashesLocked();
    return entityHashes.keys();
}

// ---- writing: the write slot, the lease, commit ----

std::string ClusterBackend::domainLeaseName(std::uint64_t groupId) {
    static const char* hex = "0123456789abcdef";
    std::string name = LEASE_PREFIX;
    // Appends 16 digits, highest first and with leading zeros, so each group gives one fixed name:
    // group 0x1a becomes "ombrel/domain/000000000000001a".
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(hex[(groupId >> shift) & 0xF]);
    return name;
}

// Takes two locks in turn: the domain's write slot among this process's backends, then the lease
// among the nodes. One deadline covers both, so time spent waiting for the slot is missing for the
// lease. It then syncs the image, so the transaction starts from the newest revision. Every
// failure after the slot is taken gives back what was obtained before throwing.
void ClusterBackend::lock() {
    const Timing t = timing();
    const auto deadline = steady_clock::now() + t.lockWait;
    auto cachePtr = getDomainCache();
    DomainCache& cache = *cachePtr;
    {
        std::unique_lock slot(cache.writerMutex);
        if (!cache.writerFree.wait_until(slot, deadline, [&] { return !cache.writerHeld; }))
            throw AuthBackendError("cluster backend: timed out waiting for the write lock of domain " + domain);
        cache.writerHeld = true;
    }
    // Set before the lease is tried, because releaseWriteLock gives the slot back only if this is
    // set.
    lockHeld_ = true;
    ClusterPort* port = readyClusterPort();
    // Without a usable cluster the slot alone is the lock; it keeps out other backends of this
    // process but no other node.
    if (!port || !port->hasClients()) return;

    ClusterPort& lessor = *port;
    const std::string leaseName = domainLeaseName(domainGroupId());
    thread_local std::mt19937 rng(std::random_device{}());
    // A random pause of 1 to 20 ms between attempts, so nodes that want the same lease do not keep
    // retrying in step.
    std::uniform_int_distribution<int> pause(1, 20);
    int shortRounds = 0;
    steady_clock::time_point firstShort{};
    while (true) {
        bool granted = false;
        std::size_t answered = 0;
        try {
            granted = lessor.tryLease(leaseName, duration_cast<milliseconds>(t.leaseTtl), &leaseFence_, &answered);
        } catch (const std::exception&) {
            granted = false;
        }
        if (granted) break;
        // Too few nodes answer for the store to succeed: say so now instead
        // of waiting out LOCK_WAIT (once it held for a second, so a slow
        // answer is not taken for a lost node).
        if (answered >= lessor.writeQuorum()) {
            shortRounds = 0;
        } else if (shortRounds++ == 0) {
            firstShort = steady_clock::now();
        }
        // Needs two short rounds in a row and a second since the first of them. Rounds at 0 ms and
        // 15 ms do not give up; one at 1005 ms does, unless a round in between reached the quorum
        // and reset the count.
        if (shortRounds >= 2 && steady_clock::now() - firstShort >= seconds(1)) {
            releaseWriteLock();
            throw AuthBackendError("cluster backend: cannot write domain " + domain + ": only " +
                                   std::to_string(answered) + " of " + std::to_string(lessor.nodeCount()) +
                                   " nodes reachable, a write needs " + std::to_string(lessor.writeQuorum()));
        }
        // Tested after an attempt, so the lease is tried at least once even if the slot used up
        // the whole time.
        if (steady_clock::now() >= deadline) {
            releaseWriteLock();
            throw AuthBackendError("cluster backend: could not take the cluster lock of domain " + domain +
                                   " (another node holds it or too few nodes answer)");
        }
        std::this_thread::sleep_for(milliseconds(pause(rng)));
    }
    leaseHeld_ = true;
    leaseAt_ = steady_clock::now();
    try {
        syncUnderLease(lessor, cache);
    } catch (...) {
        releaseWriteLock();
        throw;
    }
}

// Runs with slot and lease held and makes the image the newest of three: its own, this process's
// last commit and the cluster's manifest. It also notes the cluster's revision, which proveLease
// later compares to find out whether someone else wrote.
void ClusterBackend::syncUnderLease(ClusterPort& port, DomainCache& cache) {
    // What this process committed last may be newer than this image.
    {
        std::lock_guard data(cache.dataMutex);
        std::lock_guard guard(imageMutex_);
        if (!cache.cachedImage.empty() && headerRevision(cache.cachedImage) > revisionLocked()) {
            image = cache.cachedImage;
            forgetHashesLocked();
            dataExists = image.size() > image::HEADER_SIZE;
        }
    }
    const std::uint64_t group = domainGroupId();
    // The revision is in the manifest's first bytes: read only those, and
    // the whole manifest only when it is newer than this image.
    std::optional<Bytes> stored;
    try {
        stored = port.readManifestPrefix(group, manifest::MIN_SIZE);
    } catch (const std::exception& e) {
        throw AuthBackendError("cluster backend: could not read domain " + domain + " from the cluster: " + e.what());
    }
    auto noteStored = [&] {
        leaseClusterHasManifest_ = stored && stored->size() >= image::HEADER_SIZE;
        leaseClusterRevision_ = leaseClusterHasManifest_ ? headerRevision(*stored) : 0;
    };
    noteStored();
    if (!stored || stored->size() < manifest::MIN_SIZE) {
        if (stored && !stored->empty()) dataExists = true;
        return;
    }
    // With the image at revision 7 and the cluster at 7, nothing more is read; with the cluster at
    // 9, the whole manifest is fetched.
    if (leaseClusterRevision_ <= getRevesion()) return;  // this image is the latest
    try {
        stored = port.readManifest(group);
    } catch (const std::exception& e) {
        throw AuthBackendError("cluster backend: could not read domain " + domain + " from the cluster: " + e.what());
    }
    // Noted again from the full read, which is a separate request and may have returned another
    // revision than the prefix did.
    noteStored();
    if (!stored || stored->size() < manifest::MIN_SIZE) {
        if (stored && !stored->empty()) dataExists = true;
        return;
    }
    const std::uint64_t local = getRevesion();
    if (leaseClusterRevision_ <= local) return;
    Bytes decoded;
    if (!decodeForApply(*stored, decoded)) return;
    {
        std::lock_guard data(cache.dataMutex);
        std::lock_guard guard(imageMutex_);
        image = decoded;
        dataExists = image.size() > image::HEADER_SIZE;
        recomputeHashesLocked();
        cache.cachedImage = std::move(decoded);
    }
    cache.fetchedAt = nowNs();
    cache.generation = port.generation();
}

void ClusterBackend::renewLease() {
    // A long transaction keeps its lease: renewed once a third of its
    // time-to-live has passed.
    const auto ttl = timing().leaseTtl;
    // With a time-to-live of 30 s, for example, calls in the first 10 s return here without
    // network work. That makes it cheap enough for every write().
    if (steady_clock::now() - leaseAt_ < ttl / 3) return;
    ClusterPort* port = readyClusterPort();
    if (!port || !port->hasClients()) return;
    bool renewed = false;
    try {
        // A renewal can raise the lease's number (a node granted it anew):
        // the stores that follow carry the new one.
        std::uint64_t fence = 0;
        renewed = port->tryLease(domainLeaseName(domainGroupId()), ttl, &fence);
        if (renewed) leaseFence_ = fence;
    } catch (const std::exception&) {
        // Not renewed: handled (and logged) below as a lost lease.
    }
    if (renewed) {
        leaseAt_ = steady_clock::now();
        return;
    }
    // Someone else may have written meanwhile: publish with a fresh look at
    // the cluster's revision instead of the one read under the lease.
    leaseHeld_ = false;
    logLine("[CLUSTER-BE] domain=" + domain + " write lease lost during the transaction");
}

// Gives back whatever is held, so it may be called at any stage of lock() and does nothing the
// second time. The lease goes before the slot, so the next writer in this process does not compete
// with a lease this backend still holds. A failed release is logged and the slot is freed all the
// same.
void ClusterBackend::releaseWriteLock() {
    if (leaseHeld_) {
        leaseHeld_ = false;
        ClusterPort* port = currentClusterPort();
        if (port && port->hasClients()) {
            try {
                port->releaseLease(domainLeaseName(domainGroupId()));
            } catch (const std::exception& e) {
                // The lease runs out by itself.
                logLine(std::string("ClusterBackend::unlock: lease release failed: ") + e.what());
            }
        }
    }
    if (lockHeld_) {
        lockHeld_ = false;
        auto cache = getDomainCache();
        {
            std::lock_guard slot(cache->writerMutex);
            cache->writerHeld = false;
        }
        cache->writerFree.notify_one();
    }
}

// Commits the transaction: raises the revision, pushes if an entity changed, then publishes the
// image to this process's cache. If the push fails, the change is undone and an error thrown.
void ClusterBackend::unlock() {
    // Runs on return and on throw alike, after the image is published or reverted. The next writer
    // of this process therefore finds the finished state in the cache.
    struct Release {
        ClusterBackend* self;
        ~Release() { self->releaseWriteLock(); }
    } release{this};
    if (!dirty) return;
    // Must come before the push: the manifest takes its revision from the image's header, and
    // other nodes adopt it only as a newer one, 8 after 7 for example.
    newRevesion();
    if (readyClusterPort()) {
        if (leaseHeld_) renewLease();
        bool changed = false;
        std::vector<EntityKey> keys;
        {
            std::lock_guard guard(imageMutex_);
            changed = refreshHashesLocked();
            if (changed) keys = entityHashes.keys();
        }
        // A transaction that left the entities as they were stores nothing in the cluster; the
        // image still goes to the local cache with its raised revision.
        if (changed) {
            try {
                pushManifestKeys(keys);
            } catch (const std::exception& e) {
                revertToCluster();
                dirty = false;
                throw AuthBackendError("cluster backend: the change to domain " + domain +
                                       " was not stored in the cluster and is undone: " + e.what());
            }
        }
        publishToCache(*getDomainCache());
    }
    dirty = false;
}

// Undoes a failed commit by returning to the cached image, or to an empty domain if nothing is
// cached. The position returns to 0 and the hashes are rebuilt, since both described the discarded
// image.
void ClusterBackend::revertToCluster() {
    auto cache = getDomainCache();
    {
        std::lock_guard data(cache->dataMutex);
        std::lock_guard guard(imageMutex_);
        if (!cache->cachedImage.empty()) {
            image = cache->cachedImage;
        } else {
            image.assign(image::HEADER_SIZE, 0);
            image::makeImageHeader(image.data(), domain, formatVersion_);
        }
        position = 0;
        recomputeHashesLocked();
        dataExists = image.size() > image::HEADER_SIZE;
    }
    cache->fetchedAt = 0;  // the next reader asks the cluster
    // The index was built over the discarded records and would otherwise go on pointing into them.
    if (RecordIndex* index = getIndex(options_)) index->invalidate();
}

// Takes the lease alone, without the write slot and without syncing the image. It tries at least
// once, even with a wait of 0, then every 10 ms until the deadline. False also covers a process
// without cluster clients.
bool ClusterBackend::takeLease(milliseconds wait) {
    ClusterPort* port = readyClusterPort();
    if (!port || !port->hasClients()) return false;
    const auto deadline = steady_clock::now() + wait;
    const std::string name = domainLeaseName(domainGroupId());
    while (true) {
        std::uint64_t fence = 0;
        try {
            if (port->tryLease(name, timing().leaseTtl, &fence)) {
                leaseFence_ = fence;
                leaseAt_ = steady_clock::now();
                leaseHeld_ = true;
                return true;
            }
        } catch (const std::exception&) {
            // No majority answered this time: try again until the deadline.
        }
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The last check before a leased store: the lease is held and recent, and the cluster still has
// the revision noted under the lock. It throws otherwise, before anything is written.
void ClusterBackend::proveLease(ClusterPort& port) {
    const auto ttl = timing().leaseTtl;
    if (!leaseHeld_ || steady_clock::now() - leaseAt_ >= ttl / 3) {
        // Renewed, or taken again when it ran out: then only the revision
        // check below tells whether anyone wrote meanwhile.
        std::uint64_t fence = 0;
        bool granted = false;
        try {
            granted = port.tryLease(domainLeaseName(domainGroupId()), ttl, &fence);
        } catch (const std::exception&) {
            // Not granted: refused below as a lease that ran out.
        }
        if (!granted)
            throw std::runtime_error("the write lease of domain " + domain +
                                     " ran out and another writer holds it now");
        leaseHeld_ = true;
        leaseFence_ = fence;
        leaseAt_ = steady_clock::now();
    }
    // The revision lies in the manifest's header: only its first bytes are read.
    const std::optional<Bytes> stored = port.readManifestPrefix(domainGroupId(), image::HEADER_SIZE);
    const bool has = stored && stored->size() >= image::HEADER_SIZE;
    const std::uint64_t revision = has ? headerRevision(*stored) : 0;
    // Compares for equality, not order, so any change counts. If 7 was read under the lease and 8
    // is there now, another writer got in between and storing would overwrite its work.
    if (has != leaseClusterHasManifest_ || revision != leaseClusterRevision_)
        throw std::runtime_error("domain " + domain + " was changed in the cluster during this transaction (revision " +
                                 std::to_string(leaseClusterRevision_) + " became " + std::to_string(revision) +
                                 "); nothing was written");
}

void ClusterBackend::registerInCluster(DomainRegistryEntry::State state, std::uint64_t revision) {
    ClusterPort* port = readyClusterPort();
    if (!port || !port->hasClients()) return;
    const std::uint64_t group = domainGroupId();
    // A live domain already recorded is skipped. The mutex is released before the network call, so
    // two threads may both record the same domain; the set takes the id once either way.
    if (state == DomainRegistryEntry::Live) {
        std::lock_guard lock(g_registeredMutex);
        if (g_registered.count(group)) return;
    }
    try {
        DomainRegistryEntry e;
        e.group = group;
        e.state = state;
        e.revision = state == DomainRegistryEntry::Live ? 0 : revision;
        e.name = domain;
        port->recordDomain(e);
        std::lock_guard lock(g_registeredMutex);
        if (state == DomainRegistryEntry::Live) g_registered.insert(group);
        else g_registered.erase(group);
    } catch (const std::exception& err) {
        logLine("[CLUSTER-BE] domain=" + domain + " could not be recorded in the cluster's domain registry: " +
                err.what());
    }
}

// ---- pushing ----

void ClusterBackend::pushManifestSync(const std::set<EntityKey>& entities) {
    pushManifestKeys(std::vector<EntityKey>(entities.begin(), entities.end()));
}

// On a failed read the outputs keep the values the caller gave them; pushManifestKeys starts them
// as "no header, revision 0".
bool ClusterBackend::readClusterRevision(ClusterPort& port, bool& hasHeader, std::uint64_t& revision) const {
    try {
        const auto head = port.readManifestPrefix(domainGroupId(), image::HEADER_SIZE);
        hasHeader = head && head->size() >= image::HEADER_SIZE;
        revision = hasHeader ? headerRevision(*head) : 0;
        return true;
    } catch (const std::exception&) {
        return false;  // the caller decides what an unreadable revision means
    }
}

// Stores the image with the given keys. In a write transaction it proves the lease and makes a
// fenced store; otherwise it compares revisions and stores plainly. It does not raise the revision
// or clear dirty; those are left to the caller.
void ClusterBackend::pushManifestKeys(const std::vector<EntityKey>& keys) {
    ClusterPort* port = readyClusterPort();
    if (!port || !port->hasClients()) return;
    ClusterPort& node = *port;
    const std::uint64_t group = domainGroupId();
    // Asks for the write lock, not the lease: a transaction whose lease was lost must still pass
    // proveLease and may not slip through the unleased path.
    const bool underLease = lockHeld_.load();
    // Inside a write transaction nobody else changes or replaces the image
    // (the handle is held exclusively and prefetch leaves it alone), so the
    // manifest is sent straight from it; otherwise from a snapshot.
    Bytes snapshot;
    std::span<const std::uint8_t> img;
    if (underLease) {
        img = image;
    } else {
        std::lock_guard guard(imageMutex_);
        snapshot = image;
        img = snapshot;
    }
    const std::uint64_t local = headerRevision(img);
    bool storedHasHeader = false;
    std::uint64_t stored = 0;
    if (underLease) {
        // Throws when the lease cannot be proven or someone else wrote.
        proveLease(node);
        storedHasHeader = leaseClusterHasManifest_;
        stored = leaseClusterRevision_;
    } else {
        // Unreadable now: the push goes ahead, as onto a cluster without one.
        readClusterRevision(node, storedHasHeader, stored);
    }
    // Only a higher stored revision stops the push. An equal one is stored again, which is what
    // flushSync needs, as it pushes without raising the revision.
    if (storedHasHeader && stored > local) {
        logLine("[CLUSTER-BE] pushManifestSync domain=" + domain + " skipped: local rev=" + std::to_string(local) +
                " < cluster rev=" + std::to_string(stored));
        return;
    }
    // The manifest is its head (header, magic, keys) and then the image's
    // records as they lie: stored as two parts, never assembled.
    const Bytes head = buildManifestHead(img, keys);
    const std::span<const std::uint8_t> records =
        img.size() > image::HEADER_SIZE ? img.subspan(image::HEADER_SIZE) : std::span<const std::uint8_t>{};
    const std::span<const std::uint8_t> parts[] = {head, records};
    try {
        // Under the lease the store counts only once the lease is shown
        // unbroken after the pieces landed.
        if (underLease)
            node.storeManifestLeased(group, parts, domainLeaseName(group), timing().leaseTtl, leaseFence_);
        else
            node.storeManifest(group, parts);
        // Notes this store as the cluster's state. Otherwise a second push in the same transaction
        // would take its own first one for a foreign change and fail in proveLease.
        if (underLease) {
            leaseClusterHasManifest_ = true;
            leaseClusterRevision_ = local;
        }
    } catch (const std::exception& e) {
        logLine(std::string("ClusterBackend::pushManifestSync failed: ") + e.what());
        throw;
    }
    registerInCluster(DomainRegistryEntry::Live, 0);
}

// Hands the manifest to the node's push queue instead of storing it here. The queue needs bytes of
// its own that outlast this call, so the manifest is built in one piece and moved in. Neither the
// lease nor the cluster's revision is consulted.
void ClusterBackend::pushManifest(const std::set<EntityKey>& entities) {
    ClusterPort* port = currentClusterPort();
    if (!port) return;
    const std::vector<EntityKey> keys(entities.begin(), entities.end());
    Bytes m;
    {
        std::lock_guard guard(imageMutex_);
        m = buildManifest(image, keys);
    }
    port->queueManifest(domainGroupId(), std::move(m));
}

// Pushes the image as it stands, on the calling thread, and then publishes it to the local cache.
// An image without records is not pushed. Errors of the store reach the caller.
void ClusterBackend::flushSync() {
    if (end() <= image::HEADER_SIZE) return;
    pushManifestKeys(currentKeys());
    if (readyClusterPort()) publishToCache(*getDomainCache());
}

// Raises the revision first so that the push counts as newer. If the push throws, dirty stays set
// and a later attempt can still follow.
void ClusterBackend::pushToCluster() {
    if (!dirty) return;
    newRevesion();
    pushManifestKeys(currentKeys());
    dirty = false;
}

// ---- compaction and removal ----

void ClusterBackend::vacuum() {
    std::lock_guard guard(imageMutex_);
    if (image.size() <= image::HEADER_SIZE) return;
    Bytes compacted = compactImage(image);
    if (compacted == image) return;
    image = std::move(compacted);
    // Compaction can move records, so the noted byte ranges no longer fit and the next refresh
    // must walk the whole image. The old hashes are kept, unlike in forgetHashesLocked, so that
    // refresh still has something to compare with.
    hashesStale_ = true;
    written_.clear();
    dirty = true;
}

// Removes a domain by storing a manifest with a header and no records under a higher revision, so
// other nodes see the removal as a newer state. The local cache gets the same tombstone, and this
// backend's image is emptied.
void ClusterBackend::purge() {
    ClusterPort* port = readyClusterPort();
    if (!port) return;
    // A purge is a write like any other: the slot, the lease, the cluster's
    // latest revision, then a fenced store of the tombstone.
    const bool ownLock = !lockHeld_.load();
    if (ownLock) lock();
    struct Release {
        ClusterBackend* self;
        bool own;
        ~Release() {
            if (own) self->releaseWriteLock();
        }
    } release{this, ownLock};
    const std::uint64_t group = domainGroupId();
    Bytes tombstone;
    std::uint64_t revision = 0;
    {
        std::lock_guard guard(imageMutex_);
        // One more than the higher of the two revisions: with 5 here and 7 in the cluster the
        // tombstone gets 8. A lower number would lose against copies that still hold the records.
        revision = std::max(revisionLocked(), leaseClusterRevision_) + 1;
        tombstone.assign(image::HEADER_SIZE, 0);
        // Copies the existing header so that its other fields live on in the tombstone; only the
        // revision is replaced.
        if (image.size() >= image::HEADER_SIZE) std::memcpy(tombstone.data(), image.data(), image::HEADER_SIZE);
        else image::makeImageHeader(tombstone.data(), domain, formatVersion_);
        image::storeU64(tombstone.data() + image::HEADER_REVISION_OFFSET, revision);
    }
    if (port->hasClients()) {
        try {
            proveLease(*port);
            const Bytes m = buildManifest(tombstone, {});
            const std::span<const std::uint8_t> parts[] = {m};
            port->storeManifestLeased(group, parts, domainLeaseName(group), timing().leaseTtl, leaseFence_);
            leaseClusterHasManifest_ = true;
            leaseClusterRevision_ = revision;
        } catch (const std::exception& e) {
            logLine(std::string("ClusterBackend::purge: remove failed: ") + e.what());
            throw AuthBackendError("cluster backend: domain " + domain + " was not purged: " + e.what());
        }
        registerInCluster(DomainRegistryEntry::Purged, revision);
    }
    {
        // Later backends of this domain start from the tombstone, never from
        // the removed image.
        auto cache = getDomainCache();
        std::lock_guard data(cache->dataMutex);
        cache->cachedImage = tombstone;
        cache->fetchedAt = nowNs();
        cache->generation = port->generation();
    }
    std::lock_guard guard(imageMutex_);
    forgetHashesLocked();
    image.clear();
    position = 0;
    // Cleared so that the destructor does not push: the removal is already stored, and the emptied
    // image is no state to publish.
    dirty = false;
}

// ---- group ids ----

std::uint64_t ClusterBackend::domainGroupId(const std::string& name) {
    // Derived from the name alone, so every node finds the same group for a domain without asking
    // anyone. Changing this would make manifests already stored unreachable under their names.
    return wirelay::first_u64_be(
        wirelay::sha256_hash({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
}

std::uint64_t ClusterBackend::domainGroupId() const { return domainGroupId(domain); }

// Hashes the domain name, the entity's id and its record type in that order, so the same entity in
// two domains, or two types under one id, get different groups. The type goes in as the four bytes
// storeI32 writes, the same form the image uses.
std::uint64_t ClusterBackend::entityGroupId(const EntityKey& key) const {
    Bytes input(domain.begin(), domain.end());
    input.insert(input.end(), key.uuid.begin(), key.uuid.end());
    unsigned char type[4];
    image::storeI32(type, key.recordType);
    input.insert(input.end(), type, type + 4);
    return wirelay::first_u64_be(wirelay::sha256_hash(input));
}

}  // namespace ombrel
