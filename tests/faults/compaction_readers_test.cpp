// Readers in other processes while a database is compacted over and over:
// every read sees the image before or after a compaction, never an error
// or a mixture; and a compaction killed while it copies is finished by a
// reader that had the file open all along, so nothing is lost.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "directory/user.h"
#include "fault_support.h"
#include "store/check.h"
#include "store/journal.h"
#include "support/temp_dir.h"

using namespace ombrel;

namespace {

std::string nameOf(int i) { return "reader-user-" + std::to_string(i); }
// Long enough that a compaction has a few hundred kilobytes to copy.
std::string pwOf(const std::string& name) { return "hash-of-" + name + std::string(200, '.'); }

void createUsers(const std::string& path, int count) {
    AuthBackend db(0, path, "readers");
    for (int i = 0; i < count; ++i) {
        UserData u(uuid::uuid::generate());
        u.setUserName(nameOf(i));
        u.setPwHash(pwOf(nameOf(i)));
        u.setMail("mail-0");
        User::create(db, &u);
    }
}

// Edits every `step`-th user's mail, leaving erased records behind for the
// next compaction to drop (so it moves every record after the first gap).
void churn(AuthBackend& db, const std::vector<uuid::uuid>& ids, int round, std::size_t step) {
    for (std::size_t i = static_cast<std::size_t>(round) % step; i < ids.size(); i += step) {
        UserData u(ids[i]);
        unsigned long pos = 0;
        User::info(db, u, pos);
        u.setMail("mail-" + std::to_string(round));
        User::edit(db, u, pos);
    }
}

// One reader's pass: every user listed, each read whole, and a walk over the
// whole image finds no damage. Returns what was wrong, or "".
std::string readPass(AuthBackend& db, int users) {
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    if (ids.size() != static_cast<std::size_t>(users))
        return "listed " + std::to_string(ids.size()) + " users of " + std::to_string(users);
    for (const uuid::uuid& id : ids) {
        UserData u(id);
        unsigned long pos = 0;
        User::info(db, u, pos);
        const std::string name = u.getUsername();
        if (name.rfind("reader-user-", 0) != 0 || u.getPwHash() != pwOf(name)) return "a torn read of " + name;
    }
    // The writer of the other process is not kept out, so an append it has
    // under way may show as a torn tail; any other damage is a torn read.
    ImageCheck check = checkImage(db);
    for (const ImageIssue& issue : check.issues)
        if (issue.damage && issue.text.rfind("torn tail", 0) != 0)
            return "the image walk found damage: " + check.describe();
    return "";
}

bool journalComplete(const std::string& path) {
    int jfd = ::open(journal::pathFor(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) return false;
    struct stat st {};
    std::uint64_t size = 0;
    bool complete = ::stat(path.c_str(), &st) == 0 && journal::complete(jfd, st, size);
    ::close(jfd);
    return complete;
}

}  // namespace

TEST(CompactionReaders, ReadersInOtherProcessesSeeTheImageBeforeOrAfter) {
    constexpr int USERS = 600;
    constexpr int READERS = 2;
    constexpr int ROUNDS = 25;
    ombrel::test::TempDir dir;
    const std::string path = dir.file("readers.db");
    const std::string stop = dir.file("stop");
    createUsers(path, USERS);

    std::vector<std::unique_ptr<faults::Child>> readers;
    for (int r = 0; r < READERS; ++r)
        readers.push_back(std::make_unique<faults::Child>([&](const faults::Journal& j) {
            faults::silenceStdout();
            AuthBackend db(0, path, "readers");
            long passes = 0, failures = 0;
            std::string first;
            j.line("ready");
            while (::access(stop.c_str(), F_OK) != 0) {
                std::string wrong;
                try {
                    wrong = readPass(db, USERS);
                } catch (const std::exception& e) {
                    wrong = e.what();
                }
                ++passes;
                if (!wrong.empty() && failures++ == 0) first = wrong;
            }
            j.line("passes " + std::to_string(passes) + " failures " + std::to_string(failures));
            if (failures) j.line("first " + first);
        }));
    for (auto& r : readers) {
        std::string line;
        ASSERT_TRUE(r->next(line));
        ASSERT_EQ(line, "ready");
    }

    // Another process (this one) writes and compacts while they read.
    {
        AuthBackend db(0, path, "readers");
        std::vector<uuid::uuid> ids;
        User::list(db, ids);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(USERS));
        for (int round = 1; round <= ROUNDS; ++round) {
            churn(db, ids, round, 4);
            unsigned long before = 0, after = 0;
            db.vacuum(before, after);
            ASSERT_LT(after, before) << "round " << round << ": the compaction had nothing to do";
        }
    }
    { std::FILE* f = std::fopen(stop.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }

    long passes = 0, failures = 0;
    for (auto& r : readers) {
        r->drain();
        int status = r->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (const std::string& line : r->lines()) {
            std::vector<std::string> w = faults::words(line);
            if (w.size() == 4 && w[0] == "passes") {
                passes += std::stol(w[1]);
                failures += std::stol(w[3]);
            }
            if (w.size() > 1 && w[0] == "first") ADD_FAILURE() << "a reader saw: " << line.substr(6);
        }
    }
    std::fprintf(stderr, "CompactionReaders: %d compactions, %ld reader passes, %ld failed\n", ROUNDS, passes,
                 failures);
    EXPECT_GT(passes, 0);
    EXPECT_EQ(failures, 0);
}

// A compaction killed at a random moment (mostly while it copies) by kill -9,
// with this process holding the database open and reading before and after:
// its next read sees every user whole, finishing a half-done copy first.
TEST(CompactionReaders, AReaderThatHadTheFileOpenFinishesAKilledCompaction) {
    auto rng = faults::seededRandom("CompactionReaders.KilledCompaction");
    constexpr int USERS = 600;
    ombrel::test::TempDir dir;
    const std::string path = dir.file("killed.db");
    createUsers(path, USERS);
    AuthBackend reader(0, path, "readers");
    ASSERT_EQ(readPass(reader, USERS), "");

    constexpr int ROUNDS = 8;
    int halfDone = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        faults::Child compactor([&](const faults::Journal& j) {
            AuthBackend db(0, path, "readers");
            std::vector<uuid::uuid> ids;
            User::list(db, ids);
            for (int r = 1;; ++r) {
                churn(db, ids, round * 100 + r, 3);
                j.line("B V");
                vacuumRecords(db);
                j.line("V");
            }
        });
        std::string line;
        while (compactor.next(line) && line != "B V") {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        compactor.kill9();
        int status = compactor.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
        const bool complete = journalComplete(path);
        if (complete) ++halfDone;
        EXPECT_EQ(readPass(reader, USERS), "") << "round " << round;
        // A complete journal nobody owns was copied and removed by the read.
        if (complete) {
            EXPECT_FALSE(std::filesystem::exists(journal::pathFor(path))) << "round " << round;
        }
    }
    std::fprintf(stderr, "CompactionReaders: %d kills, %d left a complete journal behind\n", ROUNDS, halfDone);
    AuthBackend fresh(0, path, "readers");
    EXPECT_EQ(readPass(fresh, USERS), "");
    EXPECT_TRUE(faults::undamaged(checkImageFile(path)));
}
