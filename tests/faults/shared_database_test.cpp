// Many threads in several processes share one database for a fixed number of
// operations: creates, edits, removals, reads, a read-modify-write of one
// shared group under an Exclusive guard, and compactions in the middle of it
// all. Each thread only changes its own users, so the final state is known
// exactly; the shared group must hold every member added.

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "directory/group.h"
#include "directory/user.h"
#include "fault_support.h"
#include "store/index.h"
#include "support/temp_dir.h"

using namespace ombrel;

namespace {

constexpr int PROCESSES = 3;
constexpr int THREADS = 4;
constexpr int OPS = 60;

std::string nameOf(int p, int t, int k) {
    return "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
}
std::string pwOf(const std::string& name) { return "hash-of-" + name; }

// The users one thread leaves behind, name -> mail; the same function
// drives the thread and predicts its result. Op k: k % 6 == 0..2 create user
// k, 3 edit the newest user, 4 remove the oldest user, 5 read (no change).
std::map<std::string, std::string> expectedOf(int p, int t) {
    std::map<std::string, std::string> live;
    std::vector<std::string> order;
    for (int k = 0; k < OPS; ++k) {
        switch (k % 6) {
            case 0: case 1: case 2:
                live[nameOf(p, t, k)] = "mail0";
                order.push_back(nameOf(p, t, k));
                break;
            case 3:
                if (!order.empty()) live[order.back()] = "mail" + std::to_string(k);
                break;
            case 4:
                if (!order.empty()) {
                    live.erase(order.front());
                    order.erase(order.begin());
                }
                break;
        }
    }
    return live;
}

uuid::uuid idOf(AuthBackend& db, const std::string& name) {
    uuid::uuid id;
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    if (!index->findByName(1, "username", name, id)) throw AuthBackendError("no user " + name);
    return id;
}

// A user read back must be whole: its password field belongs to its name.
void readWhole(AuthBackend& db, const uuid::uuid& id) {
    UserData u(id);
    unsigned long pos = 0;
    User::info(db, u, pos);
    std::string name = u.getUsername();
    if (!name.empty() && u.getPwHash() != pwOf(name)) throw AuthBackendError("torn read of " + name);
}

void runThread(AuthBackend& db, int p, int t, const uuid::uuid& shared) {
    std::vector<std::string> order;
    for (int k = 0; k < OPS; ++k) {
        switch (k % 6) {
            case 0: case 1: case 2: {
                UserData u(uuid::uuid::generate());
                u.setUserName(nameOf(p, t, k));
                u.setMail("mail0");
                u.setPwHash(pwOf(nameOf(p, t, k)));
                User::create(db, &u);
                order.push_back(nameOf(p, t, k));
                if (k % 6 == 1) {
                    // Read-modify-write of the shared group: whole under one guard.
                    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
                    GroupData g(shared);
                    unsigned long pos = 0;
                    Group::info(db, g, pos);
                    g.addMember(u.id());
                    Group::edit(db, g, pos);
                }
                break;
            }
            case 3: {
                if (order.empty()) break;
                UserData u(idOf(db, order.back()));
                unsigned long pos = 0;
                User::info(db, u, pos);
                u.setMail("mail" + std::to_string(k));
                User::edit(db, u, pos);
                break;
            }
            case 4:
                if (order.empty()) break;
                User::remove(db, idOf(db, order.front()));
                order.erase(order.begin());
                break;
            case 5: {
                std::vector<uuid::uuid> ids;
                User::list(db, ids);
                for (std::size_t i = 0; i < ids.size(); i += 7) readWhole(db, ids[i]);
                if (t == 0 && k % 12 == 5) vacuumRecords(db);
                break;
            }
        }
    }
}

}  // namespace

TEST(SharedDatabase, ThreadsAndProcessesKeepEveryChange) {
    ombrel::test::TempDir dir;
    const std::string path = dir.file("shared.db");
    uuid::uuid shared = uuid::uuid::generate();
    {
        AuthBackend db(0, path, "shared");
        GroupData g(shared);
        g.setName("everyone");
        Group::create(db, &g);
    }

    std::vector<std::unique_ptr<faults::Child>> children;
    for (int p = 0; p < PROCESSES; ++p) {
        children.push_back(std::make_unique<faults::Child>([&, p](const faults::Journal& j) {
            faults::silenceStdout();
            AuthBackend db(0, path, "shared");
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t)
                threads.emplace_back([&, t] {
                    try {
                        runThread(db, p, t, shared);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "p%d t%d: %s\n", p, t, e.what());
                        ++failures;
                    }
                });
            for (auto& th : threads) th.join();
            j.line(failures ? "failed" : "done");
        }));
    }
    for (auto& c : children) {
        std::string line;
        ASSERT_TRUE(c->next(line));
        EXPECT_EQ(line, "done");
        int status = c->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    AuthBackend db(0, path, "shared");
    std::map<std::string, std::string> want;
    for (int p = 0; p < PROCESSES; ++p)
        for (int t = 0; t < THREADS; ++t) want.merge(expectedOf(p, t));
    std::vector<uuid::uuid> ids;
    User::list(db, ids);
    std::map<std::string, std::string> got;
    for (const uuid::uuid& id : ids) {
        UserData u(id);
        unsigned long pos = 0;
        User::info(db, u, pos);
        EXPECT_EQ(u.getPwHash(), pwOf(u.getUsername()));
        EXPECT_TRUE(got.emplace(u.getUsername(), u.getMail()).second) << "two users named " << u.getUsername();
    }
    EXPECT_EQ(got, want);

    GroupData g(shared);
    unsigned long pos = 0;
    Group::info(db, g, pos);
    std::vector<uuid::uuid> members;
    g.getMembers(members);
    const std::size_t adds = static_cast<std::size_t>(PROCESSES * THREADS * ((OPS + 5) / 6));
    EXPECT_EQ(members.size(), adds) << "a concurrent group update was lost";
    std::set<std::string> distinct;
    for (const uuid::uuid& m : members) distinct.insert(m.c_str());
    EXPECT_EQ(distinct.size(), adds);

    ImageCheck check = checkImage(db);
    EXPECT_FALSE(check.damaged()) << check.describe();
    EXPECT_TRUE(check.issues.empty()) << check.describe();  // no crash, so no leftovers either
    std::printf("SharedDatabase: %d processes x %d threads x %d operations, %zu users left, %zu group members\n",
                PROCESSES, THREADS, OPS, got.size(), members.size());
}
