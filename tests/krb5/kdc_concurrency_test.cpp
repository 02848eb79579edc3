// Exchanges in parallel: many client threads doing AS and TGS exchanges
// against one KDC served on several I/O threads through real TCP, a new
// connection per request. Every answer must be the right one for its own
// request (its client, its nonce, sealed with its own keys), no two tickets
// may share a session key, each derived key is derived once however many
// logins need it at the same moment, and a password changed between two
// rounds of logins is the one the second round must use. The start warms
// the derived keys in the background.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/kdc_frame.h"
#include "krb5/user_password.h"

namespace kdc_test {
namespace {

constexpr const char* REALM = "PARALLEL.TEST";
constexpr int DIGEST_USERS = 12;
constexpr int STANDARD_USERS = 6;
constexpr int THREADS = 12;
constexpr int ROUNDS = 8;

// One framed request on a fresh connection to 127.0.0.1:port; the reply, or
// empty with `why` set when there is none (20 s I/O limits: a KDC that stops
// answering fails the test instead of hanging it). A connect that fails on
// this side (no local port free for a moment on a busy machine) is tried
// again; a connection the KDC accepted and closed without a reply is not.
Bytes overTcp(int port, const Bytes& message, std::string* why = nullptr) {
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (why) *why = std::string("connect: ") + std::strerror(errno);
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) return {};
    Bytes reply;
    const Bytes framed = kdcframe::frame(message);
    std::size_t sent = 0;
    while (sent < framed.size()) {
        const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    auto readExactly = [&](std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) {
                if (why) *why = got == 0 ? std::string("closed by the KDC") : std::string("recv: ") + std::strerror(errno);
                return false;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
    std::uint8_t head[kdcframe::LENGTH_SIZE];
    if (sent != framed.size()) {
        if (why) *why = "send failed";
    } else if (readExactly(head, sizeof head)) {
        reply.resize(kdcframe::readLength(head));
        if (!readExactly(reply.data(), reply.size())) reply.clear();
    }
    ::close(fd);
    return reply;
}

struct TestUser {
    std::string name;
    std::string password;
    bool standard;
    Bytes key() const {
        return standard ? standardKey(REALM, name, password) : userKey(REALM, name, password);
    }
};

class KdcParallel : public KdcTest {
protected:
    std::vector<TestUser> users;
    Bytes serviceKey;
    std::thread loop;
    int port = 0;

    void SetUp() override {
        AuthBackend& db = addDomain("parallel.test");
        for (int i = 0; i < DIGEST_USERS; ++i) users.push_back({"d" + std::to_string(i), "pw-d" + std::to_string(i), false});
        for (int i = 0; i < STANDARD_USERS; ++i)
            users.push_back({"s" + std::to_string(i), "pw-s" + std::to_string(i), true});
        for (const TestUser& u : users) {
            if (u.standard)
                addStandardUser(db, u.name, u.password, REALM);
            else
                addUser(db, u.name, u.password);
        }
        addService(db, "host", "svc.parallel.test", "service secret");
        serviceKey = Krb5Crypto::string2key("service secret", std::string(REALM) + "host/svc.parallel.test", AES256);
        captureStderr([&] { kdc = std::make_unique<Krb5KDC>(*admin, "127.0.0.1", 0, 512); });
        kdc->setTimeSource([this] { return clock; });
        kdc->init();
        port = kdc->boundPort();
        loop = std::thread([this] { kdc->runKdc(4); });
    }
    void TearDown() override {
        kdc->stop();
        loop.join();
    }

    // ROUNDS logins, each with a service ticket, from THREADS threads at
    // once; returns what went wrong, one line per fault. mustWork[u] says
    // whether keys[u] is user u's current key (else the login must be
    // refused with PREAUTH_FAILED). Session keys handed out go to
    // sessionKeys, and must all differ.
    std::vector<std::string> round(const std::vector<Bytes>& keys, const std::vector<bool>& mustWork,
                                   std::set<Bytes>& sessionKeys) {
        std::mutex mutex;
        std::vector<std::string> faults;
        auto fault = [&](const std::string& what) {
            std::lock_guard lock(mutex);
            faults.push_back(what);
        };
        std::atomic<int> waiting{THREADS};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                waiting--;
                while (waiting > 0) std::this_thread::yield();
                for (int r = 0; r < ROUNDS; ++r) {
                    const std::size_t u = static_cast<std::size_t>(t * 5 + r * 7) % users.size();
                    const TestUser& user = users[u];
                    const std::uint32_t nonce = static_cast<std::uint32_t>(1000 * t + r + 1);
                    const std::string label = user.name + " (thread " + std::to_string(t) + ")";

                    // First leg without pre-authentication: the refusal
                    // names the user's salt.
                    std::string why;
                    Reply first =
                        readReply(overTcp(port, Asn1Der::encodeKdcReq(asRequest(REALM, principal(user.name))), &why));
                    if (first.code() != 25)
                        fault(label + ": no PREAUTH_REQUIRED but " + std::to_string(first.code()) + " " + why);

                    Krb5KdcReq req = asRequest(REALM, principal(user.name), nonce);
                    req.padata = sequenceOf({encTimestampPadata(keys[u], clock)});
                    Reply as = readReply(overTcp(port, Asn1Der::encodeKdcReq(req), &why));
                    if (!mustWork[u]) {
                        if (as.code() != 24) fault(label + ": a stale key got " + std::to_string(as.code()) + " " + why);
                        continue;
                    }
                    if (!as.rep) {
                        fault(label + ": login failed: " + as.text() + " " + why);
                        continue;
                    }
                    if (as.rep->cname.name != user.name) fault(label + ": AS-REP for " + as.rep->cname.name);
                    Credentials tgt;
                    tgt.ticket = as.rep->ticket;
                    tgt.client = as.rep->cname;
                    const auto opened = Krb5Crypto::decrypt(keys[u], as.rep->encCipher, Krb5KeyUsage::AS_REP_ENC_PART);
                    if (!opened || !Asn1Der::parseEncKdcRepPart(opened.plain.data(), opened.plain.size(), tgt.part)) {
                        fault(label + ": AS-REP not sealed with the user's key");
                        continue;
                    }
                    if (tgt.part.nonce != nonce) fault(label + ": AS-REP carries another request's nonce");
                    tgt.sessionKey = tgt.part.key.keyvalue;

                    Krb5KdcReq tgsReq = tgsRequest(tgt, Krb5Principal(Krb5PrincipalType::NT_SRV_HST, REALM, "host",
                                                                      "svc.parallel.test"),
                                                   clock, REALM, nonce + 500000);
                    Reply tgs = readReply(overTcp(port, Asn1Der::encodeKdcReq(tgsReq), &why));
                    if (!tgs.rep) {
                        fault(label + ": TGS failed: " + tgs.text() + " " + why);
                        continue;
                    }
                    const auto ticket = Krb5Crypto::decrypt(serviceKey, tgs.rep->ticket.encCipher,
                                                            Krb5KeyUsage::KDC_REP_TICKET);
                    Krb5EncTicketPart part;
                    if (!ticket || !Asn1Der::parseEncTicketPart(ticket.plain.data(), ticket.plain.size(), part) ||
                        part.cname.name != user.name)
                        fault(label + ": service ticket not for this user under the service key");
                    Krb5EncKdcRepPart tgsPart;
                    const auto sealed =
                        Krb5Crypto::decrypt(tgt.sessionKey, tgs.rep->encCipher, Krb5KeyUsage::TGS_REP_ENC_PART);
                    if (!sealed ||
                        !Asn1Der::parseEncKdcRepPart(sealed.plain.data(), sealed.plain.size(), tgsPart) ||
                        tgsPart.nonce != nonce + 500000)
                        fault(label + ": TGS-REP not sealed with this TGT's session key or another nonce");
                    std::lock_guard lock(mutex);
                    if (!sessionKeys.insert(tgt.sessionKey).second || !sessionKeys.insert(tgsPart.key.keyvalue).second)
                        faults.push_back(label + ": a session key was handed out twice");
                }
            });
        for (auto& t : threads) t.join();
        return faults;
    }
};

TEST_F(KdcParallel, ManyClientsAtOnceEachGetTheirOwnTicketsAndEachKeyIsDerivedOnce) {
    std::vector<Bytes> keys;
    for (const TestUser& u : users) keys.push_back(u.key());
    std::set<Bytes> sessionKeys;
    const std::vector<std::string> faults = round(keys, std::vector<bool>(users.size(), true), sessionKeys);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_EQ(sessionKeys.size(), static_cast<std::size_t>(2 * THREADS * ROUNDS));
    // The digest users' keys and the service's, each once, though up to
    // THREADS logins asked for one at the same moment; standard keys are
    // stored and never derived.
    EXPECT_EQ(kdc->derivedKeyCount(), static_cast<std::uint64_t>(DIGEST_USERS + 1));
}

// After the start the KDC derives, in the background, the key of every
// principal whose key is not stored; logins then derive nothing.
TEST_F(KdcParallel, TheStartWarmsEveryDerivedKeySoLoginsFindThemReady) {
    const std::uint64_t derived = DIGEST_USERS + 1;  // the digest users and the service
    // Generous: on a loaded machine the idle-priority warmers may wait long
    // for CPU; done, they take milliseconds here.
    for (int i = 0; i < 6000 && kdc->derivedKeyCount() < derived; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kdc->derivedKeyCount(), derived);
    std::vector<Bytes> keys;
    for (const TestUser& u : users) keys.push_back(u.key());
    std::set<Bytes> sessionKeys;
    const std::vector<std::string> faults = round(keys, std::vector<bool>(users.size(), true), sessionKeys);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_EQ(kdc->derivedKeyCount(), derived);
}

TEST_F(KdcParallel, APasswordChangedBetweenTwoRoundsIsTheOneTheSecondRoundUses) {
    std::vector<Bytes> oldKeys;
    for (const TestUser& u : users) oldKeys.push_back(u.key());
    std::set<Bytes> sessionKeys;
    std::vector<std::string> faults = round(oldKeys, std::vector<bool>(users.size(), true), sessionKeys);
    ASSERT_TRUE(faults.empty()) << faults.front();

    // Every other user gets a new password: digest users through the "pwhash"
    // setter, standard users through the password call (new standard keys).
    AuthBackend& db = *domainDbs.front();
    std::vector<bool> changed(users.size(), false);
    for (std::size_t u = 0; u < users.size(); u += 2) {
        uuid::uuid id;
        Bytes ignored;
        ASSERT_TRUE(kdc->lookupUser(db, Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, REALM, users[u].name), id,
                                    ignored));
        users[u].password += "-new";
        if (users[u].standard) {
            ASSERT_TRUE(UserPassword::set(db, id, users[u].password, REALM));
        } else {
            UserData record(id);
            unsigned long position = 0;
            User::info(db, record, position);
            record.setPwHash(pwhash(users[u].password));
            ASSERT_TRUE(User::edit(db, record, position));
        }
        changed[u] = true;
    }

    // The old keys of the changed users fail, everyone else's still work...
    std::vector<bool> stillValid(users.size());
    for (std::size_t u = 0; u < users.size(); ++u) stillValid[u] = !changed[u];
    faults = round(oldKeys, stillValid, sessionKeys);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    // ...and the new keys work for all.
    std::vector<Bytes> newKeys;
    for (const TestUser& u : users) newKeys.push_back(u.key());
    faults = round(newKeys, std::vector<bool>(users.size(), true), sessionKeys);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

}  // namespace
}  // namespace kdc_test
