// Krb5Client against a real MIT krb5kdc: a private realm made with
// kdb5_util and kadmin.local under a temporary directory, served on a port
// the test picks. The user's MIT password is the SHA-512 hex text of the
// password, which is what the client derives its key from.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

#include "client_interop_support.h"
#include "krb5/client.h"
#include "krb5/client_fixture.h"

namespace interop_test {
namespace {

using namespace ombrel;

const std::string REALM = "MIT.TEST";
const std::string PASSWORD = "correct horse battery staple";
const std::string CAROL_PASSWORD = "carol-secret";
const std::string SERVICE_HOST = "web.mit.test";

class ClientMitKdc : public ::testing::Test {
protected:
    void SetUp() override {
        env = {{"KRB5_CONFIG", dir.file("krb5.conf")},
               {"KRB5_KDC_PROFILE", dir.file("kdc.conf")},
               {"KRB5CCNAME", "FILE:" + dir.file("ccache")}};
        writeFile(dir.file("kadm5.acl"), "");
        for (int attempt = 0; attempt < 5 && !kdc; ++attempt) {
            port = freePort();
            writeConfig();
            if (attempt == 0) createRealm();
            auto child = std::make_unique<Child>(
                std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", REALM, "-P", dir.file("kdc.pid")}, env,
                dir.file("krb5kdc.out"));
            if (waitForListener(port, 5000) && child->running()) kdc = std::move(child);
        }
        ASSERT_TRUE(kdc) << readFile(dir.file("krb5kdc.out")) << readFile(dir.file("kdc.log"));
    }

    void writeConfig() {
        const std::string p = std::to_string(port);
        writeFile(dir.file("kdc.conf"), "[kdcdefaults]\n"
                                        " kdc_listen = 127.0.0.1:" + p + "\n"
                                        " kdc_tcp_listen = 127.0.0.1:" + p + "\n"
                                        "[realms]\n " + REALM + " = {\n"
                                        "  database_name = " + dir.file("principal") + "\n"
                                        "  key_stash_file = " + dir.file("stash") + "\n"
                                        "  acl_file = " + dir.file("kadm5.acl") + "\n"
                                        "  master_key_type = aes256-cts-hmac-sha1-96\n"
                                        "  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
                                        " }\n"
                                        "[logging]\n kdc = FILE:" + dir.file("kdc.log") + "\n");
        writeFile(dir.file("krb5.conf"), "[libdefaults]\n"
                                         " default_realm = " + REALM + "\n"
                                         " dns_lookup_kdc = false\n"
                                         " dns_lookup_realm = false\n"
                                         " udp_preference_limit = 1\n"
                                         "[realms]\n " + REALM + " = {\n  kdc = 127.0.0.1:" + p + "\n }\n");
    }

    void createRealm() {
        const std::string log = dir.file("setup.log");
        ASSERT_EQ(runTool({"/usr/sbin/kdb5_util", "create", "-s", "-r", REALM, "-P", "master key of the test realm"},
                          env, log), 0)
            << readFile(log);
        ASSERT_EQ(kadmin("addprinc -pw " + sha512hex(PASSWORD) + " alice"), 0) << readFile(log);
        ASSERT_EQ(kadmin("addprinc -randkey host/" + SERVICE_HOST), 0) << readFile(log);
        // carol's key is made from the password itself, as MIT makes keys.
        ASSERT_EQ(kadmin("addprinc -pw " + CAROL_PASSWORD + " carol"), 0) << readFile(log);
    }

    int kadmin(const std::string& query) {
        return runTool({"/usr/sbin/kadmin.local", "-r", REALM, "-q", query}, env, dir.file("setup.log"));
    }

    Krb5Client client(int kdcPort = 0) { return Krb5Client("127.0.0.1", kdcPort ? kdcPort : port); }

    std::string kdcLog() { return readFile(dir.file("kdc.log")); }

    TempDir dir;
    std::map<std::string, std::string> env;
    int port = 0;
    std::unique_ptr<Child> kdc;
};

TEST_F(ClientMitKdc, UserGetsATicketGrantingTicketFromMit) {
    Krb5Client c = client();
    std::string err = client_test::captureStderr([&] { ASSERT_TRUE(c.authenticateUser("alice", PASSWORD, REALM)); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(c.hasValidTGT());
    EXPECT_EQ(c.getTGT().sname.toString(), "krbtgt/" + REALM + "@" + REALM);
    EXPECT_EQ(c.getTGT().encEtype, Krb5EncType::AES256_CTS_HMAC_SHA1_96);
    EXPECT_GT(c.getTgtEndtime(), static_cast<std::int64_t>(std::time(nullptr)));
    // MIT granted what was asked for: forwardable, renewable, initial, pre-authent.
    EXPECT_EQ(c.getTgtFlags() & 0x40E00000u, 0x40E00000u);
    EXPECT_NE(kdcLog().find("ISSUE: authtime"), std::string::npos) << kdcLog();
    EXPECT_NE(kdcLog().find("alice@" + REALM + " for krbtgt/" + REALM + "@" + REALM), std::string::npos) << kdcLog();

    // Every request is accepted, whatever its random nonce (MIT refuses
    // nonces of 2^31 and above).
    for (int i = 0; i < 8; ++i) {
        Krb5Client again = client();
        EXPECT_TRUE(again.authenticateUser("alice", PASSWORD, REALM)) << i << "\n" << kdcLog();
    }
}

// A principal whose key MIT made from the plain password: the client's
// first request (with the standard key) is the one that succeeds.
TEST_F(ClientMitKdc, StandardKeyUserLogsInAtTheFirstRequest) {
    std::atomic<int> requests{0};
    client_test::ScriptedPeer relay([&](int fd) {
        client_test::Bytes request, reply;
        if (!client_test::readFrame(fd, request)) return;
        ++requests;
        const int up = client_test::connectLoopback(port);
        if (up < 0) return;
        if (client_test::writeAll(up, kdcframe::frame(request)) && client_test::readFrame(up, reply))
            client_test::writeAll(fd, kdcframe::frame(reply));
        ::close(up);
    });
    Krb5Client c = client(relay.port());
    std::string err = client_test::captureStderr([&] { ASSERT_TRUE(c.authenticateUser("carol", CAROL_PASSWORD, REALM)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(ClientMitKdc, WrongPasswordIsMitsPreauthenticationFailure) {
    Krb5Client c = client();
    std::string err = client_test::captureStderr([&] { EXPECT_FALSE(c.authenticateUser("alice", "guess", REALM)); });
    // MIT's e-text is the error's name.
    EXPECT_EQ(err, "KDC Error: PREAUTH_FAILED (code 24)\n");
    EXPECT_FALSE(c.hasValidTGT());
    EXPECT_NE(kdcLog().find("PREAUTH_FAILED"), std::string::npos) << kdcLog();
}

// The TGS step as this client sends it: an authenticator without a checksum
// over the request body, no subkey, no cname in the body. MIT requires the
// checksum and answers KRB_AP_ERR_INAPP_CKSUM; the client reports the
// refusal and keeps its TGT. The replies are recorded through a relay.
TEST_F(ClientMitKdc, MitRefusesTheTgsRequestForWantOfAnAuthenticatorChecksum) {
    std::vector<client_test::Bytes> requests;
    std::mutex m;
    std::vector<client_test::Bytes> replies;
    client_test::ScriptedPeer relay([&](int fd) {
        client_test::Bytes request, reply;
        if (!client_test::readFrame(fd, request)) return;
        const int up = client_test::connectLoopback(port);
        if (up < 0) return;
        if (client_test::writeAll(up, kdcframe::frame(request)) && client_test::readFrame(up, reply)) {
            std::lock_guard lock(m);
            requests.push_back(request);
            replies.push_back(reply);
            client_test::writeAll(fd, kdcframe::frame(reply));
        }
        ::close(up);
    });

    Krb5Client c = client(relay.port());
    ASSERT_TRUE(c.authenticateUser("alice", PASSWORD, REALM));
    // alice's MIT key is made from the digest: the standard key was refused
    // first, so the login took two AS requests.
    {
        std::lock_guard lock(m);
        ASSERT_EQ(replies.size(), 2u);
    }
    const Krb5Ticket tgt = c.getTGT();
    std::string err;
    bool ok = true;
    err = client_test::captureStderr([&] { ok = c.requestServiceTicket("host", SERVICE_HOST); });
    EXPECT_FALSE(ok);

    std::lock_guard lock(m);
    ASSERT_EQ(replies.size(), 3u);
    const client_test::Bytes& reply = replies[2];
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply[0], Asn1Der::TAG_KRB_ERROR) << "MIT issued a ticket";
    Krb5Error e;
    ASSERT_TRUE(Asn1Der::parseKrbError(reply.data(), reply.size(), e));
    EXPECT_EQ(e.errorCode, Krb5ErrorCode::KRB_AP_ERR_INAPP_CKSUM) << e.eText << "\n" << kdcLog();
    EXPECT_EQ(err, "KDC Error: " + e.eText + "\n");
    EXPECT_EQ(c.getTGT(), tgt);
    EXPECT_TRUE(c.hasValidTGT());
    EXPECT_TRUE(c.getServiceTicket().encCipher.empty());
    std::cout << "MIT answered the TGS-REQ with error " << static_cast<int>(e.errorCode) << " \"" << e.eText
              << "\"\n";
    EXPECT_NE(kdcLog().find("Inappropriate type of checksum in message"), std::string::npos) << kdcLog();
}

}  // namespace
}  // namespace interop_test
