#include "store/file.h"

#include <sys/stat.h>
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
