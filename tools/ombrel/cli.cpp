/*
 * Turns what a user types into what the sub-commands work on: a path or cluster name into an open
 * AuthBackend, a name into a record id, a prompt into a secret. Problems leave as Failure or
 * UsageError exceptions, so callers check no return codes. The signal handlers for hidden prompts
 * and for InterruptGuard reach their state through globals, because a handler receives just the
 * signal number. That state exists once per process, so prompts must not overlap and guards must
 * not nest.
 */
#include "ombrel/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "store/image_format.h"
#include "store/file.h"
#include "store/index.h"

namespace ombrel::cli {

namespace {

// End of input and an empty line both give "", and readSecret refuses both. One trailing carriage
// return is dropped, so "pw\r\n" from a file with DOS line ends still yields "pw".
std::string readLine(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return {};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The terminal settings to put back when a signal ends the process while
// echo is off (Ctrl-C at a password prompt), so the shell is not left blind.
termios g_promptSaved{};
constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The default action is put back before raise, so the process dies of the signal itself and its
// parent sees that status. The signal is blocked while its handler runs, so the raised one takes
// effect on return.
extern "C" void restoreEchoAndDie(int sig) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_promptSaved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Reads one line from the terminal with echo off, restoring it afterwards.
std::string promptHidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    termios saved{};
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    struct sigaction previous[std::size(PROMPT_SIGNALS)] {};
    if (restore) {
        // Must be filled before the handlers below are installed, since they write it back to the
        // terminal.
        g_promptSaved = saved;
        struct sigaction sa {};
        sa.sa_handler = restoreEchoAndDie;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
            sigaction(PROMPT_SIGNALS[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN) sigaction(PROMPT_SIGNALS[i], &sa, nullptr);  // nohup stays nohup
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);  // keep what was typed (or pasted) early
    }
    std::string line = readLine(std::cin);
    if (restore) {
        // Echo comes back while the restoring handlers are still in place. In the reverse order a
        // signal between the two steps could end the process with echo off.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) sigaction(PROMPT_SIGNALS[i], &previous[i], nullptr);
    }
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    std::cerr << std::endl;
    return line;
}

// Text that parses as a UUID is looked up as an id and nothing else, so a record whose name looks
// like a UUID is found by its id alone. The index is brought up to date first, under the same
// shared guard as the look-up.
uuid::uuid findByName(AuthBackend& db, int recordType, const std::string& what, const std::string& nameOrId) {
    bool isId = false;
    uuid::uuid id = uuid::uuid::parse(nameOrId, &isId);
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    if (isId) {
        if (index->findByUuid(recordType, id)) return id;
    } else if (index->findByName(recordType, image::nameField(recordType), nameOrId, id)) {
        return id;
    }
    throw Failure("no " + what + " named '" + nameOrId + "'");
}

}  // namespace

std::string readSecret(const std::string& prompt, bool fromStdin, bool confirm) {
    std::string secret;
    if (fromStdin) {
        secret = readLine(std::cin);
    } else {
        // Piped input without --password-stdin is an error here, before anything is read from it.
        if (!isatty(STDIN_FILENO)) throw UsageError("no terminal to ask for the secret; use --password-stdin");
        secret = promptHidden(prompt + ": ");
        if (confirm && promptHidden("Again: ") != secret) throw Failure("the two entries differ");
    }
    if (secret.empty()) throw Failure("an empty secret is not accepted");
    return secret;
}

AuthBackend openExisting(const std::string& path) {
    // The prefix counts only at the very start: "cluster:corp" opens the domain "corp". This test
    // comes before the file check, so a local file of that name has to be given as
    // "./cluster:corp".
    if (path.rfind(CLUSTER_DB_PREFIX, 0) == 0) return openClusteredDomain(path.substr(std::string(CLUSTER_DB_PREFIX).size()));
    if (access(path.c_str(), F_OK) != 0) throw Failure("no database at " + path + " (create one with 'ombrel init')");
    // Say plainly why an existing path cannot be used (the store's own words
    // for a failure speak of creating it). A database this user may only
    // read is fine: the store opens it read-only and refuses any change,
    // naming the file.
    int probe = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Just the errors that mean "may not write" earn a second, read-only try. Others, such as
    // EISDIR for a directory, go straight to the Failure below with their own text.
    if (probe < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        probe = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (probe < 0) {
        // Saved first, because building the message can change errno.
        const int err = errno;
        throw Failure("cannot open the database " + path + ": " + std::strerror(err));
    }
    close(probe);
    return AuthBackend(0, path, databaseName(path));
}

bool isDatabaseFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then rejects it. A file shorter than a header fails the pread comparison and is
    // no database either.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char header[image::HEADER_SIZE];
    struct stat st {};
    bool database = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                    image::validImageHeader(header, 1);
    close(fd);
    return database;
}

void refuseDatabaseOutput(const std::string& output, const std::string& database) {
    if (output.empty() || output == "-") return;
    struct stat out {};
    if (stat(output.c_str(), &out) != 0) return;  // nothing there yet
    struct stat db {};
    // Device and inode are compared rather than the text of the paths, so another spelling, a
    // symlink or a hard link to the database is caught too.
    if (!database.empty() && stat(database.c_str(), &db) == 0 && db.st_dev == out.st_dev && db.st_ino == out.st_ino)
        throw Failure("refusing to write " + output + ": it is the database " + database);
    if (isDatabaseFile(output)) throw Failure("refusing to write " + output + ": it is an ombrel database");
}

std::string databaseName(const std::string& path) {
    // A clustered domain's database is named after the domain.
    if (path.rfind(CLUSTER_DB_PREFIX, 0) == 0) return path.substr(std::string(CLUSTER_DB_PREFIX).size());
    std::ifstream in(path, std::ios::binary);
    char header[image::HEADER_SIZE] = {};
    // A file that is missing or shorter than a header gives an empty name; realmOf turns that into
    // a request for --realm.
    if (!in.read(header, sizeof header)) return {};
    const char* name = header + image::HEADER_NAME_OFFSET;
    // strnlen bounds the read when no zero byte ends the name within MAX_NAME_LENGTH.
    return std::string(name, strnlen(name, image::MAX_NAME_LENGTH));
}

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char above 0x7f can be; hence the
    // cast to unsigned char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string realmOf(const std::string& path, const std::string& given) {
    if (!given.empty()) return given;
    std::string name = databaseName(path);
    if (name.empty()) throw Failure("the database at " + path + " has no domain name; give --realm");
    return upper(name);
}

uuid::uuid findUser(AuthBackend& db, const std::string& n) { return findByName(db, image::RECORD_USER, "user", n); }
uuid::uuid findGroup(AuthBackend& db, const std::string& n) { return findByName(db, image::RECORD_GROUP, "group", n); }
uuid::uuid findGpo(AuthBackend& db, const std::string& n) { return findByName(db, image::RECORD_GPO, "policy", n); }
uuid::uuid findService(AuthBackend& db, const std::string& n) {
    return findByName(db, image::RECORD_SERVICE, "service", n);
}
uuid::uuid findClient(AuthBackend& db, const std::string& n) {
    return findByName(db, image::RECORD_CLIENT, "client", n);
}
uuid::uuid findDomain(AuthBackend& db, const std::string& n) {
    return findByName(db, image::RECORD_DOMAIN, "domain", n);
}

namespace {

// The earlier sink is held by value inside the new one, so nested QuietLines form a chain: each
// drops its own stream and hands the rest on. An empty earlier sink stands for the default writer.
diag::Sink dropping(diag::Stream dropped, diag::Sink previous) {
    return [dropped, previous = std::move(previous)](const diag::Line& line) {
        if (line.stream == dropped) return;
        if (previous)
            previous(line);
        else
            diag::writeDefault(line);
    };
}

}  // namespace

QuietLines::QuietLines(diag::Stream stream) : scope_(dropping(stream, diag::currentSink())) {}

void configureFromEnvironment() {
    if (const char* wait = std::getenv("OMBREL_LOCK_WAIT"); wait && *wait) {
        char* end = nullptr;
        double seconds = std::strtod(wait, &end);
        // The whole text has to be a number: "1.5" becomes 1500 ms, while "10s" leaves end at the
        // 's' and is refused. Zero is allowed, and 86400 caps the wait at a day.
        if (*end != '\0' || seconds < 0 || seconds > 86400) throw UsageError("OMBREL_LOCK_WAIT must be a number of seconds");
        File::setLockWait(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    }
}

// Whether to draw is settled once, here. The total > 0 test also protects draw, which divides by
// total_.
Progress::Progress(std::string what, std::uint64_t total, std::string unit, std::uint64_t minimum)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total),
      shown_(total >= minimum && total > 0 && stderrIsTerminal()), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
}

void Progress::update(std::uint64_t done) {
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    // The first call and one that reaches the total skip the 200 ms limit, so a short job still
    // shows a bar and a finished one shows 100%.
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(200) && done < total_) return;
    lastDraw_ = now;
    draw(done);
}

void Progress::draw(std::uint64_t done) {
    // Without this clamp, filled could exceed WIDTH and the count of padding blanks would go
    // negative.
    if (done > total_) done = total_;
    constexpr int WIDTH = 30;
    const double fraction = static_cast<double>(done) / static_cast<double>(total_);
    // With 250 of 1000 done after 5 seconds, fraction is 0.25 and filled is 7 (7.5 cut down), so
    // the bar has 7 marks and 23 blanks. The rate is 50/s, which leaves 750 / 50 = 15 seconds.
    const int filled = static_cast<int>(fraction * WIDTH);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char line[256];
    std::string bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(WIDTH - filled, ' ');
    if (rate > 0 && done < total_) {
        const double left = static_cast<double>(total_ - done) / rate;
        std::snprintf(line, sizeof line, "%s [%s] %3d%% %llu/%llu %s, %.0f/s, %.0fs left", what_.c_str(), bar.c_str(),
                      static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total_), unit_.c_str(), rate, left);
    } else {
        std::snprintf(line, sizeof line, "%s [%s] %3d%% %llu/%llu %s", what_.c_str(), bar.c_str(),
                      static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total_), unit_.c_str());
    }
    // Returning to column one and erasing to the end of the line keeps a shorter text from leaving
    // the tail of a longer one behind.
    std::cerr << "\r\033[K" << line << std::flush;
    drawn_ = true;
}

namespace {
// volatile sig_atomic_t is the type a handler may portably write while the main program reads it.
volatile std::sig_atomic_t g_interrupted = 0;
struct sigaction g_savedInt, g_savedTerm;
extern "C" void noteInterrupt(int) { g_interrupted = 1; }
}  // namespace

InterruptGuard::InterruptGuard() {
    // Cleared before the handlers go in, so an old interrupt does not count and one that arrives
    // right after installation is not wiped out.
    g_interrupted = 0;
    // sa_flags stays 0, without SA_RESTART, so a blocking call cut short by the signal can fail
    // with EINTR.
    struct sigaction sa {};
    sa.sa_handler = noteInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_savedInt);
    sigaction(SIGTERM, &sa, &g_savedTerm);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &g_savedInt, nullptr);
    sigaction(SIGTERM, &g_savedTerm, nullptr);
}

bool InterruptGuard::interrupted() { return g_interrupted != 0; }

std::string databaseArgument(const std::string& dbOption, std::vector<std::string*> positionals) {
    if (dbOption.empty()) {
        if (positionals.empty() || positionals[0]->empty()) throw UsageError("give the database (DB or --db)");
        return *positionals[0];
    }
    // With --db, what was parsed as DB is the first name, and so on.
    if (!positionals.empty() && !positionals.back()->empty())
        throw UsageError("give the database once (DB or --db), not both");
    // Runs from the back so that each value is copied on before its own slot is overwritten.
    for (std::size_t i = positionals.size(); i-- > 1;) *positionals[i] = *positionals[i - 1];
    if (!positionals.empty()) positionals[0]->clear();
    return dbOption;
}

void checkObjectName(const std::string& what, const std::string& name) {
    if (name.empty()) throw UsageError("a " + what + " name must not be empty");
    if (name.size() > image::MAX_NAME_LENGTH)
        throw UsageError("a " + what + " name must be at most " + std::to_string(image::MAX_NAME_LENGTH) + " bytes");
    // Only the two ends are tested; blanks inside a name pass.
    if (std::isspace(static_cast<unsigned char>(name.front())) || std::isspace(static_cast<unsigned char>(name.back())))
        throw UsageError("a " + what + " name must not begin or end with whitespace");
    for (unsigned char c : name) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted; the length limit above counts
        // bytes, not characters.
        if (c < 0x20 || c == 0x7f) throw UsageError("a " + what + " name must not contain control characters");
        // In the text form of a Kerberos principal '/' separates components and '@' begins the
        // realm.
        if (c == '/' || c == '@') throw UsageError("a " + what + " name must not contain '/' or '@'");
    }
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void addRemoveCommand(CLI::App* parent, const std::string& kind, const std::string& argName,
                      const std::string& argHelp, std::function<uuid::uuid(AuthBackend&, const std::string&)> find,
                      std::function<void(AuthBackend&, const uuid::uuid&)> remove) {
    auto* cmd = parent->add_subcommand("remove", "Remove a " + kind);
    DbArg db;
    db.add(cmd);
    auto name = std::make_shared<std::string>();
    cmd->add_option(argName, *name, argHelp)->required();
    // Captured by copy: the callback runs during parsing, after this function has returned, and
    // its shared pointers keep the option values alive until then.
    cmd->callback([=] {
        AuthBackend database = openExisting(*db.path);
        const uuid::uuid id = find(database, *name);
        {
            QuietStdout quiet;
            remove(database, id);
        }
        std::cout << "removed " << kind << " " << *name << std::endl;
    });
}

}  // namespace ombrel::cli
