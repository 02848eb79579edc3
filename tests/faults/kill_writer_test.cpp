// kill -9 of a writer process at random points: during creates and edits,
// and during compaction. After every kill each operation the writer had
// finished is read back intact, an interrupted one left either its old or
// its new state, the image is damaged at most by a torn tail, and after the
// next write it passes the consistency check.

#include <dirent.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "directory/import.h"
#include "directory/user.h"
#include "platform/wirelay/crypto/base64.h"
#include "store/journal.h"
#include "fault_support.h"
#include "store/image_format.h"
#include "store/index.h"
#include "support/temp_dir.h"

using namespace ombrel;
using faults::Child;
using faults::Journal;

namespace {

std::string userName(long i) { return "u" + std::to_string(i); }
std::string mailOf(long i, long round) { return "m" + std::to_string(i) + "-" + std::to_string(round); }
std::string pwhashOf(long i) { return std::string(120, static_cast<char>('a' + i % 26)) + std::to_string(i % 10000000); }
// Every seventh user carries a picture big enough that its write spans many
// pages, so a kill can land inside one write.
std::vector<char> avatarOf(long i) {
    if (i % 7 != 3) return {};
    std::vector<char> bytes(96 * 1024);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((i * 31 + static_cast<long>(k)) & 0x7f);
    return bytes;
}

void createUser(AuthBackend& db, long i, const uuid::uuid& id, bool withAvatar = true) {
    UserData u(id);
    u.setUserName(userName(i));
    u.setMail(mailOf(i, 0));
    u.setPwHash(pwhashOf(i));
    std::vector<char> avatar = withAvatar ? avatarOf(i) : std::vector<char>();
    if (!avatar.empty()) u.setAvatar(avatar);
    User::create(db, &u);
}

void editMail(AuthBackend& db, const uuid::uuid& id, long i, long round) {
    UserData u(id);
    unsigned long pos = 0;
    User::info(db, u, pos);
    u.setMail(mailOf(i, round));
    User::edit(db, u, pos);
}

// What the journal says about one user.
struct Expected {
    uuid::uuid id;
    bool created = false;       // the create returned
    long committedRound = 0;    // the last edit that returned
    std::optional<long> inFlightRound;  // an edit that began and did not return
    long lastRound = 0;         // the highest edit number begun
};

// Reads "B C i uuid" / "C i" / "B E i round" / "E i round" lines.
void apply(std::map<long, Expected>& users, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        auto w = faults::words(line);
        if (w.size() == 4 && w[0] == "B" && w[1] == "C") users[std::stol(w[2])].id = uuid::uuid::parse(w[3]);
        if (w.size() == 2 && w[0] == "C") users[std::stol(w[1])].created = true;
        if (w.size() == 4 && w[0] == "B" && w[1] == "E") {
            Expected& e = users[std::stol(w[2])];
            e.inFlightRound = std::stol(w[3]);
            e.lastRound = std::max(e.lastRound, *e.inFlightRound);
        }
        if (w.size() == 3 && w[0] == "E") {
            Expected& e = users[std::stol(w[1])];
            e.committedRound = std::stol(w[2]);
            e.inFlightRound.reset();
        }
    }
}

// Checks every user the journal knows; returns the number of losses.
int verify(AuthBackend& db, const std::map<long, Expected>& users, bool withAvatars = true) {
    int losses = 0;
    for (const auto& [i, e] : users) {
        UserData u(e.id);
        unsigned long pos = 0;
        User::info(db, u, pos);
        if (!e.created) continue;  // interrupted create: any part of it may be there
        int code = 0;
        bool whole = User::exits(db, uuid::uuid(), userName(i), code) && u.getUsername() == userName(i) &&
                     u.getPwHash() == pwhashOf(i);
        std::string mail = u.getMail();
        bool mailOk = mail == mailOf(i, e.committedRound) || (e.inFlightRound && mail == mailOf(i, *e.inFlightRound));
        std::vector<char> avatar;
        std::vector<char> wantAvatar = withAvatars ? avatarOf(i) : std::vector<char>();
        if (!wantAvatar.empty()) {
            try {
                u.getAvatar(avatar);
            } catch (const AuthBackendError&) {
            }
        }
        if (!whole || !mailOk || avatar != wantAvatar) {
            ++losses;
            std::string stored;
            for (AuthData* n = &u; n; n = n->next())
                stored += std::string(" ") + n->record().name + "=" +
                          (n->record().dataType == 1 && n->record().data ? reinterpret_cast<const char*>(n->record().data) : "...");
            ADD_FAILURE() << "user " << i << " lost or damaged: name " << u.getUsername() << ", mail " << mail
                          << " (committed edit " << e.committedRound << ", in flight "
                          << (e.inFlightRound ? std::to_string(*e.inFlightRound) : "none") << "); stored:" << stored;
        }
    }
    return losses;
}

// An interrupted edit is settled by what a reader finds once its writer is
// gone: its new value (it landed) or the one before (it did not). The next
// interrupted edit of that user must then leave this value or its own.
void settleInterruptedEdits(AuthBackend& db, std::map<long, Expected>& users) {
    for (auto& [i, e] : users) {
        if (!e.created || !e.inFlightRound) continue;
        UserData u(e.id);
        unsigned long pos = 0;
        User::info(db, u, pos);
        if (u.getMail() == mailOf(i, *e.inFlightRound)) e.committedRound = *e.inFlightRound;
        e.inFlightRound.reset();
    }
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace

TEST(KillWriter, DuringCreatesAndEditsNothingCommittedIsLost) {
    auto rng = faults::seededRandom("KillWriter.DuringCreatesAndEdits");
    ombrel::test::TempDir dir;
    const std::string path = dir.file("kill.db");
    { AuthBackend create(0, path, "kill"); }

    constexpr int ROUNDS = 8;
    std::map<long, Expected> users;
    long nextIndex = 0;
    int kills = 0, losses = 0, tornSeen = 0;
    long operations = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Users this round may edit: those whose creation returned, also those
        // whose last edit was interrupted (InterruptedEdit below).
        std::vector<std::pair<long, uuid::uuid>> editable;
        for (const auto& [i, e] : users)
            if (e.created) editable.emplace_back(i, e.id);
        std::map<long, long> rounds;  // every edit gets a number of its own
        for (const auto& [i, e] : users) rounds[i] = std::max(e.committedRound, e.lastRound);
        const long first = nextIndex;
        const std::uint64_t childSeed = rng();
        Child child([&](const Journal& j) {
            AuthBackend db(0, path, "kill");
            std::mt19937_64 r(childSeed);
            auto known = editable;
            for (long i = first;; ++i) {
                uuid::uuid id = uuid::uuid::generate();
                j.line("B C " + std::to_string(i) + " " + id.c_str());
                createUser(db, i, id);
                j.line("C " + std::to_string(i));
                known.emplace_back(i, id);
                for (int e = 0; e < 2; ++e) {
                    auto& [target, targetId] = known[r() % known.size()];
                    long next = ++rounds[target];
                    j.line("B E " + std::to_string(target) + " " + std::to_string(next));
                    editMail(db, targetId, target, next);
                    j.line("E " + std::to_string(target) + " " + std::to_string(next));
                }
            }
        });
        const int commitsBeforeKill = 20 + static_cast<int>(rng() % 100);
        std::string line;
        for (int commits = 0; commits < commitsBeforeKill && child.next(line);)
            if (line[0] != 'B') ++commits;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        child.kill9();
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own (status " << status << ")";
        ++kills;
        child.drain();
        operations += static_cast<long>(child.lines().size() / 2);
        apply(users, child.lines());
        for (const auto& [i, e] : users) nextIndex = std::max(nextIndex, i + 1);

        ImageCheck afterKill = checkImageFile(path);
        EXPECT_TRUE(faults::atMostATornTail(afterKill)) << "round " << round;
        if (afterKill.tornBytes) ++tornSeen;

        AuthBackend db(0, path, "kill");
        losses += verify(db, users);
        settleInterruptedEdits(db, users);
        // The next writer seals a torn tail; then the image is clean.
        UserData sealer(uuid::uuid::generate());
        sealer.setUserName("sealer" + std::to_string(round));
        User::create(db, &sealer);
        EXPECT_TRUE(faults::undamaged(checkImage(db))) << "round " << round;
    }
    std::printf("KillWriter.DuringCreatesAndEdits: %ld operations, %d kills, %d torn tails, %d losses\n",
                operations, kills, tornSeen, losses);
    EXPECT_EQ(losses, 0);
}

TEST(KillWriter, DuringCompactionNothingIsLost) {
    auto rng = faults::seededRandom("KillWriter.DuringCompaction");
    ombrel::test::TempDir dir;
    const std::string path = dir.file("vacuum.db");
    constexpr long USERS = 1500;
    std::map<long, Expected> users;
    {
        AuthBackend db(0, path, "vacuum");
        for (long i = 0; i < USERS; ++i) {
            uuid::uuid id = uuid::uuid::generate();
            createUser(db, i, id, false);
            users[i].id = id;
            users[i].created = true;
        }
    }

    constexpr int ROUNDS = 6;
    int kills = 0, losses = 0, insideCompaction = 0;
    long compactions = 0, operations = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::map<long, long> rounds;
        for (const auto& [i, e] : users) rounds[i] = std::max(e.committedRound, e.inFlightRound.value_or(0));
        std::vector<std::pair<long, uuid::uuid>> ids;
        for (const auto& [i, e] : users)
            if (!e.inFlightRound) ids.emplace_back(i, e.id);  // see InterruptedEdit
        const std::uint64_t childSeed = rng();
        Child child([&](const Journal& j) {
            AuthBackend db(0, path, "vacuum");
            std::mt19937_64 r(childSeed);
            for (;;) {
                for (int e = 0; e < 10; ++e) {
                    auto& [target, id] = ids[r() % ids.size()];
                    long next = ++rounds[target];
                    j.line("B E " + std::to_string(target) + " " + std::to_string(next));
                    editMail(db, id, target, next);
                    j.line("E " + std::to_string(target) + " " + std::to_string(next));
                }
                j.line("B V");
                vacuumRecords(db);
                j.line("V");
            }
        });
        const int compactionsBeforeKill = 1 + static_cast<int>(rng() % 3);
        std::string line;
        for (int v = 0; v < compactionsBeforeKill && child.next(line);)
            if (line == "V") ++v;
        // Stop at a random moment, mostly while the next compaction runs.
        while (child.next(line) && line != "B V") {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
        child.kill9();
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        ++kills;
        child.drain();
        for (const std::string& l : child.lines()) {
            if (l == "V") ++compactions;
            if (l[0] != 'B') ++operations;
        }
        apply(users, child.lines());
        std::vector<std::string> files = filesIn(dir.path());
        for (const std::string& f : files)
            if (f.find(".journal") != std::string::npos) ++insideCompaction;

        EXPECT_TRUE(faults::atMostATornTail(checkImageFile(path))) << "round " << round;
        AuthBackend db(0, path, "vacuum");
        losses += verify(db, users, false);
        std::vector<uuid::uuid> listed;
        User::list(db, listed);
        EXPECT_EQ(listed.size(), static_cast<std::size_t>(USERS));
        // The next compaction completes, clears what the killed one left
        // beside the database, and the image is clean.
        vacuumRecords(db);
        EXPECT_TRUE(faults::undamaged(checkImage(db))) << "round " << round;
        for (const std::string& f : filesIn(dir.path()))
            EXPECT_EQ(f.find(".journal"), std::string::npos) << "left behind: " << f;
        losses += verify(db, users, false);
    }
    std::printf("KillWriter.DuringCompaction: %ld operations (%ld compactions), %d kills, %d inside a compaction, "
                "%d losses\n",
                operations, compactions, kills, insideCompaction, losses);
    EXPECT_EQ(losses, 0);
}

// A writer killed between appending a field's new value and erasing the old
// one leaves both copies live: readers use the first (the old value), as the
// edit never returned. The next edit of that field must then store its value,
// although the loaded chain carries the stale second copy too.
TEST(InterruptedEdit, TheNextEditOfTheFieldWins) {
    ombrel::test::TempDir dir;
    AuthBackend db(0, dir.file("edit.db"), "edit");
    uuid::uuid id = uuid::uuid::generate();
    createUser(db, 1, id, false);
    // What the killed edit left: a second live copy of "mail", appended.
    AuthData copy(id);
    AuthData::Record* slot = nullptr;
    const std::string interrupted = mailOf(1, 1);
    setAuthData<char>(1, 1, &copy, &slot, "mail", interrupted.c_str(), interrupted.size() + 1);
    db.createRecord(copy, 1);

    UserData before(id);
    unsigned long pos = 0;
    User::info(db, before, pos);
    EXPECT_EQ(before.getMail(), mailOf(1, 0));

    editMail(db, id, 1, 2);
    UserData after(id);
    User::info(db, after, pos);
    EXPECT_EQ(after.getMail(), mailOf(1, 2));
}

// kill -9 of an import into an existing database, wherever it lands: the
// database then holds its old users or all the imported ones, never part;
// the check shows a pending import before the next opener, and none after.
TEST(KillWriter, AnImportIntoAnExistingDatabaseLandsWholeOrNotAtAll) {
    auto rng = faults::seededRandom("KillWriter.DuringImport");
    ombrel::test::TempDir dir;
    const std::string path = dir.file("import.db");
    constexpr long BEFORE = 3, IMPORTED = 30000;  // about 7 batches, one progress call per 4096
    {
        AuthBackend db(0, path, "kill");
        for (long i = 0; i < BEFORE; ++i) createUser(db, i, uuid::uuid::generate(), false);
    }
    auto makeDocument = [](int round) {
        std::string text = "{\"version\":1,\"records\":[";
        for (long i = 0; i < IMPORTED; ++i) {
            const std::string name = "imported" + std::to_string(round) + "-" + std::to_string(i);
            std::vector<std::uint8_t> data(name.begin(), name.end());
            data.push_back(0);
            text += std::string(i ? "," : "") + "{\"ruid\":\"" + uuid::uuid::generate().c_str() +
                    "\",\"type\":1,\"storage\":1,\"fieldname\":\"username\",\"data\":\"" +
                    wirelay::base64::encode(data) + "\"}";
        }
        return json_tokener_parse((text + "]}").c_str());
    };
    auto countUsers = [&] {
        AuthBackend db(0, path, "kill");
        std::vector<uuid::uuid> ids;
        User::list(db, ids);
        return static_cast<long>(ids.size());
    };

    // Round 0 stops the import at a progress report (records appended, more
    // to come) before the kill; the others kill it wherever it has got to.
    for (int round = 0; round < 4; ++round) {
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const std::size_t stopAt = round == 0 ? 4096 * 3 : 0;
        json_object* doc = makeDocument(round);
        ASSERT_NE(doc, nullptr);
        Child child([&](const Journal& j) {
            faults::silenceStdout();
            AuthBackend db(0, path, "kill");
            Import::Options options;
            options.progress = [&](std::size_t done, std::size_t) {
                j.line("P " + std::to_string(done));
                if (stopAt && done == stopAt)
                    for (;;) ::pause();
                return true;
            };
            Import::fromJson(db, doc, options);
            j.line("DONE");
        });
        const long killAfter = 1 + static_cast<long>(rng() % 8);
        std::string line;
        for (long reports = 0; child.next(line);)
            if (line == "DONE" || (stopAt ? line == "P " + std::to_string(stopAt)
                                          : line[0] == 'P' && ++reports >= killAfter))
                break;
        if (stopAt) {
            struct stat during {};
            ASSERT_EQ(::stat(path.c_str(), &during), 0);
            ASSERT_GT(during.st_size, before.st_size) << "nothing was appended before the kill";
        }
        child.kill9();
        child.wait();
        child.drain();
        bool done = false;
        for (const std::string& l : child.lines()) done = done || l == "DONE";

        const bool markerLeft = ::access(journal::markerPathFor(path).c_str(), F_OK) == 0;
        ImageCheck afterKill = checkImageFile(path);
        EXPECT_FALSE(afterKill.damaged()) << "round " << round << ":\n" << afterKill.describe();
        if (markerLeft) {
            ASSERT_FALSE(afterKill.issues.empty()) << "round " << round;
            EXPECT_NE(afterKill.issues[0].text.find("an import is running or was interrupted"), std::string::npos)
                << afterKill.describe();
        }
        const long users = countUsers();
        const long expectedBefore = BEFORE + IMPORTED * round;
        if (stopAt) {
            EXPECT_EQ(users, expectedBefore) << "round " << round;
        }
        if (done) {
            EXPECT_EQ(users, expectedBefore + IMPORTED) << "round " << round;
        }
        EXPECT_TRUE(users == expectedBefore || users == expectedBefore + IMPORTED)
            << "round " << round << ": " << users << " users, a partial import";
        EXPECT_NE(::access(journal::markerPathFor(path).c_str(), F_OK), 0) << "round " << round;
        ImageCheck afterOpen = checkImageFile(path);
        EXPECT_TRUE(afterOpen.issues.empty()) << "round " << round << ":\n" << afterOpen.describe();
        if (users == expectedBefore) {  // the next round imports into what stands now
            AuthBackend db(0, path, "kill");
            Import::fromJson(db, doc, {});
        }
        json_object_put(doc);
    }
}

// An edit of a field that an interrupted edit left stored twice, cut short
// after its append (the file may grow by one record, as a writer killed
// there would leave it): readers see the value before the edit or the new
// one, never the stale second copy.
TEST(KillWriter, AnEditOfAFieldStoredTwiceCutShortLeavesTheOldOrTheNewValue) {
    ombrel::test::TempDir dir;
    const std::string path = dir.file("twice.db");
    uuid::uuid id = uuid::uuid::generate();
    {
        AuthBackend db(0, path, "twice");
        UserData u(id);
        u.setUserName("alice");
        u.setMail("before@example.test");
        User::create(db, &u);
        AuthData copy(id);
        AuthData::Record* slot = nullptr;
        setAuthData<char>(1, 1, &copy, &slot, "mail", "stale@example.test", 19);
        db.createRecord(copy, 1);  // the second copy an interrupted edit leaves
    }
    auto mail = [&] {
        AuthBackend db(0, path, "twice");
        db.getIndex()->invalidate();
        UserData u(id);
        unsigned long pos = 0;
        User::info(db, u, pos);
        return u.getMail();
    };
    ASSERT_EQ(mail(), "before@example.test");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto size = static_cast<rlim_t>(st.st_size);
    {
        Child editor([&](const Journal&) {
            AuthBackend db(0, path, "twice");
            UserData u(id);
            unsigned long pos = 0;
            User::info(db, u, pos);
            // Room for one more record of this size, not two.
            const rlim_t record = image::RECORD_HEADER_SIZE + sizeof "after1@example.test";
            rlimit limit{size + record + record / 2, size + record + record / 2};
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            u.setMail("after1@example.test");
            User::edit(db, u, pos);
        });
        editor.wait();
    }
    const std::string seen = mail();
    EXPECT_TRUE(seen == "before@example.test" || seen == "after1@example.test") << seen;
}
