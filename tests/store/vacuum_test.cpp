#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <random>

#include "store/error.h"
#include "store/file.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

// Appends one raw record (header and data) to an image string.
void appendRaw(std::string& image, const uuid::uuid& id, int type, const std::string& name, const std::string& data) {
    unsigned char h[image::RECORD_HEADER_SIZE] = {};
    image::storeI32(h, image::MARKER);
    std::memcpy(h + image::RECORD_UUID_OFFSET, id.bytes(), 16);
    image::storeI32(h + image::RECORD_TYPE_OFFSET, type);
    image::storeI32(h + image::RECORD_DATATYPE_OFFSET, image::DATA_TEXT);
    std::memcpy(h + image::RECORD_NAME_OFFSET, name.data(), name.size());
    image::storeU64(h + image::RECORD_SIZE_OFFSET, data.size());
    image::storeU64(h + image::RECORD_DATA_REF_OFFSET, 0xdeadbeef);  // readers ignore it; compaction clears it
    image.append(reinterpret_cast<char*>(h), sizeof h);
    image.append(data);
}

std::string freshImage() {
    unsigned char h[image::HEADER_SIZE];
    image::makeImageHeader(h, "d", 1);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

}  // namespace

TEST(Vacuum, HeaderOnlyImageStays280BytesAndRevisionGrows) {
    TempDir dir;
    File f(dir.file("db").c_str(), 1, "d");
    f.lock();
    f.vacuum();
    f.unlock();
    EXPECT_EQ(fileSize(dir.file("db")), 280);
    EXPECT_EQ(fileRevision(dir.file("db")), 1u);
}

TEST(Vacuum, KeepsOneRecordPerKeyInFirstPlaceWithLastContentAndDropsErasedAndTorn) {
    TempDir dir;
    auto a = uuid::uuid::generate(), b = uuid::uuid::generate();
    std::string img = freshImage();
    appendRaw(img, a, 1, "username", std::string("alice\0", 6));
    appendRaw(img, a, 3, "username", std::string("same name, other type\0", 22));
    appendRaw(img, b, 1, "username", std::string("bob\0", 4));
    appendRaw(img, uuid::uuid(), 0, "", std::string(10, '\0'));  // erased
    appendRaw(img, a, 1, "username", std::string("alice2\0", 7));
    std::string torn;
    appendRaw(torn, b, 1, "mail", std::string(100, 'm'));
    img += torn.substr(0, torn.size() - 40);  // data cut short
    writeFile(dir.file("db"), img);

    File f(dir.file("db").c_str(), 1, "d");
    f.lock();
    f.vacuum();
    f.unlock();
    auto recs = rawRecords(dir.file("db"));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].recordType, 1);
    EXPECT_EQ(recs[0].size, 7u);  // alice2, in alice's place
    EXPECT_EQ(recs[1].recordType, 3);
    EXPECT_EQ(recs[2].size, 4u);  // bob
    std::string bytes = readFile(dir.file("db"));
    EXPECT_EQ(bytes.size(), 280u + 3 * 312 + 7 + 22 + 4);
    for (const auto& r : recs) {
        auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + r.position);
        EXPECT_EQ(image::loadU64(h + image::RECORD_DATA_REF_OFFSET), 0u);
    }
    EXPECT_EQ(fileRevision(dir.file("db")), 1u);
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
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; i += 2) db.delRecord(ids[i], 1);
    testing::internal::GetCapturedStdout();
    unsigned long before = 0, after = 0;
    db.vacuum(before, after);
    EXPECT_LT(after, before);
    EXPECT_EQ(static_cast<long>(after), fileSize(dir.file("db")));
    unsigned long again1 = 0, again2 = 0;
    db.vacuum(again1, again2);
    EXPECT_EQ(again1, again2);

    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    for (int i = 1; i < 20; i += 2) {
        unsigned long off = index->findOffset(ids[i], 1);
        auto recs = rawRecords(dir.file("db"));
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
    std::vector<uuid::uuid> live;
    {
        AuthBackend db(0, path, "d");
        testing::internal::CaptureStdout();
        for (int i = 0; i < 3000; ++i) {
            AuthData u = makeObject(1, {{"username", "user" + std::to_string(i)}, {"pwhash", std::string(128, 'a')}});
            db.createRecord(u, 1);
            if (i % 3 == 0)
                db.delRecord(u.id(), 1);
            else
                live.push_back(u.id());
        }
        testing::internal::GetCapturedStdout();
    }
    const std::string original = readFile(path);
    std::string compacted;
    {
        writeFile(dir.file("copy"), original);
        AuthBackend copy(0, dir.file("copy"), "d");
        vacuumRecords(copy);
        compacted = readFile(dir.file("copy"));
    }
    ASSERT_LT(compacted.size(), original.size());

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
            _exit(0);
        }
        usleep(std::uniform_int_distribution<int>(0, 6000)(rng));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::string now = readFile(path);
        if (now == original)
            ++sawOld;
        else if (now == compacted)
            ++sawNew;
        else
            FAIL() << "round " << round << ": the database is neither the old nor the compacted image";
    }
    EXPECT_EQ(sawOld + sawNew, 12);
    // Whatever happened, the database opens and reads normally, and the next
    // compaction clears temporary files a killed one left behind.
    AuthBackend db(0, path, "d");
    for (const auto& id : live) ASSERT_EQ(storedFields(db, id, 1).size(), 2u);
    vacuumRecords(db);
    EXPECT_EQ(readFile(path), compacted.substr(0, 272) + readFile(path).substr(272, 8) + compacted.substr(280));
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".vacuum-") != std::string::npos) ++leftovers;
    EXPECT_EQ(leftovers, 0);
}
