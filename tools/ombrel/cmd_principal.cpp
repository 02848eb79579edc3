// ombrel service …, client …, keytab

#include <algorithm>
#include <iostream>
#include <memory>

#include "directory/client.h"
#include "directory/service.h"
#include "krb5/crypto.h"
#include "krb5/hex_key.h"
#include "krb5/messages.h"
#include "krb5/principal_lookup.h"
#include "ombrel/cli.h"
#include "ombrel/keytab.h"

namespace ombrel::cli {

namespace {

// "NAME/HOST" → (NAME, HOST); HOST may be empty.
std::pair<std::string, std::string> splitPrincipal(const std::string& text) {
    // Cuts at the first slash, so host/web.example gives (host, web.example) and a/b/c gives (a,
    // b/c): a surplus slash ends up in the host part.
    auto slash = text.find('/');
    // A bare NAME and a NAME with a trailing slash both come back with an empty host. A caller
    // that must tell them apart has to look for the slash in the text itself, as the add command
    // does.
    if (slash == std::string::npos) return {text, ""};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

// The service stored as NAME/HOST (exact: that host, or the host-less one
// for a bare NAME), or the one the KDC answers NAME/HOST with (its own
// matching rule: the host's service, else the name's host-less one).
uuid::uuid findServicePrincipal(AuthBackend& db, const std::string& name, const std::string& host,
                                bool exact = true) {
    uuid::uuid id;
    // The exact path is the default because add, show and remove must hit the very record that was
    // named. With the KDC's rule, removing host/web.example could take away the host-less service
    // that serves other hosts.
    if (exact && ServiceManager::findByNameAndHost(db, name, host, id)) return id;
    if (!exact)
        if (auto match = findServiceRecord(db, name, host)) return *match;
    // Not finding a service is reported as a Failure, never as a blank id. The add command depends
    // on this: it catches that Failure to learn that the name is free.
    throw Failure("no service " + name + (host.empty() ? "" : "/" + host));
}

// Reads one text field through a callable, so the getter itself runs inside the try block. A null
// result and a std::exception both become an empty string, which lets callers treat a missing
// field and an empty one alike.
template <typename T>
std::string field(T&& get) {
    try {
        const char* v = get();
        // The text is copied into the returned string here, so the caller does not depend on how
        // long the getter's buffer lives.
        return v ? v : "";
    } catch (const std::exception&) {
        return "";
    }
}

// Registers the service commands. The callbacks run during parsing, after this function has
// returned, so they capture by value and reach the option values through shared pointers; a
// captured reference to a local would dangle.
void addService(CLI::App& app) {
    auto* service = app.add_subcommand("service", "Manage services (Kerberos principals NAME/HOST)");
    service->require_subcommand(1);

    auto* add = service->add_subcommand("add", "Add a service; its secret is read from the terminal or stdin");
    DbArg addDb;
    addDb.add(add);
    // CLI11 keeps a reference to the string and fills it while parsing. The callback's copy of the
    // pointer keeps that same string alive and sees the parsed value.
    auto principal = std::make_shared<std::string>();
    auto clientId = std::make_shared<std::string>();
    auto fromStdin = std::make_shared<bool>(false);
    add->add_option("NAME/HOST", *principal, "Service name and host, e.g. host/web.example")->required();
    add->add_option("--client-id", *clientId, "Client id of the service");
    add->add_flag("--password-stdin", *fromStdin, "Read the secret from standard input");
    add->callback([=] {
        auto [name, host] = splitPrincipal(*principal);
        // Catches input such as /web.example, where the text before the slash is empty.
        if (name.empty()) throw UsageError("the service needs a name");
        // A name the KDC can answer: two components at most, no realm (it
        // is the database's), and a trailing '/' is a host left out, not the
        // host-less service that answers every host.
        if (host.empty() && principal->find('/') != std::string::npos)
            throw UsageError("give the host after the '/' (NAME/HOST), or NAME alone for a service of every host");
        // The two parts are checked separately, since the joined text holds a slash that belongs
        // to neither. The host check is skipped for a host-less service, which has nothing to
        // check.
        checkObjectName("service", name);
        if (!host.empty()) checkObjectName("service host", host);
        AuthBackend db = openExisting(*addDb.path);
        // The lookup is used backwards here: returning normally means the service exists and leads
        // to the UsageError. That error must stay a type the Failure handler does not match, or a
        // duplicate would pass as a free name. The lookup is exact, so host/web.example can be
        // added beside a host-less host service.
        try {
            findServicePrincipal(db, name, host);
            throw UsageError("service " + *principal + " already exists");
        } catch (const Failure&) {
            // Not found: the name is free.
        }
        // Asked for after the name checks, so nobody types a secret for a name that is then
        // refused.
        std::string secret = readSecret("Secret for " + *principal, *fromStdin, true);
        ServiceData s(uuid::uuid::generate());
        s.setServiceName(name.c_str());
        // A missing host or client id is left unset instead of being stored as empty text; the
        // list and show commands read both cases as empty through field().
        if (!host.empty()) s.setHostName(host.c_str());
        if (!clientId->empty()) s.setClientId(clientId->c_str());
        s.setSecret(secret.c_str());
        ServiceManager::create(db, &s);
        std::cout << "added service " << *principal << " (" << s.id().c_str() << ")" << std::endl;
    });

    auto* list = service->add_subcommand("list", "List services");
    DbArg listDb;
    listDb.add(list);
    list->callback([=] {
        AuthBackend db = openExisting(*listDb.path);
        std::vector<uuid::uuid> ids;
        ServiceManager::list(db, ids);
        std::vector<std::string> rows;
        for (const auto& id : ids) {
            ServiceData s(id);
            unsigned long position = 280;
            ServiceManager::info(db, s, position);
            std::string host = field([&] { return s.getHostName(); });
            rows.push_back(field([&] { return s.getServiceName(); }) + (host.empty() ? "" : "/" + host));
        }
        // Sorts the finished NAME/HOST text, so a host-less service comes before the same name
        // with a host.
        std::sort(rows.begin(), rows.end());
        for (const auto& r : rows) std::cout << r << std::endl;
    });

    auto* show = service->add_subcommand("show", "Show a service (never its secret)");
    DbArg showDb;
    showDb.add(show);
    auto showName = std::make_shared<std::string>();
    show->add_option("NAME/HOST", *showName, "Service")->required();
    show->callback([=] {
        AuthBackend db = openExisting(*showDb.path);
        auto [name, host] = splitPrincipal(*showName);
        uuid::uuid id = findServicePrincipal(db, name, host);
        ServiceData s(id);
        unsigned long position = 280;
        ServiceManager::info(db, s, position);
        std::cout << "name:      " << field([&] { return s.getServiceName(); })
                  << "\nhost:      " << field([&] { return s.getHostName(); })
                  << "\nclient id: " << field([&] { return s.getClientId(); }) << "\nid:        " << id.c_str()
                  << "\nsecret:    " << (field([&] { return s.getSecret(); }).empty() ? "not set" : "set")
                  << std::endl;
    });

    // Removal takes the same exact lookup as show, so what show prints for a name is the record
    // that remove deletes.
    addRemoveCommand(
        service, "service", "NAME/HOST", "Service",
        [](AuthBackend& db, const std::string& text) {
            auto [name, host] = splitPrincipal(text);
            return findServicePrincipal(db, name, host);
        },
        [](AuthBackend& db, const uuid::uuid& id) { ServiceManager::remove(db, id); });
}

// Same layout as the service commands, but a client has a single name with no host part, and show
// and remove also accept its id.
void addClient(CLI::App& app) {
    auto* client = app.add_subcommand("client", "Manage clients (applications registered with a key)");
    client->require_subcommand(1);

    auto* add = client->add_subcommand("add", "Add a client; its key is read from the terminal or stdin");
    DbArg addDb;
    addDb.add(add);
    auto name = std::make_shared<std::string>();
    auto fromStdin = std::make_shared<bool>(false);
    add->add_option("NAME", *name, "Client name")->required();
    add->add_flag("--password-stdin", *fromStdin, "Read the key from standard input");
    add->callback([=] {
        checkObjectName("client", *name);
        AuthBackend db = openExisting(*addDb.path);
        int code = 0;
        // Looks for the name with a default-made id, before the key is read, so a taken name ends
        // the command without a prompt.
        if (Client::exits(db, uuid::uuid(), name->c_str(), code)) throw Failure("client '" + *name + "' already exists");
        std::string key = readSecret("Key for " + *name, *fromStdin, true);
        ClientData c(uuid::uuid::generate());
        c.setName(name->c_str());
        c.setKey(key.c_str());
        Client::create(db, &c);
        std::cout << "added client " << *name << " (" << c.id().c_str() << ")" << std::endl;
    });

    auto* list = client->add_subcommand("list", "List clients");
    DbArg listDb;
    listDb.add(list);
    list->callback([=] {
        AuthBackend db = openExisting(*listDb.path);
        std::vector<uuid::uuid> ids;
        Client::list(db, ids);
        std::vector<std::string> rows;
        for (const auto& id : ids) {
            ClientData c(id);
            unsigned long position = 280;
            Client::info(db, c, position);
            rows.push_back(field([&] { return c.getName(); }));
        }
        std::sort(rows.begin(), rows.end());
        for (const auto& r : rows) std::cout << r << std::endl;
    });

    auto* show = client->add_subcommand("show", "Show a client (never its key)");
    DbArg showDb;
    showDb.add(show);
    auto showName = std::make_shared<std::string>();
    show->add_option("NAME", *showName, "Client name or id")->required();
    show->callback([=] {
        AuthBackend db = openExisting(*showDb.path);
        uuid::uuid id = findClient(db, *showName);
        ClientData c(id);
        unsigned long position = 280;
        Client::info(db, c, position);
        std::cout << "name:  " << field([&] { return c.getName(); }) << "\nid:    " << id.c_str()
                  << "\nkey:   " << (field([&] { return c.getKey(); }).empty() ? "not set" : "set") << std::endl;
    });

    // findClient is passed as it is, so remove resolves a name or id just as show does.
    addRemoveCommand(client, "client", "NAME", "Client name or id", findClient,
                     [](AuthBackend& db, const uuid::uuid& id) { Client::remove(db, id); });
}

// Resolves the service, takes its stored key or else its secret, builds the entries in memory and
// writes the file last. A failure on the way therefore happens before writeKeytab is called.
void addKeytab(CLI::App& app) {
    auto* keytab = app.add_subcommand(
        "keytab", "Write an MIT keytab with a service's key for every supported enctype, derived as the KDC derives them");
    auto db = std::make_shared<std::string>();
    auto realm = std::make_shared<std::string>();
    auto principal = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    keytab->add_option("--db", *db, "Database of the service's domain")->required();
    keytab->add_option("--realm", *realm, "Realm (default: the database's domain name upper-cased)");
    keytab->add_option("--service", *principal, "Service principal NAME/HOST")->required();
    keytab->add_option("-o,--output", *out, "Keytab file to write (mode 0600)")->required();
    keytab->callback([=] {
        refuseDatabaseOutput(*out, *db);
        AuthBackend handle = openExisting(*db);
        std::string r = realmOf(*db, *realm);
        auto [name, host] = splitPrincipal(*principal);
        // Uses the KDC's matching rule: if host/web.example is not stored but a host-less host
        // service is, that service's key material is used. An exact lookup would refuse a
        // principal that the KDC does answer.
        uuid::uuid id = findServicePrincipal(handle, name, host, false);
        ServiceData s(id);
        unsigned long position = 280;
        ServiceManager::info(handle, s, position);
        std::string krbkey;
        {
            // The inner block ends the silence right after this getter, so later messages still
            // reach stderr; krbkey is declared outside it to outlive the block.
            QuietStderr quiet;  // most services have no stored key
            krbkey = s.getKrbKey();
        }
        std::string secret = field([&] { return s.getSecret(); });
        // The empty string's keys are keys anyone can make: tickets for a
        // service holding them could be forged by anyone.
        if (krbkey.empty() && secret.empty())
            throw Failure("service " + *principal +
                          " has neither a key nor a secret; remove it and add it again with a secret");
        // Built from the requested name and host, not from the record found. A host-less service
        // thus gives different derived keys for different hosts from one secret, and a wrong realm
        // or host gives keys that do not match the KDC's.
        const std::string salt = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, r, name, host).salt();
        std::vector<KeytabEntry> entries;
        std::vector<std::string> components{name};
        // A host-less principal has one component; adding an empty second one would name a
        // different principal.
        if (!host.empty()) components.push_back(host);
        for (Krb5EncType etype : Krb5Crypto::supportedEnctypes()) {
            std::vector<std::uint8_t> key;
            if (!krbkey.empty()) {
                // A stored key is the one key of its length's SHA-1 type.
                key = hexDecode(krbkey);
                // 32 hex digits decode to 16 bytes and select AES-128, while 64 digits give 32
                // bytes and select AES-256. The loop skips the other enctypes, because a finished
                // key cannot be turned into a key of another type.
                const auto own = key.size() == 16 ? Krb5EncType::AES128_CTS_HMAC_SHA1_96
                                                  : Krb5EncType::AES256_CTS_HMAC_SHA1_96;
                if (etype != own) continue;
            } else {
                // Without a stored key, the same secret and salt are run through string2key once
                // per supported enctype, giving one entry for each.
                key = Krb5Crypto::string2key(secret, salt, etype);
            }
            entries.push_back({components, r, 1, 1, static_cast<std::uint16_t>(etype), key});
        }
        writeKeytab(*out, entries);
        std::cout << "wrote " << entries.size() << " keys for " << *principal << "@" << r << " to " << *out
                  << std::endl;
    });
}

}  // namespace

// Only registers commands; a database is opened when CLI11 runs the callback of the command that
// was chosen.
void addPrincipalCommands(CLI::App& app) {
    addService(app);
    addClient(app);
    addKeytab(app);
}

}  // namespace ombrel::cli
