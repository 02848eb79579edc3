// The user workload through the directory API, beside the same workload on
// SQLite as a baseline, at two sizes:
//   create  User::create of N users (name check, then the write)
//   exits   User::exits by a random login name
//   info    User::info of a random user (every field loaded)
//   edit    User::edit of one field (the mail address) for N/10 users
//   remove  User::remove of N/10 users
//   list    User::list of every user, counted per listed entry
// Reads (exits, info, list) report the best of several rounds.
// SQLite runs in WAL mode with synchronous=NORMAL, one transaction per
// create, edit and delete, and a unique index on the login name: the fair
// counterpart of a store that does not sync per write. Every (size, engine)
// pair runs in its own process.
//
// Usage: directory_bench [N ...]   (default: 10000 100000)

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "directory/user.h"
#include "store/backend.h"

using namespace ombrel;

namespace {

using Clock = std::chrono::steady_clock;

enum Op { CREATE, EXITS, INFO, EDIT, REMOVE, LIST, OPS };
const char* const OP_NAMES[OPS] = {"create", "exits", "info", "edit", "remove", "list/entry"};

struct Row {
    double opsPerSecond[OPS];
};

// Reads are measured in several rounds and the best round counts, so a
// burst of load from elsewhere on the machine does not decide the figure.
constexpr std::size_t LOOKUPS = 100000;
constexpr int READ_ROUNDS = 3;
constexpr int LIST_ROUNDS = 5;

void best(double& kept, double measured) {
    if (measured > kept) kept = measured;
}

double rate(std::size_t ops, Clock::time_point since) {
    return static_cast<double>(ops) / std::chrono::duration<double>(Clock::now() - since).count();
}

std::string hex128(std::mt19937_64& rng) {
    static const char digits[] = "0123456789abcdef";
    std::string s(128, '0');
    for (auto& c : s) c = digits[rng() & 15];
    return s;
}

std::string nameOf(std::size_t i) { return "user" + std::to_string(i); }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "directory_bench: %s\n", what);
    std::_Exit(2);
}

// delRecord reports each erased record on standard output; keep the table
// readable by sending those lines away while removing.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        close(devNull);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

Row runOmbrel(std::size_t n, const std::string& dir) {
    AuthBackend db(0, dir + "/users.db", "bench.example");
    std::mt19937_64 rng(1234);
    std::vector<uuid::uuid> ids;
    ids.reserve(n);
    Row row{};
    unsigned long position = 280;

    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        UserData user(uuid::uuid::generate());
        std::string name = nameOf(i);
        user.setUserName(name);
        user.setFirstName("First" + std::to_string(i));
        user.setLastName("Last" + std::to_string(i));
        user.setMail(name + "@bench.example");
        user.setPwHash(hex128(rng));
        User::create(db, &user);
        ids.push_back(user.id());
    }
    row.opsPerSecond[CREATE] = rate(n, t0);

    const uuid::uuid none;
    for (int round = 0; round < READ_ROUNDS; ++round) {
        t0 = Clock::now();
        std::size_t hits = 0;
        for (std::size_t i = 0; i < LOOKUPS; ++i) {
            int code = 0;
            hits += User::exits(db, none, nameOf(rng() % n), code);
        }
        best(row.opsPerSecond[EXITS], rate(LOOKUPS, t0));
        if (hits != LOOKUPS) fail("exits missed a user");
    }

    for (int round = 0; round < READ_ROUNDS; ++round) {
        t0 = Clock::now();
        std::size_t fields = 0;
        for (std::size_t i = 0; i < LOOKUPS; ++i) {
            UserData user(ids[rng() % n]);
            User::info(db, user, position);
            fields += user.count();
        }
        best(row.opsPerSecond[INFO], rate(LOOKUPS, t0));
        if (fields != LOOKUPS * 5) fail("info loaded the wrong fields");
    }

    t0 = Clock::now();
    for (std::size_t i = 0; i < n / 10; ++i) {
        UserData user(ids[i * 10]);
        user.setMail("changed" + std::to_string(i) + "@bench.example");
        if (!User::edit(db, user, position)) fail("edit wrote nothing");
    }
    row.opsPerSecond[EDIT] = rate(n / 10, t0);

    {
        QuietStdout quiet;
        t0 = Clock::now();
        for (std::size_t i = 0; i < n / 10; ++i) User::remove(db, ids[i * 10 + 5]);
        row.opsPerSecond[REMOVE] = rate(n / 10, t0);
    }

    for (int r = 0; r < LIST_ROUNDS; ++r) {
        t0 = Clock::now();
        std::vector<uuid::uuid> out;
        User::list(db, out);
        best(row.opsPerSecond[LIST], rate(out.size(), t0));
        if (out.size() != n - n / 10) fail("list has the wrong length");
    }
    return row;
}

// ---- the SQLite baseline ----

class Sqlite {
public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE users (uuid BLOB PRIMARY KEY, username TEXT, firstname TEXT, lastname TEXT, "
             "mail TEXT, pwhash TEXT, krbkey TEXT, avatar BLOB)");
        exec("CREATE UNIQUE INDEX users_username ON users(username)");
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) fail(error ? error : sql);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
        statements_.push_back(s);
        return s;
    }
    void step(sqlite3_stmt* s, int want) {
        if (sqlite3_step(s) != want) fail(sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

void bindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bindUuid(sqlite3_stmt* s, int i, const uuid::uuid& id) {
    sqlite3_bind_blob(s, i, id.bytes(), uuid::uuid::SIZE, SQLITE_TRANSIENT);
}
std::string column(sqlite3_stmt* s, int i) {
    const auto* text = sqlite3_column_text(s, i);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, i)) : std::string();
}

Row runSqlite(std::size_t n, const std::string& dir) {
    Sqlite db(dir + "/users.sqlite");
    sqlite3_stmt* begin = db.prepare("BEGIN IMMEDIATE");
    sqlite3_stmt* commit = db.prepare("COMMIT");
    sqlite3_stmt* insert = db.prepare(
        "INSERT INTO users (uuid, username, firstname, lastname, mail, pwhash) VALUES (?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* byName = db.prepare("SELECT uuid FROM users WHERE username = ?");
    sqlite3_stmt* byUuid = db.prepare(
        "SELECT username, firstname, lastname, mail, pwhash, krbkey, avatar FROM users WHERE uuid = ?");
    sqlite3_stmt* update = db.prepare("UPDATE users SET mail = ? WHERE uuid = ?");
    sqlite3_stmt* remove = db.prepare("DELETE FROM users WHERE uuid = ?");
    sqlite3_stmt* listAll = db.prepare("SELECT uuid FROM users");
    auto run = [&](sqlite3_stmt* s, int want) {
        db.step(s, want);
        sqlite3_reset(s);
    };
    auto transaction = [&](sqlite3_stmt* s) {
        run(begin, SQLITE_DONE);
        run(s, SQLITE_DONE);
        run(commit, SQLITE_DONE);
    };

    std::mt19937_64 rng(1234);
    std::vector<uuid::uuid> ids;
    ids.reserve(n);
    Row row{};

    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        uuid::uuid id = uuid::uuid::generate();
        std::string name = nameOf(i);
        bindUuid(insert, 1, id);
        bindText(insert, 2, name);
        bindText(insert, 3, "First" + std::to_string(i));
        bindText(insert, 4, "Last" + std::to_string(i));
        bindText(insert, 5, name + "@bench.example");
        bindText(insert, 6, hex128(rng));
        transaction(insert);
        ids.push_back(id);
    }
    row.opsPerSecond[CREATE] = rate(n, t0);

    for (int round = 0; round < READ_ROUNDS; ++round) {
        t0 = Clock::now();
        std::size_t hits = 0;
        for (std::size_t i = 0; i < LOOKUPS; ++i) {
            bindText(byName, 1, nameOf(rng() % n));
            if (sqlite3_step(byName) == SQLITE_ROW) ++hits;
            sqlite3_reset(byName);
        }
        best(row.opsPerSecond[EXITS], rate(LOOKUPS, t0));
        if (hits != LOOKUPS) fail("sqlite look-up missed a user");
    }

    for (int round = 0; round < READ_ROUNDS; ++round) {
        t0 = Clock::now();
        std::size_t loaded = 0;
        for (std::size_t i = 0; i < LOOKUPS; ++i) {
            bindUuid(byUuid, 1, ids[rng() % n]);
            if (sqlite3_step(byUuid) == SQLITE_ROW) {
                std::string fields[5];
                for (int c = 0; c < 5; ++c) fields[c] = column(byUuid, c);
                loaded += !fields[0].empty();
            }
            sqlite3_reset(byUuid);
        }
        best(row.opsPerSecond[INFO], rate(LOOKUPS, t0));
        if (loaded != LOOKUPS) fail("sqlite info missed a user");
    }

    t0 = Clock::now();
    for (std::size_t i = 0; i < n / 10; ++i) {
        bindText(update, 1, "changed" + std::to_string(i) + "@bench.example");
        bindUuid(update, 2, ids[i * 10]);
        transaction(update);
    }
    row.opsPerSecond[EDIT] = rate(n / 10, t0);

    t0 = Clock::now();
    for (std::size_t i = 0; i < n / 10; ++i) {
        bindUuid(remove, 1, ids[i * 10 + 5]);
        transaction(remove);
    }
    row.opsPerSecond[REMOVE] = rate(n / 10, t0);

    for (int r = 0; r < LIST_ROUNDS; ++r) {
        t0 = Clock::now();
        std::vector<uuid::uuid> out;
        while (sqlite3_step(listAll) == SQLITE_ROW)
            out.emplace_back(static_cast<const unsigned char*>(sqlite3_column_blob(listAll, 0)));
        sqlite3_reset(listAll);
        best(row.opsPerSecond[LIST], rate(out.size(), t0));
        if (out.size() != n - n / 10) fail("sqlite list has the wrong length");
    }
    return row;
}

// Runs one engine at one size in a child process and returns its figures.
Row measure(std::size_t n, bool sqlite) {
    char dirTemplate[] = "/tmp/ombrel-dirbench-XXXXXX";
    if (!mkdtemp(dirTemplate)) fail("mkdtemp");
    int pipefd[2];
    if (pipe(pipefd) != 0) fail("pipe");
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        Row row = sqlite ? runSqlite(n, dirTemplate) : runOmbrel(n, dirTemplate);
        if (write(pipefd[1], &row, sizeof row) != sizeof row) _exit(1);
        _exit(0);
    }
    close(pipefd[1]);
    Row row{};
    bool ok = read(pipefd[0], &row, sizeof row) == sizeof row;
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(dirTemplate);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a measuring process failed");
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};

    std::vector<Row> ombrel, sqlite;
    for (std::size_t n : sizes) {
        ombrel.push_back(measure(n, false));
        sqlite.push_back(measure(n, true));
    }

    std::printf("%-8s %-11s %14s %14s %8s\n", "N", "operation", "ombrel ops/s", "sqlite ops/s", "ratio");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (int op = 0; op < OPS; ++op) {
            double a = ombrel[i].opsPerSecond[op], b = sqlite[i].opsPerSecond[op];
            std::printf("%-8zu %-11s %14.0f %14.0f %8.2f\n", sizes[i], OP_NAMES[op], a, b, a / b);
        }
    }
    if (sizes.size() >= 2) {
        std::printf("\nper-op time growth %zu -> %zu (time per op at the larger size / at the smaller):\n",
                    sizes.front(), sizes.back());
        std::printf("%-11s %10s %10s\n", "operation", "ombrel", "sqlite");
        for (int op = 0; op < OPS; ++op)
            std::printf("%-11s %10.2f %10.2f\n", OP_NAMES[op],
                        ombrel.front().opsPerSecond[op] / ombrel.back().opsPerSecond[op],
                        sqlite.front().opsPerSecond[op] / sqlite.back().opsPerSecond[op]);
    }
    return 0;
}
