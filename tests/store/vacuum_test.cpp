/*
 * Exercises compaction of the record store, from the layout of the bytes it leaves to what
 * survives when it is killed partway. Most tests build an image, either by hand from freshImage
 * and appendRaw or through AuthBackend, compact it, and then read the raw file back instead of
 * relying on the handle that compacted it. File is driven with an explicit lock, vacuum, unlock
 * sequence, while the AuthBackend tests call vacuum or vacuumRecords directly. The crash tests
 * either kill a forked child or write the database and its journal in a chosen state, then open
 * the file and compare it byte for byte with the old and the compacted image.
 */
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <random>

#include "store/check.h"
#include "store/compaction.h"
#include "store/error.h"
#include "store/journal.h"
#include "store/file.h"
#include "store/scanner.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

// Appends one raw record (header and data) to an image string.
void appendRaw(std::string& image, const uuid::uuid& id, int type, const std::string& name, const std::string& data) {
    // Zero-filling gives the name its terminating null, which rawRecords relies on when it reads
    // the name as a C string. The name is copied without a length check, so it must be shorter
    // than its field.
    unsigned char h[image::RECORD_HEADER_SIZE] = {};
    image::storeI32(h, image::MARKER);
    std::memcpy(h + image::RECORD_UUID_OFFSET, id.bytes(), 16);
    image::storeI32(h + image::RECORD_TYPE_OFFSET, type);
    image::storeI32(h + image::RECORD_DATATYPE_OFFSET, image::DATA_TEXT);
    std::memcpy(h + image::RECORD_NAME_OFFSET, name.data(), name.size());
    // The size comes from the full data, so a caller makes a torn record by cutting bytes off the
    // finished string: the header then promises more than follows.
    image::storeU64(h + image::RECORD_SIZE_OFFSET, data.size());
    image::storeU64(h + image::RECORD_DATA_REF_OFFSET, 0xdeadbeef);  // readers ignore it; compaction clears it
    image.append(reinterpret_cast<char*>(h), sizeof h);
    image.append(data);
}

// An image with no records yet. The "d" and 1 match what the tests later pass to File when they
// open the written image.
std::string freshImage() {
    unsigned char h[image::HEADER_SIZE];
    image::makeImageHeader(h, "d", 1);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

}  // namespace

// With no records there is nothing to drop, so the size must stay at the bare header while the
// revision still moves to 1.
TEST(Vacuum, HeaderOnlyImageStays280BytesAndRevisionGrows) {
    TempDir dir;
    File f(dir.file("db").c_str(), 1, "d");
    f.lock();
    f.vacuum();
    f.unlock();
    EXPECT_EQ(fileSize(dir.file("db")), 280);
    EXPECT_EQ(fileRevision(dir.file("db")), 1u);
}

// The key is id, type and name together. Five whole records go in: alice and alice2 share a key,
// one is erased, and the record of type 3 differs from alice only in its type, so three come out.
TEST(Vacuum, KeepsOneRecordPerKeyInFirstPlaceWithLastContentAndDropsErasedAndTorn) {
    TempDir dir;
    auto a = uuid::uuid::generate(), b = uuid::uuid::generate();
    std::string img = freshImage();
    // The explicit length keeps the embedded null; building from the literal alone would stop
    // before it and store 5 bytes instead of 6.
    appendRaw(img, a, 1, "username", std::string("alice\0", 6));
    appendRaw(img, a, 3, "username", std::string("same name, other type\0", 22));
    appendRaw(img, b, 1, "username", std::string("bob\0", 4));
    appendRaw(img, uuid::uuid(), 0, "", std::string(10, '\0'));  // erased
    appendRaw(img, a, 1, "username", std::string("alice2\0", 7));
    std::string torn;
    appendRaw(torn, b, 1, "mail", std::string(100, 'm'));
    // The torn record is 312 + 100 = 412 bytes; cutting 40 leaves its whole header and 60 of the
    // 100 data bytes it announces.
    img += torn.substr(0, torn.size() - 40);  // data cut short
    writeFile(dir.file("db"), img);

    File f(dir.file("db").c_str(), 1, "d");
    f.lock();
    f.vacuum();
    f.unlock();
    auto recs = rawRecords(dir.file("db"));
    // The assertion is fatal because the lines below index recs[0] to recs[2].
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].recordType, 1);
    EXPECT_EQ(recs[0].size, 7u);  // alice2, in alice's place
    EXPECT_EQ(recs[1].recordType, 3);
    EXPECT_EQ(recs[2].size, 4u);  // bob
    std::string bytes = readFile(dir.file("db"));
    // 280 + 936 + 33 = 1249 bytes: the header, three record headers and the surviving data, with
    // nothing left of the erased or torn record.
    EXPECT_EQ(bytes.size(), 280u + 3 * 312 + 7 + 22 + 4);
    for (const auto& r : recs) {
        auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + r.position);
        EXPECT_EQ(image::loadU64(h + image::RECORD_DATA_REF_OFFSET), 0u);
    }
    EXPECT_EQ(fileRevision(dir.file("db")), 1u);
}

// Runs the same bytes through compactImage and through File::vacuum, then evens out the two
// intended differences, data references and revision, so that the rest can be compared as one
// string.
TEST(Vacuum, TheCompactionInMemoryKeepsWhatTheFileCompactionKeeps) {
    TempDir dir;
    auto a = uuid::uuid::generate(), b = uuid::uuid::generate();
    std::string img = freshImage();
    appendRaw(img, a, 1, "username", std::string("alice\0", 6));
    appendRaw(img, b, 1, "mail", std::string("b@x\0", 4));
    appendRaw(img, uuid::uuid(), 0, "", std::string(10, '\0'));  // erased
    appendRaw(img, a, 1, "username", std::string("alice2\0", 7));
    appendRaw(img, b, 2, "mail", std::string("same key, other type\0", 21));
    std::string torn;
    appendRaw(torn, b, 1, "mail", std::string(100, 'm'));
    img += torn.substr(0, torn.size() - 40);
    // Points into img, so img must not be appended to or reassigned while raw is in use; the last
    // checks of the test still read through it.
    const auto* raw = reinterpret_cast<const unsigned char*>(img.data());
    std::vector<unsigned char> inMemory = compactImage({raw, img.size()});

    writeFile(dir.file("db"), img);
    File f(dir.file("db").c_str(), 1, "d");
    f.lock();
    f.vacuum();
    f.unlock();
    // The same records in the same order; the file's copy also clears the
    // data references and raises the revision.
    std::string onDisk = readFile(dir.file("db"));
    ASSERT_EQ(onDisk.size(), inMemory.size());
    ASSERT_EQ(inMemory.size(), 280u + 3 * 312 + 7 + 4 + 21);
    // Walks record by record, taking each size from its header to find the next one. The reference
    // must still be 0xdeadbeef here, which shows the in-memory compaction left it alone, before it
    // is zeroed to match the file.
    for (std::size_t at = image::HEADER_SIZE; at < inMemory.size();) {
        const std::uint64_t size = image::loadU64(inMemory.data() + at + image::RECORD_SIZE_OFFSET);
        EXPECT_EQ(image::loadU64(inMemory.data() + at + image::RECORD_DATA_REF_OFFSET), 0xdeadbeefu);
        image::storeU64(inMemory.data() + at + image::RECORD_DATA_REF_OFFSET, 0);
        at += image::RECORD_HEADER_SIZE + size;
    }
    image::storeU64(inMemory.data() + image::HEADER_REVISION_OFFSET, 1);
    EXPECT_EQ(std::string(inMemory.begin(), inMemory.end()), onDisk);

    // Nothing to drop: the same bytes; a bare header stays as it is.
    const std::vector<unsigned char> again = compactImage(compactImage({raw, img.size()}));
    // Compacting a compacted image must change nothing, so one pass is enough to reach the final
    // form.
    EXPECT_EQ(again, compactImage({raw, img.size()}));
    EXPECT_EQ(compactImage({raw, image::HEADER_SIZE}), std::vector<unsigned char>(raw, raw + image::HEADER_SIZE));
}

// RecordScanner can walk a span directly or fetch bytes through a callback. Both must yield the
// same records, stop for the same reason and agree on where the scan ended, also on truncated
// images.
TEST(Vacuum, AWalkInPlaceSeesWhatAWalkThroughReadsSees) {
    std::string whole = freshImage();
    appendRaw(whole, uuid::uuid::generate(), 1, "username", std::string("carol\0", 6));
    appendRaw(whole, uuid::uuid(), 0, "", "");
    appendRaw(whole, uuid::uuid::generate(), 3, "name", std::string(3000, 'g'));  // beyond one small read
    struct Case {
        const char* what;
        std::size_t cut;  // bytes of `whole` the walk sees
        RecordScanner::Stop stop;
    };
    // Start of the third record: 280 + 318 + 312 = 910, as the first record carries 6 data bytes
    // and the second none. A cut at third + 100 leaves 100 of the 312 header bytes.
    const std::size_t third = whole.size() - 312 - 3000;
    const Case cases[] = {
        {"whole", whole.size(), RecordScanner::Stop::End},
        {"data cut short", whole.size() - 1, RecordScanner::Stop::TornData},
        {"header cut short", third + 100, RecordScanner::Stop::TornHeader},
        {"bare header", image::HEADER_SIZE, RecordScanner::Stop::End},
        {"shorter than a header", 100, RecordScanner::Stop::End},
    };
    using Seen = std::vector<std::tuple<std::uint64_t, std::uint64_t, int, std::string, std::string>>;
    // Copies name and data into strings, so the two results can be compared after both scanners
    // have moved on.
    auto walk = [](RecordScanner& scan) {
        Seen seen;
        while (scan.next()) {
            const auto* d = reinterpret_cast<const char*>(scan.data());
            seen.emplace_back(scan.position(), scan.recordSize(), scan.recordType(), std::string(scan.name()),
                              std::string(d, scan.dataSize()));
        }
        return seen;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* bytes = reinterpret_cast<const unsigned char*>(whole.data());
        RecordScanner inPlace(std::span<const unsigned char>(bytes, c.cut));
        // The callback can reach all of whole, so only the length c.cut given to the scanner tells
        // it where the image ends.
        RecordScanner byReads(
            [&](std::uint64_t at, unsigned char* out, std::size_t length) {
                std::memcpy(out, bytes + at, length);
                return true;
            },
            c.cut);
        const Seen a = walk(inPlace), b = walk(byReads);
        EXPECT_EQ(a, b);
        EXPECT_EQ(inPlace.stop(), c.stop);
        EXPECT_EQ(byReads.stop(), c.stop);
        EXPECT_EQ(inPlace.scanEnd(), byReads.scanEnd());
        // A cut inside the third record, in its header or its data, still yields the two before
        // it; cuts at or below 280 yield none.
        EXPECT_EQ(a.size(), c.cut == whole.size() ? 3u : c.cut > third ? 2u : 0u);
    }
}

TEST(Vacuum, ReportsSizesAndAnIndexBuiltBeforeItIsStale) {
    TempDir dir;
    AuthBackend db(0, dir.file("db"), "d");
    std::vector<uuid::uuid> ids;
    for (int i = 0; i < 20; ++i) {
        AuthData user = makeObject(1, {{"username", "u" + std::to_string(i)}, {"mail", "m"}});
        db.createRecord(user, 1);
        ids.push_back(user.id());
    }
    // Removes the ten users with even numbers, leaving gaps to compact. Capturing stdout keeps
    // anything printed meanwhile out of the test log.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; i += 2) db.delRecord(ids[i], 1);
    testing::internal::GetCapturedStdout();
    unsigned long before = 0, after = 0;
    db.vacuum(before, after);
    EXPECT_LT(after, before);
    EXPECT_EQ(static_cast<long>(after), fileSize(dir.file("db")));
    // A second run has nothing left to drop, so its sizes before and after must be equal.
    unsigned long again1 = 0, again2 = 0;
    db.vacuum(again1, again2);
    EXPECT_EQ(again1, again2);

    RecordIndex* index = db.getIndex();
    // Must come before findOffset: compaction has moved records, so offsets from an earlier build
    // of the index would point at the wrong bytes.
    index->ensureCurrent(db);
    for (int i = 1; i < 20; i += 2) {
        unsigned long off = index->findOffset(ids[i], 1);
        auto recs = rawRecords(dir.file("db"));
        // Stays false when no record starts at the offset at all, so an offset into the middle of
        // a record fails too. The username record is expected because it was the object's first
        // field.
        bool atNameRecord = false;
        for (const auto& r : recs)
            if (r.position == off) atNameRecord = r.name == "username";
        EXPECT_TRUE(atNameRecord) << "offset " << off << " of object " << i;
        EXPECT_EQ(storedFields(db, ids[i], 1).size(), 2u);
    }
}

TEST(Vacuum, AnotherHandleFollowsTheCompactedFile) {
    TempDir dir;
    AuthBackend a(0, dir.file("db"), "d");
    AuthBackend b(0, dir.file("db"), "d");
    AuthData u1 = makeObject(1, {{"username", "one"}});
    a.createRecord(u1, 1);
    testing::internal::CaptureStdout();
    AuthData u2 = makeObject(1, {{"username", "two"}});
    a.createRecord(u2, 1);
    a.delRecord(u2.id(), 1);
    testing::internal::GetCapturedStdout();
    vacuumRecords(a);
    // b still had the old file open; its next write must land in the new one.
    AuthData u3 = makeObject(1, {{"username", "three"}});
    b.createRecord(u3, 1);
    // A handle opened only now has to read the file itself, so the checks do not depend on
    // anything a or b remember.
    AuthBackend c(0, dir.file("db"), "d");
    EXPECT_EQ(storedFields(c, u1.id(), 1).size(), 1u);
    EXPECT_EQ(storedFields(c, u3.id(), 1).size(), 1u);
    EXPECT_TRUE(storedFields(c, u2.id(), 1).empty());
}

// A writer killed at a random moment of a compaction leaves either the old
// image or the compacted one, never a mixture.
TEST(Vacuum, KilledMidwayLeavesTheOldOrTheNewImage) {
    TempDir dir;
    std::string path = dir.file("db");
    // Of 3000 users every third is removed, leaving 2000 to look up at the end.
    const std::vector<uuid::uuid> live = fillWithGaps(path, 3000, 128);
    const std::string original = readFile(path);
    const std::string compacted = compactedImage(path, dir.file("copy"));
    ASSERT_LT(compacted.size(), original.size());

    // The fixed seed makes the delays repeat from run to run, though where in the compaction the
    // kill lands still depends on scheduling.
    std::mt19937 rng(7);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 12; ++round) {
        writeFile(path, original);
        ::unlink((path + ".lock").c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AuthBackend db(0, path, "d");
            vacuumRecords(db);
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run or be flushed twice.
            _exit(0);
        }
        // Up to 6 ms. The kill may come before the child has opened the database or after it has
        // finished; both are valid outcomes, counted as old or new.
        usleep(std::uniform_int_distribution<int>(0, 6000)(rng));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped it can no longer write, so the reopening and the comparison
        // below see a settled file.
        waitpid(child, &status, 0);
        // What any opener sees: opening finishes a compaction killed while
        // copying its journal over the database.
        { File reopened(path.c_str(), 1, "d"); }
        std::string now = readFile(path);
        if (now == original)
            ++sawOld;
        else if (now == compacted)
            ++sawNew;
        else
            FAIL() << "round " << round << ": the database is neither the old nor the compacted image";
    }
    EXPECT_EQ(sawOld + sawNew, 12);
    // Whatever happened, the database opens and reads normally, and no
    // journal is left behind.
    AuthBackend db(0, path, "d");
    for (const auto& id : live) ASSERT_EQ(storedFields(db, id, 1).size(), 2u);
    vacuumRecords(db);
    // The eight bytes at 272 are taken from the file itself and so are exempt: the last kill
    // decides whether this is the file's first or second compaction, and the revision rises with
    // each.
    EXPECT_EQ(readFile(path), compacted.substr(0, 272) + readFile(path).substr(272, 8) + compacted.substr(280));
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".journal") != std::string::npos) ++leftovers;
    EXPECT_EQ(leftovers, 0);
}

namespace {

// With follow false, lstat describes the link itself instead of its target. The struct keyword is
// needed because stat is also a function. A failed call is reported but not fatal, and returns a
// zeroed struct.
struct stat statOf(const std::string& path, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

// Compaction rewrites the file in place: a symlinked or hard-linked database
// stays one file, and its inode, owner, group and mode do not change.
TEST(Vacuum, CompactionKeepsTheFileItsLinksOwnerGroupAndMode) {
    TempDir dir;
    const std::string real = dir.file("real.db"), link = dir.file("link.db"), hard = dir.file("hard.db");
    fillWithGaps(real, 300);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The :: is required, since the local variable link hides the function of that name.
    ASSERT_EQ(::link(real.c_str(), hard.c_str()), 0);
    if (getuid() == 0) {
        ASSERT_EQ(chown(real.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // Taken after the owner and mode are set, so it is the state compaction has to preserve.
    const struct stat before = statOf(real);
    {
        AuthBackend db(0, link, "d");
        unsigned long sizeBefore = 0, sizeAfter = 0;
        db.vacuum(sizeBefore, sizeAfter);
        ASSERT_LT(sizeAfter, sizeBefore);
    }
    const struct stat after = statOf(real);
    EXPECT_TRUE(S_ISLNK(statOf(link, false).st_mode));
    // Replacing the file by a rename would give it a new inode and leave the hard link on the old
    // content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(statOf(hard).st_ino, before.st_ino);
    // Counts real.db and hard.db; a symlink does not add to the link count.
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_LT(after.st_size, before.st_size);
    // Reads through the hard link, which must show the compacted data: 300 users less every third
    // leaves 200.
    AuthBackend db(0, hard, "d");
    std::vector<uuid::uuid> users;
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    index->listByType(1, users);
    EXPECT_EQ(users.size(), 200u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".journal"), std::string::npos) << entry.path();
}

// A member of the database's group (not its owner) compacts it: the file
// stays its owner's. Needs root to set the scene up with two users.
TEST(Vacuum, AGroupMembersCompactionLeavesTheFileItsOwners) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to give the database another owner";
    TempDir dir;
    const std::string path = dir.file("shared.db");
    fillWithGaps(path, 100);
    // Group write access on the directory lets the child create files beside the database, which
    // the journal needs.
    ASSERT_EQ(chown(dir.path().c_str(), 0, 4322), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    const long sizeBefore = fileSize(path);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        gid_t groups[] = {4322};
        // The groups must be set before setuid, because the process loses the right to change them
        // once it is no longer root. The child then reaches the file only through its
        // supplementary group 4322. Exit code 3 marks a failed setup, 4 an exception from the
        // store.
        if (setgroups(1, groups) != 0 || setgid(4399) != 0 || setuid(4323) != 0) _exit(3);
        // An exception leaving this block would unwind into the test framework inside the child,
        // which would carry on as a second test run.
        try {
            AuthBackend db(0, path, "d");
            vacuumRecords(db);
        } catch (...) {
            _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_LT(after.st_size, sizeBefore);
}

// The states a compaction killed at some moment can leave, set up by hand:
// the next opener (and the check, which writes nothing) sees the old image or
// the new one, never the half-copied file.
TEST(Vacuum, AnOpenerFinishesOrDiscardsWhatAKilledCompactionLeft) {
    TempDir dir;
    const std::string path = dir.file("db");
    fillWithGaps(path, 200);
    const std::string original = readFile(path);
    const std::string compacted = compactedImage(path, dir.file("copy"));
    ASSERT_LT(compacted.size(), original.size());

    // Builds a journal holding img. Unsealed gives just the first half with no trailer, like a
    // write cut short. Sealed appends a trailer with the length, the device and inode of the
    // database, and a checksum of the image. Without ownInode the inode is one too high, so the
    // journal belongs to another file.
    auto journalOf = [&](const std::string& img, bool sealed, bool ownInode) {
        std::string bytes = img;
        if (!sealed) return bytes.substr(0, bytes.size() / 2);
        struct stat st = statOf(path);
        journal::Checksum sum;
        sum.update(reinterpret_cast<const unsigned char*>(img.data()), img.size());
        journal::Trailer t{img.size(), static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino) + (ownInode ? 0 : 1), sum.value()};
        unsigned char raw[journal::TRAILER_SIZE];
        journal::encodeTrailer(t, raw);
        return bytes + std::string(reinterpret_cast<char*>(raw), sizeof raw);
    };
    // The body copied halfway, the old header still in place.
    const std::string halfCopied =
        original.substr(0, 280) + compacted.substr(280, compacted.size() / 2) + original.substr(280 + compacted.size() / 2);
    // Only a journal that is both sealed and made for this inode may replace the database; in the
    // other two cases the original has to stay.
    struct Case {
        const char* what;
        std::string database;
        bool sealed, ownInode;
        std::string expected;
    } cases[] = {
        {"killed while copying", halfCopied, true, true, compacted},
        {"killed before removing the journal", compacted, true, true, compacted},
        {"killed while writing the journal", original, false, true, original},
        {"a journal of another file", original, true, false, original},
    };
    for (const Case& c : cases) {
        // Written before journalOf runs, as that reads the inode of the file at path for the
        // trailer.
        writeFile(path, c.database);
        writeFile(journal::pathFor(path), journalOf(compacted, c.sealed, c.ownInode));
        // The check has to run before the opener, which settles the journal and would leave
        // nothing to look at.
        ImageCheck check = checkImageFile(path);
        EXPECT_FALSE(check.damaged()) << c.what << "\n" << check.describe();
        // With a usable journal the check reports the size of the image in it, not that of the
        // file on disk: the half-copied file is still as long as the original.
        EXPECT_EQ(check.size, c.sealed && c.ownInode ? compacted.size() : c.database.size()) << c.what;
        EXPECT_EQ(readFile(path), c.database) << c.what << ": the check wrote";
        { File opened(path.c_str(), 1, "d"); }
        EXPECT_EQ(readFile(path), c.expected) << c.what;
        EXPECT_FALSE(fileExists(journal::pathFor(path))) << c.what;
    }
    // A handle that was open all along finishes it at its next lock.
    AuthBackend db(0, path, "d");
    // Changes the file underneath the open handle, so db has had no chance to deal with the
    // journal when it opened.
    writeFile(path, halfCopied);
    writeFile(journal::pathFor(path), journalOf(compacted, true, true));
    AuthData u = makeObject(1, {{"username", "late"}});
    db.createRecord(u, 1);
    // The header is left out of the comparison and the new record lies beyond compacted.size(), so
    // this holds only if the journal was copied in before the record was appended.
    EXPECT_EQ(readFile(path).substr(0, compacted.size()).substr(280), compacted.substr(280));
    EXPECT_EQ(storedFields(db, u.id(), 1).size(), 1u);
}
