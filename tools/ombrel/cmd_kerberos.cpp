// ombrel kdc, ombrel kinit

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <iostream>
#include <mutex>
#include <memory>
#include <thread>

#include <json-c/json.h>

#include "krb5/client.h"
#include "directory/domain.h"
#include "krb5/kdc.h"
#include "ombrel/ccache.h"
#include "platform/diag/diag.h"
#include "ombrel/cli.h"
#include "plugin/manager.h"

namespace ombrel::cli {

namespace {

std::string kdcConfig(const std::string& bind, int port, int maxconn, const std::string& adminDomain) {
    json_object* config = json_object_new_object();
    json_object_object_add(config, "bind", json_object_new_string(bind.c_str()));
    json_object_object_add(config, "port", json_object_new_int(port));
    json_object_object_add(config, "maxconn", json_object_new_int(maxconn));
    json_object_object_add(config, "admindomain", json_object_new_string(adminDomain.c_str()));
    std::string text = json_object_to_json_string_ext(config, JSON_C_TO_STRING_PLAIN);
    json_object_put(config);
    return text;
}

// Blocks SIGINT and SIGTERM in this thread and every thread it starts, so
// they can be waited for with sigwait.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void serve(const std::string& dbPath, const std::string& bind, int port, int maxconn, const std::string& pluginDir,
           const std::string& clusterConfig) {
    // With a cluster, this process is also that node (block server, health,
    // repair), so every node's KDC serves the clustered realms.
    if (!clusterConfig.empty()) joinCluster(clusterConfig, true, 10);
    AuthBackend db = openExisting(dbPath);
    if (clusterConfig.empty()) {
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
    const std::string adminDomain = databaseName(dbPath).empty() ? std::string("ombrel") : databaseName(dbPath);
    const std::string config = kdcConfig(bind, port, maxconn, adminDomain);
    sigset_t stopSignals = blockStopSignals();

    std::vector<KdcPlugin*> kdcs;
    std::unique_ptr<PluginManager> manager;
    KdcPlugin* direct = nullptr;
    if (pluginDir.empty()) {
        direct = ombrel_plugin_create(&db, config.c_str());
        direct->init();
        kdcs.push_back(direct);
    } else {
        manager = std::make_unique<PluginManager>();
        manager->loadAll(pluginDir, db, config.c_str());
        manager->initAll();
        for (auto& [name, loaded] : manager->plugins)
            if (auto* kdc = dynamic_cast<KdcPlugin*>(loaded.plugin)) kdcs.push_back(kdc);
        if (kdcs.empty()) throw Failure("no KDC plugin in " + pluginDir);
    }
    std::cerr << "ombrel: serving realm " << upper(adminDomain) << " and its domains on " << bind << ":" << port
              << " (Ctrl-C stops)" << std::endl;
    std::vector<std::thread> runners;
    for (KdcPlugin* kdc : kdcs) runners.emplace_back([kdc] { kdc->run(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "ombrel: stopping" << std::endl;
    for (KdcPlugin* kdc : kdcs) kdc->stop();
    for (auto& t : runners) t.join();
    if (direct) ombrel_plugin_destroy(direct);
    manager.reset();
    leaveCluster();
}

CachePrincipal cachePrincipal(const Krb5Principal& p) {
    return CachePrincipal{static_cast<std::int32_t>(p.nameType), p.realm, p.nameComponents()};
}

CacheCredential cacheCredential(const Krb5Principal& client, const Krb5Ticket& ticket, const Krb5EncKdcRepPart& part) {
    CacheCredential c;
    c.client = cachePrincipal(client);
    c.server = cachePrincipal(part.sname);
    c.keyType = static_cast<std::int32_t>(part.key.enctype);
    c.key = part.key.keyvalue;
    c.authtime = static_cast<std::uint32_t>(part.authtime);
    c.starttime = static_cast<std::uint32_t>(part.starttime ? part.starttime : part.authtime);
    c.endtime = static_cast<std::uint32_t>(part.endtime);
    c.renewTill = static_cast<std::uint32_t>(part.renewTill);
    c.flags = part.flags;
    c.ticket = ticket.serialize();
    return c;
}

std::string localTime(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Collects the library's error lines while it lives, so a failed exchange is
// reported as one line with its reason instead of several.
class CollectedErrors {
public:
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
    diag::ScopedSink scope_;
};

void kinit(const std::string& kdc, const std::string& givenRealm, const std::string& givenUser,
           const std::string& service, bool fromStdin) {
    // USER@REALM names the realm itself.
    std::string user = givenUser, realm = givenRealm;
    if (auto at = givenUser.rfind('@'); at != std::string::npos) {
        user = givenUser.substr(0, at);
        std::string named = givenUser.substr(at + 1);
        if (!realm.empty() && realm != named)
            throw UsageError("the realm of " + givenUser + " differs from --realm " + realm);
        realm = named;
    }
    if (user.empty()) throw UsageError("give the user name");
    if (realm.empty()) throw UsageError("give the realm: USER@REALM or --realm REALM");
    const std::string caseHint =
        realm != upper(realm) ? " (realm names are case-sensitive and usually upper case: " + upper(realm) + "?)" : "";
    auto colon = kdc.rfind(':');
    std::string host = colon == std::string::npos ? kdc : kdc.substr(0, colon);
    int port = 88;
    if (colon != std::string::npos) {
        try {
            port = std::stoi(kdc.substr(colon + 1));
        } catch (const std::exception&) {
            throw UsageError("--kdc must be HOST or HOST:PORT");
        }
    }
    std::string serviceName, serviceHost;
    if (!service.empty()) {
        auto slash = service.find('/');
        serviceName = service.substr(0, slash);
        if (slash != std::string::npos) serviceHost = service.substr(slash + 1);
    }
    const std::string cachePath = cachePathFromEnvironment();
    refuseDatabaseOutput(cachePath, "");
    std::string password = readSecret("Password for " + user + "@" + realm, fromStdin, false);

    Krb5Client client(host, port);
    CollectedErrors errors;
    if (!client.authenticateUser(user, password, realm))
        throw Failure("could not get a ticket for " + user + "@" + realm + errors.reason() + caseHint);
    const Krb5Principal me = client.getClientPrincipal();
    std::vector<CacheCredential> credentials{cacheCredential(me, client.getTGT(), client.getTgtReplyPart())};
    if (!service.empty()) {
        if (!client.requestServiceTicket(serviceName, serviceHost, realm))
            throw Failure("could not get a ticket for " + service + errors.reason());
        credentials.push_back(cacheCredential(me, client.getServiceTicket(), client.getServiceReplyPart()));
    }
    writeCredentialCache(cachePath, cachePrincipal(me), credentials);
    for (const auto& c : credentials) {
        std::string server = c.server.components.empty() ? "" : c.server.components[0];
        for (std::size_t i = 1; i < c.server.components.size(); ++i) server += "/" + c.server.components[i];
        std::cout << server << "@" << c.server.realm << "  for " << me.toString() << "  until "
                  << localTime(c.endtime) << std::endl;
    }
    std::cout << "tickets written to FILE:" << cachePath << std::endl;
}

}  // namespace

void addKerberosCommands(CLI::App& app) {
    auto* kdc = app.add_subcommand("kdc", "Serve the administration database and its domains as Kerberos realms");
    auto db = std::make_shared<std::string>();
    auto bind = std::make_shared<std::string>("0.0.0.0");
    auto port = std::make_shared<int>(88);
    auto maxconn = std::make_shared<int>(128);
    auto plugins = std::make_shared<std::string>();
    kdc->add_option("--db", *db, "Administration database")->required();
    kdc->add_option("--bind", *bind, "Address to listen on")->capture_default_str();
    kdc->add_option("--port", *port, "TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
    kdc->add_option("--maxconn", *maxconn, "Most connections served at once")->capture_default_str();
    kdc->add_option("--plugins", *plugins, "Load the KDC from this plugin directory instead");
    auto clusterConfig = std::make_shared<std::string>();
    kdc->add_option("--cluster", *clusterConfig,
                    "Also run this machine's cluster node from its configuration file, for clustered domains");
    kdc->callback([=] { serve(*db, *bind, *port, *maxconn, *plugins, *clusterConfig); });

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
    ki->add_option("--service", *service, "Also get a ticket for this service, NAME/HOST");
    ki->add_flag("--password-stdin", *fromStdin, "Read the password from standard input");
    ki->callback([=] { kinit(*kdcAddr, *realm, *user, *service, *fromStdin); });
}

}  // namespace ombrel::cli
