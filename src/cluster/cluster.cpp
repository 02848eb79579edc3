// The node's life: init (stores, server, clients), start (stale purge and the
// threads), the server loop, stop, waitForPeers and the test seams. The
// health monitor, the push queues, the session blocks and the session
// cleanup live in files of their own.

#include "cluster/cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "cluster/node_log.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/stripefold/piece_format.h"

namespace ombrel {

using cluster_detail::currentErrorText;
using cluster_detail::logLine;

std::atomic<Cluster*> g_Cluster{nullptr};

namespace {

void wipe(std::string& secret) {
    wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()});
    secret.clear();
}

}  // namespace

ClusterConfig::~ClusterConfig() { wipe(clientSecret); }

ClusterConfig& ClusterConfig::operator=(const ClusterConfig& other) {
    if (this == &other) return *this;
    wipe(clientSecret);
    nodes = other.nodes;
    bindAddress = other.bindAddress;
    port = other.port;
    serverSetting1 = other.serverSetting1;
    serverSetting2 = other.serverSetting2;
    clientId = other.clientId;
    clientSecret = other.clientSecret;
    storePath = other.storePath;
    dataShards = other.dataShards;
    parityShards = other.parityShards;
    return *this;
}

ClusterConfig& ClusterConfig::operator=(ClusterConfig&& other) {
    if (this == &other) return *this;
    *this = static_cast<const ClusterConfig&>(other);
    wipe(other.clientSecret);
    return *this;
}

namespace {

// This machine's names: its host name and the text form of every IPv4 and
// IPv6 address of every interface.
std::vector<std::string> localNames() {
    std::vector<std::string> names;
    char host[257] = {};
    if (gethostname(host, 256) == 0) names.emplace_back(host);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) names.emplace_back(text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) names.emplace_back(text);
            }
        }
        freeifaddrs(list);
    }
    return names;
}

// Takes the exclusive lock of a piece store directory (creating the
// directory, mode 0700, when it is missing) and records this process's id in
// the lock file; the descriptor holds the lock until it is closed. A store
// held by another node is refused before anything in it is opened, so a
// second node started on it by mistake changes nothing.
int lockStoreDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the piece store directory " + directory + ": " +
                                 std::strerror(errno));
    const std::string path = directory + "/" + Cluster::STORE_LOCK_FILE;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open the piece store's lock file " + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        std::string holder;
        if (err == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            long pid = 0;
            for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
                pid = pid * 10 + (text[i] - '0');
            holder = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
        }
        ::close(fd);
        if (err == EWOULDBLOCK)
            throw std::runtime_error("the piece store at " + directory + " is in use by another node" + holder);
        throw std::runtime_error("cannot lock the piece store at " + directory + ": " + std::strerror(err));
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0600);
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The id only serves the message above; the lock is what counts.
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
    }
    return fd;
}

}  // namespace

Cluster::Cluster() = default;

Cluster::~Cluster() {
    stop();
    dataClient.reset();
    maintenanceClient.reset();
    backendClient.reset();
    sessionWriteClient.reset();
    sessionReadClient.reset();
    server.reset();
    localStore.reset();
    sessionStore.reset();
    authStore.reset();
    sessionPushQueue.clear();
    dataPushQueue.clear();
    if (storeLockFd_ >= 0) ::close(storeLockFd_);  // after the store is closed
}

void Cluster::init(const ClusterConfig& cfg) {
    config = cfg;

    if (!config.storePath.empty()) {
        if (storeLockFd_ < 0) storeLockFd_ = lockStoreDirectory(config.storePath);
        if (!quiet) logLine("Cluster: using file_block_store at " + config.storePath);
        localStore = std::make_shared<stripefold::file_block_store>(config.storePath, 0);
    } else {
        if (!quiet) logLine("Cluster: using memory_block_store (no PATH configured)");
        localStore = std::make_shared<stripefold::memory_block_store>();
    }
    checkStoredShape();
    sessionStore = std::make_shared<stripefold::memory_block_store>();
    authStore = std::make_shared<stripefold::auth_store>();
    if (!config.clientId.empty()) authStore->add_client(config.clientId, std::string_view(config.clientSecret));

    stripefold::server::config scfg;
    scfg.host = config.bindAddress;
    scfg.port = config.port;
    scfg.node_name = config.serverSetting1;
    scfg.site = config.serverSetting2;
    scfg.max_connections = SERVER_MAX_CONNECTIONS;
    scfg.require_auth = !config.clientId.empty();
    scfg.idle_timeout_seconds = 0;
    // Lease grants and fencing numbers outlive a restart of a node with a
    // persistent store; a memory-only node forgets them with its pieces.
    if (!config.storePath.empty()) scfg.state_path = config.storePath + "/" + LEASE_STATE_FILE;
    server = std::make_unique<stripefold::server>(scfg, localStore, authStore);
    server->add_store(1, sessionStore);

    if (!config.nodes.empty()) {
        const auto names = localNames();
        std::size_t self = SIZE_MAX;
        std::vector<stripefold::node_info> entries;
        for (std::size_t i = 0; i < config.nodes.size(); ++i) {
            const auto& node = config.nodes[i];
            if (node.port == config.port && std::find(names.begin(), names.end(), node.host) != names.end()) {
                self = i;
                logLine("Cluster: self node index " + std::to_string(i) + " (" + node.host + ":" +
                        std::to_string(node.port) + ")");
            }
            entries.push_back({node.host, node.port});
        }
        server->set_node_list_digest(stripefold::node_list_digest(entries));
        struct WipedCredentials : stripefold::credentials {
            ~WipedCredentials() { wirelay::secure_zero(secret); }
        } cred;
        if (!config.clientId.empty()) {
            cred.id = config.clientId;
            cred.secret.assign(config.clientSecret.begin(), config.clientSecret.end());
        }
        auto make = [&] {
            return std::make_unique<stripefold::client>(config.dataShards, config.parityShards, entries, cred);
        };
        dataClient = make();
        backendClient = make();
        sessionWriteClient = make();
        sessionReadClient = make();
        maintenanceClient = make();
        sessionWriteClient->store_selector = 1;
        sessionReadClient->store_selector = 1;
        isMember_ = self != SIZE_MAX;
        if (self != SIZE_MAX) {
            dataClient->set_local_node(self, localStore);
            backendClient->set_local_node(self, localStore);
            sessionWriteClient->set_local_node(self, sessionStore);
            sessionReadClient->set_local_node(self, sessionStore);
            maintenanceClient->set_local_node(self, localStore);
        }
        dataClient->warmup();
        backendClient->warmup();
        sessionWriteClient->warmup();
        sessionReadClient->warmup();
        maintenanceClient->warmup();
    }

    const auto n = static_cast<std::uint32_t>(config.nodes.size());
    server->set_peer_status_callback([n] { return std::pair<std::uint32_t, std::uint32_t>{n, n}; });
}

void Cluster::checkStoredShape() {
    // A piece's header names the shape it was cut for; pieces of another
    // shape cannot be combined with this node's, so every read would fail
    // (or, worse, look empty). Refuse to start instead.
    for (std::uint64_t group : localStore->list_groups()) {
        const stripefold::bytes piece = localStore->read(group);
        if (piece.size() < stripefold::PIECE_HEADER_SIZE) continue;
        const auto h = stripefold::read_piece_header(piece.data());
        if (h.format != stripefold::PIECE_FORMAT) continue;
        if (h.data_shards != config.dataShards || h.parity_shards != config.parityShards)
            throw std::runtime_error("Cluster: the piece store at " + config.storePath + " holds pieces of dataShards=" +
                                     std::to_string(h.data_shards) + " parityShards=" +
                                     std::to_string(h.parity_shards) + ", but this node is configured with dataShards=" +
                                     std::to_string(config.dataShards) + " parityShards=" +
                                     std::to_string(config.parityShards) +
                                     "; refusing to start (configure the stored shape again)");
    }
}

void Cluster::purgeStaleSessionPieces() {
    // Session blocks belong in the memory store; pieces of them found in
    // the data store are leftovers of an older layout.
    std::size_t purged = 0;
    for (std::uint64_t group : localStore->list_groups()) {
        stripefold::bytes piece;
        if (!localStore->read_piece(group, 0, piece)) continue;
        if (piece.size() >= 12 && std::memcmp(piece.data() + 8, SESSION_MAGIC, sizeof SESSION_MAGIC) == 0) {
            localStore->remove(group);
            ++purged;
        }
    }
    if (purged > 0) logLine("Cluster: purged " + std::to_string(purged) + " old session groups from file store");
    if (localStore->vacuum() && !quiet) logLine("Cluster: startup vacuum completed");
}

void Cluster::start() {
    if (!server) return;  // init has not run
    if (running.exchange(true)) return;
    // A storage node that starts may have been down while others wrote: its
    // pieces count as current only once a scrub has seen them. (A process
    // that is no node of the list holds no pieces.)
    if (isMember_) repairPending_ = true;
    try {
        purgeStaleSessionPieces();
    } catch (...) {
        logLine("Cluster: startup purge failed: " + currentErrorText());
    }
    serverThread = std::thread(&Cluster::serverLoop, this);
    healthThread = std::thread(&Cluster::healthMonitor, this);
    pushThread = std::thread(&Cluster::pushWorker, this);
    cleanupThread = std::thread(&Cluster::sessionCleanup, this);
}

void Cluster::serverLoop() {
    try {
        server->run();
    } catch (...) {
        logLine("Cluster server error: " + currentErrorText());
    }
    running = false;
    wakeThreads();
}

void Cluster::wakeThreads() {
    // Taking each lock once orders the cleared flag before any waiter's next
    // look at it, so no wake-up is lost.
    {
        std::lock_guard lock(healthLock);
    }
    healthWake.notify_all();
    {
        std::lock_guard lock(cleanupLock_);
    }
    cleanupWake_.notify_all();
    {
        std::lock_guard lock(queueLock);
    }
    queueWake.notify_all();
}

void Cluster::stop() {
    // A node whose server failed has running clear already but its threads
    // still need joining, so only the signalling depends on the flag.
    const bool wasRunning = running.exchange(false);
    if (wasRunning || serverThread.joinable()) {
        wakeThreads();
        if (server) server->stop();
    }
    if (healthThread.joinable()) healthThread.join();
    if (pushThread.joinable()) pushThread.join();
    if (cleanupThread.joinable()) cleanupThread.join();
    if (serverThread.joinable()) serverThread.join();
    std::unique_lock lock(jobsMutex_);
    jobsDone_.wait(lock, [this] { return activeJobs_ == 0; });
}

std::uint64_t Cluster::waitForPeers(int seconds) {
    if (!dataClient) return 0;
    const std::uint64_t total = config.dataShards + config.parityShards;
    const std::uint64_t need = config.dataShards;
    std::uint64_t best = 0;
    for (int i = 0; i < seconds; ++i) {
        try {
            const auto status = dataClient->get_cluster_status();
            const std::uint64_t online = status.online;
            best = std::max(best, online);
            if (!quiet)
                logLine("Cluster: " + std::to_string(online) + "/" + std::to_string(status.known) + " nodes online (" +
                        std::to_string(i) + "s/" + std::to_string(seconds) + "s)");
            if (sessionWriteClient && !quiet) {
                try {
                    const auto s = sessionWriteClient->get_cluster_status();
                    logLine("Cluster: session_client " + std::to_string(s.online) + "/" + std::to_string(s.known) +
                            " nodes online");
                } catch (...) {
                    // This line only reports; the count above already did.
                }
            }
            if (online >= total) {
                if (!quiet) logLine("Cluster: all nodes online");
                degraded = false;
                critical = false;
                return online;
            }
            if (online >= need) {
                logLine("Cluster: DEGRADED — " + std::to_string(online) + "/" + std::to_string(total) +
                        " nodes online, continuing");
                degraded = true;
                critical = false;
                return online;
            }
        } catch (...) {
            logLine("Cluster: peer probe failed: " + currentErrorText());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    logLine("Cluster: FAILED — only " + std::to_string(best) + "/" + std::to_string(total) +
            " nodes reachable after " + std::to_string(seconds) + "s (need " + std::to_string(need) + ")");
    return best;
}

void Cluster::runDetached(void (Cluster::*job)()) {
    {
        std::lock_guard lock(jobsMutex_);
        ++activeJobs_;
    }
    try {
        std::thread([this, job] {
            try {
                (this->*job)();
            } catch (...) {
                logLine("Cluster: background job failed: " + cluster_detail::currentErrorText());
            }
            std::lock_guard lock(jobsMutex_);
            --activeJobs_;
            jobsDone_.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(jobsMutex_);
        --activeJobs_;
    }
}

void Cluster::setTiming(const Timing& timing) { timing_ = timing; }

void Cluster::setClientOptions(const stripefold::client::options& options) {
    for (auto* c : {dataClient.get(), maintenanceClient.get(), backendClient.get(), sessionWriteClient.get(),
                    sessionReadClient.get()})
        if (c) c->set_options(options);
}

void Cluster::runHealthRound() { healthRound(); }

bool Cluster::runPushPass() { return pushPass(); }

std::size_t Cluster::runCleanupRound() { return cleanupRound(); }

}  // namespace ombrel
