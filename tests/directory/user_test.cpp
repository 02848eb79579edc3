#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "directory/group.h"
#include "directory/user.h"
#include "directory_fixture.h"
#include "store/store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

class Users : public DirectoryTest {
protected:
    // A stored user with a login name and a mail address.
    uuid::uuid addUser(const std::string& name) {
        UserData u(uuid::uuid::generate());
        u.setUserName(name);
        u.setMail(name + "@example.org");
        User::create(db, &u);
        return u.id();
    }
    std::vector<uuid::uuid> listed() {
        std::vector<uuid::uuid> out;
        User::list(db, out);
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(Users, EveryFieldReadsBackAfterCreateAndInfo) {
    UserData u(uuid::uuid::generate());
    u.setUserName("alice");
    u.setFirstName("Alice");
    u.setLastName("Liddell");
    u.setMail("alice@example.org");
    u.setPwHash(std::string(128, 'a'));
    u.setKrbKey("00ff");
    const std::vector<char> picture = {'\0', 'P', 'N', 'G', '\xff'};
    u.setAvatar(picture);
    User::create(db, &u);

    UserData loaded(u.id());
    User::info(db, loaded, position);
    EXPECT_EQ(position, image::HEADER_SIZE);
    EXPECT_EQ(loaded.getUsername(), "alice");
    EXPECT_EQ(loaded.getFirstname(), "Alice");
    EXPECT_EQ(loaded.getLastname(), "Liddell");
    EXPECT_EQ(loaded.getMail(), "alice@example.org");
    EXPECT_EQ(loaded.getPwHash(), std::string(128, 'a'));
    EXPECT_EQ(loaded.getKrbKey(), "00ff");
    std::vector<char> out = {'x'};
    loaded.getAvatar(out);
    loaded.getAvatar(out);  // appends again
    std::vector<char> expected = {'x'};
    expected.insert(expected.end(), picture.begin(), picture.end());
    expected.insert(expected.end(), picture.begin(), picture.end());
    EXPECT_EQ(out, expected);

    // Seven records of type 1, text sizes counting their NUL.
    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), 7u);
    for (const auto& r : records) EXPECT_EQ(r.recordType, image::RECORD_USER);
    EXPECT_EQ(records[0].name, "username");
    EXPECT_EQ(records[0].size, 6u);
    EXPECT_EQ(records[6].name, "avatar");
    EXPECT_EQ(records[6].size, picture.size());
}

TEST_F(Users, MissingFieldsReadAsEmptyWithAMessageButAvatarThrows) {
    UserData u(uuid::uuid::generate());
    u.setUserName("bob");
    User::create(db, &u);
    UserData loaded(u.id());
    User::info(db, loaded, position);

    std::string mail = "unset";
    std::string err = captureStderr([&] { mail = loaded.getMail(); });
    EXPECT_EQ(mail, "");
    EXPECT_EQ(err, "mail data not found !\n");
    err = captureStderr([&] { EXPECT_EQ(loaded.getKrbKey(), ""); });
    EXPECT_EQ(err, "krbkey data not found !\n");

    std::vector<char> out = {'k'};
    EXPECT_EQ(errorOf([&] { loaded.getAvatar(out); }), "avatar data not found !");
    EXPECT_EQ(out, std::vector<char>{'k'});

    // An empty picture is a stored value, not a missing one.
    UserData fresh(uuid::uuid::generate());
    fresh.setAvatar({});
    fresh.getAvatar(out);
    EXPECT_EQ(out, std::vector<char>{'k'});
}

// (A taken name or UUID alone: refusals_test.cpp, for every kind.)
TEST_F(Users, WithNameAndUuidTakenTheNameIsReportedAndExitsSaysWhichMatched) {
    const uuid::uuid alice = addUser("alice");
    const long sizeBefore = fileSize(path);
    const std::uint64_t revisionBefore = fileRevision(path);

    // Both taken: the name is tested first.
    UserData both(alice);
    both.setUserName("alice");
    EXPECT_EQ(errorOf([&] { User::create(db, &both); }), "Create User: Username already Exists aborting!");

    EXPECT_EQ(fileSize(path), sizeBefore);
    EXPECT_EQ(fileRevision(path), revisionBefore);

    struct Case {
        uuid::uuid id;
        std::string name;
        bool result;
        int code;
    } cases[] = {
        {alice, "alice", true, 1},
        {uuid::uuid::generate(), "alice", true, 1},
        {alice, "nobody", true, 2},
        {alice, "", true, 2},
        {uuid::uuid::generate(), "nobody", false, -1},
        {uuid::uuid(), "", false, -1},
        {uuid::uuid(), "alice", true, 1},
    };
    for (const auto& c : cases) {
        int code = 0;
        EXPECT_EQ(User::exits(db, c.id, c.name, code), c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST_F(Users, AUserWithoutNameIsStoredOncePerUuidButNotIndexed) {
    UserData u(uuid::uuid::generate());
    u.setMail("anon@example.org");
    std::string err = captureStderr([&] { User::create(db, &u); });
    EXPECT_EQ(err, "username data not found !\n");

    // Not indexed: neither listed nor found by UUID, but loadable.
    int code = 0;
    EXPECT_FALSE(User::exits(db, u.id(), "", code));
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(listed().empty());
    UserData loaded(u.id());
    User::info(db, loaded, position);
    EXPECT_EQ(loaded.getMail(), "anon@example.org");

    // A second set of fields for the same UUID would mix two objects.
    UserData again(u.id());
    again.setMail("other@example.org");
    captureStderr([&] {
        EXPECT_EQ(errorOf([&] { User::create(db, &again); }), "Create User: UUID already Exists aborting!");
    });
    EXPECT_EQ(rawRecords(path).size(), 1u);
}

TEST_F(Users, AnEmptyUserAndEditsOrRemovesWithoutUuidAreRefused) {
    UserData zero{uuid::uuid()};
    zero.setUserName("ghost");
    UserData empty(uuid::uuid::generate());
    captureStderr([&] { EXPECT_EQ(errorOf([&] { User::create(db, &empty); }), "Create User: no fields set aborting!"); });
    EXPECT_EQ(fileSize(path), static_cast<long>(image::HEADER_SIZE));
    EXPECT_TRUE(listed().empty());

    EXPECT_EQ(errorOf([&] { User::edit(db, zero, position); }), "user info uid required!");
    EXPECT_EQ(errorOf([&] { User::remove(db, uuid::uuid()); }), "user info uid required!");
}

TEST_F(Users, NamesAreUniquePerRecordType) {
    addUser("staff");
    int code = 0;
    EXPECT_FALSE(Group::exits(db, uuid::uuid(), "staff", code));
    GroupData g(uuid::uuid::generate());
    g.setName("staff");
    Group::create(db, &g);
    EXPECT_TRUE(User::exits(db, uuid::uuid(), "staff", code));

    // And the other way round: the group does not take the name for users.
    GroupData admins(uuid::uuid::generate());
    admins.setName("admins");
    Group::create(db, &admins);
    EXPECT_FALSE(User::exits(db, admins.id(), "admins", code));
    EXPECT_EQ(code, -1);
    addUser("admins");
}

TEST_F(Users, EditingTheMailAppendsOneRecordAndErasesTheOld) {
    const uuid::uuid id = addUser("carol");
    addUser("dave");
    UserData u(id);
    User::info(db, u, position);
    u.setMail("carol@new.example");
    const std::size_t before = rawRecords(path).size();
    EXPECT_TRUE(User::edit(db, u, position));
    EXPECT_EQ(position, image::HEADER_SIZE);

    auto records = rawRecords(path);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().name, "mail");
    EXPECT_EQ(records[1].recordType, image::RECORD_ERASED);  // carol's old mail

    UserData reloaded(id);
    User::info(db, reloaded, position);
    EXPECT_EQ(reloaded.getMail(), "carol@new.example");
    int code = 0;
    EXPECT_TRUE(User::exits(db, uuid::uuid(), "carol", code));
    EXPECT_EQ(listed().size(), 2u);

    // Nothing changed: nothing written.
    EXPECT_FALSE(User::edit(db, reloaded, position));
    EXPECT_EQ(rawRecords(path).size(), before + 1);
}

TEST_F(Users, RenamingKeepsLoginNamesUnique) {
    // (Renaming onto a taken name: refusals_test.cpp.)
    const uuid::uuid erin = addUser("erin");
    UserData u(erin);
    User::info(db, u, position);
    u.setUserName("erin");  // its own name again: nothing to write
    EXPECT_FALSE(User::edit(db, u, position));
    u.setUserName("grace");
    EXPECT_TRUE(User::edit(db, u, position));

    // Empty names are not tested, on create as on edit.
    UserData blank(uuid::uuid::generate());
    blank.setUserName("");
    User::create(db, &blank);
    UserData alsoBlank(uuid::uuid::generate());
    alsoBlank.setUserName("");
    User::create(db, &alsoBlank);
    alsoBlank.setMail("blank@example.org");
    EXPECT_TRUE(User::edit(db, alsoBlank, position));
    int code = 0;
    EXPECT_FALSE(User::exits(db, uuid::uuid(), "erin", code));
    EXPECT_TRUE(User::exits(db, uuid::uuid(), "grace", code));
}

TEST_F(Users, RemoveFreesTheNameAndTheUuid) {
    const uuid::uuid id = addUser("heidi");
    const uuid::uuid other = addUser("ivan");
    std::string out = captureStdout([&] { User::remove(db, id); });
    EXPECT_EQ(out, "6\n18\n");  // the data size of each erased record
    int code = 0;
    EXPECT_FALSE(User::exits(db, id, "heidi", code));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(listed(), std::vector<uuid::uuid>{other});

    UserData gone(id);
    User::info(db, gone, position);
    EXPECT_EQ(gone.count(), 0u);  // unknown UUID: unchanged
    addUser("heidi");  // the name is free again
}

TEST_F(Users, ConcurrentCreatesOfOneNameThroughTwoHandlesLetOneWin) {
    AuthBackend second(db);
    std::atomic<int> created{0}, refused{0};
    auto attempt = [&](AuthBackend& handle) {
        for (int i = 0; i < 20; ++i) {
            UserData u(uuid::uuid::generate());
            u.setUserName("race" + std::to_string(i));
            try {
                User::create(handle, &u);
                ++created;
            } catch (const AuthBackendError& e) {
                EXPECT_STREQ(e.what(), "Create User: Username already Exists aborting!");
                ++refused;
            }
        }
    };
    std::thread a([&] { attempt(db); });
    std::thread b([&] { attempt(second); });
    a.join();
    b.join();
    EXPECT_EQ(created.load(), 20);
    EXPECT_EQ(refused.load(), 20);
    EXPECT_EQ(listed().size(), 20u);
}

TEST_F(Users, CreatesFromSeveralProcessesKeepNamesUniqueAndAreSeenByThisOne) {
    addUser("before");  // this process's index is current now
    constexpr int kWriters = 3, kNames = 30;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int created = 0;
            try {
                AuthBackend own(0, path, "example.org");
                for (int i = 0; i < kNames; ++i) {
                    UserData u(uuid::uuid::generate());
                    u.setUserName("p" + std::to_string(i));
                    try {
                        User::create(own, &u);
                        ++created;
                    } catch (const AuthBackendError&) {
                    }
                }
            } catch (...) {
                _exit(255);
            }
            _exit(created);
        }
        children.push_back(pid);
    }
    int created = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 255);
        created += WEXITSTATUS(status);
    }
    EXPECT_EQ(created, kNames);
    // The other processes raised the revision: this handle's index catches up.
    int code = 0;
    for (int i = 0; i < kNames; ++i) EXPECT_TRUE(User::exits(db, uuid::uuid(), "p" + std::to_string(i), code));
    EXPECT_EQ(listed().size(), static_cast<std::size_t>(kNames + 1));
    UserData again(uuid::uuid::generate());
    again.setUserName("p0");
    EXPECT_EQ(errorOf([&] { User::create(db, &again); }), "Create User: Username already Exists aborting!");
}

// A name held twice already (two processes, an import) does not block edits
// of the other fields of either holder; taking that name still fails.
TEST_F(Users, AnAlreadySharedNameDoesNotBlockEditsOfOtherFields) {
    const uuid::uuid first = addUser("shared");
    UserData twin(uuid::uuid::generate());
    twin.setUserName("shared");
    db.createRecord(twin, 1);  // past the manager's check, as a second process could
    for (const uuid::uuid& id : {first, twin.id()}) {
        UserData u(id);
        User::info(db, u, position);
        u.setMail("new@example.org");
        EXPECT_TRUE(User::edit(db, u, position));
    }
    const uuid::uuid other = addUser("other");
    UserData u(other);
    User::info(db, u, position);
    u.setUserName("shared");
    EXPECT_EQ(errorOf([&] { User::edit(db, u, position); }), "Edit User: Username already Exists aborting!");
}
