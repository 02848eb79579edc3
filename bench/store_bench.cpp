// Record-store workload at two sizes, printed as a table:
//   create (with an index name check before each, as the directory does),
//   name look-ups through the index, getRecord of random objects, editRecord of
//   one field, delRecord, and vacuum. Each size runs in its own process so the
//   peak RSS belongs to that size alone.
//
// Each size runs ROUNDS times and the best figure of each step is kept, so a
// busy machine disturbs the comparison between sizes less.
//
// Usage: store_bench [N ...]   (default: 10000 100000)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/backend.h"
#include "store/data.h"
#include "store/image_format.h"
#include "store/index.h"

using namespace ombrel;

namespace {

using Clock = std::chrono::steady_clock;

// One run's figures. The child sends it through a pipe as raw bytes, so it must stay trivially
// copyable: a string or pointer member would be meaningless in the parent.
struct Row {
    double createOps, lookupOps, getOps, editOps, deleteOps, vacuumSeconds;
    long peakRssKb;
    long long fileBytesBefore, fileBytesAfter;
};

// Passes size() + 1 so the terminating NUL is part of the value: "user7" goes in with a size of 6.
// The slot result is not used here.
void setText(AuthData& chain, const char* field, const std::string& value) {
    AuthData::Record* slot = nullptr;
    setAuthData<char>(image::RECORD_USER, image::DATA_TEXT, &chain, &slot, field, value.c_str(), value.size() + 1);
}

// Takes one draw per digit and keeps its low four bits, which index the 16 digits exactly. Each
// call advances the shared generator by 128 draws.
std::string hex128(std::mt19937_64& rng) {
    static const char digits[] = "0123456789abcdef";
    std::string s(128, '0');
    for (auto& c : s) c = digits[rng() & 15];
    return s;
}

double opsPerSecond(std::size_t ops, Clock::duration d) {
    return static_cast<double>(ops) / std::chrono::duration<double>(d).count();
}

// The steps depend on their order: creation fills ids for the later ones, look-ups and reads
// expect every record to exist, and vacuum comes after the deletions. An unexpected result aborts
// the process.
Row run(std::size_t n, const std::string& dir) {
    const std::string path = dir + "/bench.db";
    AuthBackend db(0, path, "bench.example");
    RecordIndex* index = db.getIndex();
    // The fixed seed repeats the same hashes and random picks in every round; the record ids do
    // not come from it.
    std::mt19937_64 rng(1234);
    std::vector<uuid::uuid> ids;
    // Reserved up front so that vector growth stays out of the timed loop.
    ids.reserve(n);
    Row row{};

    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "user" + std::to_string(i);
        {
            // The inner scope releases this shared guard before createRecord runs.
            AuthBackend::Guard guard(db, AuthBackend::Shared);
            index->ensureCurrent(db);
            uuid::uuid existing;
            if (index->findByName(image::RECORD_USER, "username", name, existing)) std::abort();
        }
        AuthData user(uuid::uuid::generate());
        setText(user, "username", name);
        setText(user, "firstname", "First" + std::to_string(i));
        setText(user, "lastname", "Last" + std::to_string(i));
        setText(user, "mail", name + "@bench.example");
        setText(user, "pwhash", hex128(rng));
        db.createRecord(user, image::RECORD_USER);
        // ids[i] belongs to "user" + i; the edit and delete steps pick records by that position.
        ids.push_back(user.id());
    }
    row.createOps = opsPerSecond(n, Clock::now() - t0);

    // The count does not depend on n, so both read steps do equal work at each size.
    const std::size_t lookups = 100000;
    t0 = Clock::now();
    std::size_t hits = 0;
    for (std::size_t i = 0; i < lookups; ++i) {
        AuthBackend::Guard guard(db, AuthBackend::Shared);
        index->ensureCurrent(db);
        uuid::uuid found;
        hits += index->findByName(image::RECORD_USER, "username", "user" + std::to_string(rng() % n), found);
    }
    row.lookupOps = opsPerSecond(lookups, Clock::now() - t0);
    if (hits != lookups) std::abort();

    t0 = Clock::now();
    for (std::size_t i = 0; i < lookups; ++i) {
        AuthData user(ids[rng() % n]);
        if (!db.getRecord(user, image::RECORD_USER)) std::abort();
    }
    row.getOps = opsPerSecond(lookups, Clock::now() - t0);

    t0 = Clock::now();
    for (std::size_t i = 0; i < n / 10; ++i) {
        AuthData edit(ids[i * 10]);
        setText(edit, "mail", "changed" + std::to_string(i) + "@bench.example");
        if (!db.editRecord(edit, image::RECORD_USER)) std::abort();
    }
    row.editOps = opsPerSecond(n / 10, Clock::now() - t0);

    // delRecord prints one line per erased record on stdout: send it away.
    std::fflush(stdout);
    int savedStdout = dup(1);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    t0 = Clock::now();
    // The offset of 5 keeps deletions off the edited records: with n = 10000 they hit 5, 15, ...
    // 9995, while the edits hit 0, 10, ... 9990.
    for (std::size_t i = 0; i < n / 10; ++i) db.delRecord(ids[i * 10 + 5], image::RECORD_USER);
    row.deleteOps = opsPerSecond(n / 10, Clock::now() - t0);
    // Flush while descriptor 1 still points at /dev/null, or buffered lines would appear on the
    // restored stdout.
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(devNull);
    close(savedStdout);

    unsigned long before = 0, after = 0;
    t0 = Clock::now();
    db.vacuum(before, after);
    row.vacuumSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    row.fileBytesBefore = static_cast<long long>(before);
    row.fileBytesAfter = static_cast<long long>(after);

    struct rusage usage {};
    // Read last because ru_maxrss is a high-water mark, so it covers the vacuum too.
    getrusage(RUSAGE_SELF, &usage);
    row.peakRssKb = usage.ru_maxrss;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};

    constexpr int ROUNDS = 3;
    std::vector<Row> rows;
    for (std::size_t n : sizes) {
      Row best{};
      for (int round = 0; round < ROUNDS; ++round) {
        // mkdtemp overwrites the X characters in place, so each round needs a fresh writable
        // array.
        char dirTemplate[] = "/tmp/ombrel-bench-XXXXXX";
        if (!mkdtemp(dirTemplate)) return 1;
        int pipefd[2];
        if (pipe(pipefd) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            Row row = run(n, dirTemplate);
            if (write(pipefd[1], &row, sizeof row) != sizeof row) _exit(1);
            _exit(0);
        }
        Row row{};
        if (read(pipefd[0], &row, sizeof row) != sizeof row) return 1;
        waitpid(child, nullptr, 0);
        close(pipefd[0]);
        close(pipefd[1]);
        // Removed after waitpid, when the child no longer has the database open.
        std::filesystem::remove_all(dirTemplate);
        // The first round is copied whole: a minimum against the zeroed vacuumSeconds would stay
        // 0, and the file sizes are taken from this round alone.
        if (round == 0) {
            best = row;
            continue;
        }
        best.createOps = std::max(best.createOps, row.createOps);
        best.lookupOps = std::max(best.lookupOps, row.lookupOps);
        best.getOps = std::max(best.getOps, row.getOps);
        best.editOps = std::max(best.editOps, row.editOps);
        best.deleteOps = std::max(best.deleteOps, row.deleteOps);
        best.vacuumSeconds = std::min(best.vacuumSeconds, row.vacuumSeconds);
        // Memory keeps the largest round, not the smallest.
        best.peakRssKb = std::max(best.peakRssKb, row.peakRssKb);
      }
      rows.push_back(best);
    }

    std::printf("%-10s %12s %12s %12s %12s %12s %10s %10s %12s %12s\n", "N", "create/s", "lookup/s", "getRecord/s",
                "edit/s", "delete/s", "vacuum s", "peak MiB", "file MiB", "compact MiB");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("%-10zu %12.0f %12.0f %12.0f %12.0f %12.0f %10.3f %10.1f %12.1f %12.1f\n", sizes[i], r.createOps,
                    r.lookupOps, r.getOps, r.editOps, r.deleteOps, r.vacuumSeconds, r.peakRssKb / 1024.0,
                    r.fileBytesBefore / 1048576.0, r.fileBytesAfter / 1048576.0);
    }
    // Time per operation is the inverse of the rate, hence first over last: 50000/s against
    // 40000/s prints 1.25, a quarter more time per operation at the last size.
    if (rows.size() >= 2) {
        const Row& a = rows.front();
        const Row& b = rows.back();
        std::printf("per-op time ratio %zu -> %zu: create %.2f, lookup %.2f, getRecord %.2f, edit %.2f, delete %.2f\n",
                    sizes.front(), sizes.back(), a.createOps / b.createOps, a.lookupOps / b.lookupOps,
                    a.getOps / b.getOps, a.editOps / b.editOps, a.deleteOps / b.deleteOps);
    }
    return 0;
}
