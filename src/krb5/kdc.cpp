// Krb5KDC: construction, start-up, the event loop and destruction.

#include "krb5/kdc.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "krb5/crypto.h"
#include "krb5/kpasswd.h"
#include "krb5/kpasswd_server.h"
#include "platform/diag/diag.h"
#include "platform/wirelay/net/tcp.h"
#include "platform/wirelay/net/udp.h"
#include "platform/wirelay/net_exception.h"
#include "store/backend.h"

namespace ombrel {

// ---- Krb5KDC -----------------------------------------------------------------

namespace {
KdcConfig withListener(const std::string& bind, int port, int maxconn, const std::string& adminDomainName) {
    KdcConfig config;
    config.bind = bind;
    config.port = port;
    config.maxconn = maxconn;
    config.adminDomainName = adminDomainName;
    // A host that wants password changes passes a configuration; below 0 the
    // service is left out without the start-up line a configured 0 gets.
    config.kpasswdPort = -1;
    return config;
}
}  // namespace

Krb5KDC::Krb5KDC(AuthBackend& backend_, const std::string& bind, int port, int maxconn,
                 const std::string& adminDomainName_)
    : Krb5KDC(backend_, withListener(bind, port, maxconn, adminDomainName_)) {}

Krb5KDC::Krb5KDC(AuthBackend& backend_, const KdcConfig& config)
    : backend(backend_), adminDomainName(config.adminDomainName) {
    maxClockSkew = config.maxClockSkew;
    ticketLifetime = config.ticketLifetime;
    renewableLifetime = config.renewableLifetime;
    ephemeralKeys_ = config.ephemeralKeys;
    reloadIntervalSeconds = config.reloadInterval;
    idleTimeoutMs = static_cast<long>(config.idleTimeout) * 1000;
    serveUdp = config.udp;
    maxconnPerAddress = config.maxconnPerAddress;
    frameTimeoutMs = static_cast<long>(config.frameTimeout) * 1000;
    writeTimeoutMs = static_cast<long>(config.writeTimeout) * 1000;
    requestLog = std::make_unique<RequestLog>(config.log);
    // Every port is bound before a realm is loaded or a key or principal is
    // written, so a KDC that cannot start leaves the databases as they were.
    bindAddress = config.bind;
    listenSockets.push_back(std::make_unique<wirelay::tcp>(config.bind, config.port, config.maxconn, 0));
    bindListeners();
    std::string kpasswdTrouble;
    if (config.kpasswdPort > 0) {
        kpasswd = std::make_unique<Krb5Kpasswd>(*this, static_cast<std::size_t>(config.kpasswdMinLength));
        try {
            kpasswdServer = std::make_unique<KpasswdServer>(*kpasswd, config.bind, config.kpasswdPort);
        } catch (const std::exception& e) {
            kpasswdTrouble = e.what();
        }
    }
    setUp();
    if (kpasswd) {
        try {
            kpasswd->ensurePrincipals();
        } catch (...) {
            releaseOwnedRealms();  // the destructor does not run
            throw;
        }
        if (kpasswdServer)
            diag::emit("kdc", "KDC: password changes (kpasswd) served on " + config.bind + ":" +
                                  std::to_string(kpasswdServer->port()) + " (TCP and UDP)");
        else  // the realm is still served; only password changes are not
            diag::emit("kdc", "KDC: " + kpasswdTrouble + "; password changes are not served");
    } else if (config.kpasswdPort == 0) {
        diag::emit("kdc", "KDC: password changes (kpasswd) are not served (kpasswd_port 0)");
    }
}

void Krb5KDC::setUp() {
    {
        AuthBackend::Guard guard(backend, AuthBackend::Shared);
        adminRevision = backend.getRevesion();
    }
    loadRealms();
    generateCrossRealmKeys();
}

Krb5KDC::~Krb5KDC() {
    {
        std::unique_lock lock(loopMutex);
        if (keyWarmer) keyWarmer->stop();
    }
    keyWarmer.reset();  // joins: its jobs use the realm table and the key cache
    kpasswdServer.reset();
    {
        std::lock_guard lock(maintenanceWaitMutex);
        maintenanceStop = true;
    }
    maintenanceWake.notify_all();
    if (maintenance.joinable()) maintenance.join();
    {
        std::unique_lock lock(loopMutex);
        stopped = true;
        if (eventLoop) {
            // No callback may reach this object once its members start to go.
            eventLoop->stopAndWait();
            eventLoop.reset();
        }
    }
    listenSockets.clear();
    releaseOwnedRealms();
    keyCache.clear();
}

const char* Krb5KDC::name() const { return "krb5"; }

void Krb5KDC::init() { bindListeners(); }

void Krb5KDC::bindListeners() {
    int port = 0;
    for (auto& socket : listenSockets) {
        if (auto* listener = dynamic_cast<wirelay::tcp*>(socket.get()); listener && !listener->isListening()) {
            listener->open();
            listener->bind();
            listener->listen();
            port = listener->localPort();
        }
    }
    // UDP on the port TCP got (the same number when a free one was asked for).
    if (serveUdp && port > 0 && boundUdpPort() == 0) {
        auto datagrams = std::make_unique<wirelay::udp>(bindAddress, port);
        datagrams->bind();
        listenSockets.push_back(std::move(datagrams));
    }
}

int Krb5KDC::boundUdpPort() const {
    for (const auto& socket : listenSockets)
        if (auto* datagrams = dynamic_cast<const wirelay::udp*>(socket.get())) return datagrams->localPort();
    return 0;
}

void Krb5KDC::reopenLog() {
    if (requestLog) requestLog->reopen();
}

void Krb5KDC::run() { runKdc(0); }

void Krb5KDC::runKdc(unsigned long threads) {
    KdcEvent* loop = nullptr;
    {
        std::lock_guard lock(loopMutex);
        if (eventLoop) throw wirelay::NetException("Krb5KDC::runKdc: the event loop has already run");
        std::vector<wirelay::socket*> listeners;
        for (auto& socket : listenSockets) listeners.push_back(socket.get());
        eventLoop = std::make_unique<KdcEvent>(std::move(listeners), EVENT_LOOP_TICK_MS);
        eventLoop->kdc = this;
        eventLoop->setIdleTimeout(idleTimeoutMs);
        // A peer that connects and never sends holds a connection slot; the
        // same limit closes it, so silent peers cannot fill maxconn.
        eventLoop->setQuietTimeout(idleTimeoutMs);
        eventLoop->setFrameTimeout(frameTimeoutMs);
        eventLoop->setWriteTimeout(writeTimeoutMs);
        eventLoop->setMaxConnectionsPerAddress(maxconnPerAddress);
        // At a limit, a newcomer takes the place of a connection that does
        // nothing useful, so idle, trickling or non-reading peers cannot
        // lock valid clients out.
        eventLoop->setEvictAtLimit(true);
        if (stopped) eventLoop->stop();
        loop = eventLoop.get();
        if (!stopped && !maintenance.joinable()) maintenance = std::thread([this] { maintenanceLoop(); });
        if (!stopped) startKeyWarming();
        if (!stopped && kpasswdServer) kpasswdServer->start();
    }
    loop->runEventloop(threads);
}

void Krb5KDC::maintenanceLoop() {
    std::unique_lock lock(maintenanceWaitMutex);
    while (!maintenanceStop) {
        maintenanceWake.wait_for(lock, std::chrono::seconds(reloadIntervalSeconds));
        if (maintenanceStop) break;
        lock.unlock();
        try {
            std::uint64_t revision;
            {
                AuthBackend::Guard guard(backend, AuthBackend::Shared);
                revision = backend.getRevesion();
            }
            std::uint64_t seen;
            {
                std::shared_lock read(tableMutex);
                seen = adminRevision;
            }
            if (revision != seen)
                reload();
            else
                refreshKeys();
        } catch (const std::exception& e) {
            diag::emit("kdc", std::string("KDC: reloading the realms failed: ") + e.what());
        }
        lock.lock();
    }
}

void Krb5KDC::stop() {
    {
        std::lock_guard lock(loopMutex);
        stopped = true;
        if (eventLoop) eventLoop->stop();
        if (kpasswdServer) kpasswdServer->stop();
        if (keyWarmer) keyWarmer->stop();
    }
    {
        std::lock_guard lock(maintenanceWaitMutex);
        maintenanceStop = true;
    }
    maintenanceWake.notify_all();
}

int Krb5KDC::kpasswdPort() const { return kpasswdServer ? kpasswdServer->port() : 0; }

int Krb5KDC::boundPort() const {
    for (const auto& socket : listenSockets)
        if (auto* listener = dynamic_cast<const wirelay::tcp*>(socket.get())) return listener->localPort();
    return 0;
}

Krb5KDC::Bytes Krb5KDC::string2key(const std::string& password, const std::string& salt, int enctype) {
    return Krb5Crypto::string2key(password, salt, static_cast<Krb5EncType>(enctype));
}

void Krb5KDC::setTimeSource(TimeSource source) { timeSource = std::move(source); }

std::int64_t Krb5KDC::now() const {
    if (timeSource) return timeSource();
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace ombrel

// ---- plugin entry points -------------------------------------------------------

extern "C" OMBREL_API ombrel::KdcPlugin* ombrel_plugin_create(ombrel::AuthBackend* database, const char* config) {
    if (database == nullptr) return nullptr;
    ombrel::KdcConfig settings = ombrel::parseKdcConfig(config);
    auto* kdc = new ombrel::Krb5KDC(*database, settings);
    return kdc;
}

extern "C" OMBREL_API void ombrel_plugin_destroy(ombrel::Plugin* plugin) { delete plugin; }
