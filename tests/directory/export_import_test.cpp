#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "directory/export.h"
#include "directory/import.h"
#include "directory/user.h"
#include "store/error.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

// An image kept in memory, standing in for a shared store: counts flushSync.
class MemoryImage : public AuthBackendApi {
public:
    static inline int flushes = 0;
    MemoryImage() {
        bytes.resize(image::HEADER_SIZE);
        image::makeImageHeader(bytes.data(), "mem", 1);
    }
    void write(const unsigned char* data, unsigned long length) override {
        if (pos + length > bytes.size()) bytes.resize(pos + length);
        std::memcpy(bytes.data() + pos, data, length);
        pos += length;
    }
    void read(unsigned char* data, unsigned long length) override {
        if (pos + length > bytes.size()) throw AuthBackendError("could not read file!");
        std::memcpy(data, bytes.data() + pos, length);
        pos += length;
    }
    void lock() override {}
    void unlock() override {}
    void setPos(unsigned long p) override { pos = p; }
    unsigned long getPos() override { return pos; }
    unsigned long end() override { return pos = bytes.size(); }
    std::uint64_t getRevesion() override { return image::loadU64(bytes.data() + image::HEADER_REVISION_OFFSET); }
    void newRevesion() override {
        image::storeU64(bytes.data() + image::HEADER_REVISION_OFFSET, getRevesion() + 1);
    }
    void vacuum() override {}
    void purge() override {}
    void flushSync() override { ++flushes; }

    std::vector<unsigned char> bytes;
    unsigned long pos = 0;
};

std::string plain(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

struct JsonDoc {
    json_object* o;
    explicit JsonDoc(json_object* doc) : o(doc) {}
    explicit JsonDoc(const std::string& text) : o(json_tokener_parse(text.c_str())) {}
    ~JsonDoc() { json_object_put(o); }
    std::string records() const {
        json_object* r = nullptr;
        json_object_object_get_ex(o, "records", &r);
        return plain(r);
    }
};

class ExportImport : public ::testing::Test {
protected:
    TempDir dir;
    AuthBackend db{0, dir.file("db"), "example.org"};
};

}  // namespace

TEST_F(ExportImport, EmptyDatabaseExportsVersionThenAnEmptyRecordsArray) {
    JsonDoc doc(Export::toJson(db));
    EXPECT_EQ(plain(doc.o), R"({"version":1,"records":[]})");
}

TEST_F(ExportImport, EntriesCarryEveryHeaderFieldAndBase64DataInImageOrder) {
    AuthData user = makeObject(1, {{"username", "u1"}});
    AuthData::Record* slot = nullptr;
    setAuthData<char>(1, image::DATA_BYTES, &user, &slot, "avatar", "", 0);
    db.createRecord(user, 1);
    AuthData gone = makeObject(1, {{"username", "gone"}});
    db.createRecord(gone, 1);
    testing::internal::CaptureStdout();
    db.delRecord(gone.id(), 1);
    testing::internal::GetCapturedStdout();
    AuthData group = makeObject(3, {{"groupname", "g"}});
    db.createRecord(group, 3);

    JsonDoc doc(Export::toJson(db));
    std::string id = user.id().str();
    EXPECT_EQ(doc.records(),
              "[{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":\"username\",\"datasize\":3,\"data\":\"dTEA\"},"
              "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":2,\"fieldname\":\"avatar\",\"datasize\":0,\"data\":\"\"},"
              "{\"ruid\":\"" + group.id().str() + "\",\"type\":3,\"storage\":1,\"fieldname\":\"groupname\",\"datasize\":2,\"data\":\"ZwA=\"}]");
}

TEST_F(ExportImport, RoundTripIntoAnEmptyDatabaseReproducesTheRecords) {
    for (int i = 0; i < 30; ++i) {
        AuthData u = makeObject(1, {{"username", "user" + std::to_string(i)}, {"mail", std::string(i, 'm')}});
        int flag = i;
        AuthData::Record* slot = nullptr;
        setAuthData<int>(1, image::DATA_INT, &u, &slot, "counter", &flag, 4);
        db.createRecord(u, 1);
    }
    JsonDoc doc(Export::toJson(db));
    AuthBackend copy(0, dir.file("copy"), "example.org");
    EXPECT_EQ(Import::fromJson(copy, doc.o), 90);
    auto a = rawRecords(dir.file("db")), b = rawRecords(dir.file("copy"));
    ASSERT_EQ(a.size(), b.size());
    std::string imgA = readFile(dir.file("db")), imgB = readFile(dir.file("copy"));
    EXPECT_EQ(imgA.substr(280), imgB.substr(280)) << "same records, byte for byte";
    JsonDoc again(Export::toJson(copy));
    EXPECT_EQ(again.records(), doc.records());
    // The imported objects are found through the index at once.
    RecordIndex* index = copy.getIndex();
    index->ensureCurrent(copy);
    uuid::uuid found;
    EXPECT_TRUE(index->findByName(1, "username", "user29", found));

    EXPECT_EQ(Import::fromJson(copy, doc.o), 90);
    EXPECT_EQ(rawRecords(dir.file("copy")).size(), 180u) << "importing twice doubles the records";
}

TEST_F(ExportImport, ImportSkipsIncompleteEntriesAndSizesDataByWhatDecodes) {
    std::string id = uuid::uuid::generate().str();
    std::string longName(300, 'f');
    JsonDoc doc(std::string("{\"version\":1,\"records\":[null,") +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"data\":\"dTEA\"}," +           // no fieldname
                "{\"ruid\":\"" + id + "\",\"type\":0,\"storage\":1,\"fieldname\":\"x\"}," +         // erased type
                "{\"ruid\":\"" + id + "\",\"type\":\"x\",\"storage\":1,\"fieldname\":\"x\"}," +     // type not a number
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":\"nodata\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":\"sizeonly\",\"datasize\":50}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":2,\"fieldname\":\"bad\",\"data\":\"!!!\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":\"" + longName + "\",\"data\":\"dTEA\"}]}");
    EXPECT_EQ(Import::fromJson(db, doc.o), 4);
    auto recs = rawRecords(dir.file("db"));
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].name, "nodata");
    EXPECT_EQ(recs[0].size, 0u);
    EXPECT_EQ(recs[1].size, 0u) << "a datasize without data must not describe bytes that are not there";
    EXPECT_EQ(recs[2].size, 0u) << "malformed base64 decodes to nothing";
    EXPECT_EQ(recs[3].name, std::string(254, 'f'));
    EXPECT_EQ(recs[3].size, 3u);
    EXPECT_EQ(fileSize(dir.file("db")), static_cast<long>(recs[3].position + 312 + 3));
}

TEST_F(ExportImport, ImportRefusesDocumentsWithoutARecordsArrayAndWritesNothing) {
    std::string before = readFile(dir.file("db"));
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"not json at all", "import: invalid JSON!"},
        {R"({"version":1,"records":{"a":1}})", "import: missing or invalid 'records' array!"},
        {R"({"version":1})", "import: missing or invalid 'records' array!"},
    };
    for (const auto& c : cases) {
        JsonDoc doc{std::string(c.text)};
        try {
            Import::fromJson(db, doc.o);
            ADD_FAILURE() << c.text;
        } catch (const AuthBackendError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(readFile(dir.file("db")), before);
    EXPECT_EQ(_guard_locked_backend, nullptr) << "guard released on the error path";
}

TEST(ExportImportShared, EmptyImportStillFlushesToTheSharedStore) {
    AuthBackend::setClusterBackendFactory(
        [](const std::string&, unsigned long, const std::string&) -> AuthBackendApi* { return new MemoryImage; });
    AuthBackend db(2, "memory-import-test", "mem");
    MemoryImage::flushes = 0;
    JsonDoc doc{std::string(R"({"version":1,"records":[]})")};
    EXPECT_EQ(Import::fromJson(db, doc.o), 0);
    EXPECT_EQ(MemoryImage::flushes, 1);
    AuthBackend::setClusterBackendFactory(nullptr);
}

TEST_F(ExportImport, HundredThousandRecordDocumentImports) {
    json_object* records = json_object_new_array();
    for (int i = 0; i < 100000; ++i) {
        json_object* e = json_object_new_object();
        json_object_object_add(e, "ruid", json_object_new_string(uuid::uuid::generate().c_str()));
        json_object_object_add(e, "type", json_object_new_int(1));
        json_object_object_add(e, "storage", json_object_new_int(1));
        json_object_object_add(e, "fieldname", json_object_new_string("username"));
        json_object_object_add(e, "data", json_object_new_string("dTEA"));
        json_object_array_add(records, e);
    }
    json_object* doc = json_object_new_object();
    json_object_object_add(doc, "version", json_object_new_int(1));
    json_object_object_add(doc, "records", records);
    EXPECT_EQ(Import::fromJson(db, doc), 100000);
    json_object_put(doc);
    EXPECT_EQ(fileSize(dir.file("db")), 280 + 100000L * (312 + 3));
    std::vector<uuid::uuid> users;
    db.getIndex()->ensureCurrent(db);
    db.getIndex()->listByType(1, users);
    EXPECT_EQ(users.size(), 100000u);
}

namespace {

std::string withoutRevision(const std::string& image) {
    return image.size() < 280 ? image : image.substr(0, 272) + image.substr(280);
}

AuthData userNamed(const std::string& name, uuid::uuid id = uuid::uuid::generate()) {
    return makeObject(1, {{"username", name}, {"mail", name + "@example.org"}}, id);
}

}  // namespace

// Entries whose required members are JSON null are skipped like missing ones.
TEST_F(ExportImport, ImportSkipsEntriesWhoseRequiredMembersAreNull) {
    std::string id = uuid::uuid::generate().str();
    JsonDoc doc(std::string("{\"version\":1,\"records\":[") +
                "{\"ruid\":null,\"type\":1,\"storage\":1,\"fieldname\":\"a\",\"data\":\"dTEA\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":null,\"storage\":1,\"fieldname\":\"b\",\"data\":\"dTEA\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":null,\"fieldname\":\"c\",\"data\":\"dTEA\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":null,\"data\":\"dTEA\"}," +
                "{\"ruid\":\"" + id + "\",\"type\":1,\"storage\":1,\"fieldname\":\"kept\",\"data\":null}]}");
    EXPECT_EQ(Import::fromJson(db, doc.o), 1);
    auto recs = rawRecords(dir.file("db"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "kept");
}

// An import that is stopped or fails midway leaves the records as they were:
// the image is cut back to where it ended (only the revision moved on, so
// readers that saw the appended records look again).
TEST_F(ExportImport, AStoppedImportLeavesTheDatabaseAsItWas) {
    AuthBackend source(0, dir.file("source"), "example.org");
    for (int i = 0; i < 20000; ++i) {
        AuthData u = userNamed("user" + std::to_string(i));
        source.createRecord(u, 1);
    }
    JsonDoc doc(Export::toJson(source));
    AuthData existing = userNamed("existing");
    db.createRecord(existing, 1);
    const std::string before = readFile(dir.file("db"));

    Import::Options options;
    std::size_t calls = 0;
    options.progress = [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, 40000u);
        return ++calls < 5 || done < total / 2;  // stop halfway
    };
    try {
        Import::fromJson(db, doc.o, options);
        FAIL() << "the stopped import returned";
    } catch (const AuthBackendError& e) {
        EXPECT_STREQ(e.what(), "import: interrupted");
    }
    EXPECT_EQ(withoutRevision(readFile(dir.file("db"))), withoutRevision(before));
    std::vector<uuid::uuid> users;
    User::list(db, users);
    EXPECT_EQ(users.size(), 1u);
    // And the same document then imports whole.
    EXPECT_EQ(Import::fromJson(db, doc.o), 40000);
    users.clear();
    User::list(db, users);
    EXPECT_EQ(users.size(), 20001u);
}

// Objects the database holds already (by id, or another object by name) are
// left out and counted, or replaced: their old records erased, the new ones in.
TEST_F(ExportImport, ObjectsAlreadyThereAreLeftOutOrReplaced) {
    AuthBackend source(0, dir.file("source"), "example.org");
    AuthData alice = userNamed("alice"), bob = userNamed("bob"), carol = userNamed("carol");
    for (auto* u : {&alice, &bob, &carol}) source.createRecord(*u, 1);
    JsonDoc doc(Export::toJson(source));

    AuthData oldAlice = makeObject(1, {{"username", "alice"}, {"mail", "old@example.org"}}, alice.id());
    AuthData otherBob = makeObject(1, {{"username", "bob"}, {"mail", "other@example.org"}});  // same name, other id
    db.createRecord(oldAlice, 1);
    db.createRecord(otherBob, 1);
    auto mailOf = [&](const uuid::uuid& id) {
        UserData u(id);
        unsigned long position = 280;
        User::info(db, u, position);
        return u.getMail();
    };
    const std::string before = readFile(dir.file("db"));

    Import::Options skip;
    skip.existing = Import::Existing::Skip;
    Import::Result r = Import::fromJson(db, doc.o, skip);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(r.appended, 2);  // carol's two records
    EXPECT_EQ(mailOf(alice.id()), "old@example.org");
    EXPECT_EQ(mailOf(otherBob.id()), "other@example.org");
    EXPECT_EQ(readFile(dir.file("db")).substr(280, before.size() - 280), before.substr(280));

    Import::Options replace;
    replace.existing = Import::Existing::Replace;
    testing::internal::CaptureStdout();
    r = Import::fromJson(db, doc.o, replace);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.replaced, 3);
    std::vector<uuid::uuid> users;
    User::list(db, users);
    EXPECT_EQ(users.size(), 3u) << "alice, bob and carol once each";
    EXPECT_EQ(mailOf(alice.id()), "alice@example.org");
    EXPECT_EQ(mailOf(bob.id()), "bob@example.org");
    int code = 0;
    EXPECT_FALSE(User::exits(db, otherBob.id(), "", code)) << "the other holder of the name is gone";
}
