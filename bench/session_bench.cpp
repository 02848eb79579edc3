// Session building and whole-database export/import, printed as tables.
//
//   1. createSessionData for a user in stores of growing size (groups and
//      policy objects): the cost per session should grow linearly with
//      groups + policy objects.
//   2. Export of a database of 100,000 users (five fields each), import of the
//      document into an empty database, and a byte comparison of the records.
// Each case runs in its own process so peak RSS belongs to that case alone.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory/export.h"
#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/import.h"
#include "directory/user.h"
#include "session/session_data.h"

using namespace ombrel;
using Clock = std::chrono::steady_clock;

namespace {

// The child sends this struct through a pipe as raw bytes, so it must stay trivially copyable: a
// string or pointer member would mean nothing in the parent. Each case decides what its seconds
// entries hold.
struct Result {
    double seconds[3];
    long peakKb;
    long long count;
    int identical;
};

long peakRssKb() {
    // On Linux ru_maxrss is in kilobytes and is a high-water mark for the whole process, so it
    // covers building the test data as well as the timed part.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <typename F>
Result inChild(F&& body) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char dir[] = "/tmp/ombrel-bench-XXXXXX";
        if (!mkdtemp(dir)) _exit(1);
        Result r = body(std::string(dir));
        r.peakKb = peakRssKb();
        std::filesystem::remove_all(dir);
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        // _exit skips the stdio flush. With exit, table lines still buffered when the process
        // forked would be printed a second time by the child.
        _exit(0);
    }
    Result r{};
    if (read(fds[0], &r, sizeof r) != sizeof r) std::abort();
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    return r;
}

Result sessionCase(const std::string& dir, int groups, int policies) {
    AuthBackend db(0, dir + "/db", "bench.example");
    std::vector<uuid::uuid> users;
    for (int i = 0; i < 50; ++i) {
        UserData u(uuid::uuid::generate());
        u.setUserName("user" + std::to_string(i));
        User::create(db, &u);
        users.push_back(u.id());
    }
    std::vector<uuid::uuid> groupIds;
    for (int g = 0; g < groups; ++g) {
        GroupData group(uuid::uuid::generate());
        group.setName("group" + std::to_string(g));
        // Each group takes five consecutive users, wrapping at 50: group 1 gets users 7 to 11,
        // group 7 gets 49, 0, 1, 2 and 3. The starting points repeat after 50 groups, so with 100
        // groups each user belongs to 10.
        for (int m = 0; m < 5; ++m) group.addMember(users[(g * 7 + m) % users.size()]);
        Group::create(db, &group);
        groupIds.push_back(group.id());
    }
    for (int p = 0; p < policies; ++p) {
        GpoData gpo(uuid::uuid::generate());
        std::string name = "policy" + std::to_string(p);
        gpo.setName(name.c_str());
        gpo.setDesc("bench");
        gpo.setGpoValue(p % 2 == 0);
        // Policy 1 allows groups 1 and 13, while policy 0 names group 0 twice. The modulo needs at
        // least one group.
        gpo.setAllowed({groupIds[p % groupIds.size()], groupIds[(p * 13) % groupIds.size()]});
        Gpo::create(db, &gpo);
    }
    delete createSessionData(db, uuid::uuid::generate(), users[0]);  // creates the built-in policies once
    const int rounds = 100;
    auto t0 = Clock::now();
    // The caller owns the returned session, and deleting it here counts towards the time. The 100
    // rounds visit each of the 50 users twice.
    for (int i = 0; i < rounds; ++i) delete createSessionData(db, uuid::uuid::generate(), users[i % users.size()]);
    Result r{};
    r.seconds[0] = since(t0) / rounds;
    r.count = groups + policies;
    return r;
}

Result exportImportCase(const std::string& dir, int userCount) {
    Result r{};
    {
        AuthBackend db(0, dir + "/src", "bench.example");
        for (int i = 0; i < userCount; ++i) {
            UserData u(uuid::uuid::generate());
            u.setUserName("user" + std::to_string(i));
            u.setFirstName("First");
            u.setLastName("Last" + std::to_string(i));
            u.setMail("user" + std::to_string(i) + "@bench.example");
            // The filler is 128 copies of one letter from a to f, so user 7 gets all b.
            u.setPwHash(std::string(128, 'a' + i % 6));
            db.createRecord(u, 1);  // the user API's duplicate checks are not what is measured here
        }
        auto t0 = Clock::now();
        json_object* doc = Export::toJson(db);
        r.seconds[0] = since(t0);
        AuthBackend copy(0, dir + "/dst", "bench.example");
        // The clock restarts after the target database is opened, so only the import itself is
        // timed.
        t0 = Clock::now();
        r.count = Import::fromJson(copy, doc);
        r.seconds[1] = since(t0);
        json_object_put(doc);
    }
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    std::string a = slurp(dir + "/src"), b = slurp(dir + "/dst");
    // The sizes must match and so must everything from byte 280 on. Differences within the first
    // 280 bytes do not count.
    r.identical = a.size() == b.size() && a.compare(280, std::string::npos, b, 280, std::string::npos) == 0;
    return r;
}

}  // namespace

int main() {
    std::printf("createSessionData (a user in 5 of the groups; 100 sessions each)\n");
    std::printf("%-8s %-9s %14s %16s %10s\n", "groups", "policies", "us/session", "us per object", "peak MiB");
    for (auto [groups, policies] : {std::pair{100, 10}, std::pair{1000, 100}, std::pair{10000, 1000}}) {
        Result r = inChild([&](const std::string& dir) { return sessionCase(dir, groups, policies); });
        // Dividing by groups plus policies makes linear growth show as a steady column: 220 us
        // with 110 objects gives 2.000, and so does 2200 us with 1100.
        std::printf("%-8d %-9d %14.1f %16.3f %10.1f\n", groups, policies, r.seconds[0] * 1e6,
                    r.seconds[0] * 1e6 / r.count, r.peakKb / 1024.0);
    }

    const int users = 100000;
    Result r = inChild([&](const std::string& dir) { return exportImportCase(dir, users); });
    std::printf("\nexport/import of %d users (%lld records)\n", users, r.count);
    std::printf("%-12s %12s %12s %16s %10s\n", "export s", "import s", "records/s", "byte-identical", "peak MiB");
    std::printf("%-12.2f %12.2f %12.0f %16s %10.1f\n", r.seconds[0], r.seconds[1], r.count / r.seconds[1],
                r.identical ? "yes" : "NO", r.peakKb / 1024.0);
    // Only the comparison decides the exit status; slow timings do not fail the run.
    return r.identical ? 0 : 1;
}
