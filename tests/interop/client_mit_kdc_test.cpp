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
// The client's TGS-REQ carries the keyed checksum of its body (usage 6) in
// the authenticator, which MIT's KDC requires.
TEST_F(ClientMitKdc, MitIssuesAServiceTicketForOurTgsRequest) {
    Krb5Client c = client();
    ASSERT_TRUE(c.authenticateUser("carol", CAROL_PASSWORD, REALM));
    std::string err;
    bool ok = false;
    err = client_test::captureStderr([&] { ok = c.requestServiceTicket("host", SERVICE_HOST); });
    ASSERT_TRUE(ok) << err << "\n" << kdcLog();
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.getServiceTicket().sname.toString(), "host/" + SERVICE_HOST + "@" + REALM);
    EXPECT_EQ(c.getServiceReplyPart().sname.toString(), "host/" + SERVICE_HOST + "@" + REALM);
    EXPECT_FALSE(c.buildApReq().empty());
}

#ifdef OMBREL_CLI
// `ombrel kinit --service` against MIT: both tickets land in the cache,
// where MIT's klist reads them.
TEST_F(ClientMitKdc, OmbrelKinitWithAServiceAgainstMit) {
    auto cache = env;
    cache["KRB5CCNAME"] = "FILE:" + dir.file("ombrel.ccache");
    Child kinit({OMBREL_CLI, "kinit", "--kdc", "127.0.0.1:" + std::to_string(port), "--realm", REALM, "carol",
                 "--service", "host/" + SERVICE_HOST + "@" + REALM, "--password-stdin"},
                cache, dir.file("ombrel-kinit.err"), true);
    ASSERT_TRUE(kinit.writeLine(CAROL_PASSWORD));
    ::close(kinit.stdinFd);
    kinit.stdinFd = -1;
    ASSERT_EQ(kinit.wait(30000), 0) << readFile(dir.file("ombrel-kinit.err")) << kdcLog();
    ASSERT_EQ(runTool({"/usr/bin/klist"}, cache, dir.file("klist.out")), 0) << readFile(dir.file("klist.out"));
    const std::string listed = readFile(dir.file("klist.out"));
    EXPECT_NE(listed.find("krbtgt/" + REALM + "@" + REALM), std::string::npos) << listed;
    EXPECT_NE(listed.find("host/" + SERVICE_HOST + "@" + REALM), std::string::npos) << listed;
}
#endif

}  // namespace
}  // namespace interop_test
