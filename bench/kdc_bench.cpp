// KDC load generator: closed-loop client threads that send AS-REQs with
// PA-ENC-TIMESTAMP and TGS-REQs over TCP (a new connection per request, as
// MIT clients do), built with the project's codec and crypto, against this
// KDC with 10,000 and 100,000 users and, with --mit, against MIT krb5kdc set
// up with the same users and passwords (bench/mit_kdc.sh). Prints requests/s
// and p50/p99 latency per kind, and the ratios.
//
// Usage: kdc_bench [--threads N] [--seconds S] [--users N,N...] [--sample K]
//                  [--mit path/to/mit_kdc.sh]
//
// Every user's password is the SHA-512 hex text of "pw-<n>" (the store's
// "pwhash"; MIT gets the same text as the password). The load draws users
// uniformly from a sample of K users spread over the whole population (the
// client must derive each key it uses); before measuring, every sampled user
// logs in once on both KDCs, so this KDC's key cache holds their keys, as
// MIT's database holds derived keys from the start.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/service.h"
#include "directory/user.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_frame.h"
#include "krb5/messages.h"
#include "store/backend.h"
#include "support/ports.h"

using namespace ombrel;
using ombrel::test::freePort;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

const std::string REALM = "BENCH.TEST";
const std::string SERVICE_HOST = "bench.bench.test";
const std::string SERVICE_SECRET = "bench service secret";
constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
constexpr std::int32_t CKSUM_HMAC_SHA1_96_AES256 = 16;

struct Options {
    unsigned threads = 8;
    double seconds = 5;
    std::vector<int> users{10000, 100000};
    int sample = 4096;
    std::string mitScript;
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

// ---- a minimal Kerberos client over plain sockets ------------------------------

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One request on a fresh connection; the reply message or empty.
Bytes exchange(int port, const Bytes& message) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    Bytes framed = kdcframe::frame(message);
    std::size_t at = 0;
    while (at < framed.size()) {
        ssize_t sent = ::send(fd, framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) {
            ::close(fd);
            return {};
        }
        at += static_cast<std::size_t>(sent);
    }
    std::uint8_t head[4];
    Bytes reply;
    if (readExactly(fd, head, 4)) {
        reply.resize(kdcframe::readLength(head));
        if (!readExactly(fd, reply.data(), reply.size())) reply.clear();
    }
    ::close(fd);
    return reply;
}

std::int64_t wallNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

Bytes asRequest(const std::string& user, const Bytes& key, std::mt19937& rng) {
    Krb5KdcReq req;
    req.msgType = krb5msg::AS_REQ;
    req.kdcOptions = krb5flags::FORWARDABLE;
    req.cname = Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, REALM, user);
    req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, REALM, "krbtgt", REALM);
    req.till = wallNow() + 36000;
    req.nonce = rng() & 0x7FFFFFFF;
    req.etypes = {AES256};
    Bytes ts = Asn1Der::encodePaEncTimestamp(wallNow(), rng() % 1000000);
    Bytes cipher = Krb5Crypto::encrypt(key, ts, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    Bytes pa = Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(AES256, 0, cipher));
    req.padata = Asn1Der::encodeSequence(pa);
    return Asn1Der::encodeKdcReq(req);
}

struct Tgt {
    Krb5Ticket ticket;
    Krb5Principal client;
    Bytes sessionKey;
};

bool login(int port, const std::string& user, const Bytes& key, std::mt19937& rng, Tgt* out) {
    Bytes reply = exchange(port, asRequest(user, key, rng));
    if (reply.empty() || reply[0] != Asn1Der::TAG_AS_REP) return false;
    if (!out) return true;
    Krb5KdcRep rep;
    if (!Asn1Der::parseKdcRep(reply.data(), reply.size(), rep)) return false;
    Bytes plain = Krb5Crypto::decrypt(key, rep.encCipher, Krb5KeyUsage::AS_REP_ENC_PART).plain;
    Krb5EncKdcRepPart part;
    if (!Asn1Der::parseEncKdcRepPart(plain.data(), plain.size(), part)) return false;
    out->ticket = rep.ticket;
    out->client = rep.cname;
    out->sessionKey = part.key.keyvalue;
    return true;
}

// The content octets of the [4] req-body of an encoded KDC-REQ.
Bytes reqBody(const Bytes& kdcReq) {
    std::size_t pos = 0;
    std::uint8_t tag;
    const std::uint8_t* value;
    std::size_t len;
    if (!Asn1Der::parseTLV(kdcReq.data(), kdcReq.size(), pos, tag, value, len)) return {};
    std::size_t inner = 0;
    const std::uint8_t* seq;
    std::size_t seqLen;
    if (!Asn1Der::parseTLV(value, len, inner, tag, seq, seqLen)) return {};
    std::size_t at = 0;
    while (at < seqLen) {
        std::size_t start = at;
        const std::uint8_t* field;
        std::size_t fieldLen;
        if (!Asn1Der::parseTLV(seq, seqLen, at, tag, field, fieldLen)) break;
        (void)start;
        if (tag == (Asn1Der::TAG_CONTEXT | 4)) return Bytes(field, field + fieldLen);
    }
    return {};
}

// A TGS-REQ whose authenticator carries the req-body checksum MIT requires.
Bytes tgsRequest(const Tgt& tgt, std::mt19937& rng) {
    Krb5KdcReq req;
    req.msgType = krb5msg::TGS_REQ;
    req.cname.realm = REALM;
    req.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_HST, REALM, "host", SERVICE_HOST);
    req.till = wallNow() + 36000;
    req.nonce = rng() & 0x7FFFFFFF;
    req.etypes = {AES256};
    Bytes body = reqBody(Asn1Der::encodeKdcReq(req));
    Bytes cksum = Krb5Crypto::checksum(tgt.sessionKey, body, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM);

    Bytes checksumFields;
    Asn1Der::encodeContextTag(checksumFields, 0, Asn1Der::encodeInteger(CKSUM_HMAC_SHA1_96_AES256));
    Asn1Der::encodeContextTag(checksumFields, 1, Asn1Der::encodeOctetString(cksum));
    Bytes fields;
    Asn1Der::encodeContextTag(fields, 0, Asn1Der::encodeInteger(5));
    Asn1Der::encodeContextTag(fields, 1, Asn1Der::encodeGeneralString(tgt.client.realm));
    Asn1Der::encodeContextTag(fields, 2, Asn1Der::encodePrincipalName(tgt.client));
    Asn1Der::encodeContextTag(fields, 3, Asn1Der::encodeSequence(checksumFields));
    Asn1Der::encodeContextTag(fields, 4, Asn1Der::encodeUInteger(rng() % 1000000));
    Asn1Der::encodeContextTag(fields, 5, Asn1Der::encodeGeneralizedTime(wallNow()));
    Bytes authenticator;
    Asn1Der::encodeTLV(authenticator, Asn1Der::TAG_AUTHENTICATOR, Asn1Der::encodeSequence(fields));

    Krb5ApReq ap;
    ap.ticket = tgt.ticket;
    ap.authEtype = AES256;
    ap.authCipher = Krb5Crypto::encrypt(tgt.sessionKey, authenticator, Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
    req.padata = Asn1Der::encodeSequence(Asn1Der::encodePaData(1, Asn1Der::encodeApReq(ap)));
    return Asn1Der::encodeKdcReq(req);
}

// ---- load ------------------------------------------------------------------------

struct Sampled {
    std::vector<std::string> names;
    std::vector<Bytes> keys;
};

Sampled sampleUsers(int users, int sample, unsigned threads) {
    Sampled s;
    std::mt19937 rng(12345);
    std::vector<int> picks;
    for (int i = 0; i < std::min(sample, users); ++i)
        picks.push_back(static_cast<int>((static_cast<long long>(i) * users) / std::min(sample, users) + rng() % std::max(1, users / std::min(sample, users))));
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
    (void)threads;
    return s;
}

struct Result {
    double perSecond = 0;
    double p50 = 0, p99 = 0;  // microseconds
    long errors = 0;
};

enum class Kind { As, Tgs };

Result runLoad(Kind kind, int port, const Sampled& users, const Options& opt) {
    std::atomic<bool> go{false}, done{false};
    std::vector<std::vector<float>> latencies(opt.threads);
    std::vector<long> errors(opt.threads, 0);
    std::vector<std::thread> pool;
    std::atomic<unsigned> ready{0};
    for (unsigned t = 0; t < opt.threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            Tgt tgt;
            std::size_t me = (t * 7919) % users.names.size();
            if (kind == Kind::Tgs && !login(port, users.names[me], users.keys[me], rng, &tgt)) errors[t]++;
            ready++;
            while (!go) std::this_thread::yield();
            auto& mine = latencies[t];
            mine.reserve(1 << 20);
            while (!done) {
                auto start = Clock::now();
                bool ok;
                if (kind == Kind::As) {
                    std::size_t i = rng() % users.names.size();
                    Bytes reply = exchange(port, asRequest(users.names[i], users.keys[i], rng));
                    ok = !reply.empty() && reply[0] == Asn1Der::TAG_AS_REP;
                } else {
                    Bytes reply = exchange(port, tgsRequest(tgt, rng));
                    ok = !reply.empty() && reply[0] == Asn1Der::TAG_TGS_REP;
                }
                auto end = Clock::now();
                if (!ok) errors[t]++;
                mine.push_back(std::chrono::duration<float, std::micro>(end - start).count());
            }
        });
    }
    while (ready < opt.threads) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    done = true;
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : pool) t.join();

    std::vector<float> all;
    Result r;
    for (unsigned t = 0; t < opt.threads; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        r.errors += errors[t];
    }
    r.perSecond = static_cast<double>(all.size() - static_cast<std::size_t>(r.errors)) / elapsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

void warmUp(int port, const Sampled& users, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng(7 + t);
            for (std::size_t i; (i = next++) < users.names.size();) login(port, users.names[i], users.keys[i], rng, nullptr);
        });
    for (auto& t : pool) t.join();
}

// ---- the two KDCs ------------------------------------------------------------------

struct Row {
    int users;
    Result as, tgs;
    bool ran = false;
};

// Runs `f` with standard error sent to /dev/null (the KDC's per-request
// diagnostics would otherwise flood the table).
template <typename F>
auto quietly(F f) {
    std::fflush(stderr);
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
    auto result = f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return result;
}

Row benchOmbrel(int users, const Sampled& sample, const Options& opt, const std::filesystem::path& dir) {
    Row row{users, {}, {}, true};
    std::filesystem::create_directories(dir);
    AuthBackend admin(0, (dir / "admin.db").string(), "ombrel");
    {
        DomainData domain(uuid::uuid::generate());
        domain.setDomainName("bench.test");
        domain.setStorageType(0);
        domain.setStorageOptions((dir / "bench.db").string());
        Domain::create(admin, &domain);
        AuthBackend realm(0, (dir / "bench.db").string(), "bench.test");
        auto t0 = Clock::now();
        for (int i = 0; i < users; ++i) {
            UserData u(uuid::uuid::generate());
            u.setUserName(userName(i));
            u.setPwHash(passwordText(i));
            User::create(realm, &u);
        }
        ServiceData s(uuid::uuid::generate());
        s.setServiceName("host");
        s.setHostName(SERVICE_HOST.c_str());
        s.setClientId("bench");
        s.setSecret(SERVICE_SECRET.c_str());
        ServiceManager::create(realm, &s);
        std::fprintf(stderr, "  ombrel store with %d users made in %.1f s\n", users,
                     std::chrono::duration<double>(Clock::now() - t0).count());
    }
    auto kdc = quietly([&] { return std::make_unique<Krb5KDC>(admin, "127.0.0.1", 0, 4096); });
    kdc->init();
    std::thread loop([&] { kdc->run(); });
    const int port = kdc->boundPort();
    quietly([&] {
        warmUp(port, sample, opt.threads);
        row.as = runLoad(Kind::As, port, sample, opt);
        row.tgs = runLoad(Kind::Tgs, port, sample, opt);
        return 0;
    });
    kdc->stop();
    loop.join();
    kdc.reset();
    return row;
}

Row benchMit(int users, const Sampled& sample, const Options& opt, const std::filesystem::path& dir) {
    Row row{users, {}, {}, false};
    std::filesystem::create_directories(dir);
    const std::string principals = (dir / "principals.txt").string();
    {
        std::ofstream out(principals);
        for (int i = 0; i < users; ++i) out << userName(i) << ' ' << passwordText(i) << '\n';
        out << "host/" << SERVICE_HOST << ' ' << SERVICE_SECRET << '\n';
    }
    const int port = freePort();
    const std::string work = (dir / "mit").string();
    auto t0 = Clock::now();
    std::string start = "'" + opt.mitScript + "' start '" + work + "' " + REALM + " " + std::to_string(port) + " '" +
                        principals + "'";
    if (std::system(start.c_str()) != 0) {
        std::fprintf(stderr, "  MIT krb5kdc could not be set up (%s)\n", start.c_str());
        return row;
    }
    std::fprintf(stderr, "  MIT realm with %d users made in %.1f s\n", users,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    warmUp(port, sample, opt.threads);
    row.as = runLoad(Kind::As, port, sample, opt);
    row.tgs = runLoad(Kind::Tgs, port, sample, opt);
    row.ran = true;
    std::system(("'" + opt.mitScript + "' stop '" + work + "'").c_str());
    return row;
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
            std::fprintf(stderr, "usage: kdc_bench [--threads N] [--seconds S] [--users N,N] [--sample K] [--mit script]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    char tmpl[] = "/tmp/kdc_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root = tmpl;

    std::vector<Row> ours, mit;
    for (int users : opt.users) {
        std::fprintf(stderr, "%d users: deriving the keys of %d sampled users\n", users, std::min(opt.sample, users));
        Sampled sample = sampleUsers(users, opt.sample, opt.threads);
        ours.push_back(benchOmbrel(users, sample, opt, root / ("ombrel-" + std::to_string(users))));
        if (!opt.mitScript.empty()) mit.push_back(benchMit(users, sample, opt, root / ("mit-" + std::to_string(users))));
    }
    std::filesystem::remove_all(root);

    std::printf("\nKDC throughput: %u client threads, %.0f s per run, new TCP connection per request, %d sampled users\n\n",
                opt.threads, opt.seconds, opt.sample);
    std::printf("%-4s %8s | %12s %9s %9s | %12s %9s %9s | %6s\n", "kind", "users", "ombrel req/s", "p50 us", "p99 us",
                "MIT req/s", "p50 us", "p99 us", "ratio");
    for (int k = 0; k < 2; ++k) {
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const Result& o = k == 0 ? ours[i].as : ours[i].tgs;
            std::printf("%-4s %8d | %12.0f %9.0f %9.0f |", k == 0 ? "AS" : "TGS", ours[i].users, o.perSecond, o.p50, o.p99);
            if (i < mit.size() && mit[i].ran) {
                const Result& m = k == 0 ? mit[i].as : mit[i].tgs;
                std::printf(" %12.0f %9.0f %9.0f | %6.2f", m.perSecond, m.p50, m.p99,
                            m.perSecond > 0 ? o.perSecond / m.perSecond : 0.0);
            } else {
                std::printf(" %12s %9s %9s | %6s", "-", "-", "-", "-");
            }
            if (o.errors) std::printf("  (%ld ombrel errors)", o.errors);
            if (i < mit.size()) {
                long me = (k == 0 ? mit[i].as : mit[i].tgs).errors;
                if (me) std::printf("  (%ld MIT errors)", me);
            }
            std::printf("\n");
        }
    }
    if (ours.size() >= 2) {
        std::printf("\nombrel throughput at %d users / at %d users: AS %.2f, TGS %.2f\n", ours.back().users,
                    ours.front().users, ours.back().as.perSecond / ours.front().as.perSecond,
                    ours.back().tgs.perSecond / ours.front().tgs.perSecond);
    }
    return 0;
}
