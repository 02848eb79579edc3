// The node's port: what the cluster backend and the session store ask of
// it, over the node's own clients and queues.

#include "cluster/cluster_port.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "cluster/cluster.h"
#include "platform/stripefold/read_errors.h"

namespace ombrel {

ClusterPort::~ClusterPort() = default;

ClusterPort* currentClusterPort() { return g_Cluster.load(std::memory_order_acquire); }

namespace {

// A store still landing (another node writing the group at this moment)
// shows fewer than k pieces of its version for as long as its pieces take to
// arrive; for a group's first version there is no older one to read
// meanwhile. A read that finds that is asked again for a while before the
// failure stands.
constexpr std::chrono::milliseconds STORE_SETTLE{2000};
constexpr std::chrono::milliseconds STORE_SETTLE_STEP{25};

template <typename Read>
auto readSettled(Read read) -> decltype(read()) {
    const auto until = std::chrono::steady_clock::now() + STORE_SETTLE;
    for (;;) {
        try {
            return read();
        } catch (const stripefold::pieces_short_error&) {
            if (std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(STORE_SETTLE_STEP);
    }
}

}  // namespace

std::optional<ClusterPort::Bytes> Cluster::readManifest(std::uint64_t group) {
    stripefold::client* reader = backendClient ? backendClient.get() : dataClient.get();
    if (!reader) return std::nullopt;
    return readSettled([&] { return reader->find(group); });
}

std::optional<ClusterPort::Bytes> Cluster::readManifestPrefix(std::uint64_t group, std::size_t bytes) {
    stripefold::client* reader = backendClient ? backendClient.get() : dataClient.get();
    if (!reader) return std::nullopt;
    return readSettled([&] { return reader->read_prefix(group, bytes); });
}

bool Cluster::holdsLocally(std::uint64_t group) { return localStore && !localStore->read(group).empty(); }

void Cluster::storeManifest(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts) {
    if (!dataClient) throw std::runtime_error("cluster node has no data client");
    dataClient->store(group, parts);
    noteDataWritten(group);
}

void Cluster::storeManifestLeased(std::uint64_t group, std::span<const std::span<const std::uint8_t>> parts,
                                  std::string_view lease, std::chrono::milliseconds ttl, std::uint64_t& fence) {
    if (!dataClient) throw std::runtime_error("cluster node has no data client");
    dataClient->store_leased(group, parts, lease, ttl, fence);
    noteDataWritten(group);
}

void Cluster::queueManifest(std::uint64_t group, Bytes manifest) { queueDataPush(group, std::move(manifest)); }

void Cluster::recordDomain(const DomainRegistryEntry& entry) {
    if (!dataClient) throw std::runtime_error("cluster node has no data client");
    DomainRegistry::record(*dataClient, entry);
}

bool Cluster::tryLease(std::string_view name, std::chrono::milliseconds ttl, std::uint64_t* fence,
                       std::size_t* answered) {
    if (!dataClient) return false;
    return dataClient->try_lock(name, ttl, fence, answered);
}

void Cluster::releaseLease(std::string_view name) {
    if (dataClient) dataClient->release_lock(name);
}

std::size_t Cluster::writeQuorum() const { return dataClient ? dataClient->write_quorum() : 0; }

std::size_t Cluster::nodeCount() const { return dataClient ? dataClient->node_count() : 0; }

}  // namespace ombrel
