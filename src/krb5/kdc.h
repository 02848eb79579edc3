#pragma once
// Krb5KDC — the Kerberos 5 Key Distribution Center, served as a plugin of the
// store: AS and TGS exchanges over TCP for one realm per domain of the host's
// database plus the administration realm (the host's database itself).
//
// Bases: wirelay::eventapi first (the event loop's callbacks), KdcPlugin
// second; hosts get the address of the KdcPlugin sub-object from
// ombrel_plugin_create. Virtual slots, in order: RequestEvent, ResponseEvent,
// ConnectEvent, DisconnectEvent, CreateConnection, the destructor, name,
// init, run, string2key.
//
// Ownership: the host's database (`backend`) must outlive the KDC and is
// never closed by it. The KDC owns the databases it opens for the domains,
// its listening socket and its event loop.
//
// Keys: unless the configuration asks for ephemeral keys, each realm's
// ticket key and each cross-realm key is kept in a realm's database with a
// version number (realm_keys.h), made there by the first KDC that needs it,
// so tickets survive restarts and every KDC on the same databases opens the
// tickets of the others. Older versions (after a rotation) keep opening
// tickets until their time is up.
//
// Life: constructed (TCP listener, UDP and kpasswd sockets bound first, then
// realms loaded, ticket and cross-realm keys read or made) → init() (nothing
// left to do; kept for the plugin interface) → run()
// (serving on the calling thread until stop()) → destroyed. While it runs,
// reload() (also called every reload interval when the administration
// database's revision moved) brings the realm table up to date with the
// domains, and refreshKeys() picks up rotated keys. stop() may be called from
// any thread at any time, also before run(); the destructor stops a running
// loop and waits for it, but the thread that called run() must have left the
// KDC before the object goes (a host stops, joins its run thread, destroys).
//
// Threads: callbacks arrive on the loop's I/O threads, and AS and TGS
// exchanges run on them in parallel; no lock serialises one exchange against
// another. What a single KDC-wide mutex used to give still holds, each part
// by its own rule:
//  - one consistent state: every request holds tableMutex shared while it
//    runs, so the realm table, ticket keys and cross-realm keys it reads stay
//    put (reload() and refreshKeys() prepare a new table without it and swap
//    it in under the exclusive lock; loadRealms and generateCrossRealmKeys
//    take no lock and must not run while requests are served); the
//    look-ups of one exchange (the AS client's up to three and its
//    server's, the TGS service's up to three) run under one Shared guard on
//    the realm's database, so a writer's change is seen by all of them or by
//    none;
//  - random draws never repeat: session keys and nonces come from the
//    kernel's generator on every call, confounders from a per-thread buffer
//    of its output (Krb5Crypto), so no generator state is shared;
//  - keys: string-to-key never runs under a database guard or a mutex; a
//    derived key is made after the look-ups, only when the request needs it
//    (an AS-REQ without an encrypted timestamp needs none), through the key
//    cache, which derives one (secret, salt, enctype) once however many
//    exchanges ask for it at the same time (KeyCache).
// The transport (framing, short or unknown messages, generic errors) only
// reads the realm table, under the same shared hold.
//
// Errors: protocol failures become KRB-ERROR replies; an exception while
// handling a request becomes KRB_ERR_GENERIC with its message. Listener
// failures (wirelay::NetException: cannot bind, ...) leave the constructor
// before any database is read or written. The KDC never logs or returns keys or
// secrets.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "krb5/kdc_config.h"
#include "krb5/kdc_log.h"
#include "krb5/key_warmer.h"
#include "krb5/long_term_keys.h"
#include "krb5/messages.h"
#include "krb5/kdc_realms.h"
#include "krb5/in_flight_requests.h"
#include "krb5/replay_cache.h"
#include "platform/uuid/uuid.h"
#include "platform/wirelay/net/con.h"
#include "platform/wirelay/net/event.h"
#include "platform/wirelay/net/eventapi.h"
#include "platform/wirelay/net/socket.h"
#include "plugin/plugin.h"

namespace ombrel {

class AuthBackend;
class Krb5KDC;
class Krb5Kpasswd;
class KpasswdServer;
struct ServerKeys;

// The KDC's event loop: forwards each callback to its KDC.
class KdcEvent : public wirelay::event {
public:
    KdcEvent(std::vector<wirelay::socket*> listeners, int tickMs);

    int RequestEvent(wirelay::con& c, int handle, unsigned long buffered) override;
    int ResponseEvent(wirelay::con& c, int handle, unsigned long written) override;
    int ConnectEvent(wirelay::con& c, int handle, unsigned long id) override;
    int DisconnectEvent(wirelay::con& c, int handle, unsigned long id) override;
    void CreateConnection(std::shared_ptr<wirelay::con>& out) override;
    ~KdcEvent() override;
    void DatagramEvent(const char* data, std::size_t size, const std::string& peer, std::string& reply) override;

    Krb5KDC* kdc = nullptr;
};

class Krb5KDC : public wirelay::eventapi, public KdcPlugin {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Seconds since the epoch; replaceable so tests can move the KDC's clock.
    using TimeSource = std::function<std::int64_t()>;

    // The defaults of KdcConfig (kdc_config.h).
    static constexpr int DEFAULT_MAX_CLOCK_SKEW = ombrel::DEFAULT_MAX_CLOCK_SKEW;
    static constexpr int DEFAULT_TICKET_LIFETIME = ombrel::DEFAULT_TICKET_LIFETIME;
    static constexpr int DEFAULT_RENEWABLE_LIFETIME = ombrel::DEFAULT_RENEWABLE_LIFETIME;
    // Housekeeping interval of the event loop (idle connections), ms.
    static constexpr int EVENT_LOOP_TICK_MS = 1000;
    static constexpr std::size_t UDP_MAX_REPLY = 4096;
    static constexpr std::size_t UDP_ERROR_FACTOR = 3;

    Krb5KDC(AuthBackend& backend, const std::string& bind, int port, int maxconn,
            const std::string& adminDomainName = DEFAULT_ADMIN_DOMAIN);
    // Every setting of KdcConfig. Throws what binding the listeners throws.
    Krb5KDC(AuthBackend& backend, const KdcConfig& config);
    Krb5KDC(const Krb5KDC&) = delete;
    Krb5KDC& operator=(const Krb5KDC&) = delete;

    // ---- wirelay::eventapi ----
    int RequestEvent(wirelay::con& c, int handle, unsigned long buffered) override;
    int ResponseEvent(wirelay::con& c, int handle, unsigned long written) override;
    int ConnectEvent(wirelay::con& c, int handle, unsigned long id) override;
    int DisconnectEvent(wirelay::con& c, int handle, unsigned long id) override;
    void CreateConnection(std::shared_ptr<wirelay::con>& out) override;
    ~Krb5KDC() override;
    // One request datagram in, the reply datagram out (empty: none). Errors
    // are at most UDP_ERROR_FACTOR times the request's size and every reply
    // at most UDP_MAX_REPLY bytes; a longer reply becomes
    // KRB_ERR_RESPONSE_TOO_BIG, which sends the client to TCP.
    void DatagramEvent(const char* data, std::size_t size, const std::string& peer, std::string& reply) override;

    // ---- KdcPlugin ----
    const char* name() const override;
    void init() override;
    void run() override;
    Bytes string2key(const std::string& password, const std::string& salt, int enctype) override;

    // String-to-key runs the key cache has made so far (diagnostics, tests).
    std::uint64_t derivedKeyCount() const { return keyCache.derivations(); }
    // When on (the default), run() starts deriving, on otherwise idle CPU (a
    // thread per four CPUs, at most four), the key of every user and service
    // whose key is derived rather than stored, so logins after a start find
    // their keys ready. Set before run.
    void setKeyWarming(bool on) { keyWarming = on; }

    // Runs the event loop with `threads` I/O threads (0: one per core, at
    // most 8) until stop().
    void runKdc(unsigned long threads);
    // Ends a running loop (or makes a later run return at once). Thread-safe.
    void stop();

    // ---- realms ----
    void loadRealms();
    void generateCrossRealmKeys();
    std::vector<std::string> getRealmNames() const;
    RealmInfo* resolveRealm(const std::string& name);
    bool getCrossRealmKey(const std::string& from, const std::string& to, Bytes& out) const;
    const std::string& getAdminDomainName() const { return adminDomainName; }
    // The cross-realm key set of an ordered pair, or null.
    const CrossRealmKey* findCrossRealmKey(const std::string& from, const std::string& to) const;

    // Brings the realm table up to date with the administration database's
    // domains: new domains become realms, removed ones go, every key set is
    // read again. Safe while requests are served; thread-safe.
    // Also reopens the request log file (for log rotation).
    void reload() override;
    // Reads the key sets again from every realm database whose revision
    // moved since they were read. Safe while requests are served.
    void refreshKeys();
    bool ephemeralKeys() const { return ephemeralKeys_; }

    void setMaxClockSkew(int seconds) { maxClockSkew = seconds; }
    void setTicketLifetime(int seconds) { ticketLifetime = seconds; }
    void setRenewableLifetime(int seconds) { renewableLifetime = seconds; }
    // Realm policy for FORWARDABLE and PROXIABLE tickets (default: allowed).
    // Refused, a request for them still gets its ticket, without the flag.
    void setAllowForwardable(bool allow) { allowForwardable = allow; }
    void setAllowProxiable(bool allow) { allowProxiable = allow; }
    void setTimeSource(TimeSource source);
    // Idle limit handed to the event loop (default 30 s); set before run.
    void setIdleTimeout(long ms) { idleTimeoutMs = ms; }
    // The frame limit (a request complete within it from its first byte;
    // default "frame_timeout", 10 s; 0: the idle limit); set before run.
    void setFrameTimeout(long ms) { frameTimeoutMs = ms; }
    // The password-change service (krb5/kpasswd.h), when the configuration
    // gives it a port and that port could be bound; else nullptr / 0.
    Krb5Kpasswd* passwordService() { return kpasswd.get(); }
    int kpasswdPort() const;
    // Holds the realm table still (shared) for code outside the exchanges
    // that uses resolveRealm's entries, as every request does.
    std::shared_lock<std::shared_mutex> lockRealmTable() const { return std::shared_lock(tableMutex); }
    // The port the TCP listener is bound to.
    int boundPort() const;
    // The UDP port served, 0 when none.
    int boundUdpPort() const;
    // Reopens the request log file (after log rotation).
    void reopenLog();

    // ---- requests ----
    // One unframed message in, the encoded reply out.
    Bytes handleStandardRequest(const std::uint8_t* data, std::size_t len);
    // Every KRB-ERROR the KDC sends: stime now, the error's realm and sname
    // serviceName[/serviceInstance]@realm, e-data when not empty.
    Bytes buildStandardError(Krb5ErrorCode code, const std::string& eText, const std::string& realm,
                             const std::string& serviceName, const std::string& serviceInstance,
                             const Bytes& eData = {});
    Bytes handleStandardAsReq(const std::uint8_t* data, std::size_t len);
    Bytes handleStandardTgsReq(const std::uint8_t* data, std::size_t len);
    Bytes buildCrossRealmReferral(const Krb5KdcReq& request, const Krb5EncTicketPart& tgt,
                                  const std::string& targetRealm, Krb5EncType etype);

    // Principal look-ups in one realm's database: true and the record's id
    // and long-term key when a record matches. They take a Shared guard on
    // `db`; store errors pass out.
    bool lookupUser(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key);
    bool lookupClient(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key);
    bool lookupService(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, Bytes& key);
    // The same look-ups with every long-term key of the record and the salt
    // they were made with (the three above hand out the aes256-cts-hmac-sha1-96
    // key, else the strongest).
    bool lookupUser(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys);
    bool lookupClient(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys);
    bool lookupService(AuthBackend& db, const Krb5Principal& principal, uuid::uuid& id, LongTermKeys& keys);
    // A request's client, found by its whole name: one component is a user,
    // a client or a host-less service; two are a service NAME/HOST, else a
    // client answering for host/NAME.
    bool lookupRequestClient(AuthBackend& db, const Krb5Principal& client, uuid::uuid& id, LongTermKeys& keys);

private:
    using RealmTable = std::map<std::string, RealmInfo>;
    // Reads the administration database's revision, loads the realms and
    // their cross-realm keys.
    void setUp();
    // Opens, binds and listens the TCP listener, then binds UDP on its port
    // (when served); sockets already bound are left as they are.
    void bindListeners();
    // The realm table the host's domains give now, reusing `previous`'s
    // administration realm; logs realms not in `previous`. Opens databases.
    RealmTable buildRealmTable(const RealmTable& previous);
    std::vector<CrossRealmKey> buildCrossRealmKeys(const RealmTable& table, bool log);
    static void releaseOwned(RealmTable& table);
    // Replaces the realm's keys with the stored ones (made when missing).
    void attachStoredKeys(const std::string& realmName, RealmInfo& realm);
    void maintenanceLoop();
    void startKeyWarming();  // caller holds loopMutex
    std::vector<KeyWarmer::Job> keyWarmingJobs(const std::atomic<bool>& stop);
    std::int64_t now() const;
    // The reply to one unframed request from `peer` ("host:port"), with the
    // table lock held and the request logged: what TCP and UDP both send. A
    // copy of a request under way gets its reply (TCP) or none (UDP, where
    // the reply is empty): see InFlightRequests.
    enum class Transport { stream, datagram };
    Bytes answer(const std::uint8_t* data, std::size_t len, const std::string& peer, Transport transport);
    // The first realm name, or "UNKNOWN" when there is none.
    std::string defaultErrorRealm() const;
    void releaseOwnedRealms();
    // The server `sname` names in `realm` (kdc_reply.h); false: none.
    bool findServer(RealmInfo& realm, const std::string& realmName, const Krb5Principal& sname, ServerKeys& out);
    // The steps of the AS exchange (as_exchange.cpp); each answers a refusal
    // with the KRB-ERROR to send, or nothing to go on.
    struct AsState;
    std::optional<Bytes> parseAsRequest(const std::uint8_t* data, std::size_t len, AsState& as);
    std::optional<Bytes> lookUpAsClient(AsState& as);
    std::optional<Bytes> lookUpAsServer(AsState& as);
    // The ticket key of the server found and the session enctype.
    std::optional<Bytes> chooseAsServerKey(AsState& as);
    Bytes unknownAsServer(const AsState& as);
    std::optional<Bytes> preauthenticate(AsState& as);
    Bytes preauthRequired(const AsState& as, const char* eText);
    Bytes issueAsReply(AsState& as);
    // The steps of the TGS exchange (tgs_exchange.cpp).
    struct TgsState;
    std::optional<Bytes> openTgsTicket(TgsState& tgs);
    std::optional<Bytes> checkTgsAuthenticator(TgsState& tgs);
    Bytes issueTgsReply(TgsState& tgs);
    Bytes issueTicket(TgsState& tgs, ServerKeys& server, const std::string& transited);
    Bytes renewTicket(TgsState& tgs);
    Bytes crossRealmReferral(TgsState& tgs, const std::string& targetRealm);
    // The first served realm other than `from` (in name order) that `from`
    // trusts and whose database holds the service; "" when there is none.
    std::string realmHoldingService(const Krb5Principal& sname, const std::string& from);

    AuthBackend& backend;
    std::map<std::string, RealmInfo> realms;
    std::vector<CrossRealmKey> crossRealmKeys;
    int maxClockSkew = DEFAULT_MAX_CLOCK_SKEW;
    int ticketLifetime = DEFAULT_TICKET_LIFETIME;
    int renewableLifetime = DEFAULT_RENEWABLE_LIFETIME;
    bool allowForwardable = true;
    bool allowProxiable = true;
    std::vector<std::unique_ptr<wirelay::socket>> listenSockets;
    std::unique_ptr<KdcEvent> eventLoop;

    std::string adminDomainName;
    KeyCache keyCache;
    ReplayCache tgsReplays;
    InFlightRequests inFlight;
    TimeSource timeSource;
    long idleTimeoutMs = wirelay::event::DEFAULT_IDLE_TIMEOUT_MS;
    std::mutex loopMutex;  // guards eventLoop and stopped against stop()
    bool stopped = false;

    bool ephemeralKeys_ = false;
    bool serveUdp = false;
    std::string bindAddress;
    int maxconnPerAddress = 0;
    long frameTimeoutMs = 0;
    long writeTimeoutMs = 0;
    std::unique_ptr<RequestLog> requestLog;
    int reloadIntervalSeconds = 5;
    // Readers: every request. Writer: the swap at the end of reload() and
    // refreshKeys().
    mutable std::shared_mutex tableMutex;
    std::unique_ptr<Krb5Kpasswd> kpasswd;
    std::unique_ptr<KpasswdServer> kpasswdServer;
    // Serialises reload() and refreshKeys() (the only writers of the table
    // once running).
    std::mutex maintenanceMutex;
    std::uint64_t adminRevision = 0;
    std::thread maintenance;
    std::mutex maintenanceWaitMutex;
    std::condition_variable maintenanceWake;
    bool maintenanceStop = false;
    bool keyWarming = true;
    std::unique_ptr<KeyWarmer> keyWarmer;  // guarded by loopMutex
};

}  // namespace ombrel

// Plugin entry points (plain names, exported from the shared library).
extern "C" {
// `config` (may be null) is the JSON object of kdc_config.h. Throws what the
// KDC's constructor throws.
OMBREL_API ombrel::KdcPlugin* ombrel_plugin_create(ombrel::AuthBackend* database, const char* config);
// Null: nothing. Otherwise destroys a plugin made by ombrel_plugin_create.
OMBREL_API void ombrel_plugin_destroy(ombrel::Plugin* plugin);
}
