#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store_fixture.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

std::string userName(int writer, int i) { return "w" + std::to_string(writer) + "-" + std::to_string(i); }

}  // namespace

// Writer processes append to one database at the same time; afterwards every
// object is present, whole and readable, and no record is torn or interleaved.
TEST(MultiProcess, ConcurrentWritersLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("db");
    { AuthBackend create(0, path, "d"); }
    constexpr int kWriters = 4, kPerWriter = 150;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                AuthBackend db(0, path, "d");
                for (int i = 0; i < kPerWriter; ++i) {
                    AuthData u = makeObject(1, {{"username", userName(w, i)}, {"pwhash", std::string(128, 'a' + w)}});
                    db.createRecord(u, 1);
                    if (i % 10 == 0) {
                        AuthData e = makeObject(1, {{"mail", userName(w, i) + "@x"}}, u.id());
                        db.editRecord(e, 1);
                    }
                }
            } catch (...) {
                code = 1;
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    AuthBackend db(0, path, "d");
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    std::vector<uuid::uuid> all;
    index->listByType(1, all);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kPerWriter; ++i) {
            uuid::uuid id;
            ASSERT_TRUE(index->findByName(1, "username", userName(w, i), id)) << userName(w, i);
            AuthData u(id);
            ASSERT_TRUE(db.getRecord(u, 1));
            EXPECT_EQ(getText(u, 1, "pwhash"), std::string(128, 'a' + w));
            if (i % 10 == 0) {
                EXPECT_EQ(getText(u, 1, "mail"), userName(w, i) + "@x");
            }
        }
    }
    // The image parses to its very end: no torn or interleaved record.
    auto recs = rawRecords(path);
    std::size_t end = 280;
    for (const auto& r : recs) end = r.position + 312 + r.size;
    EXPECT_EQ(static_cast<long>(end), fileSize(path));
}
