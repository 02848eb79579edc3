#include "store/file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "store/error.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

std::string headerName(const std::string& bytes) { return std::string(bytes.data() + image::HEADER_NAME_OFFSET); }

}  // namespace

TEST(File, CreatingWritesAFreshHeaderOfExactly280Bytes) {
    TempDir dir;
    std::string path = dir.file("db");
    { File f(path.c_str(), 1, "example.org"); }
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 280u);
    auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(image::loadI32(b), 254);
    EXPECT_EQ(headerName(bytes), "example.org");
    EXPECT_EQ(image::loadU64(b + 264), 1u);
    EXPECT_EQ(image::loadU64(b + 272), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077 & ~0060, 0u) << "no access for others";
}

TEST(File, LongNameIsCutTo254BytesAndExistingHeaderIsNeverRewritten) {
    TempDir dir;
    std::string path = dir.file("db");
    std::string longName(300, 'n');
    { File f(path.c_str(), 1, longName.c_str()); }
    EXPECT_EQ(headerName(readFile(path)), std::string(254, 'n'));
    std::string before = readFile(path);
    { File f(path.c_str(), 7, "other"); }
    EXPECT_EQ(readFile(path), before);
}

TEST(File, EmptyFileGetsAHeaderAndAShortFileIsRefused) {
    TempDir dir;
    writeFile(dir.file("empty"), "");
    { File f(dir.file("empty").c_str(), 1, "d"); }
    EXPECT_EQ(fileSize(dir.file("empty")), 280);
    EXPECT_EQ(headerName(readFile(dir.file("empty"))), "d");

    writeFile(dir.file("short"), std::string(100, 'x'));
    EXPECT_THROW(File(dir.file("short").c_str(), 1, "d"), AuthBackendError);
    EXPECT_EQ(readFile(dir.file("short")), std::string(100, 'x'));
}

TEST(File, RevisionOfAShortImageIsZeroAndPositionIsKept) {
    TempDir dir;
    std::string path = dir.file("db");
    File f(path.c_str(), 1, "d");
    f.newRevesion();
    f.newRevesion();
    EXPECT_EQ(f.getRevesion(), 2u);
    f.setPos(123);
    EXPECT_EQ(f.getRevesion(), 2u);
    EXPECT_EQ(f.getPos(), 123u);
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    EXPECT_EQ(f.getRevesion(), 0u);
    f.newRevesion();
    EXPECT_EQ(fileSize(path), 100);
    EXPECT_EQ(f.getPos(), 123u);
}

TEST(File, ReadPastTheEndFailsAndWriteBeyondTheEndLeavesAZeroGap) {
    TempDir dir;
    File f(dir.file("db").c_str(), 1, "d");
    unsigned char buf[16];
    f.setPos(270);
    try {
        f.read(buf, 16);
        FAIL() << "read past the end succeeded";
    } catch (const AuthBackendError& e) {
        EXPECT_STREQ(e.what(), "could not read file!");
    }
    const unsigned char data[3] = {1, 2, 3};
    f.setPos(290);
    f.write(data, 3);
    EXPECT_EQ(f.getPos(), 293u);
    EXPECT_EQ(f.end(), 293u);
    f.setPos(280);
    unsigned char gap[13];
    f.read(gap, 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gap), 10), std::string(10, '\0'));
    EXPECT_EQ(gap[10], 1);
    f.read(buf, 0);  // zero bytes always succeed
}

TEST(File, UnlockRemovesTheLockFileAndPurgeRemovesEverything) {
    TempDir dir;
    std::string path = dir.file("db");
    File f(path.c_str(), 1, "d");
    f.lock();
    EXPECT_TRUE(fileExists(path + ".lock"));
    f.unlock();
    EXPECT_FALSE(fileExists(path + ".lock"));
    f.lock();
    f.purge();
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(fileExists(path + ".lock"));
    unsigned char b;
    EXPECT_THROW(f.read(&b, 1), AuthBackendError);
    EXPECT_THROW(f.end(), AuthBackendError);
}

TEST(File, LockWaitsForTheOtherHolderAndStaysExclusive) {
    TempDir dir;
    std::string path = dir.file("db");
    File a(path.c_str(), 1, "d"), b(path.c_str(), 1, "d"), c(path.c_str(), 1, "d");
    // Many rounds of three contenders: the holder count must never exceed one,
    // also while the lock file is removed and recreated between holders.
    std::atomic<int> holders{0}, maxHolders{0};
    auto worker = [&](File& f) {
        for (int i = 0; i < 300; ++i) {
            f.lock();
            int now = ++holders;
            int seen = maxHolders.load();
            while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {}
            --holders;
            f.unlock();
        }
    };
    std::thread t1(worker, std::ref(a)), t2(worker, std::ref(b)), t3(worker, std::ref(c));
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(maxHolders.load(), 1);
    EXPECT_FALSE(fileExists(path + ".lock"));
}

TEST(File, UnusableLockPathFailsAfterBoundedRetries) {
    TempDir dir;
    std::string path = dir.file("db");
    File f(path.c_str(), 1, "d");
    // A directory where the lock file should be cannot be opened, even by root.
    ASSERT_EQ(mkdir((path + ".lock").c_str(), 0700), 0);
    auto start = std::chrono::steady_clock::now();
    try {
        f.lock();
        FAIL() << "lock succeeded";
    } catch (const AuthBackendError& e) {
        EXPECT_STREQ(e.what(), "couldn't open lockfile: too many retries");
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(File, PlantedSymlinkAtTheLockPathIsNotFollowed) {
    TempDir dir;
    std::string path = dir.file("db");
    File f(path.c_str(), 1, "d");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (path + ".lock").c_str()), 0);
    EXPECT_THROW(f.lock(), AuthBackendError);
    EXPECT_FALSE(fileExists(dir.file("elsewhere")));
}

namespace {

// The message of the AuthBackendError `open` throws, or "" when it opens.
template <typename Open>
std::string refusal(Open open) {
    try {
        open();
    } catch (const AuthBackendError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Paths that exist but cannot be opened for writing fail at once with the
// reason, instead of being taken for a file still to be created.
TEST(File, UnopenablePathsFailAtOnceWithTheReason) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("adir"), "Is a directory"},
        {dir.file("dangling"), "symbolic link to a missing file"},
        {dir.file("missing/db"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        std::string message = refusal([&] { File f(c.path.c_str(), 1, "d"); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        EXPECT_NE(message.find("could not create file: " + c.path + "!"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_FALSE(fileExists(dir.file("nowhere")));
}

// A user without write permission on the database (run in a child that gives
// up root, as the suite may run as root).
TEST(File, ADatabaseThatMayNotBeWrittenIsRefusedWithPermissionDenied) {
    TempDir dir;
    std::string path = dir.file("db");
    { File f(path.c_str(), 1, "d"); }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string before = readFile(path);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string message = refusal([&] { File f(path.c_str(), 1, "d"); });
        (void)!write(pipeFds[1], message.data(), message.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(message.find("could not create file: " + path + "!"), std::string::npos) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_EQ(readFile(path), before);
}

// Anything non-empty that does not begin with a database header is refused
// before a byte is written, through the file backend and through the handle.
TEST(File, AFileThatIsNotADatabaseIsRefusedAndLeftAsItWas) {
    TempDir dir;
    unsigned char header[image::HEADER_SIZE];
    image::makeImageHeader(header, "d", 1);
    std::string valid(reinterpret_cast<char*>(header), sizeof header);
    std::string badMarker = valid, badFormat = valid;
    badMarker[0] = 7;
    badFormat[image::HEADER_FORMAT_OFFSET] = 2;
    const std::pair<std::string, std::string> cases[] = {
        {"json", "{\"version\": 1, \"records\": [" + std::string(400, ' ') + "]}\n"},
        {"short", std::string(100, 'x')},
        {"marker", badMarker + std::string(400, 'r')},
        {"format", badFormat},
    };
    for (const auto& [name, content] : cases) {
        std::string path = dir.file(name);
        writeFile(path, content);
        std::string message = refusal([&] { File f(path.c_str(), 1, "d"); });
        EXPECT_EQ(message.rfind("not an ombrel database: " + path, 0), 0u) << name << ": " << message;
        message = refusal([&] {
            AuthBackend db(0, path, "d");
            AuthData u = makeObject(1, {{"username", "eve"}});
            db.createRecord(u, 1);
        });
        EXPECT_EQ(message.rfind("not an ombrel database: " + path, 0), 0u) << name << ": " << message;
        EXPECT_EQ(readFile(path), content) << name;
        EXPECT_FALSE(fileExists(path + ".lock")) << name;
    }
    EXPECT_NE(refusal([&] { File f("/dev/null", 1, "d"); }).find("not a regular file"), std::string::npos);
}

// The lock file carries the database's group and owner/group bits, nothing
// for others, whatever the umask.
TEST(File, TheLockFileTakesTheDatabasesGroupAndModeWithoutOtherBits) {
    TempDir dir;
    std::string path = dir.file("db");
    File f(path.c_str(), 1, "d");
    const gid_t group = getuid() == 0 ? 4321 : getgid();
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
    for (mode_t dbMode : {0600, 0640, 0660, 0666, 0644}) {
        ASSERT_EQ(chmod(path.c_str(), dbMode), 0);
        mode_t saved = umask(0);
        f.lock();
        umask(saved);
        struct stat st {};
        ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, (dbMode & 0660) | 0600) << std::oct << dbMode;
        EXPECT_EQ(st.st_gid, group);
        f.unlock();
    }
}

// A writer that cannot get the lock gives up after the configured wait with
// a clear error and writes nothing.
TEST(File, AWriterWaitingForTheLockGivesUpAfterTheWaitAndChangesNothing) {
    TempDir dir;
    std::string path = dir.file("db");
    AuthBackend holder(0, path, "d");
    AuthBackend waiter(0, path, "d");
    AuthData first = makeObject(1, {{"username", "first"}});
    waiter.createRecord(first, 1);
    const std::string before = readFile(path);
    const auto saved = File::lockWait();
    File::setLockWait(std::chrono::milliseconds(300));
    std::string message;
    std::chrono::steady_clock::duration took{};
    {
        AuthBackend::Guard hold(holder, AuthBackend::Exclusive);
        std::thread t([&] {
            auto start = std::chrono::steady_clock::now();
            message = refusal([&] {
                AuthData u = makeObject(1, {{"username", "second"}});
                waiter.createRecord(u, 1);
            });
            took = std::chrono::steady_clock::now() - start;
        });
        t.join();
    }
    File::setLockWait(saved);
    EXPECT_EQ(message, "database is locked by another process");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(readFile(path), before);
    // Once the holder is gone the same handle writes normally.
    AuthData u = makeObject(1, {{"username", "second"}});
    waiter.createRecord(u, 1);
    EXPECT_EQ(storedFields(holder, u.id(), 1).size(), 1u);
}
