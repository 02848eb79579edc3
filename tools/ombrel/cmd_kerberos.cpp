// ombrel kdc, ombrel realm, ombrel kinit

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <memory>
#include <sstream>
#include <thread>

#include "krb5/client.h"
#include "directory/domain.h"
#include "krb5/kdc.h"
#include "krb5/kdc_config.h"
#include "krb5/realm_keys.h"
#include "ombrel/ccache.h"
#include "platform/diag/diag.h"
#include "ombrel/cli.h"
#include "plugin/manager.h"

namespace ombrel::cli {

namespace {

// Renders Unix seconds in the machine's own time zone. localtime_r fills the caller's tm, so no
// static buffer is shared between threads, and a four-digit year needs 20 of the 64 bytes,
// terminator included.
std::string localTime(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// What `ombrel kdc` was told: a configuration file, then the flags given.
struct KdcOptions {
    std::string db;
    std::string configFile;
    std::string clusterConfig;
    std::string bind, log, plugins;
    int port = 0, maxconn = 0;
    // Record that a flag was present on the command line, whatever its value. Thus --port 88
    // overrides a file that says 8888, although 88 is also the default.
    bool bindSet = false, portSet = false, maxconnSet = false, logSet = false;
    // These work in one direction only: the flags can turn ephemeral keys on and UDP off, but
    // cannot undo either setting when the file made it.
    bool ephemeralKeys = false, noUdp = false;
};

// Binary mode hands the parser the file's bytes unchanged. A file that cannot be opened is a
// Failure carrying the system's reason; an empty one yields an empty string, leaving its verdict
// to the parser.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read the configuration " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The settings: defaults, then the file, then the flags; the administration
// domain is the database's own name unless the file names one.
KdcConfig kdcSettings(const KdcOptions& o, const std::string& databaseDomain) {
    KdcConfig config;
    bool domainGiven = false;
    if (!o.configFile.empty()) {
        const std::string text = readWholeFile(o.configFile);
        try {
            // Replaces the whole config, which is why the flags are applied further down: set
            // earlier, they would be lost here.
            config = checkKdcConfig(text);
        } catch (const KdcConfigError& e) {
            throw Failure(o.configFile + ": " + e.what());
        }
        domainGiven = text.find("\"admindomain\"") != std::string::npos;
    }
    // Without a file, domainGiven is still false, so the database's name is used, and "ombrel"
    // when the database has none. rotateKeys falls back to the same word, so both name the
    // administration realm alike.
    if (!domainGiven) config.adminDomainName = databaseDomain.empty() ? std::string("ombrel") : databaseDomain;
    if (o.bindSet) config.bind = o.bind;
    if (o.portSet) config.port = o.port;
    if (o.maxconnSet) config.maxconn = o.maxconn;
    if (o.logSet) config.log = o.log;
    if (o.ephemeralKeys) config.ephemeralKeys = true;
    if (o.noUdp) config.udp = false;
    return config;
}

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread it
// starts, so they can be waited for with sigwait.
sigset_t blockServeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Runs the KDC until SIGINT or SIGTERM. The settings are merged and the plugins initialised first;
// then each KDC runs on its own thread while this one waits for signals; last come stop, join,
// destruction and leaving the cluster, in that order.
void serve(const KdcOptions& options) {
    // With a cluster, this process is also that node (block server, health,
    // repair), so every node's KDC serves the clustered realms.
    if (!options.clusterConfig.empty()) joinCluster(options.clusterConfig, true, 10);
    // The plugins are handed this object's address or a reference to it, so it has to outlive
    // them. It is a local of serve, and the plugins are destroyed before the function returns.
    AuthBackend db = openExisting(options.db);
    // Without a cluster configuration, every domain is checked before any plugin is created, so a
    // clustered domain ends the command with a clear message before anything is served.
    if (options.clusterConfig.empty()) {
        std::vector<uuid::uuid> ids;
        Domain::list(db, ids);
        for (const auto& id : ids) {
            DomainData d(id);
            unsigned long position = 280;
            Domain::info(db, d, position);
            int storage = 0;
            try {
                storage = d.getStorageType();
            } catch (const std::exception&) {
                // No storage type stored: a local file.
            }
            if (storage == 2)
                throw Failure("domain " + d.getDomainName() +
                              " is kept in a cluster; serve it with 'ombrel kdc --db ADMIN --cluster node.json'");
        }
    }
    const KdcConfig settings = kdcSettings(options, databaseName(options.db));
    // Plugins take their configuration as JSON text, so the merged result of defaults, file and
    // flags is written out again rather than passing the user's file along.
    const std::string config = kdcConfigJson(settings);
    // Has to precede the runner threads, because a new thread inherits the mask of the one that
    // starts it, and sigwait needs its signals blocked in the calling thread.
    sigset_t signals = blockServeSignals();

    std::vector<KdcPlugin*> kdcs;
    std::unique_ptr<PluginManager> manager;
    // Set only when no plugin directory was given. It also marks who destroys the KDC: a direct
    // one goes back through ombrel_plugin_destroy, the others belong to the manager.
    KdcPlugin* direct = nullptr;
    if (options.plugins.empty()) {
        try {
            direct = ombrel_plugin_create(&db, config.c_str());
            direct->init();
        } catch (const std::exception& e) {
            const std::string why = e.what();
            // The hint depends on the wording of the exception: both phrases must appear and the
            // port must be below 1024. A refused bind on port 88 gets the advice, while the same
            // text for port 8888 is rethrown as it was. Rewording those messages elsewhere would
            // silently drop the hint.
            if (settings.port < 1024 && why.find("cannot bind") != std::string::npos &&
                why.find("Permission denied") != std::string::npos)
                throw Failure(why + " (a port below 1024 needs root or CAP_NET_BIND_SERVICE; --port 8888 tries another)");
            throw;
        }
        kdcs.push_back(direct);
    } else {
        manager = std::make_unique<PluginManager>();
        manager->loadAll(options.plugins, db, config.c_str());
        manager->initAll();
        // The directory may hold plugins of other kinds. They are loaded and initialised too, but
        // only those that really are KdcPlugin objects are run, reloaded and stopped here.
        for (auto& [name, loaded] : manager->plugins)
            if (auto* kdc = dynamic_cast<KdcPlugin*>(loaded.plugin)) kdcs.push_back(kdc);
        if (kdcs.empty()) throw Failure("no KDC plugin in " + options.plugins);
    }
    std::cerr << "ombrel: serving realm " << upper(settings.adminDomainName) << " and its domains on "
              << settings.bind << ":" << settings.port << (settings.udp ? " (TCP and UDP)" : " (TCP)")
              << "; Ctrl-C stops, SIGHUP reloads" << std::endl;
    std::vector<std::thread> runners;
    // The pointer is captured by value because the loop variable changes with each turn; a
    // reference would let a thread see another KDC or a dead variable.
    for (KdcPlugin* kdc : kdcs) runners.emplace_back([kdc] { kdc->run(); });
    for (;;) {
        // Starts at 0 so that a failing sigwait, which stores no signal, counts as "not SIGHUP"
        // and leads to an orderly stop instead of an endless loop.
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGHUP) break;
        std::cerr << "ombrel: reloading the realms" << std::endl;
        for (KdcPlugin* kdc : kdcs) {
            // Caught per KDC: one that fails to reload is reported, the remaining ones still get
            // their turn, and the process keeps serving.
            try {
                kdc->reload();
            } catch (const std::exception& e) {
                std::cerr << "ombrel: reload failed: " << e.what() << std::endl;
            }
        }
    }
    std::cerr << "ombrel: stopping" << std::endl;
    // Every KDC is told to stop before the first join; joining first would wait for a run() that
    // nobody has asked to end. The joins are needed in turn before the destruction below, since
    // the runners use these objects, and destroying a joinable std::thread ends the process.
    for (KdcPlugin* kdc : kdcs) kdc->stop();
    for (auto& t : runners) t.join();
    if (direct) ombrel_plugin_destroy(direct);
    manager.reset();
    leaveCluster();
}

// ombrel realm rotate-keys: a new version of each realm's ticket key (and
// of the cross-realm keys its database holds); the previous version keeps
// opening tickets for `keep` seconds.
void rotateKeys(const std::string& adminPath, std::vector<std::string> only, std::int64_t keep) {
    AuthBackend admin = openExisting(adminPath);
    // Realm names are compared in upper case throughout, so example.com on the command line
    // selects EXAMPLE.COM.
    for (auto& name : only) name = upper(name);
    struct Realm {
        std::string name;
        std::unique_ptr<AuthBackend> owned;
        // Points at the administration database or at what owned holds. It is null for a clustered
        // realm when no node configuration was given; such a realm can be listed and named as a
        // target, but not rotated.
        AuthBackend* db;
        std::string domain;
    };
    std::vector<Realm> realms;
    const std::string adminDomain = databaseName(adminPath).empty() ? std::string("ombrel") : databaseName(adminPath);
    // Goes in first, with no owned database because admin outlives the list. Being first, it also
    // wins over a domain whose upper-case name is the same.
    realms.push_back({upper(adminDomain), nullptr, &admin, adminDomain});
    std::vector<uuid::uuid> ids;
    Domain::list(admin, ids);
    for (const uuid::uuid& id : ids) {
        DomainData domain(id);
        unsigned long position = 0;
        Domain::info(admin, domain, position);
        const std::string realm = upper(domain.getDomainName());
        // As the KDC does: the first domain of a realm serves it, a later
        // one (made before names were checked) is left out, and said so.
        const auto first = std::find_if(realms.begin(), realms.end(), [&](const Realm& r) { return r.name == realm; });
        if (first != realms.end()) {
            std::cerr << "ombrel: domain " << domain.getDomainName() << " left out: its realm " << realm
                      << " is already that of domain " << first->domain << ", whose keys the KDC uses" << std::endl;
            continue;
        }
        // A missing file leaves out just this domain, with a warning, and the others go on. If the
        // realm was asked for by name, the check of the requested names below then fails.
        if (domain.getStorageType() == STORAGE_FILE && access(domain.getStorageOptions().c_str(), F_OK) != 0) {
            std::cerr << "ombrel: domain " << domain.getDomainName() << " left out: its database "
                      << domain.getStorageOptions() << " does not exist" << std::endl;
            continue;
        }
        if (domain.getStorageType() == 2) {
            // A clustered domain's keys live in the cluster: without it there
            // is nothing to rotate them in (checked below, if it is asked for).
            if (clusterConfigPath().empty()) {
                realms.push_back({realm, nullptr, nullptr, domain.getDomainName()});
                continue;
            }
            openClusteredDomain(domain.getDomainName());  // joins; a domain the cluster lacks is a Failure
        }
        auto db = std::make_unique<AuthBackend>(domain.getStorageType(), domain.getStorageOptions(),
                                                domain.getDomainName());
        // Taken before the unique_ptr is moved from. The backend itself stays where it is on the
        // heap, so the pointer remains right when the vector grows or the sort moves the entries.
        AuthBackend* handle = db.get();
        realms.push_back({realm, std::move(db), handle, domain.getDomainName()});
    }
    // The order decides which database holds a pair key: that of the realm whose name sorts first.
    // With A, B and C, A's database has keys for A, B and C, B's for B and C, and C's for C alone.
    // The target loop relies on this, so the sort must come before it.
    std::sort(realms.begin(), realms.end(), [](const Realm& a, const Realm& b) { return a.name < b.name; });
    // Both this check and the next run over the whole list before the first rotation, so a
    // misspelt or unreachable realm stops the command while all keys are still unchanged.
    for (const std::string& name : only) {
        bool served = false;
        for (const Realm& r : realms) served = served || r.name == name;
        if (!served) throw Failure("no realm " + name + " in " + adminPath);
    }
    for (const Realm& r : realms)
        if (r.db == nullptr && (only.empty() || std::find(only.begin(), only.end(), r.name) != only.end()))
            throw Failure("realm " + r.name + " is kept in a cluster: give its node configuration, 'ombrel --cluster "
                          "node.json realm rotate-keys ...' (nothing was rotated)");
    // Read once, so every key rotated in this run counts its `keep` seconds from the same moment.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < realms.size(); ++i) {
        const Realm& r = realms[i];
        // The names given select databases, not single keys. Asking for B among A, B and C rotates
        // krbtgt/B@B and krbtgt/C@B; krbtgt/B@A lies in A's database and stays as it is.
        if (!only.empty() && std::find(only.begin(), only.end(), r.name) == only.end()) continue;
        // The realm's ticket key, then the pair keys kept in its database.
        std::vector<std::string> targets{r.name};
        for (std::size_t j = i + 1; j < realms.size(); ++j) targets.push_back(realms[j].name);
        for (const std::string& target : targets) {
            KeySet keys;
            {
                QuietStdout quiet;  // the store reports the replaced records
                keys = realmkeys::rotate(*r.db, target, now, keep);
            }
            std::cout << "krbtgt/" << target << "@" << r.name << ": now version " << keys.current().kvno;
            // A key set with a single version has no predecessor to report; otherwise the entry
            // after the current one is the version that goes on opening tickets.
            if (keys.versions().size() > 1)
                std::cout << "; version " << keys.versions()[1].kvno << " opens tickets until "
                          << localTime(keys.versions()[1].until);
            std::cout << std::endl;
        }
    }
    std::cout << "running KDCs pick the new keys up within their reload interval (or at SIGHUP)" << std::endl;
}

CachePrincipal cachePrincipal(const Krb5Principal& p) {
    return CachePrincipal{static_cast<std::int32_t>(p.nameType), p.realm, p.nameComponents()};
}

// Joins what the cache needs from two places: the ticket, stored in its serialized form, and the
// reply part, which supplies the session key, times, flags and server name. Both must come from
// the same exchange, or the key would not fit the ticket.
CacheCredential cacheCredential(const Krb5Principal& client, const Krb5Ticket& ticket, const Krb5EncKdcRepPart& part) {
    CacheCredential c;
    c.client = cachePrincipal(client);
    c.server = cachePrincipal(part.sname);
    c.keyType = static_cast<std::int32_t>(part.key.enctype);
    c.key = part.key.keyvalue;
    c.authtime = static_cast<std::uint32_t>(part.authtime);
    // The start time is optional in a Kerberos reply and 0 stands for its absence here; the ticket
    // then counts from authentication. An authtime of 1000 with starttime 0 is stored as 1000.
    c.starttime = static_cast<std::uint32_t>(part.starttime ? part.starttime : part.authtime);
    c.endtime = static_cast<std::uint32_t>(part.endtime);
    c.renewTill = static_cast<std::uint32_t>(part.renewTill);
    c.flags = part.flags;
    c.ticket = ticket.serialize();
    return c;
}


// Collects the library's error lines while it lives, so a failed exchange is
// reported as one line with its reason instead of several.
class CollectedErrors {
public:
    // The sink captures this, so the object must stay at its address while it lives; the mutex
    // member already rules out copying and moving. Lines for streams other than Err go on to the
    // default writer.
    CollectedErrors()
        : scope_([this](const diag::Line& line) {
              if (line.stream != diag::Stream::Err) return diag::writeDefault(line);
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line.text);
          }) {}
    // ": " and the last line, or "" when there was none.
    std::string reason() {
        std::lock_guard lock(mutex_);
        return lines_.empty() ? "" : ": " + lines_.back();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the sink
    // is installed after the mutex and the list exist and removed before they go.
    diag::ScopedSink scope_;
};

// Settles all arguments before asking for the password, and the password before contacting the
// KDC. The cache is written only once every requested ticket is there, so a failed service request
// leaves an existing cache as it was.
void kinit(const std::string& kdc, const std::string& givenRealm, const std::string& givenUser,
           const std::string& service, bool fromStdin) {
    // USER@REALM names the realm itself.
    std::string user = givenUser, realm = givenRealm;
    // Splits at the last @, so a user name may itself contain one: a@b@REALM is user a@b in REALM.
    if (auto at = givenUser.rfind('@'); at != std::string::npos) {
        user = givenUser.substr(0, at);
        std::string named = givenUser.substr(at + 1);
        // The comparison respects case. "alice@" names an empty realm, which is refused here if
        // --realm was given and by the check for an empty realm otherwise.
        if (!realm.empty() && realm != named)
            throw UsageError("the realm of " + givenUser + " differs from --realm " + realm);
        realm = named;
    }
    if (user.empty()) throw UsageError("give the user name");
    if (realm.empty()) throw UsageError("give the realm: USER@REALM or --realm REALM");
    // Only a hint for the failure message: the realm is sent as typed, never converted, because a
    // lower-case realm is legal.
    const std::string caseHint =
        realm != upper(realm) ? " (realm names are case-sensitive and usually upper case: " + upper(realm) + "?)" : "";
    auto colon = kdc.rfind(':');
    std::string host = colon == std::string::npos ? kdc : kdc.substr(0, colon);
    // The Kerberos port, used when no colon is present. "kdc1:8888" gives host kdc1 and port 8888;
    // text that std::stoi cannot convert becomes a usage error.
    int port = 88;
    if (colon != std::string::npos) {
        try {
            port = std::stoi(kdc.substr(colon + 1));
        } catch (const std::exception&) {
            throw UsageError("--kdc must be HOST or HOST:PORT");
        }
    }
    // NAME[/HOST][@REALM]; without a realm, the service is in the user's.
    std::string serviceName, serviceHost, serviceRealm = realm;
    if (!service.empty()) {
        std::string name = service;
        // The realm is cut off first, then the rest is split at its first slash: HTTP/www@OTHER
        // becomes HTTP, www and OTHER. A name without a slash is taken whole and leaves the host
        // empty, while a second slash is refused.
        const auto at = name.rfind('@');
        if (at != std::string::npos) {
            serviceRealm = name.substr(at + 1);
            name.resize(at);
            if (serviceRealm.empty()) throw UsageError("--service NAME/HOST@REALM needs a realm after the @");
        }
        auto slash = name.find('/');
        serviceName = name.substr(0, slash);
        if (slash != std::string::npos) serviceHost = name.substr(slash + 1);
        if (serviceName.empty() || serviceHost.find('/') != std::string::npos)
            throw UsageError("--service must be NAME/HOST or NAME/HOST@REALM");
    }
    const std::string cachePath = cachePathFromEnvironment();
    // Done ahead of the prompt, so an unsuitable cache path is refused before the user types a
    // password.
    refuseDatabaseOutput(cachePath, "");
    std::string password = readSecret("Password for " + user + "@" + realm, fromStdin, false);

    Krb5Client client(host, port);
    // Has to exist before the first exchange, so that its error lines can be quoted in the Failure
    // messages below.
    CollectedErrors errors;
    if (!client.authenticateUser(user, password, realm)) {
        std::string reason = errors.reason();
        // KDC_ERR_PREAUTH_FAILED: the KDC could not open the timestamp sealed
        // with the key of the password given.
        if (reason.ends_with("(code 24)")) reason += ": pre-authentication failed (wrong password?)";
        throw Failure("could not get a ticket for " + user + "@" + realm + reason + caseHint);
    }
    const Krb5Principal me = client.getClientPrincipal();
    // The ticket-granting ticket goes first and the service ticket, if any, follows; the cache and
    // the printed list keep that order.
    std::vector<CacheCredential> credentials{cacheCredential(me, client.getTGT(), client.getTgtReplyPart())};
    if (!service.empty()) {
        if (!client.requestServiceTicket(serviceName, serviceHost, serviceRealm))
            throw Failure("could not get a ticket for " + service + errors.reason());
        credentials.push_back(cacheCredential(me, client.getServiceTicket(), client.getServiceReplyPart()));
    }
    writeCredentialCache(cachePath, cachePrincipal(me), credentials);
    for (const auto& c : credentials) {
        // Rebuilds the usual written form by joining the components with slashes, so krbtgt and
        // REALM print as krbtgt/REALM. A name without components prints as empty.
        std::string server = c.server.components.empty() ? "" : c.server.components[0];
        for (std::size_t i = 1; i < c.server.components.size(); ++i) server += "/" + c.server.components[i];
        std::cout << server << "@" << c.server.realm << "  for " << me.toString() << "  until "
                  << localTime(c.endtime) << std::endl;
    }
    std::cout << "tickets written to FILE:" << cachePath << std::endl;
}

}  // namespace

// Only declares the commands. CLI11 fills the bound variables and runs the callbacks while
// parsing, which is after this function has returned.
void addKerberosCommands(CLI::App& app) {
    auto* kdc = app.add_subcommand("kdc", "Serve the administration database and its domains as Kerberos realms");
    // On the heap because the options keep references into it beyond this function. The callback
    // copies the shared_ptr, and that copy keeps the struct alive; the same holds for the shared
    // values of the commands below.
    auto o = std::make_shared<KdcOptions>();
    kdc->add_option("--db", o->db, "Administration database")->required();
    kdc->add_option("--config", o->configFile, "JSON configuration file (README lists its keys); flags override it");
    auto* bindOpt = kdc->add_option("--bind", o->bind, "Address to listen on (default 0.0.0.0)");
    // The range keeps 0 out, so a port given by flag is always a definite one.
    auto* portOpt = kdc->add_option("--port", o->port, "TCP and UDP port (default 88)")->check(CLI::Range(1, 65535));
    auto* maxconnOpt =
        kdc->add_option("--maxconn", o->maxconn, "Most TCP connections open at once (default 128)")->check(CLI::Range(1, 1000000));
    auto* logOpt = kdc->add_option("--log", o->log, "Request log: stderr (default), syslog, none or a file path");
    kdc->add_flag("--ephemeral-keys", o->ephemeralKeys,
                  "Draw ticket keys per start instead of keeping them in the realms' databases "
                  "(every restart then ends all tickets)");
    kdc->add_flag("--no-udp", o->noUdp, "Serve TCP only");
    kdc->add_option("--plugins", o->plugins, "Load the KDC from this plugin directory instead");
    kdc->add_option("--cluster", o->clusterConfig,
                    "Also run this machine's cluster node from its configuration file, for clustered domains");
    kdc->callback([=] {
        // Works on a copy and adds what only the parsed options know: whether each flag occurred.
        // kdcSettings needs that to tell a flag from an untouched field.
        KdcOptions given = *o;
        given.bindSet = bindOpt->count() > 0;
        given.portSet = portOpt->count() > 0;
        given.maxconnSet = maxconnOpt->count() > 0;
        given.logSet = logOpt->count() > 0;
        serve(given);
    });

    auto* realmCmd = app.add_subcommand("realm", "Realm ticket keys");
    // Makes a bare `ombrel realm` a usage error instead of a command that silently does nothing.
    realmCmd->require_subcommand(1);
    auto* rotate = realmCmd->add_subcommand(
        "rotate-keys", "Make a new version of the realms' ticket keys and cross-realm keys; the previous version "
                       "keeps opening tickets for --keep seconds");
    auto rotateDb = std::make_shared<std::string>();
    auto rotateOnly = std::make_shared<std::vector<std::string>>();
    // Long enough for a ticket issued just before the rotation to be used to its end, clock skew
    // included. The 36300 in the help text below is typed by hand and must follow if either
    // constant changes.
    auto keep = std::make_shared<std::int64_t>(Krb5KDC::DEFAULT_TICKET_LIFETIME + Krb5KDC::DEFAULT_MAX_CLOCK_SKEW);
    rotate->add_option("--db", *rotateDb, "Administration database")->required();
    // Having no dashes, this is a positional argument that takes several names. Left empty, it
    // makes rotateKeys go through every realm.
    rotate->add_option("REALM", *rotateOnly, "Realms to rotate (default: every realm)");
    rotate->add_option("--keep", *keep, "Seconds the previous version still opens tickets (default: the longest "
                                        "ticket life plus the clock skew, 36300)")
        ->check(CLI::Range(static_cast<std::int64_t>(0), static_cast<std::int64_t>(10) * 365 * 86400));
    rotate->callback([=] { rotateKeys(*rotateDb, *rotateOnly, *keep); });

    auto* ki = app.add_subcommand(
        "kinit", "Get a ticket-granting ticket (and a service ticket) with a user's plain password and write them "
                 "to the MIT credential cache named by KRB5CCNAME, for klist, kvno and GSSAPI programs");
    auto kdcAddr = std::make_shared<std::string>();
    auto realm = std::make_shared<std::string>();
    auto user = std::make_shared<std::string>();
    auto service = std::make_shared<std::string>();
    auto fromStdin = std::make_shared<bool>(false);
    ki->add_option("--kdc", *kdcAddr, "KDC address, HOST:PORT")->required();
    ki->add_option("--realm", *realm, "Realm (default: the one in USER@REALM)");
    ki->add_option("USER", *user, "User name, or USER@REALM")->required();
    ki->add_option("--service", *service,
                   "Also get a ticket for this service, NAME/HOST, or NAME/HOST@REALM for a service of another realm "
                   "(reached through a referral)");
    ki->add_flag("--password-stdin", *fromStdin, "Read the password from standard input");
    ki->callback([=] { kinit(*kdcAddr, *realm, *user, *service, *fromStdin); });
}

}  // namespace ombrel::cli
