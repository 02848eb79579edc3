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

TEST_F(Services, NamesAreUniqueWhateverTheHost) {
    ServiceData first = add("http", "a.example.org");
    ServiceData other(uuid::uuid::generate());
    other.setServiceName("http");
    other.setHostName("b.example.org");
    EXPECT_EQ(errorOf([&] { ServiceManager::create(db, &other); }),
              "Create Service: Servicename already Exists aborting!");
    ServiceData sameUuid(first.id());
    sameUuid.setServiceName("ldap");
    EXPECT_EQ(errorOf([&] { ServiceManager::create(db, &sameUuid); }), "Create Service: UUID already Exists aborting!");
    ServiceData nameless(uuid::uuid::generate());
    nameless.setHostName("c.example.org");
    EXPECT_EQ(errorOf([&] { ServiceManager::create(db, &nameless); }), "servicename data not found !");
    ServiceData zero{uuid::uuid()};
    zero.setServiceName("zero");
    EXPECT_EQ(errorOf([&] { ServiceManager::create(db, &zero); }), "Create Service: UUID not set !");
    EXPECT_EQ(errorOf([&] { ServiceManager::info(db, zero, position); }), "service info uid required!");

    ServiceData ldap = add("ldap", "a.example.org");
    ldap.setServiceName("http");
    EXPECT_EQ(errorOf([&] { ServiceManager::edit(db, ldap); }), "Edit Service: Servicename already Exists aborting!");

    int code = 0;
    EXPECT_TRUE(ServiceManager::exits(db, first.id(), "", code));
    EXPECT_EQ(code, 2);
    std::vector<uuid::uuid> out;
    ServiceManager::list(db, out);
    EXPECT_EQ(out.size(), 2u);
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
