#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/diag/diag.h"
#include "store/error.h"
#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

class Records : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("db");
    AuthBackend db{0, path, "example.org"};

    std::string captureStdout(const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Records, TextFieldsCountTheirNulAndSettingTwiceKeepsOneNode) {
    AuthData chain(uuid::uuid::generate());
    AuthData::Record* slot = nullptr;
    setAuthData<char>(1, image::DATA_TEXT, &chain, &slot, "username", "alice", 6);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->size, 6u);
    EXPECT_EQ(slot->data[5], 0);
    AuthData::Record* other = nullptr;
    setAuthData<char>(1, image::DATA_TEXT, &chain, &other, "username", "bob", 4);
    EXPECT_EQ(other, slot);
    EXPECT_EQ(chain.count(), 1u);
    EXPECT_EQ(getText(chain, 1, "username"), "bob");
}

TEST_F(Records, TypedReadsFailClearlyForMissingWrongTypeShortOrNullSlot) {
    AuthData chain(uuid::uuid::generate());
    int value = 7;
    AuthData::Record* slot = nullptr;
    setAuthData<int>(2, image::DATA_INT, &chain, &slot, "domainstorage", &value, 4);
    slot = nullptr;
    setAuthData<int>(2, image::DATA_INT, &chain, &slot, "short", &value, 2);
    slot = nullptr;
    EXPECT_EQ(*getAuthData<int>(2, image::DATA_INT, &chain, &slot, "domainstorage"), 7);

    struct Case {
        int dataType;
        const char* name;
        AuthData::Record** slot;
        const char* message;
    } cases[] = {
        {image::DATA_INT, "missing", &slot, "missing data not found !"},
        {image::DATA_TEXT, "domainstorage", &slot, "domainstorage data not found !"},
        {image::DATA_INT, "short", &slot, "short data not found !"},
        {image::DATA_INT, "domainstorage", nullptr, "getAuthData invalid pointer !"},
    };
    for (const auto& c : cases) {
        try {
            getAuthData<int>(2, c.dataType, &chain, c.slot, c.name);
            ADD_FAILURE() << c.name << " was found";
        } catch (const AuthBackendError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    std::string longName(255, 'f');
    EXPECT_THROW(setAuthData<int>(2, image::DATA_INT, &chain, &slot, longName.c_str(), &value, 4), AuthBackendError);
}

TEST_F(Records, TextWithoutNulReadsBoundedAndChainsCopyDeeply) {
    AuthData chain(uuid::uuid::generate());
    AuthData::Record* slot = nullptr;
    setAuthData<char>(1, image::DATA_TEXT, &chain, &slot, "username", "abc", 3);  // no NUL stored
    EXPECT_EQ(std::string(getAuthData<char>(1, image::DATA_TEXT, &chain, &slot, "username")), "abc");
    setText(chain, 1, "mail", "a@b");
    AuthData copy(chain);
    setText(chain, 1, "mail", "changed");
    EXPECT_EQ(getText(copy, 1, "mail"), "a@b");
    EXPECT_EQ(copy.count(), 2u);
}

TEST_F(Records, CreateAppendsOneRecordPerFieldAndRaisesTheRevision) {
    AuthData user = makeObject(1, {{"username", "alice"}, {"firstname", "Alice"}, {"mail", "alice@example.org"}});
    db.createRecord(user, 1);
    auto recs = rawRecords(path);
    ASSERT_EQ(recs.size(), 3u);
    std::size_t expectedEnd = 280;
    for (const auto& r : recs) {
        EXPECT_EQ(r.recordType, 1);
        expectedEnd += 312 + r.size;
    }
    EXPECT_EQ(recs[0].size, 6u);
    EXPECT_EQ(fileSize(path), static_cast<long>(expectedEnd));
    EXPECT_EQ(fileRevision(path), 1u);
    std::string bytes = readFile(path);
    for (const auto& r : recs)
        EXPECT_EQ(image::loadU64(reinterpret_cast<const unsigned char*>(bytes.data() + r.position) + 296), 0u);
}

TEST_F(Records, EditWritesOnlyWhatChangedAndErasesTheOldRecord) {
    AuthData user = makeObject(1, {{"username", "alice"}, {"firstname", "A"}, {"lastname", "L"}, {"mail", "m"},
                                   {"pwhash", "h"}});
    db.createRecord(user, 1);
    long sizeAfterCreate = fileSize(path);

    AuthData same = makeObject(1, {{"username", "alice"}, {"mail", "m"}}, user.id());
    EXPECT_FALSE(db.editRecord(same, 1));
    EXPECT_EQ(fileSize(path), sizeAfterCreate);
    EXPECT_EQ(fileRevision(path), 1u);

    AuthData edit = makeObject(1, {{"mail", "new@example.org"}}, user.id());
    AuthData::Record* slot = nullptr;
    setAuthData<char>(1, image::DATA_TEXT, &edit, &slot, "lastname", "", 0);  // empty: left alone
    EXPECT_TRUE(db.editRecord(edit, 1));
    EXPECT_EQ(fileRevision(path), 2u);
    auto recs = rawRecords(path);
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[3].recordType, 0) << "old mail erased in place";
    EXPECT_EQ(recs[3].name, "");
    EXPECT_EQ(recs[5].name, "mail");
    auto fields = storedFields(db, user.id(), 1);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields.back(), (std::pair<std::string, std::string>{"mail", "new@example.org"}));
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"lastname", "L"}));
}

TEST_F(Records, EditAddsNewFieldsAndReplacesAChangedFieldUnderEveryRecordType) {
    auto id = uuid::uuid::generate();
    AuthData user = makeObject(1, {{"username", "alice"}, {"mail", "old"}}, id);
    db.createRecord(user, 1);
    AuthData group = makeObject(3, {{"groupname", "g"}, {"mail", "group-mail"}}, id);  // same UUID, other type
    db.createRecord(group, 3);
    AuthData edit = makeObject(1, {{"firstname", "Al"}, {"mail", "new"}}, id);
    EXPECT_TRUE(db.editRecord(edit, 1));
    // The changed field replaced every live copy under the UUID, the group's too.
    EXPECT_EQ(storedFields(db, id, 3), (std::vector<std::pair<std::string, std::string>>{{"groupname", "g"}}));
    AuthData stored(id);
    ASSERT_TRUE(db.getRecord(stored, 1));
    EXPECT_EQ(getText(stored, 1, "firstname"), "Al");
    EXPECT_EQ(getText(stored, 1, "mail"), "new");
    EXPECT_EQ(storedFields(db, id, 1).front().first, "username");
}

TEST_F(Records, DeleteErasesEveryRecordPrintingTheirSizes) {
    AuthData user = makeObject(1, {{"username", "alice"}, {"firstname", "Alice"}, {"lastname", "X"}, {"mail", "m@x"}});
    db.createRecord(user, 1);
    AuthData keep = makeObject(1, {{"username", "bob"}});
    db.createRecord(keep, 1);
    std::string out = captureStdout([&] { db.delRecord(user.id(), 1); });
    EXPECT_EQ(out, "6\n6\n2\n4\n");
    AuthData check(user.id());
    EXPECT_FALSE(db.getRecord(check, 1));
    EXPECT_EQ(storedFields(db, keep.id(), 1).size(), 1u);
    std::string bytes = readFile(path);
    auto recs = rawRecords(path);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(recs[i].recordType, 0);
        EXPECT_EQ(recs[i].uuidBytes, std::string(16, '\0'));
        EXPECT_EQ(bytes.substr(recs[i].position + 312, recs[i].size), std::string(recs[i].size, '\0'));
    }

    std::uint64_t rev = fileRevision(path);
    EXPECT_EQ(captureStdout([&] { db.delRecord(uuid::uuid::generate(), 1); }), "");
    EXPECT_EQ(fileRevision(path), rev + 1);
    try {
        db.delRecord(uuid::uuid(), 1);
        FAIL();
    } catch (const AuthBackendError& e) {
        EXPECT_STREQ(e.what(), "user info uid required!");
    }
}

TEST_F(Records, DeleteReportsTheSizesToAnInstalledSinkInsteadOfStandardOutput) {
    AuthData user = makeObject(1, {{"username", "alice"}, {"mail", "m@x"}});
    db.createRecord(user, 1);
    std::vector<std::string> lines;
    std::string out = captureStdout([&] {
        diag::ScopedSink sink([&](const diag::Line& line) {
            EXPECT_EQ(line.source, "store");
            EXPECT_EQ(line.stream, diag::Stream::Out);
            lines.emplace_back(line.text);
        });
        db.delRecord(user.id(), 1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"6", "4"}));
}

TEST_F(Records, EraseFieldEmptiesAStoredValueThatAnEditWouldKeep) {
    AuthData user = makeObject(1, {{"username", "alice"}, {"mail", "a@x"}});
    db.createRecord(user, 1);
    std::uint64_t rev = fileRevision(path);
    EXPECT_TRUE(db.eraseField(user.id(), "mail"));
    EXPECT_EQ(fileRevision(path), rev + 1);
    EXPECT_FALSE(db.eraseField(user.id(), "mail")) << "nothing left to erase";
    EXPECT_EQ(fileRevision(path), rev + 1);
    EXPECT_EQ(storedFields(db, user.id(), 1), (std::vector<std::pair<std::string, std::string>>{{"username", "alice"}}));
    EXPECT_TRUE(db.eraseField(user.id(), "username"));
    uuid::uuid found;
    db.getIndex()->ensureCurrent(db);
    EXPECT_FALSE(db.getIndex()->findByName(1, "username", "alice", found));
    EXPECT_FALSE(db.getIndex()->findByUuid(1, user.id()));
}

TEST_F(Records, MemberListOfThreeUuidsIsStoredAs48Bytes) {
    AuthData group = makeObject(3, {{"groupname", "staff"}});
    std::string members;
    for (int i = 0; i < 3; ++i) members.append(reinterpret_cast<const char*>(uuid::uuid::generate().bytes()), 16);
    AuthData::Record* slot = nullptr;
    setAuthData<char>(3, image::DATA_BYTES, &group, &slot, "groupmembers", members.data(), members.size());
    db.createRecord(group, 3);
    EXPECT_EQ(rawRecords(path)[1].size, 48u);
}

TEST_F(Records, SearchValueFindsTheFirstMatchingRecordOrEnd) {
    AuthData a = makeObject(1, {{"mail", "alice"}, {"username", "alice"}});
    AuthData b = makeObject(1, {{"username", "bob"}});
    db.createRecord(a, 1);
    db.createRecord(b, 1);
    auto recs = rawRecords(path);
    EXPECT_EQ(db.searchValue("username", "alice"), static_cast<int>(recs[1].position));
    EXPECT_EQ(db.searchValue("username", "bob"), static_cast<int>(recs[2].position));
    EXPECT_GE(db.searchValue("username", "carol"), static_cast<int>(db.end()));
}

// A crash can leave half a record at the end. Readers skip it, and the next
// writer seals it so that what it appends stays readable.
TEST_F(Records, TornTailIsInvisibleToReadersAndSealedByTheNextWriter) {
    AuthData a = makeObject(1, {{"username", "alice"}, {"mail", "a@x"}});
    db.createRecord(a, 1);
    long whole = fileSize(path);
    AuthData b = makeObject(1, {{"username", "bob"}, {"pwhash", std::string(128, 'f')}});
    db.createRecord(b, 1);
    for (long cut : {whole + 100, whole + 312 + 2, fileSize(path) - 1}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
        AuthBackend reader(0, path, "example.org");
        EXPECT_EQ(storedFields(reader, a.id(), 1).size(), 2u);
        AuthData c = makeObject(1, {{"username", "carol" + std::to_string(cut)}});
        testing::internal::CaptureStderr();
        reader.createRecord(c, 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("incomplete record"), std::string::npos);
        AuthBackend fresh(0, path + "", "example.org");
        fresh.getIndex()->invalidate();
        EXPECT_EQ(storedFields(fresh, a.id(), 1).size(), 2u);
        EXPECT_EQ(storedFields(fresh, c.id(), 1).size(), 1u);
        ASSERT_EQ(truncate(path.c_str(), whole), 0);
        fresh.getIndex()->invalidate();
    }
}

// Random creates, edits and deletes checked against a model, read back both
// through the index updated in place and through a full rebuild.
TEST_F(Records, RandomWorkloadMatchesAModel) {
    std::mt19937 rng(42);
    std::map<std::string, std::map<std::string, std::string>> model;  // uuid text -> field -> value
    std::vector<uuid::uuid> ids;
    const char* fields[] = {"username", "firstname", "lastname", "mail", "pwhash"};
    testing::internal::CaptureStdout();
    for (int step = 0; step < 600; ++step) {
        int op = std::uniform_int_distribution<int>(0, 9)(rng);
        if (op < 4 || ids.empty()) {
            auto id = uuid::uuid::generate();
            std::vector<std::pair<std::string, std::string>> f;
            for (const char* name : fields)
                if (name == std::string("username") || rng() % 2) f.emplace_back(name, name + std::to_string(rng() % 1000));
            AuthData obj = makeObject(1, f, id);
            db.createRecord(obj, 1);
            ids.push_back(id);
            for (auto& [k, v] : f) model[id.str()][k] = v;
        } else if (op < 8) {
            auto id = ids[rng() % ids.size()];
            std::vector<std::pair<std::string, std::string>> f;
            for (const char* name : fields)
                if (rng() % 3 == 0) f.emplace_back(name, std::string(rng() % 40 + 1, 'a' + rng() % 26));
            AuthData obj = makeObject(1, f, id);
            db.editRecord(obj, 1);
            if (model.count(id.str()))
                for (auto& [k, v] : f) model[id.str()][k] = v;
            else if (!f.empty())
                for (auto& [k, v] : f) model[id.str()][k] = v;
        } else {
            auto id = ids[rng() % ids.size()];
            db.delRecord(id, 1);
            model.erase(id.str());
        }
        if (step % 150 == 149) vacuumRecords(db);
    }
    testing::internal::GetCapturedStdout();
    auto check = [&](AuthBackend& handle) {
        for (const auto& id : ids) {
            auto stored = storedFields(handle, id, 1);
            std::map<std::string, std::string> got(stored.begin(), stored.end());
            EXPECT_EQ(got.size(), stored.size()) << "a field stored twice";
            auto it = model.find(id.str());
            std::map<std::string, std::string> expected;
            if (it != model.end()) expected = it->second;
            EXPECT_EQ(got, expected) << id.c_str();
        }
    };
    check(db);
    db.getIndex()->invalidate();
    check(db);
}
