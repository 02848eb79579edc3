#include "directory/domain.h"
#include "directory/user.h"
#include "directory_fixture.h"
#include "store/data.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Domains : public DirectoryTest {
protected:
    uuid::uuid addDomain(const std::string& name, int storageType, const std::string& options) {
        DomainData d(uuid::uuid::generate());
        d.setDomainName(name);
        d.setStorageType(storageType);
        d.setStorageOptions(options);
        Domain::create(db, &d);
        return d.id();
    }
};

}  // namespace

TEST_F(Domains, RecordReadsBackAndNamesAreUnique) {
    const uuid::uuid id = addDomain("realm.example", 0, dir.file("realm.db"));
    DomainData d(id);
    Domain::info(db, d, position);
    EXPECT_EQ(d.getDomainName(), "realm.example");
    EXPECT_EQ(d.getStorageType(), 0);
    EXPECT_EQ(d.getStorageOptions(), dir.file("realm.db"));
    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].name, "domainstorage");
    EXPECT_EQ(records[1].size, 4u);

    // (Refused creates and info without UUID: refusals_test.cpp.)
    // A user's login name does not collide with a domain name.
    UserData u(uuid::uuid::generate());
    u.setUserName("realm.example");
    User::create(db, &u);
    addDomain("second.example", 0, dir.file("second.db"));
    std::vector<uuid::uuid> out;
    Domain::list(db, out);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(Domains, GettersThrowForMissingFields) {
    DomainData d(uuid::uuid::generate());
    EXPECT_EQ(errorOf([&] { d.getDomainName(); }), "domainname data not found !");
    EXPECT_EQ(errorOf([&] { d.getStorageType(); }), "domainstorage data not found !");
    EXPECT_EQ(errorOf([&] { d.getStorageOptions(); }), "domainoptions data not found !");
}

TEST_F(Domains, DataOpensTheDomainsOwnDatabaseCreatingItsFile) {
    const std::string realmPath = dir.file("realm.db");
    const uuid::uuid id = addDomain("realm.example", 0, realmPath);
    EXPECT_FALSE(fileExists(realmPath));

    DomainBackend domains(db);
    DomainInfo info = domains.resolve(id);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.storageType, 0);
    EXPECT_EQ(info.storageOptions, realmPath);
    EXPECT_EQ(info.domainName, "realm.example");

    AuthBackend* realm = domains.data(id);
    ASSERT_NE(realm, nullptr);
    EXPECT_EQ(realm->getDomainName(), "realm.example");
    std::string header = readFile(realmPath);
    ASSERT_GE(header.size(), image::HEADER_SIZE);
    EXPECT_EQ(std::string(header.c_str() + image::HEADER_NAME_OFFSET), "realm.example");

    // The realm is a directory of its own: a user there is not in the parent.
    UserData u(uuid::uuid::generate());
    u.setUserName("alice");
    User::create(*realm, &u);
    int code = 0;
    EXPECT_TRUE(User::exits(*realm, uuid::uuid(), "alice", code));
    EXPECT_FALSE(User::exits(db, uuid::uuid(), "alice", code));
}

TEST_F(Domains, EveryHandleOpenedStaysValidUntilTheDomainBackendEnds) {
    const uuid::uuid a = addDomain("a.example", 0, dir.file("a.db"));
    const uuid::uuid b = addDomain("b.example", 0, dir.file("b.db"));
    DomainBackend domains(db);
    AuthBackend* first = domains.data(a);
    AuthBackend* second = domains.data(b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // The earlier handle still works after a later one became current.
    UserData u(uuid::uuid::generate());
    u.setUserName("bob");
    User::create(*first, &u);
    std::vector<uuid::uuid> out;
    User::list(*first, out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(second->getDomainName(), "b.example");
}

TEST_F(Domains, UnknownRemovedOrTinyParentsResolveInvalid) {
    DomainBackend domains(db);
    // A parent holding only its header.
    EXPECT_FALSE(domains.resolve(uuid::uuid::generate()).valid);
    EXPECT_EQ(domains.data(uuid::uuid::generate()), nullptr);
    EXPECT_EQ(domains.create(DomainInfo{}), nullptr);

    const std::string realmPath = dir.file("realm.db");
    const uuid::uuid id = addDomain("realm.example", 0, realmPath);
    EXPECT_FALSE(domains.resolve(uuid::uuid::generate()).valid);
    EXPECT_FALSE(domains.resolve(uuid::uuid()).valid);
    ASSERT_NE(domains.data(id), nullptr);

    captureStdout([&] { Domain::remove(db, id); });
    DomainInfo gone = domains.resolve(id);
    EXPECT_FALSE(gone.valid);
    EXPECT_EQ(gone.storageType, 0);
    EXPECT_EQ(gone.domainName, "");
    EXPECT_TRUE(fileExists(realmPath));  // the domain's database is left alone
}

TEST_F(Domains, BadStorageFieldsFailClearly) {
    // Storage type 1 names no backend.
    const uuid::uuid bad = addDomain("bad.example", 1, dir.file("bad.db"));
    DomainBackend domains(db);
    EXPECT_TRUE(domains.resolve(bad).valid);
    EXPECT_EQ(errorOf([&] { domains.data(bad); }), "unkown file backend");

    // A record with its name but without storage fields.
    DomainData partial(uuid::uuid::generate());
    partial.setDomainName("partial.example");
    Domain::create(db, &partial);
    EXPECT_EQ(errorOf([&] { domains.resolve(partial.id()); }), "domainstorage data not found !");
    DomainData typed(uuid::uuid::generate());
    typed.setDomainName("typed.example");
    typed.setStorageType(0);
    Domain::create(db, &typed);
    EXPECT_EQ(errorOf([&] { domains.data(typed.id()); }), "domainoptions data not found !");
}

TEST_F(Domains, AShortStorageTypeReadsAsMissing) {
    // A "domainstorage" record of 2 bytes, as a damaged image might hold.
    DomainData d(uuid::uuid::generate());
    d.setDomainName("short.example");
    d.setStorageOptions(dir.file("short.db"));
    AuthData::Record* slot = nullptr;
    const int two = 2;
    setAuthData<int>(image::RECORD_DOMAIN, image::DATA_INT, &d, &slot, "domainstorage", &two, 2);
    Domain::create(db, &d);
    DomainBackend domains(db);
    EXPECT_EQ(errorOf([&] { domains.resolve(d.id()); }), "domainstorage data not found !");
}
