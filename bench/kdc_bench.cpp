// KDC load generator: closed-loop client threads built on MIT's libkrb5 that
// log in (krb5_get_init_creds_keytab: an AS-REQ, the KDC's
// PREAUTH_REQUIRED, then an AS-REQ with PA-ENC-TIMESTAMP) and fetch service
// tickets (krb5_get_credentials, nothing cached) over TCP, a new connection
// per request as MIT clients make them, against `ombrel kdc` and, with --mit,
// against MIT krb5kdc set up with the same users and passwords
// (bench/mit_kdc.sh). Both KDCs run as processes of their own, started fresh
// for each population, so the first phase of each run is the cold start.
//
// Usage: kdc_bench [--threads N] [--seconds S] [--users N,N...] [--sample K]
//                  [--mit path/to/mit_kdc.sh] [--mit-workers W] [--udp]
//                  [--kdc-cpus LIST] [--client-cpus LIST] [--ombrel path]
//
// Phases per KDC and population, in this order:
//   cold  AS logins from the moment the KDC first answers (nothing logged in
//         before; this KDC's key cache is empty);
//   warm  AS logins after every sampled user has logged in once;
//   TGS   service-ticket requests, each thread with its own TGT.
// A row gives completed operations per second (a login counts once, though
// it is two AS exchanges), p50 and p99 latency, the ratio to MIT, and each
// KDC's resident memory after the run (the sum over MIT's processes, and
// their proportional share, PSS, since its workers share pages).
//
// Every user's password is the SHA-512 hex text of "pw-<n>"; MIT gets it as
// the password. By default the ombrel users hold it as their "pwhash" only,
// so this KDC derives each key (the case of databases made before standard
// keys); with --standard-keys they are made as `ombrel user add` makes them,
// with that text as the password and its standard keys stored. The load draws users
// uniformly from a sample of K users spread over the whole population; the
// client keys of the sample are derived before anything runs, so the clients
// never run string-to-key.
//
// --udp sends every request as a datagram instead (the clients' krb5.conf
// prefers UDP for any size; both KDCs serve UDP on the same port), so no
// connection is made per request.
//
// --kdc-cpus runs both KDCs under taskset with that CPU list, --client-cpus
// pins the load threads (use disjoint lists for the 2-core comparison, e.g.
// --kdc-cpus 0,1 --client-cpus 2-13 --mit-workers 2). --work DIR keeps the
// databases of both KDCs there and reuses them in later runs (MIT's realm of
// 100,000 users takes minutes to make); without it a temporary directory is
// used and removed.
//
// MIT_TUNED=1 in the environment runs MIT without its database write per
// login (bench/mit_kdc.sh); by default MIT runs as configured out of the box.
// A profile of one phase: `perf record -g -p PID` with the pid of the phase
// line on standard error.
//
// Needs MIT's libkrb5 headers (Debian: libkrb5-dev) to build.

#include <krb5.h>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/service.h"
#include "directory/user.h"
#include "krb5/crypto.h"
#include "krb5/user_password.h"
#include "store/backend.h"
#include "support/ports.h"

#ifndef OMBREL_COMMAND
#define OMBREL_COMMAND "ombrel"
#endif

using namespace ombrel;
using ombrel::test::freePort;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

const std::string REALM = "BENCH.TEST";
const std::string SERVICE_HOST = "bench.bench.test";
const std::string SERVICE_SECRET = "bench service secret";
constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

struct Options {
    unsigned threads = 32;
    double seconds = 5;
    std::vector<int> users{10000, 100000};
    int sample = 4096;
    std::string mitScript;
    int mitWorkers = 4;
    std::string kdcCpus;
    std::string clientCpus;
    std::string ombrel = OMBREL_COMMAND;
    std::string work;  // kept between runs when set
    bool standardKeys = false;  // ombrel users with stored standard keys
    std::string kdcLog;         // --log for ombrel kdc (default: its request lines go to kdc.log on stderr)
    bool udp = false;           // requests as datagrams
};

std::string userName(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "user%06d", i);
    return b;
}
std::string passwordText(int i) {
    std::string out;
    Hash::hash("pw-" + std::to_string(i), out);
    return out;
}

bool answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits until something accepts on the port; false after `limit`.
bool waitForPort(int port, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (answers(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// ---- resident memory -------------------------------------------------------------

long statusKb(pid_t pid, const char* field, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return 0;
}

std::vector<pid_t> withChildren(pid_t pid) {
    std::vector<pid_t> out{pid};
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
        pid_t child;
        while (in >> child) out.push_back(child);
    }
    return out;
}

struct Memory {
    long rssKb = 0, pssKb = 0;
};

// CPU time (user and system, every thread) of a process and its child
// processes so far, in seconds.
double cpuSeconds(pid_t pid) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t p : withChildren(pid)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name, which ends at the last ')'.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
        unsigned long long utime = 0, stime = 0;
        fields >> utime >> stime;
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

Memory memoryOf(pid_t pid) {
    Memory m;
    for (pid_t p : withChildren(pid)) {
        m.rssKb += statusKb(p, "VmRSS:");
        m.pssKb += statusKb(p, "Pss:", "smaps_rollup");
    }
    return m;
}

// ---- the load, on MIT's libkrb5 ----------------------------------------------------

void check(krb5_context ctx, krb5_error_code code, const char* what) {
    if (code == 0) return;
    const char* msg = krb5_get_error_message(ctx, code);
    std::fprintf(stderr, "kdc_bench: %s: %s\n", what, msg);
    krb5_free_error_message(ctx, msg);
    std::exit(1);
}

struct Sampled {
    std::vector<std::string> names;
    std::vector<Bytes> keys;
};

Sampled sampleUsers(int users, int sample) {
    Sampled s;
    const int k = std::min(sample, users);
    std::mt19937 rng(12345);
    std::vector<int> picks;
    for (int i = 0; i < k; ++i)
        picks.push_back(static_cast<int>((static_cast<long long>(i) * users) / k + rng() % std::max(1, users / k)));
    s.names.resize(picks.size());
    s.keys.resize(picks.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < picks.size();) {
                s.names[i] = userName(picks[i]);
                s.keys[i] = Krb5Crypto::string2key(passwordText(picks[i]), REALM + s.names[i], AES256);
            }
        });
    for (auto& t : pool) t.join();
    return s;
}

// A krb5.conf that sends every request for the realm to 127.0.0.1:port over
// TCP (or, with `udp`, as datagrams); contexts made while KRB5_CONFIG names
// it read it.
std::string writeClientConfig(const std::filesystem::path& dir, int port, bool udp) {
    const std::string path = (dir / "client-krb5.conf").string();
    std::ofstream out(path);
    out << "[libdefaults]\n"
           "    default_realm = " << REALM << "\n"
           "    dns_lookup_kdc = false\n"
           "    dns_lookup_realm = false\n"
           "    dns_canonicalize_hostname = false\n"
           "    rdns = false\n"
        << "    udp_preference_limit = " << (udp ? 65535 : 1) << "\n"
           "    default_ccache_name = MEMORY:kdc_bench\n"
           "    permitted_enctypes = aes256-cts-hmac-sha1-96\n"
           "    default_tkt_enctypes = aes256-cts-hmac-sha1-96\n"
           "    default_tgs_enctypes = aes256-cts-hmac-sha1-96\n"
           "[realms]\n    " << REALM << " = {\n        kdc = 127.0.0.1:" << port << "\n    }\n";
    return path;
}

// One load thread's libkrb5 state: its own context (contexts are not shared
// between threads), a memory keytab that holds the key of the user being
// logged in, and a memory ccache with the thread's TGT for the TGS load.
struct Client {
    krb5_context ctx = nullptr;
    krb5_keytab keytab = nullptr;
    krb5_ccache ccache = nullptr;
    krb5_get_init_creds_opt* opts = nullptr;
    krb5_principal service = nullptr;
    std::vector<krb5_principal> users;

    Client(const Sampled& sample, unsigned id) {
        check(nullptr, krb5_init_context(&ctx), "krb5_init_context");
        check(ctx, krb5_kt_resolve(ctx, ("MEMORY:kdc_bench_" + std::to_string(id)).c_str(), &keytab), "keytab");
        check(ctx, krb5_cc_resolve(ctx, ("MEMORY:kdc_bench_" + std::to_string(id)).c_str(), &ccache), "ccache");
        check(ctx, krb5_get_init_creds_opt_alloc(ctx, &opts), "options");
        static krb5_enctype etypes[] = {ENCTYPE_AES256_CTS_HMAC_SHA1_96};
        krb5_get_init_creds_opt_set_etype_list(opts, etypes, 1);
        krb5_get_init_creds_opt_set_forwardable(opts, 1);
        check(ctx, krb5_build_principal(ctx, &service, static_cast<unsigned>(REALM.size()), REALM.c_str(), "host",
                                        SERVICE_HOST.c_str(), nullptr),
              "service principal");
        users.resize(sample.names.size());
        for (std::size_t i = 0; i < users.size(); ++i)
            check(ctx, krb5_build_principal(ctx, &users[i], static_cast<unsigned>(REALM.size()), REALM.c_str(),
                                            sample.names[i].c_str(), nullptr),
                  "user principal");
    }
    ~Client() {
        for (auto p : users) krb5_free_principal(ctx, p);
        krb5_free_principal(ctx, service);
        krb5_get_init_creds_opt_free(ctx, opts);
        krb5_cc_destroy(ctx, ccache);
        krb5_kt_close(ctx, keytab);
        krb5_free_context(ctx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A full login of sampled user i; with `keep`, the TGT goes to the ccache.
    bool login(const Sampled& sample, std::size_t i, bool keep = false) {
        krb5_keytab_entry entry{};
        entry.principal = users[i];
        entry.vno = 1;
        entry.key.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        entry.key.length = static_cast<unsigned>(sample.keys[i].size());
        entry.key.contents = const_cast<krb5_octet*>(sample.keys[i].data());
        if (krb5_kt_add_entry(ctx, keytab, &entry) != 0) return false;
        krb5_creds creds;
        krb5_error_code code = krb5_get_init_creds_keytab(ctx, &creds, users[i], keytab, 0, nullptr, opts);
        krb5_kt_remove_entry(ctx, keytab, &entry);
        if (code != 0) return false;
        if (keep) {
            code = krb5_cc_initialize(ctx, ccache, users[i]);
            if (code == 0) code = krb5_cc_store_cred(ctx, ccache, &creds);
        }
        krb5_free_cred_contents(ctx, &creds);
        return code == 0;
    }

    // One service ticket for the user whose TGT the ccache holds.
    bool serviceTicket(std::size_t i) {
        krb5_creds in{};
        in.client = users[i];
        in.server = service;
        krb5_creds* out = nullptr;
        krb5_error_code code = krb5_get_credentials(ctx, KRB5_GC_NO_STORE, ccache, &in, &out);
        if (out) krb5_free_creds(ctx, out);
        return code == 0;
    }
};

std::vector<std::unique_ptr<Client>> makeClients(const Sampled& sample, const std::string& config, unsigned n) {
    ::setenv("KRB5_CONFIG", config.c_str(), 1);
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned t = 0; t < n; ++t) clients.push_back(std::make_unique<Client>(sample, t));
    return clients;
}

struct Result {
    double perSecond = 0;
    double p50 = 0, p99 = 0;  // microseconds
    double cpuPerOp = 0;      // the KDC's CPU time per completed operation, microseconds
    long errors = 0;
    bool ran = false;
};

enum class Kind { As, Tgs };

Result runLoad(Kind kind, std::vector<std::unique_ptr<Client>>& clients, const Sampled& sample, double seconds) {
    const unsigned n = static_cast<unsigned>(clients.size());
    std::atomic<bool> go{false}, done{false};
    std::vector<std::vector<float>> latencies(n);
    std::vector<long> errors(n, 0);
    std::vector<std::thread> pool;
    std::atomic<unsigned> ready{0};
    for (unsigned t = 0; t < n; ++t) {
        pool.emplace_back([&, t] {
            Client& c = *clients[t];
            std::mt19937 rng(1000 + t);
            const std::size_t me = (t * 7919) % sample.names.size();
            if (kind == Kind::Tgs && !c.login(sample, me, true)) errors[t]++;
            auto& mine = latencies[t];
            mine.reserve(1 << 18);
            ready++;
            while (!go) std::this_thread::yield();
            while (!done) {
                auto start = Clock::now();
                bool ok = kind == Kind::As ? c.login(sample, rng() % sample.names.size()) : c.serviceTicket(me);
                auto end = Clock::now();
                if (ok)
                    mine.push_back(std::chrono::duration<float, std::micro>(end - start).count());
                else
                    errors[t]++;
            }
        });
    }
    while (ready < n) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    done = true;
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : pool) t.join();

    std::vector<float> all;
    Result r;
    r.ran = true;
    for (unsigned t = 0; t < n; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        r.errors += errors[t];
    }
    r.perSecond = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

void warmUp(std::vector<std::unique_ptr<Client>>& clients, const Sampled& sample) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (auto& c : clients)
        pool.emplace_back([&, client = c.get()] {
            for (std::size_t i; (i = next++) < sample.names.size();) client->login(sample, i);
        });
    for (auto& t : pool) t.join();
}

struct Row {
    int users = 0;
    Result cold, warm, tgs;
    Memory memory;
    double startSeconds = 0;  // from launch to the first accepted connection
    bool ran = false;
};

void measure(Row& row, int port, const Sampled& sample, const Options& opt, const std::filesystem::path& dir,
             pid_t pid) {
    auto clients = makeClients(sample, writeClientConfig(dir, port, opt.udp), opt.threads);
    // Phase lines let a profiler attach to the KDC (pid given) for one phase.
    auto phase = [&](const char* name) { std::fprintf(stderr, "  phase %s, KDC pid %d\n", name, static_cast<int>(pid)); };
    // The KDC's CPU time over a phase, per operation completed in it.
    auto timed = [&](Kind kind) {
        const double before = cpuSeconds(pid);
        Result r = runLoad(kind, clients, sample, opt.seconds);
        const double ops = r.perSecond * opt.seconds;
        if (ops > 0) r.cpuPerOp = (cpuSeconds(pid) - before) * 1e6 / ops;
        return r;
    };
    phase("AS-c");
    row.cold = timed(Kind::As);
    phase("warm-up");
    warmUp(clients, sample);
    phase("AS-w");
    row.warm = timed(Kind::As);
    phase("TGS");
    row.tgs = timed(Kind::Tgs);
    phase("done");
    row.memory = memoryOf(pid);
    row.ran = true;
}

// ---- the two KDCs ------------------------------------------------------------------

std::vector<std::string> kdcPrefix(const Options& opt) {
    if (opt.kdcCpus.empty()) return {};
    return {"taskset", "-c", opt.kdcCpus};
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::perror("exec");
    ::_exit(127);
}

void stopProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void makeOmbrelStore(int users, const std::filesystem::path& dir, bool standardKeys) {
    AuthBackend admin(0, (dir / "admin.db").string(), "ombrel");
    DomainData domain(uuid::uuid::generate());
    domain.setDomainName("bench.test");
    domain.setStorageType(0);
    domain.setStorageOptions((dir / "bench.db").string());
    Domain::create(admin, &domain);
    AuthBackend realm(0, (dir / "bench.db").string(), "bench.test");
    auto t0 = Clock::now();
    // The records are filled on every core (standard keys cost a
    // string-to-key per enctype), then written in order.
    std::vector<std::unique_ptr<UserData>> records(static_cast<std::size_t>(users));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < users;) {
                auto u = std::make_unique<UserData>(uuid::uuid::generate());
                u->setUserName(userName(i));
                if (standardKeys)
                    UserPassword::fill(*u, passwordText(i), REALM, true);
                else
                    u->setPwHash(passwordText(i));
                records[static_cast<std::size_t>(i)] = std::move(u);
            }
        });
    for (auto& t : pool) t.join();
    for (auto& u : records) User::create(realm, u.get());
    ServiceData s(uuid::uuid::generate());
    s.setServiceName("host");
    s.setHostName(SERVICE_HOST.c_str());
    s.setClientId("bench");
    s.setSecret(SERVICE_SECRET.c_str());
    ServiceManager::create(realm, &s);
    std::fprintf(stderr, "  ombrel store with %d users (%s) made in %.1f s\n", users,
                 standardKeys ? "stored standard keys" : "password digests only",
                 std::chrono::duration<double>(Clock::now() - t0).count());
}

Row benchOmbrel(int users, const Sampled& sample, const Options& opt, const std::filesystem::path& dir) {
    Row row;
    row.users = users;
    std::filesystem::create_directories(dir);
    const std::filesystem::path made = dir / "made";
    if (!std::filesystem::exists(made)) {
        std::filesystem::remove(dir / "admin.db");
        std::filesystem::remove(dir / "bench.db");
        makeOmbrelStore(users, dir, opt.standardKeys);
        std::ofstream(made.string()) << users << "\n";
    }
    const int port = freePort();
    std::vector<std::string> args = kdcPrefix(opt);
    for (const std::string& a : {opt.ombrel, std::string("kdc"), std::string("--db"), (dir / "admin.db").string(),
                                 std::string("--bind"), std::string("127.0.0.1"), std::string("--port"),
                                 std::to_string(port), std::string("--maxconn"), std::string("4096")})
        args.push_back(a);
    if (!opt.kdcLog.empty()) {
        args.push_back("--log");
        args.push_back(opt.kdcLog);
    }
    auto t0 = Clock::now();
    pid_t pid = spawn(args, (dir / "kdc.log").string());
    if (!waitForPort(port, std::chrono::seconds(120))) {
        std::fprintf(stderr, "  ombrel kdc did not start; see %s\n", (dir / "kdc.log").c_str());
        stopProcess(pid);
        return row;
    }
    row.startSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    measure(row, port, sample, opt, dir, pid);
    stopProcess(pid);
    return row;
}

pid_t readPid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

Row benchMit(int users, const Sampled& sample, const Options& opt, const std::filesystem::path& dir) {
    Row row;
    row.users = users;
    std::filesystem::create_directories(dir);
    const std::string principals = (dir / "principals.txt").string();
    {
        std::ofstream out(principals);
        for (int i = 0; i < users; ++i) out << userName(i) << ' ' << passwordText(i) << '\n';
        out << "host/" << SERVICE_HOST << ' ' << SERVICE_SECRET << '\n';
    }
    const int port = freePort();
    const std::string work = (dir / "mit").string();
    auto quote = [](const std::string& s) { return "'" + s + "'"; };
    std::string env = "MIT_WORKERS=" + std::to_string(opt.mitWorkers);
    if (!opt.kdcCpus.empty()) env += " MIT_CPUS=" + quote(opt.kdcCpus);
    auto t0 = Clock::now();
    const std::filesystem::path made = std::filesystem::path(work) / "made";
    std::string setup = std::filesystem::exists(made) ? std::string("true") : env + " " + quote(opt.mitScript) + " setup " + quote(work) + " " + REALM +
                        " " + std::to_string(port) + " " + quote(principals);
    if (std::system(setup.c_str()) != 0) {
        std::fprintf(stderr, "  MIT krb5kdc could not be set up (%s)\n", setup.c_str());
        return row;
    }
    std::ofstream(made.string()) << users << "\n";
    std::fprintf(stderr, "  MIT realm with %d users made in %.1f s\n", users,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    std::string start = env + " " + quote(opt.mitScript) + " serve " + quote(work) + " " + REALM + " " +
                        std::to_string(port);
    t0 = Clock::now();
    if (std::system(start.c_str()) != 0) {
        std::fprintf(stderr, "  MIT krb5kdc did not start (%s)\n", start.c_str());
        return row;
    }
    row.startSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    measure(row, port, sample, opt, dir, readPid(std::filesystem::path(work) / "kdc.pid"));
    std::system((quote(opt.mitScript) + " stop " + quote(work)).c_str());
    return row;
}

// ---- options and the table ---------------------------------------------------------

bool pinTo(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int c = a; c <= b; ++c) CPU_SET(c, &set);
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
            CPU_SET(a, &set);
        } else {
            return false;
        }
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--threads") o.threads = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
        else if (a == "--seconds") o.seconds = std::atof(value().c_str());
        else if (a == "--sample") o.sample = std::max(1, std::atoi(value().c_str()));
        else if (a == "--mit") o.mitScript = value();
        else if (a == "--mit-workers") o.mitWorkers = std::max(0, std::atoi(value().c_str()));
        else if (a == "--kdc-cpus") o.kdcCpus = value();
        else if (a == "--client-cpus") o.clientCpus = value();
        else if (a == "--ombrel") o.ombrel = value();
        else if (a == "--work") o.work = value();
        else if (a == "--standard-keys") o.standardKeys = true;
        else if (a == "--kdc-log") o.kdcLog = value();
        else if (a == "--udp") o.udp = true;
        else if (a == "--users") {
            o.users.clear();
            std::string list = value();
            for (std::size_t at = 0; at < list.size();) {
                std::size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                o.users.push_back(std::atoi(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr,
                         "usage: kdc_bench [--threads N] [--seconds S] [--users N,N] [--sample K] [--mit script]\n"
                         "                 [--mit-workers W] [--kdc-cpus LIST] [--client-cpus LIST] [--ombrel path]\n"
                         "                 [--work DIR] [--standard-keys] [--kdc-log stderr|none|syslog|FILE] [--udp]\n");
            std::exit(2);
        }
    }
    return o;
}

void printRow(const char* kind, int users, const Result& o, const Result* m) {
    std::printf("%-5s %7d | %9.0f %8.0f %8.0f %6.0f |", kind, users, o.perSecond, o.p50, o.p99, o.cpuPerOp);
    if (m && m->ran)
        std::printf(" %9.0f %8.0f %8.0f %6.0f | %5.2f", m->perSecond, m->p50, m->p99, m->cpuPerOp,
                    m->perSecond > 0 ? o.perSecond / m->perSecond : 0.0);
    else
        std::printf(" %9s %8s %8s %6s | %5s", "-", "-", "-", "-", "-");
    if (o.errors) std::printf("  (%ld ombrel errors)", o.errors);
    if (m && m->errors) std::printf("  (%ld MIT errors)", m->errors);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (!opt.clientCpus.empty() && !pinTo(opt.clientCpus)) {
        std::fprintf(stderr, "kdc_bench: cannot pin the load to CPUs %s\n", opt.clientCpus.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kdc_bench.XXXXXX";
    if (opt.work.empty() && !::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root = opt.work.empty() ? std::filesystem::path(tmpl) : std::filesystem::path(opt.work);

    std::vector<Row> ours, mit;
    for (int users : opt.users) {
        std::fprintf(stderr, "%d users: deriving the keys of %d sampled users\n", users, std::min(opt.sample, users));
        Sampled sample = sampleUsers(users, opt.sample);
        ours.push_back(benchOmbrel(users, sample, opt,
                                   root / ("ombrel-" + std::to_string(users) + (opt.standardKeys ? "-std" : ""))));
        if (!opt.mitScript.empty())
            mit.push_back(benchMit(users, sample, opt, root / ("mit-" + std::to_string(users))));
    }
    if (opt.work.empty()) std::filesystem::remove_all(root);

    std::printf("\nKDC throughput: %u client threads on libkrb5, %.0f s per phase, %s, "
                "%d sampled users%s%s; MIT with -w %d\n\n",
                opt.threads, opt.seconds, opt.udp ? "a UDP datagram per request" : "new TCP connection per request",
                opt.sample, opt.kdcCpus.empty() ? "" : ", KDCs on CPUs ",
                opt.kdcCpus.c_str(), opt.mitWorkers);
    std::printf("%-5s %7s | %9s %8s %8s %6s | %9s %8s %8s %6s | %5s\n", "phase", "users", "ombrel/s", "p50 us",
                "p99 us", "cpu us", "MIT/s", "p50 us", "p99 us", "cpu us", "ratio");
    const char* names[] = {"AS-c", "AS-w", "TGS"};
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < ours.size(); ++i) {
            auto pick = [k](const Row& r) -> const Result& { return k == 0 ? r.cold : k == 1 ? r.warm : r.tgs; };
            printRow(names[k], ours[i].users, pick(ours[i]), i < mit.size() && mit[i].ran ? &pick(mit[i]) : nullptr);
        }
    std::printf("\n(AS-c: logins from the KDC's first answer on; AS-w: after every sampled user logged in once; "
                "a login is two AS exchanges; cpu us: the KDC's CPU time per operation, all its threads and "
                "processes, background key warming included)\n\n");
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::printf("%7d users: ombrel RSS %ld MiB, ready %.2f s after launch", ours[i].users,
                    ours[i].memory.rssKb / 1024, ours[i].startSeconds);
        if (i < mit.size() && mit[i].ran)
            std::printf(" | MIT RSS %ld MiB (PSS %ld MiB), ready %.2f s after launch", mit[i].memory.rssKb / 1024,
                        mit[i].memory.pssKb / 1024, mit[i].startSeconds);
        std::printf("\n");
    }
    if (ours.size() >= 2 && ours.front().ran && ours.back().ran) {
        auto cost = [](const Result& big, const Result& small) {
            return big.perSecond > 0 ? small.perSecond / big.perSecond : 0.0;
        };
        std::printf("\nombrel cost per request at %d users / at %d users: AS-c %.2f, AS-w %.2f, TGS %.2f\n",
                    ours.back().users, ours.front().users, cost(ours.back().cold, ours.front().cold),
                    cost(ours.back().warm, ours.front().warm), cost(ours.back().tgs, ours.front().tgs));
    }
    return 0;
}
