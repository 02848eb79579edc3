// Readers and compaction across handles (each its own descriptor, as in
// another process), and databases this process may only read.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "store/check.h"
#include "store/error.h"
#include "store/file.h"
#include "store/image_lock.h"
#include "store/journal.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class ShortLockWait {
public:
    explicit ShortLockWait(std::chrono::milliseconds wait) : saved_(File::lockWait()) { File::setLockWait(wait); }
    ~ShortLockWait() { File::setLockWait(saved_); }

private:
    std::chrono::milliseconds saved_;
};

}  // namespace

// A reader inside a Shared guard on one handle keeps a compaction through
// another handle out; the compaction gives up after the lock wait, changing
// nothing, and runs once the reader has left.
TEST(Readers, ACompactionWaitsForReadersOfAnotherHandle) {
    TempDir dir;
    const std::string path = dir.file("db");
    const auto live = fillWithGaps(path, 300);
    const std::string before = readFile(path);
    AuthBackend reader(0, path, "d");
    AuthBackend compactor(0, path, "d");
    {
        ShortLockWait wait(std::chrono::milliseconds(200));
        AuthBackend::Guard guard(reader, AuthBackend::Shared);
        ASSERT_EQ(storedFields(reader, live[0], 1).size(), 2u);
        std::string failure = "the compaction ran under a reader";
        std::thread([&] {
            try {
                vacuumRecords(compactor);
            } catch (const AuthBackendError& e) {
                failure = e.what();
            }
        }).join();
        EXPECT_NE(failure.find("database is locked by another process"), std::string::npos) << failure;
        EXPECT_NE(failure.find("nothing was changed"), std::string::npos) << failure;
        EXPECT_EQ(readFile(path), before);
        EXPECT_FALSE(fileExists(journal::pathFor(path)));
        // The reader still reads the image it began with.
        for (const auto& id : live) ASSERT_EQ(storedFields(reader, id, 1).size(), 2u);
    }
    // Released (after its short hold), the compaction goes through, and the
    // reader follows the compacted file.
    vacuumRecords(compactor);
    EXPECT_LT(readFile(path).size(), before.size());
    for (const auto& id : live) ASSERT_EQ(storedFields(reader, id, 1).size(), 2u);
}

// Readers that never all leave at once (threads taking turns on one handle)
// still let a compaction through another handle in: once it waits, new
// readers hold back until the ones inside are done, and then wait for it.
TEST(Readers, BusyReadersOfAnotherHandleLetACompactionIn) {
    TempDir dir;
    const std::string path = dir.file("db");
    const auto live = fillWithGaps(path, 300);
    const std::size_t before = readFile(path).size();
    AuthBackend reader(0, path, "d");
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); !done; i += 4) {
                AuthBackend::Guard guard(reader, AuthBackend::Shared);
                if (storedFields(reader, live[i % live.size()], 1).size() != 2) ++wrong;
                ++reads;
            }
        });
    while (reads < 1000) std::this_thread::yield();
    {
        ShortLockWait wait(std::chrono::seconds(20));
        AuthBackend compactor(0, path, "d");
        EXPECT_NO_THROW(vacuumRecords(compactor));
    }
    const long at = reads;
    while (reads < at + 1000) std::this_thread::yield();  // and the readers go on
    done = true;
    for (auto& th : threads) th.join();
    EXPECT_LT(readFile(path).size(), before);
    EXPECT_EQ(wrong, 0);
}

// A process that forks right after a read and exits, leaving a child that
// keeps the database's descriptor open (what a daemon does): the lock the
// read took does not live on in the child and keep compactions out.
TEST(Readers, AForkedChildKeepsNoReadLockOfItsParent) {
    TempDir dir;
    const std::string path = dir.file("db");
    const auto live = fillWithGaps(path, 60);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    std::fflush(nullptr);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(hold[1]);
        AuthBackend db(0, path, "d");
        const bool read = storedFields(db, live[0], 1).size() == 2;
        if (::fork() == 0) {
            char c;
            (void)!::read(hold[0], &c, 1);  // holds the descriptor until the test is done
            _exit(0);
        }
        _exit(read ? 0 : 1);
    }
    ::close(hold[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        ShortLockWait wait(std::chrono::seconds(2));
        AuthBackend compactor(0, path, "d");
        EXPECT_NO_THROW(vacuumRecords(compactor));
    }
    ::close(hold[1]);  // the grandchild ends
}

// A handle that had the file open when a compaction was killed halfway
// through its copy (the body half rewritten, the old header in place, the
// journal complete) finishes the copy before its next read, not after.
TEST(Readers, AnOpenHandleFinishesAHalfCopiedCompactionBeforeReading) {
    TempDir dir;
    const std::string path = dir.file("db");
    const auto live = fillWithGaps(path, 300);
    const std::string original = readFile(path);
    const std::string compacted = compactedImage(path, dir.file("copy"));
    ASSERT_LT(compacted.size(), original.size());

    AuthBackend db(0, path, "d");
    for (const auto& id : live) ASSERT_EQ(storedFields(db, id, 1).size(), 2u);  // index built on the old image

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    journal::Checksum sum;
    sum.update(reinterpret_cast<const unsigned char*>(compacted.data()), compacted.size());
    journal::Trailer trailer{compacted.size(), static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino), sum.value()};
    unsigned char raw[journal::TRAILER_SIZE];
    journal::encodeTrailer(trailer, raw);
    const std::string half = original.substr(0, 280) + compacted.substr(280, compacted.size() / 2) +
                             original.substr(280 + compacted.size() / 2);
    {
        // What the killed compaction did: readers out (the open handle lets
        // its lock go once the gate is closed), the journal written, the
        // body half copied in place; then it died, dropping its locks.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(image_lock::tryExclusive(fd, image_lock::JOURNAL));
        ASSERT_TRUE(image_lock::tryExclusive(fd, image_lock::GATE));
        ASSERT_TRUE(image_lock::waitExclusive(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        writeFile(journal::pathFor(path), compacted + std::string(reinterpret_cast<char*>(raw), sizeof raw));
        ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
        ::close(fd);
    }

    for (const auto& id : live) ASSERT_EQ(storedFields(db, id, 1).size(), 2u);
    EXPECT_EQ(readFile(path), compacted);
    EXPECT_FALSE(fileExists(journal::pathFor(path)));
    EXPECT_FALSE(checkImage(db).damaged());
}

namespace {

// Runs `body` in a child process that may not write `dir` nor the files in it
// (as root: as the unprivileged user 65534, so the permission bits count);
// the child's failures come back as gtest failures via its exit status and
// standard error.
// Gives a directory made read-only its write bits back, so it can be removed.
struct WritableAgain {
    std::string dir;
    ~WritableAgain() { ::chmod(dir.c_str(), 0755); }
};

void asUnprivileged(const std::string& dir, const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::fprintf(stderr, "could not drop root to test permissions\n");
            _exit(2);
        }
        if (::access(dir.c_str(), W_OK) == 0) {
            std::fprintf(stderr, "%s is still writable: the test would prove nothing\n", dir.c_str());
            _exit(2);
        }
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed (status " << status
                                                                << ")";
}

}  // namespace

// A database this process may only read: every read works, nothing is created
// or changed, and a change fails naming the file and the access it lacks. Two
// shapes: the file and its directory read-only; the file writable, in a
// directory we may not write (so no lock file can be made).
TEST(Readers, ADatabaseThisProcessMayOnlyReadOpensReadOnly) {
    // Under /tmp, which the unprivileged user can reach whatever TMPDIR says.
    std::string base = "/tmp/ombrel-readonly-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    struct Removed {
        std::string dir;
        ~Removed() { std::filesystem::remove_all(dir); }
    } removed{base};
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    struct {
        std::string dir;
        const std::string& path() const { return dir; }
        std::string file(const std::string& name) const { return dir + "/" + name; }
    } dir{base};
    const std::string path = dir.file("ro.db");
    const auto live = fillWithGaps(path, 60);
    WritableAgain restore{dir.path()};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string before = readFile(path);
    const std::set<std::string> files = namesIn(dir.path());

    asUnprivileged(dir.path(), [&] {
        AuthBackend db(0, path, "d");
        auto* file = static_cast<File*>(db.getBackend());
        EXPECT_TRUE(file->readOnly());
        for (const auto& id : live) EXPECT_EQ(storedFields(db, id, 1).size(), 2u);
        std::vector<uuid::uuid> users;
        {
            AuthBackend::Guard guard(db, AuthBackend::Shared);
            db.getIndex()->ensureCurrent(db);
            db.getIndex()->listByType(1, users);
        }
        EXPECT_EQ(users.size(), live.size());
        EXPECT_FALSE(checkImage(db).damaged());
        EXPECT_FALSE(checkImageFile(path).damaged());
        AuthData u = makeObject(1, {{"username", "newcomer"}});
        try {
            db.createRecord(u, 1);
            ADD_FAILURE() << "a change to a read-only database went through";
        } catch (const AuthBackendError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot change " + path), std::string::npos) << what;
            EXPECT_NE(what.find("may only read it"), std::string::npos) << what;
        }
        EXPECT_THROW(vacuumRecords(db), AuthBackendError);
        // Still readable after the refusals.
        EXPECT_EQ(storedFields(db, live.back(), 1).size(), 2u);
    });
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(namesIn(dir.path()), files);

    // Writable file, read-only directory: reads need no lock file; a change
    // (which takes the writer lock beside the file) says what is missing.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    asUnprivileged(dir.path(), [&] {
        AuthBackend db(0, path, "d");
        EXPECT_FALSE(static_cast<File*>(db.getBackend())->readOnly());
        for (const auto& id : live) EXPECT_EQ(storedFields(db, id, 1).size(), 2u);
        AuthData u = makeObject(1, {{"username", "newcomer"}});
        try {
            db.createRecord(u, 1);
            ADD_FAILURE() << "a change without its lock file went through";
        } catch (const AuthBackendError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path + ".lock"), std::string::npos) << what;
            EXPECT_NE(what.find("its directory must be writable"), std::string::npos) << what;
        }
    });
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(namesIn(dir.path()), files);
}
