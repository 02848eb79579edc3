#pragma once
// Shared pieces of the `ombrel` command: error classes that map to exit
// codes, secret prompts, database opening and name look-ups.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/diag/diag.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"

namespace ombrel {
class Cluster;
struct ClusterConfig;
}

namespace ombrel::cli {

// A failure the user can act on; printed as one line, exit code 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Wrong use of the command line; exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a secret: one line from standard input with --password-stdin, else
// from the terminal without echo (asking twice when `confirm`). Never from
// the command line.
std::string readSecret(const std::string& prompt, bool fromStdin, bool confirm);

// Opens an existing database file; a missing file is a Failure, so a typo
// never creates an empty database. "cluster:NAME" opens the clustered
// domain NAME instead (see openClusteredDomain).
AuthBackend openExisting(const std::string& path);

// Clustered domains (cmd_cluster.cpp). The command joins the cluster as a
// client, without pieces, for as long as it runs.
inline constexpr const char* CLUSTER_DB_PREFIX = "cluster:";
void useClusterConfig(const std::string& path);
// --cluster, else OMBREL_CLUSTER, else empty.
std::string clusterConfigPath();
// Joins once per process: as a storage node with the configuration as it
// stands (asNode) or as a client; waits up to waitSeconds for peers.
Cluster& joinCluster(const std::string& configPath, bool asNode, int waitSeconds);
void leaveCluster();
// A node started from `config`: its block server listening (within 10 s),
// its peers waited for up to waitSeconds, marked ready (its domains are what
// the cluster's registry names); a Failure otherwise. `quiet` leaves out its
// start-up lines.
std::unique_ptr<Cluster> startClusterNode(const ClusterConfig& config, bool quiet, int waitSeconds);
// A clustered domain the cluster's registry names; a Failure otherwise.
AuthBackend openClusteredDomain(const std::string& name);
// Records a new clustered domain in the cluster's registry.
void createClusteredDomain(const std::string& configPath, const std::string& name);
// Refuses (a Failure) an output path that names the database `database`
// (after symlinks: same device and inode) or any other existing database
// file, so a typo in -o never replaces a database. "-" and "" pass.
void refuseDatabaseOutput(const std::string& output, const std::string& database);
// Whether `path` is an existing file that begins with a database header.
bool isDatabaseFile(const std::string& path);
// The name stored in a database's header (the domain it was created for).
std::string databaseName(const std::string& path);

// The realm of a database: the given one, else its header name upper-cased.
std::string realmOf(const std::string& path, const std::string& given);
std::string upper(std::string text);

// Name → id look-ups through the record index; a Failure when unknown. A
// text that parses as a UUID is taken as the id itself.
uuid::uuid findUser(AuthBackend& db, const std::string& nameOrId);
uuid::uuid findGroup(AuthBackend& db, const std::string& nameOrId);
uuid::uuid findGpo(AuthBackend& db, const std::string& nameOrId);
uuid::uuid findService(AuthBackend& db, const std::string& nameOrId);
uuid::uuid findClient(AuthBackend& db, const std::string& nameOrId);
uuid::uuid findDomain(AuthBackend& db, const std::string& nameOrId);

// Drops the library's diagnostic lines bound for one stream while it lives;
// lines bound for the other go on to the sink in use before. The store reports
// each erased record on standard output and each missing optional field on
// standard error, which is noise for a person at a terminal. The command's
// own output is untouched.
class QuietLines {
public:
    explicit QuietLines(diag::Stream stream);

private:
    diag::ScopedSink scope_;
};
struct QuietStdout : QuietLines {
    QuietStdout() : QuietLines(diag::Stream::Out) {}
};
struct QuietStderr : QuietLines {
    QuietStderr() : QuietLines(diag::Stream::Err) {}
};

// Settings taken from the environment before any database is opened:
// OMBREL_LOCK_WAIT, the seconds a writer waits for another holder of a
// database's lock (default 30).
void configureFromEnvironment();

// Whether standard error is a terminal (progress is shown only then).
bool stderrIsTerminal();

// A progress bar on standard error while it lives: the bar, done/total with
// `unit`, the rate and the time left, redrawn at most five times a second and
// cleared at the end. Silent unless standard error is a terminal and the job
// has at least `minimum` units.
class Progress {
public:
    Progress(std::string what, std::uint64_t total, std::string unit, std::uint64_t minimum = 0);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(std::uint64_t done);

private:
    void draw(std::uint64_t done);
    std::string what_, unit_;
    std::uint64_t total_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

// While it lives, SIGINT and SIGTERM only set a flag, so a long job can stop
// at a safe point and undo its work; the previous handlers come back after.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool interrupted();
};

// The database of a command that takes it as its first positional argument
// or as --db. Returns the database path and shifts the positional values
// when --db was given ("domain add --db A.db corp" is "domain add A.db corp").
std::string databaseArgument(const std::string& dbOption, std::vector<std::string*> positionals);

// Names of users, groups and clients: refused (a UsageError) when empty, with
// control characters, '/' or '@', or longer than 254 bytes.
void checkObjectName(const std::string& what, const std::string& name);

// The --db option of a sub-command that works on one domain's database.
struct DbArg {
    std::shared_ptr<std::string> path = std::make_shared<std::string>();
    void add(CLI::App* cmd) { cmd->add_option("--db", *path, "Database of the domain")->required(); }
};

// `PARENT remove ARG --db PATH`: finds the object ARG names with `find`,
// removes it with `remove` while the store's lines about erased records are
// dropped, and prints "removed KIND ARG".
void addRemoveCommand(CLI::App* parent, const std::string& kind, const std::string& argName,
                      const std::string& argHelp, std::function<uuid::uuid(AuthBackend&, const std::string&)> find,
                      std::function<void(AuthBackend&, const uuid::uuid&)> remove);

// Each command group adds its sub-commands to the application.
void addAdminCommands(CLI::App& app);      // init, domain
void addUserCommands(CLI::App& app);       // user, group, gpo, session
void addPrincipalCommands(CLI::App& app);  // service, client, keytab
void addDataCommands(CLI::App& app);       // export, import, vacuum
void addKerberosCommands(CLI::App& app);   // kdc, kinit
void addNodeCommands(CLI::App& app);       // node
void addCheckCommand(CLI::App& app);       // check
void addClusterCommands(CLI::App& app);    // cluster, and the top-level --cluster option

}  // namespace ombrel::cli
