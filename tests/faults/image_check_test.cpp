// The consistency check on images the store wrote and on images damaged in
// the ways readers meet: each damage is reported at its record, notes do not
// count as damage, and both front ends (handle, file) agree.

#include <fstream>
#include <memory>
#include <iterator>

#include "directory/group.h"
#include "directory/service.h"
#include "directory/user.h"
#include "fault_support.h"
#include "krb5/realm_keys.h"
#include "store/image_format.h"
#include "store/index.h"
#include "support/temp_dir.h"

using namespace ombrel;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Offsets of the records of an image, in order.
std::vector<std::size_t> recordOffsets(const Bytes& image) {
    std::vector<std::size_t> out;
    for (std::size_t at = image::HEADER_SIZE; at + image::RECORD_HEADER_SIZE <= image.size();) {
        out.push_back(at);
        at += image::RECORD_HEADER_SIZE + image::loadU64(image.data() + at + image::RECORD_SIZE_OFFSET);
    }
    return out;
}
std::size_t findRecord(const Bytes& image, const std::string& field) {
    for (std::size_t at : recordOffsets(image))
        if (field == reinterpret_cast<const char*>(image.data() + at + image::RECORD_NAME_OFFSET)) return at;
    ADD_FAILURE() << "no record " << field;
    return 0;
}

// Appends a live record of a fresh object; returns its position.
std::size_t appendRecord(Bytes& image, int recordType, int dataType, const char* name, const Bytes& data) {
    const std::size_t at = image.size();
    image.resize(at + image::RECORD_HEADER_SIZE + data.size(), 0);
    unsigned char* r = image.data() + at;
    image::storeI32(r + image::RECORD_MARKER_OFFSET, image::MARKER);
    const uuid::uuid id = uuid::uuid::generate();
    std::memcpy(r + image::RECORD_UUID_OFFSET, id.bytes(), image::RECORD_UUID_SIZE);
    image::storeI32(r + image::RECORD_TYPE_OFFSET, recordType);
    image::storeI32(r + image::RECORD_DATATYPE_OFFSET, dataType);
    std::strcpy(reinterpret_cast<char*>(r + image::RECORD_NAME_OFFSET), name);
    image::storeU64(r + image::RECORD_SIZE_OFFSET, data.size());
    std::memcpy(r + image::RECORD_HEADER_SIZE, data.data(), data.size());
    return at;
}

class ImageCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        AuthBackend db(0, path, "check");
        UserData u(uuid::uuid::generate());
        u.setUserName("alice");
        u.setMail("a@example.test");
        User::create(db, &u);
        GroupData g(uuid::uuid::generate());
        g.setName("staff");
        g.addMember(u.id());
        Group::create(db, &g);
        unsigned long pos = 0;
        u.setMail("b@example.test");
        User::edit(db, u, pos);  // leaves one erased record
        clean = readAll(path);
    }
    ombrel::test::TempDir dir;
    std::string path = dir.file("check.db");
    Bytes clean;
};

}  // namespace

TEST_F(ImageCheckTest, AStoreWrittenImageIsClean) {
    ImageCheck c = checkImageFile(path);
    EXPECT_TRUE(c.issues.empty()) << c.describe();
    EXPECT_EQ(c.size, clean.size());
    EXPECT_EQ(c.records, 5u);
    EXPECT_EQ(c.live, 4u);
    EXPECT_EQ(c.erased, 1u);
    EXPECT_EQ(c.objects, 2u);
    EXPECT_EQ(c.tornBytes, 0u);
    EXPECT_EQ(c.completeEnd, clean.size());
    AuthBackend db(0, path, "check");
    ImageCheck viaHandle = checkImage(db);
    EXPECT_TRUE(viaHandle.issues.empty()) << viaHandle.describe();
    EXPECT_EQ(viaHandle.revision, c.revision);
}

TEST_F(ImageCheckTest, EachDamageIsReportedAtItsRecord) {
    struct Case {
        const char* what;
        std::function<std::size_t(Bytes&)> damage;  // returns the position to be reported
        const char* text;
        bool isDamage;
    };
    const Case cases[] = {
        {"torn data", [](Bytes& b) { std::size_t at = recordOffsets(b).back(); b.resize(b.size() - 3); return at; },
         "torn tail", true},
        {"torn header", [](Bytes& b) { b.resize(b.size() + 100, 0); return b.size() - 100; }, "incomplete record header",
         true},
        {"marker", [](Bytes& b) { std::size_t at = findRecord(b, "username"); b[at] = 7; return at; }, "marker", true},
        {"record type", [](Bytes& b) { std::size_t at = findRecord(b, "username"); image::storeI32(b.data() + at + 20, 9); return at; },
         "record type 9", true},
        {"zero uuid", [](Bytes& b) { std::size_t at = findRecord(b, "groupname"); std::memset(b.data() + at + 4, 0, 16); return at; },
         "all-zero UUID", true},
        {"data type", [](Bytes& b) { std::size_t at = findRecord(b, "groupname"); image::storeI32(b.data() + at + 24, 3); return at; },
         "has data type 3, expected 1", true},
        {"text without NUL", [](Bytes& b) { std::size_t at = findRecord(b, "groupname"); b[at + 312 + 5] = 'x'; return at; },
         "closing NUL", true},
        {"member list", [](Bytes& b) { std::size_t at = findRecord(b, "groupname"); image::storeI32(b.data() + at + 24, 2);
                                        std::strcpy(reinterpret_cast<char*>(b.data() + at + 28), "groupmembers"); return at; },
         "not a multiple of 16", true},
        {"bool of 2", [](Bytes& b) { return appendRecord(b, image::RECORD_GPO, image::DATA_BOOL, "gpodefault", {2}); },
         "bool that is not one byte of 0 or 1", true},
        {"bool of two bytes", [](Bytes& b) { return appendRecord(b, image::RECORD_GPO, image::DATA_BOOL, "gpodefault", {1, 0}); },
         "bool that is not one byte of 0 or 1", true},
        {"half-erased", [](Bytes& b) { std::size_t at = findRecord(b, "username"); std::memset(b.data() + at + 4, 0, 16);
                                        image::storeI32(b.data() + at + 20, 0); return at; },
         "not zeroed", true},
        {"erased data left", [](Bytes& b) {
             for (std::size_t at : recordOffsets(b))
                 if (image::loadI32(b.data() + at + 20) == 0) { b[at + 312] = 1; return at; }
             return std::size_t{0};
         },
         "data bytes are not all zero", false},
    };
    for (const Case& c : cases) {
        Bytes image = clean;
        std::size_t at = c.damage(image);
        writeAll(path, image);
        ImageCheck result = checkImageFile(path);
        bool found = false;
        for (const ImageIssue& i : result.issues)
            if (i.position == at && i.damage == c.isDamage && i.text.find(c.text) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.what << ":\n" << result.describe();
        EXPECT_EQ(result.damaged(), c.isDamage) << c.what << ":\n" << result.describe();
        AuthBackend db(0, path, "check");
        db.getIndex()->invalidate();
        EXPECT_EQ(checkImage(db).describe(), result.describe()) << c.what;
    }
}

TEST_F(ImageCheckTest, AFieldStoredTwiceIsANoteAndAShortFileIsDamage) {
    AuthBackend db(0, path, "check");
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    ASSERT_EQ(ids.size(), 1u);
    AuthData copy(ids[0]);
    AuthData::Record* slot = nullptr;
    setAuthData<char>(1, 1, &copy, &slot, "mail", "c@example.test", 15);
    db.createRecord(copy, 1);  // what an edit killed before its erase leaves
    ImageCheck twice = checkImage(db);
    EXPECT_FALSE(twice.damaged()) << twice.describe();
    ASSERT_EQ(twice.issues.size(), 1u) << twice.describe();
    EXPECT_NE(twice.issues[0].text.find("stored twice"), std::string::npos);

    writeAll(path, Bytes(100, 0));
    ImageCheck shortFile = checkImageFile(path);
    EXPECT_TRUE(shortFile.damaged());
    EXPECT_EQ(shortFile.tornBytes, 100u);
    EXPECT_TRUE(checkImageFile(dir.file("missing.db")).damaged());
}

// Every field the directory and the KDC write is one the check knows, and
// services are compared by name and host together.
TEST_F(ImageCheckTest, WhatTheKdcAndServicesWriteIsCleanAndAServiceHeldTwiceIsANote) {
    auto db = std::make_unique<AuthBackend>(0, path, "check");
    realmkeys::readOrCreate(*db, "EXAMPLE.ORG");
    realmkeys::rotate(*db, "EXAMPLE.ORG", 1000, 3600);  // a current and an older version
    realmkeys::readOrCreate(*db, "OTHER.ORG");          // a second krbtgt, another host
    auto service = [](const char* name, const char* host) {
        ServiceData s(uuid::uuid::generate());
        s.setServiceName(name);
        if (host) s.setHostName(host);
        s.setClientId("c");
        s.setSecret("s");
        return s;
    };
    for (const char* host : {"web.example.org", "x.example.org"}) {
        ServiceData s = service("host", host);
        ServiceManager::create(*db, &s);
    }
    ServiceData hostless = service("host", nullptr);
    ServiceManager::create(*db, &hostless);
    ImageCheck clean = checkImage(*db);
    EXPECT_TRUE(clean.issues.empty()) << clean.describe();
    db.reset();

    // What a store written past the manager's checks may hold: the note names
    // the pair, once, at the second holder.
    struct Case {
        const char* name;
        const char* host;  // nullptr: no host record
        const char* note;  // nullptr: no note
    };
    const Case cases[] = {
        {"host", "x.example.org", "name \"host\" with host \"x.example.org\" of record type 6 is held by two objects"},
        {"host", nullptr, "name \"host\" without a host of record type 6 is held by two objects"},
        {"host", "", "name \"host\" without a host of record type 6 is held by two objects"},
        {"host", "y.example.org", nullptr},
        {"krbtgt", "EXAMPLE.ORG", "name \"krbtgt\" with host \"EXAMPLE.ORG\" of record type 6 is held by two objects"},
    };
    const Bytes before = readAll(path);
    for (const Case& c : cases) {
        writeAll(path, before);
        AuthBackend d(0, path, "check");
        for (int copy = 0; copy < 2; ++copy) {  // a third holder gives no second note
            ServiceData raw = service(c.name, c.host);
            d.createRecord(raw, image::RECORD_SERVICE);
            if (!c.note) break;
        }
        ImageCheck result = checkImage(d);
        EXPECT_FALSE(result.damaged()) << result.describe();
        if (!c.note) {
            EXPECT_TRUE(result.issues.empty()) << c.name << "/" << (c.host ? c.host : "-") << ":\n" << result.describe();
            continue;
        }
        ASSERT_EQ(result.issues.size(), 1u) << c.name << "/" << (c.host ? c.host : "-") << ":\n" << result.describe();
        EXPECT_EQ(result.issues[0].text, c.note);
        EXPECT_EQ(checkImageFile(path).describe(), result.describe());
    }
}
