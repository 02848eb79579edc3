#include "directory/service.h"
#include "directory_fixture.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Services : public DirectoryTest {
protected:
    ServiceData add(const char* name, const char* host) {
        ServiceData s(uuid::uuid::generate());
        s.setServiceName(name);
        s.setHostName(host);
        s.setClientId("cid");
        s.setSecret("s3cret");
        ServiceManager::create(db, &s);
        return s;
    }
};

}  // namespace

TEST_F(Services, FieldsRoundTripAndMissingOnesFailAsDocumented) {
    ServiceData s = add("host", "kdc.example.org");
    ServiceData back(s.id());
    ServiceManager::info(db, back, position);
    EXPECT_STREQ(back.getServiceName(), "host");
    EXPECT_STREQ(back.getHostName(), "kdc.example.org");
    EXPECT_STREQ(back.getClientId(), "cid");
    EXPECT_STREQ(back.getSecret(), "s3cret");
    std::string key = "unset";
    EXPECT_EQ(captureStderr([&] { key = back.getKrbKey(); }), "krbkey data not found !\n");
    EXPECT_EQ(key, "");

    ServiceData bare(uuid::uuid::generate());
    bare.setServiceName("bare");
    ServiceManager::create(db, &bare);
    ServiceData bareBack(bare.id());
    ServiceManager::info(db, bareBack, position);
    EXPECT_EQ(errorOf([&] { bareBack.getHostName(); }), "hostname data not found !");
    EXPECT_EQ(errorOf([&] { bareBack.getClientId(); }), "clientid data not found !");
    EXPECT_EQ(errorOf([&] { bareBack.getSecret(); }), "servicesecret data not found !");
}

TEST_F(Services, NameAndHostTogetherAreUnique) {
    ServiceData first = add("http", "a.example.org");
    add("http", "b.example.org");  // another host of the name
    ServiceData hostless(uuid::uuid::generate());
    hostless.setServiceName("http");
    ServiceManager::create(db, &hostless);

    struct Case {
        const char* name;
        const char* host;  // null: no hostname field
        const char* error;
    } cases[] = {
        {"http", "a.example.org", "Create Service: Servicename already Exists aborting!"},
        {"http", "b.example.org", "Create Service: Servicename already Exists aborting!"},
        {"http", nullptr, "Create Service: Servicename already Exists aborting!"},  // a second host-less http
        {"http", "", "Create Service: Servicename already Exists aborting!"},       // empty host is host-less
        {"http", "c.example.org", nullptr},
        {"ldap", "a.example.org", nullptr},
    };
    for (const Case& c : cases) {
        ServiceData s(uuid::uuid::generate());
        s.setServiceName(c.name);
        if (c.host) s.setHostName(c.host);
        std::string error = errorOf([&] { ServiceManager::create(db, &s); });
        EXPECT_EQ(error, c.error ? c.error : "") << c.name << "/" << (c.host ? c.host : "(none)");
    }

    // (A taken UUID, no name, a zero UUID, info without UUID:
    // refusals_test.cpp.)

    // An edit that would make a second ldap/a.example.org, by name or by host.
    ServiceData ldapB = add("ldap", "b.example.org");
    ldapB.setHostName("a.example.org");
    EXPECT_EQ(errorOf([&] { ServiceManager::edit(db, ldapB); }), "Edit Service: Servicename already Exists aborting!");
    ServiceData httpD = add("http", "d.example.org");
    ServiceData rename(httpD.id());
    rename.setServiceName("ldap");  // keeps its stored host d: allowed
    EXPECT_EQ(errorOf([&] { ServiceManager::edit(db, rename); }), "");
    ServiceData again(httpD.id());
    again.setHostName("a.example.org");  // now ldap/a.example.org: taken
    EXPECT_EQ(errorOf([&] { ServiceManager::edit(db, again); }), "Edit Service: Servicename already Exists aborting!");

    int code = 0;
    EXPECT_TRUE(ServiceManager::exits(db, first.id(), "", code));
    EXPECT_EQ(code, 2);
    std::vector<uuid::uuid> out;
    ServiceManager::list(db, out);
    EXPECT_EQ(out.size(), 7u);
}

TEST_F(Services, ResolvePrefersTheHostThenTheHostlessService) {
    ServiceData a = add("host", "a.example.org");
    ServiceData b = add("host", "b.example.org");
    uuid::uuid id;
    ASSERT_TRUE(ServiceManager::resolve(db, "host", "b.example.org", id));
    EXPECT_EQ(id, b.id());
    ASSERT_TRUE(ServiceManager::resolve(db, "host", "a.example.org", id));
    EXPECT_EQ(id, a.id());
    EXPECT_FALSE(ServiceManager::resolve(db, "host", "c.example.org", id));
    EXPECT_FALSE(ServiceManager::resolve(db, "host", "", id));

    ServiceData any(uuid::uuid::generate());
    any.setServiceName("host");
    ServiceManager::create(db, &any);
    ASSERT_TRUE(ServiceManager::resolve(db, "host", "c.example.org", id));
    EXPECT_EQ(id, any.id());
    ASSERT_TRUE(ServiceManager::resolve(db, "host", "a.example.org", id));
    EXPECT_EQ(id, a.id());

    // Removing one holder of the name leaves the others found, in this
    // handle and in a fresh one that rebuilds the index.
    ServiceManager::remove(db, a.id());
    ASSERT_TRUE(ServiceManager::resolve(db, "host", "a.example.org", id));
    EXPECT_EQ(id, any.id());
    ASSERT_TRUE(ServiceManager::findByNameAndHost(db, "host", "b.example.org", id));
    EXPECT_EQ(id, b.id());
    db.getIndex()->invalidate();
    EXPECT_FALSE(ServiceManager::findByNameAndHost(db, "host", "a.example.org", id));
    ASSERT_TRUE(ServiceManager::findByNameAndHost(db, "host", "b.example.org", id));
    EXPECT_EQ(id, b.id());
}

TEST_F(Services, ANewSecretReplacesTheOldRecord) {
    ServiceData s = add("imap", "mail.example.org");
    ServiceData edit(s.id());
    ServiceManager::info(db, edit, position);
    edit.setSecret("rotated");
    EXPECT_TRUE(ServiceManager::edit(db, edit));

    ServiceData back(s.id());
    ServiceManager::info(db, back, position);
    EXPECT_STREQ(back.getSecret(), "rotated");
    int liveSecrets = 0;
    for (const auto& r : rawRecords(path)) liveSecrets += r.name == "servicesecret";
    EXPECT_EQ(liveSecrets, 1);

    std::string out = captureStdout([&] { ServiceManager::remove(db, s.id()); });
    EXPECT_EQ(out, "5\n17\n4\n8\n");
    int code = 0;
    EXPECT_FALSE(ServiceManager::exits(db, s.id(), "imap", code));
}
