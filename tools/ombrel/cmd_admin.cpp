// ombrel init, ombrel domain add|list|show|remove

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include "directory/domain.h"
#include "directory/gpo.h"
#include "ombrel/cli.h"

namespace ombrel::cli {

namespace {

// The built-in policy objects, so they can be granted before any session
// was opened; those already there are kept.
void createBuiltInPolicies(AuthBackend& db) {
    // One exclusive guard covers the whole loop, so no other user of the lock can come between an
    // exists test and the create that depends on it.
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    // A row whose first entry is null ends the table.
    for (const auto* row = gpo_default; (*row)[0]; ++row) {
        uuid::uuid id = uuid::uuid::parse((*row)[0]);
        int code = 0;
        // Skipping what is there lets "domain add" run this on a --path file that already was a
        // database, without touching policies an administrator may have changed.
        if (Gpo::exists(db, id, (*row)[1], code)) continue;
        GpoData gpo(id);
        gpo.setName((*row)[1]);
        gpo.setDesc((*row)[2]);
        // Exactly "true" turns the policy on; other text in the table means false.
        gpo.setGpoValue(std::string((*row)[3]) == "true");
        Gpo::create(db, &gpo);
    }
}

// What the commands print and compare about a domain. The meaning of options depends on storage: a
// file path for STORAGE_FILE, "cluster:NAME" for type 2.
struct DomainRow {
    uuid::uuid id;
    std::string name;
    int storage = 0;
    std::string options;
};

DomainRow loadDomain(AuthBackend& db, const uuid::uuid& id) {
    DomainData d(id);
    unsigned long position = 280;
    Domain::info(db, d, position);
    DomainRow row{id, d.getDomainName(), 0, {}};
    // The storage type alone may be absent. An exception from reading the name or the options is
    // not caught here and ends the command.
    try {
        row.storage = d.getStorageType();
    } catch (const std::exception&) {
        // No storage type stored: a local file (0).
    }
    row.options = d.getStorageOptions();
    return row;
}

// The KDC serves one realm per name: a new domain must not take the realm of
// the administration database itself or of a domain it already has.
void refuseTakenRealm(AuthBackend& db, const std::string& adminPath, const std::string& name) {
    // Realms are compared, not names, so names that differ only in case collide: "Corp" and "corp"
    // both have the realm CORP.
    const std::string realm = upper(name);
    const std::string own = databaseName(adminPath);
    // An administration database without a name in its header has no realm to clash with, so this
    // test is passed over.
    if (!own.empty() && upper(own) == realm)
        throw Failure("domain '" + name + "' would have realm " + realm + ", the realm of the administration domain '" +
                      own + "' itself");
    std::vector<uuid::uuid> ids;
    Domain::list(db, ids);
    for (const uuid::uuid& id : ids) {
        const DomainRow row = loadDomain(db, id);
        if (upper(row.name) == realm)
            throw Failure("domain '" + name + "' would have realm " + realm + ", already the realm of domain '" +
                          row.name + "'");
    }
}

// Each realm is served from a database of its own: a domain's file must be
// neither the administration database nor another domain's (a second realm
// over the same users).
void refuseTakenDatabase(AuthBackend& db, const std::string& adminPath, const std::string& path) {
    struct stat wanted {};
    if (stat(path.c_str(), &wanted) != 0) return;  // a new file
    // Compares device and inode, so a symlink, a hard link or another spelling of the same file is
    // recognised. A recorded file that no longer exists matches nothing.
    auto same = [&](const std::string& other) {
        struct stat st {};
        return stat(other.c_str(), &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino;
    };
    if (same(adminPath)) throw Failure(path + " is the administration database itself; give the domain a file of its own");
    std::vector<uuid::uuid> ids;
    Domain::list(db, ids);
    for (const uuid::uuid& id : ids) {
        const DomainRow row = loadDomain(db, id);
        // The storage test comes first because the options of a clustered domain are not a path.
        if (row.storage == STORAGE_FILE && same(row.options))
            throw Failure(path + " is already the database of domain '" + row.name + "'");
    }
}

}  // namespace

// Running this only registers the commands; a callback runs when the parser meets its command. The
// options write into strings held by shared pointers, which the callbacks copy, so the values
// outlive this function. Errors leave the callbacks as UsageError or Failure.
void addAdminCommands(CLI::App& app) {
    auto* init = app.add_subcommand("init", "Create an administration database");
    auto initDb = std::make_shared<std::string>();
    auto initDomain = std::make_shared<std::string>("ombrel");
    init->add_option("DB", *initDb, "Path of the new database file")->required();
    init->add_option("--domain", *initDomain, "Name of the administration domain (its realm is the upper-cased name)")
        ->capture_default_str();
    init->callback([initDb, initDomain] {
        if (initDb->empty()) throw UsageError("give the path of the new database");
        // The refusal has to be made here: the AuthBackend constructor also accepts an existing
        // database, which "domain add" relies on for --path.
        if (access(initDb->c_str(), F_OK) == 0) throw Failure(*initDb + " already exists");
        if (initDomain->empty()) throw UsageError("--domain must not be empty");
        // checkObjectName refuses whitespace only at the ends of a name; a domain name may not
        // have it inside either.
        if (initDomain->find_first_of(" \t\n\r\v\f") != std::string::npos) throw UsageError("a domain name must not contain whitespace");
        checkObjectName("domain", *initDomain);  // a realm name: no '/' or '@'
        AuthBackend db(STORAGE_FILE, *initDb, *initDomain);
        createBuiltInPolicies(db);
        std::cout << "created " << *initDb << " for domain " << *initDomain << " (realm " << upper(*initDomain)
                  << ")" << std::endl;
    });

    auto* domain = app.add_subcommand("domain", "Manage the domains (realms) of an administration database");
    domain->require_subcommand(1);

    auto* add = domain->add_subcommand("add", "Add a domain kept in its own database file");
    auto addDb = std::make_shared<std::string>();
    auto addName = std::make_shared<std::string>();
    auto addPath = std::make_shared<std::string>();
    auto addDbOption = std::make_shared<std::string>();
    add->add_option("DB", *addDb, "Administration database");
    add->add_option("NAME", *addName, "Domain name (its realm is the upper-cased name)");
    add->add_option("--db", *addDbOption, "Administration database (instead of DB)");
    add->add_option("--path", *addPath, "Database file of the domain (default: NAME.db beside DB)");
    auto addCluster = std::make_shared<std::string>();
    add->add_option("--cluster", *addCluster,
                    "Keep the domain in the cluster of this node configuration (storage type 2) instead of a file");
    // DB and NAME are handed to databaseArgument in the order they were declared, since with --db
    // it moves the value parsed as DB over to NAME.
    add->callback([addDb, addName, addPath, addDbOption, addCluster] {
        *addDb = databaseArgument(*addDbOption, {addDb.get(), addName.get()});
        if (addName->empty()) throw UsageError("give the domain's NAME");
        if (addName->find_first_of(" \t\n\r\v\f") != std::string::npos) throw UsageError("a domain name must not contain whitespace");
        checkObjectName("domain", *addName);  // a realm name, and the file NAME.db beside the database
        AuthBackend db = openExisting(*addDb);
        if (!addCluster->empty()) {
            if (!addPath->empty()) throw UsageError("--path and --cluster exclude each other");
            int code = 0;
            if (Domain::exits(db, uuid::uuid(), *addName, code))
                throw Failure("domain '" + *addName + "' already exists");
            // Both refusals come before the cluster is touched, so a rejected name leaves nothing
            // in its registry.
            refuseTakenRealm(db, *addDb, *addName);
            createClusteredDomain(*addCluster, *addName);
            // The local record is written after the registry entry, so when createClusteredDomain
            // throws, no record points to a domain the cluster does not have.
            DomainData d(uuid::uuid::generate());
            d.setDomainName(*addName);
            d.setStorageType(2);
            // The stored text, such as "cluster:corp", is in the same form openExisting takes as a
            // database path.
            d.setStorageOptions(CLUSTER_DB_PREFIX + *addName);
            Domain::create(db, &d);
            leaveCluster();
            std::cout << "added clustered domain " << *addName << " (realm " << upper(*addName)
                      << "); its database is " << CLUSTER_DB_PREFIX << *addName << std::endl;
            return;
        }
        std::string path = *addPath;
        // For DB "/srv/admin.db" and NAME "corp" this gives "/srv/corp.db". A bare "admin.db" has
        // an empty parent, which gives "corp.db", and the next line completes it from the current
        // directory.
        if (path.empty()) path = (std::filesystem::path(*addDb).parent_path() / (*addName + ".db")).string();
        // The path is stored in the record, and a relative one would mean another file to a
        // command started elsewhere.
        if (path.front() != '/') path = std::filesystem::absolute(path).string();
        int code = 0;
        if (Domain::exits(db, uuid::uuid(), *addName, code)) throw Failure("domain '" + *addName + "' already exists");
        refuseTakenRealm(db, *addDb, *addName);
        // Has to come before the file is opened below, which would add built-in policies to a
        // database that belongs to another realm.
        refuseTakenDatabase(db, *addDb, path);
        // The domain's own database first: when it cannot be made (a missing
        // directory, a file that is not a database), no record names it.
        const bool existed = access(path.c_str(), F_OK) == 0;
        {
            // The inner block closes the new database before its record is added to the
            // administration database.
            AuthBackend created(STORAGE_FILE, path, *addName);
            createBuiltInPolicies(created);
        }
        DomainData d(uuid::uuid::generate());
        d.setDomainName(*addName);
        d.setStorageType(STORAGE_FILE);
        d.setStorageOptions(path);
        try {
            Domain::create(db, &d);
        } catch (...) {
            // Removes the file only if it was not there before this command; a database the user
            // brought along is kept. The bare throw then passes the first error on unchanged.
            if (!existed) unlink(path.c_str());
            throw;
        }
        std::cout << "added domain " << *addName << " (realm " << upper(*addName) << ") at " << path << std::endl;
    });

    auto* list = domain->add_subcommand("list", "List the domains");
    auto listDb = std::make_shared<std::string>();
    auto listDbOption = std::make_shared<std::string>();
    list->add_option("DB", *listDb, "Administration database");
    list->add_option("--db", *listDbOption, "Administration database (instead of DB)");
    list->callback([listDb, listDbOption] {
        // DB is the sole positional here, so giving it together with --db is refused rather than
        // shifted.
        AuthBackend db = openExisting(databaseArgument(*listDbOption, {listDb.get()}));
        std::vector<uuid::uuid> ids;
        Domain::list(db, ids);
        std::vector<DomainRow> rows;
        for (const auto& id : ids) rows.push_back(loadDomain(db, id));
        // Sorted byte by byte, so upper-case names come before lower-case ones: "Zeta" is listed
        // ahead of "alpha".
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& r : rows) std::cout << r.name << "\t" << upper(r.name) << "\t" << r.options << std::endl;
    });

    auto* show = domain->add_subcommand("show", "Show one domain");
    auto showDb = std::make_shared<std::string>();
    auto showName = std::make_shared<std::string>();
    auto showDbOption = std::make_shared<std::string>();
    show->add_option("DB", *showDb, "Administration database");
    show->add_option("NAME", *showName, "Domain name or id");
    show->add_option("--db", *showDbOption, "Administration database (instead of DB)");
    show->callback([showDb, showName, showDbOption] {
        const std::string path = databaseArgument(*showDbOption, {showDb.get(), showName.get()});
        // Without --db a lone argument counts as DB, so "domain show corp" ends here and not with
        // a missing database called "corp".
        if (showName->empty()) throw UsageError("give the domain's NAME");
        AuthBackend db = openExisting(path);
        // The name printed below is the stored one, also when the user gave an id.
        DomainRow r = loadDomain(db, findDomain(db, *showName));
        // A record without a storage type was loaded as 0 and so prints "file".
        std::cout << "name:     " << r.name << "\nrealm:    " << upper(r.name) << "\nid:       " << r.id.c_str()
                  << "\nstorage:  " << (r.storage == 0 ? "file" : r.storage == 2 ? "cluster" : "unknown")
                  << "\noptions:  " << r.options << std::endl;
    });

    auto* remove = domain->add_subcommand("remove", "Remove a domain record (its database file is kept)");
    auto remDb = std::make_shared<std::string>();
    auto remName = std::make_shared<std::string>();
    auto remDbOption = std::make_shared<std::string>();
    remove->add_option("DB", *remDb, "Administration database");
    remove->add_option("NAME", *remName, "Domain name or id");
    remove->add_option("--db", *remDbOption, "Administration database (instead of DB)");
    remove->callback([remDb, remName, remDbOption] {
        const std::string path = databaseArgument(*remDbOption, {remDb.get(), remName.get()});
        if (remName->empty()) throw UsageError("give the domain's NAME");
        AuthBackend db = openExisting(path);
        // Looked up before the removal, so an unknown name ends in a Failure with nothing changed.
        uuid::uuid id = findDomain(db, *remName);
        {
            QuietStdout quiet;
            // Takes away the record alone; neither the domain's file nor its entry in a cluster's
            // registry is addressed here.
            Domain::remove(db, id);
        }
        // Repeats what the user typed, which may be an id instead of the name.
        std::cout << "removed domain " << *remName << std::endl;
    });
}

}  // namespace ombrel::cli
