// The refusals every kind of directory object shares, one table row per
// kind: a create with an all-zero UUID, a taken name, a taken UUID or no
// name field; an info without a UUID; a rename onto another object's name.
// Each refused create writes nothing.

#include <functional>

#include "directory/client.h"
#include "directory/domain.h"
#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/service.h"
#include "directory/user.h"
#include "directory_fixture.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Refusals : public DirectoryTest {};

struct Kind {
    const char* what;
    // Creates an object under `id`, with `name` as its name field (nullptr:
    // none); returns the error text or "".
    std::function<std::string(AuthBackend&, const uuid::uuid&, const char* name)> create;
    // Loads `id` and gives it `name`, then edits; the error text or "".
    // Empty for kinds without an edit.
    std::function<std::string(AuthBackend&, const uuid::uuid&, const char* name)> rename;
    std::function<std::string(AuthBackend&)> infoWithoutId;
    const char* zeroUuid;
    const char* takenName;
    const char* takenUuid;
    const char* nameless;  // nullptr: a nameless object is stored (and not indexed)
    const char* infoText;
    const char* renameText;
};

std::vector<Kind> kinds() {
    unsigned long p = 0;
    return {
        {"user",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             UserData u(id);
             u.setMail("m@example.org");
             if (name) u.setUserName(name);
             return errorOf([&] { User::create(db, &u); });
         },
         [p](AuthBackend& db, const uuid::uuid& id, const char* name) mutable {
             UserData u(id);
             User::info(db, u, p);
             u.setUserName(name);
             return errorOf([&] { User::edit(db, u, p); });
         },
         [p](AuthBackend& db) mutable {
             UserData zero{uuid::uuid()};
             return errorOf([&] { User::info(db, zero, p); });
         },
         "Create User: UUID not set !", "Create User: Username already Exists aborting!",
         "Create User: UUID already Exists aborting!", nullptr, "user info uid required!",
         "Edit User: Username already Exists aborting!"},
        {"group",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             GroupData g(id);
             g.addMember(uuid::uuid::generate());
             if (name) g.setName(name);
             return errorOf([&] { Group::create(db, &g); });
         },
         [p](AuthBackend& db, const uuid::uuid& id, const char* name) mutable {
             GroupData g(id);
             Group::info(db, g, p);
             g.setName(name);
             return errorOf([&] { Group::edit(db, g, p); });
         },
         [p](AuthBackend& db) mutable {
             GroupData zero{uuid::uuid()};
             return errorOf([&] { Group::info(db, zero, p); });
         },
         "Create Group: GUID not set !", "Create Group: Groupname already Exists aborting!",
         "Create Group: GUID already Exists aborting!", nullptr, "group info gid required!",
         "Edit Group: Groupname already Exists aborting!"},
        {"policy object",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             GpoData g(id);
             g.setDesc("described");
             if (name) g.setName(name);
             return errorOf([&] { Gpo::create(db, &g); });
         },
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             GpoData g(id);
             g.setName(name);
             return errorOf([&] { Gpo::edit(db, g); });
         },
         [p](AuthBackend& db) mutable {
             GpoData zero{uuid::uuid()};
             return errorOf([&] { Gpo::info(db, zero, p); });
         },
         "Create GPO: GUID not set !", "Create GPO: GPOname already Exists aborting!",
         "Create GPO: GPIID already Exists aborting!", "gponame data not found !", "gpo info gpoid required!",
         "Edit GPO: GPOname already Exists aborting!"},
        {"domain",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             DomainData d(id);
             d.setStorageType(0);
             if (name) d.setDomainName(name);
             return errorOf([&] { Domain::create(db, &d); });
         },
         {},
         [p](AuthBackend& db) mutable {
             DomainData zero{uuid::uuid()};
             return errorOf([&] { Domain::info(db, zero, p); });
         },
         "Create Domain: UUID not set !", "Create Domain: Domainname already Exists aborting!",
         "Create Domain: UUID already Exists aborting!", "domainname data not found !",
         "Domain info domainid required!", nullptr},
        {"client",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             ClientData c(id);
             c.setKey("k");
             if (name) c.setName(name);
             return errorOf([&] { Client::create(db, &c); });
         },
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             ClientData c(id);
             c.setName(name);
             return errorOf([&] { Client::edit(db, c); });
         },
         [p](AuthBackend& db) mutable {
             ClientData zero{uuid::uuid()};
             return errorOf([&] { Client::info(db, zero, p); });
         },
         "Create Client: UUID not set !", "Create Client: Clientname already Exists aborting!",
         "Create Client: UUID already Exists aborting!", "clientname data not found !", "client info uid required!",
         "Edit Client: Clientname already Exists aborting!"},
        {"service",
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             ServiceData s(id);
             s.setHostName("host.example.org");
             if (name) s.setServiceName(name);
             return errorOf([&] { ServiceManager::create(db, &s); });
         },
         [](AuthBackend& db, const uuid::uuid& id, const char* name) {
             ServiceData s(id);
             s.setServiceName(name);  // keeps its stored host
             return errorOf([&] { ServiceManager::edit(db, s); });
         },
         [p](AuthBackend& db) mutable {
             ServiceData zero{uuid::uuid()};
             return errorOf([&] { ServiceManager::info(db, zero, p); });
         },
         "Create Service: UUID not set !", "Create Service: Servicename already Exists aborting!",
         "Create Service: UUID already Exists aborting!", "servicename data not found !",
         "service info uid required!", "Edit Service: Servicename already Exists aborting!"},
    };
}

}  // namespace

TEST_F(Refusals, EveryKindRefusesBadCreatesWithoutWritingAndRenamesOntoATakenName) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.what);
        const std::string prefix = std::string(k.what) + "-";
        const std::string taken = prefix + "taken", other = prefix + "other";
        const uuid::uuid first = uuid::uuid::generate();
        ASSERT_EQ(k.create(db, first, taken.c_str()), "");
        const long size = fileSize(path);
        const std::uint64_t revision = fileRevision(path);

        EXPECT_EQ(k.create(db, uuid::uuid(), (prefix + "zero").c_str()), k.zeroUuid);
        EXPECT_EQ(k.create(db, uuid::uuid::generate(), taken.c_str()), k.takenName);
        EXPECT_EQ(k.create(db, first, other.c_str()), k.takenUuid);
        if (k.nameless) {
            EXPECT_EQ(k.create(db, uuid::uuid::generate(), nullptr), k.nameless);
        }
        EXPECT_EQ(k.infoWithoutId(db), k.infoText);
        EXPECT_EQ(fileSize(path), size) << "a refused create wrote";
        EXPECT_EQ(fileRevision(path), revision) << "a refused create wrote";

        if (!k.rename) continue;
        const uuid::uuid second = uuid::uuid::generate();
        ASSERT_EQ(k.create(db, second, other.c_str()), "");
        EXPECT_EQ(k.rename(db, second, taken.c_str()), k.renameText);
        const std::string fresh = prefix + "fresh";
        EXPECT_EQ(k.rename(db, second, fresh.c_str()), "");
        EXPECT_EQ(k.create(db, uuid::uuid::generate(), other.c_str()), "") << "the old name is free again";
        EXPECT_EQ(k.create(db, uuid::uuid::generate(), fresh.c_str()), k.takenName) << "the new name is taken";
    }
}
