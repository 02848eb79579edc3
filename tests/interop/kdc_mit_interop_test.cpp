// Interop with MIT Kerberos: the KDC, loaded by a separate host process
// through its plain entry points, serves real MIT kinit, klist and kvno.
//
// A user's key is derived from the SHA-512 hex text of the password (the
// store's "pwhash"), so kinit is given that text as the password.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "directory/domain.h"
#include "directory/hash.h"
#include "directory/service.h"
#include "directory/user.h"
#include "platform/wirelay/net/tcp.h"
#include "store/backend.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace ombrel;
using ombrel::test::readFile;
using ombrel::test::TempDir;
using ombrel::test::writeFile;

const std::string REALM = "INTEROP.TEST";
const std::string SERVICE_HOST = "web.interop.test";
const std::string OTHER_REALM = "OTHER.TEST";
const std::string OTHER_HOST = "app.other.test";
const std::string HEIMDAL_BIN = "/opt/ombrel-test/heimdal/usr/bin/";

std::string sha512hex(const std::string& text) {
    std::string out;
    Hash::hash(text, out);
    return out;
}

using ombrel::test::freePort;

class MitInterop : public ::testing::Test {
protected:
    void SetUp() override {
        {
            AuthBackend admin(0, dir.file("admin.db"), "ombrel");
            DomainData domain(uuid::uuid::generate());
            domain.setDomainName("interop.test");
            domain.setStorageType(0);
            domain.setStorageOptions(dir.file("interop.db"));
            Domain::create(admin, &domain);

            AuthBackend realm(0, dir.file("interop.db"), "interop.test");
            UserData alice(uuid::uuid::generate());
            alice.setUserName("alice");
            alice.setPwHash(sha512hex(password));
            User::create(realm, &alice);
            ServiceData web(uuid::uuid::generate());
            web.setServiceName("host");
            web.setHostName(SERVICE_HOST.c_str());
            web.setClientId("web");
            web.setSecret("web service secret");
            ServiceManager::create(realm, &web);
            ServiceData files(uuid::uuid::generate());
            files.setServiceName("cifs");
            files.setHostName(SERVICE_HOST.c_str());
            files.setClientId("files");
            files.setSecret("files service secret");
            ServiceManager::create(realm, &files);

            // A second realm, OTHER.TEST, with a service of its own.
            DomainData other(uuid::uuid::generate());
            other.setDomainName("other.test");
            other.setStorageType(0);
            other.setStorageOptions(dir.file("other.db"));
            Domain::create(admin, &other);
            AuthBackend otherRealm(0, dir.file("other.db"), "other.test");
            ServiceData app(uuid::uuid::generate());
            app.setServiceName("host");
            app.setHostName(OTHER_HOST.c_str());
            app.setClientId("app");
            app.setSecret("app service secret");
            ServiceManager::create(otherRealm, &app);
        }
        startHost();
        writeFile(dir.file("krb5.conf"), "[libdefaults]\n"
                                         "  default_realm = " + REALM + "\n"
                                         "  dns_lookup_kdc = false\n"
                                         "  dns_lookup_realm = false\n"
                                         "  udp_preference_limit = 1\n"
                                         "  rdns = false\n"
                                         "[realms]\n"
                                         "  " + REALM + " = {\n"
                                         "    kdc = 127.0.0.1:" + std::to_string(port) + "\n"
                                         "  }\n"
                                         "  " + OTHER_REALM + " = {\n"
                                         "    kdc = 127.0.0.1:" + std::to_string(port) + "\n"
                                         "  }\n");
    }

    // The keytab of host/SERVICE_HOST, written by MIT's ktutil with the salt
    // the KDC uses.
    std::string serviceKeytab() {
        const std::string keytab = dir.file("web.keytab");
        const std::string salt = REALM + "host/" + SERVICE_HOST;
        std::string script;
        for (const char* e : {"aes256-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96"})
            script += std::string("addent -password -p host/") + SERVICE_HOST + "@" + REALM + " -k 1 -e " + e + " -s " +
                      salt + "\nweb service secret\n";
        script += "wkt " + keytab + "\nquit\n";
        writeFile(dir.file("ktutil.in"), script);
        const std::string line = "/usr/bin/ktutil < '" + dir.file("ktutil.in") + "' > '" + dir.file("ktutil.out") + "' 2>&1";
        EXPECT_EQ(std::system(line.c_str()), 0) << readFile(dir.file("ktutil.out"));
        return keytab;
    }

    // Runs one of Heimdal's clients (unpacked by install-deps) with a
    // configuration that reaches the KDC over TCP.
    int heimdal(const std::string& tool, const std::string& args, const std::string& input = "") {
        std::string conf = readFile(dir.file("krb5.conf"));
        for (std::size_t at = 0; (at = conf.find("kdc = 127.0.0.1", at)) != std::string::npos; at += 4)
            conf.replace(at, 15, "kdc = tcp/127.0.0.1");
        writeFile(dir.file("heimdal.conf"), conf);
        writeFile(dir.file("stdin"), input.empty() ? "" : input + "\n");
        const std::string line = "KRB5_CONFIG='" + dir.file("heimdal.conf") + "' KRB5CCNAME='FILE:" +
                                 dir.file("heimdal.cc") + "' " + HEIMDAL_BIN + tool + " " + args + " < '" +
                                 dir.file("stdin") + "' > '" + dir.file("out") + "' 2>&1";
        int status = std::system(line.c_str());
        output = readFile(dir.file("out"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void TearDown() override {
        if (host > 0) {
            ::kill(host, SIGTERM);
            int status = 0;
            ::waitpid(host, &status, 0);
        }
    }

    void startHost() {
        for (int attempt = 0; attempt < 5 && host <= 0; ++attempt) {
            port = freePort();
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            const std::string config = R"({"bind":"127.0.0.1","port":)" + std::to_string(port) + "}";
            const std::string log = dir.file("kdc.log");
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::dup2(out[1], 1);
                FILE* err = std::fopen(log.c_str(), "a");
                if (err) ::dup2(fileno(err), 2);
                ::close(out[0]);
                ::execl(KDC_INTEROP_HOST, KDC_INTEROP_HOST, dir.file("admin.db").c_str(), "ombrel", config.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            char line[16] = {};
            ssize_t n = ::read(out[0], line, sizeof line - 1);
            ::close(out[0]);
            if (n > 0 && std::string(line, static_cast<std::size_t>(n)) == "ready\n") {
                host = pid;
            } else {
                int status = 0;
                ::waitpid(pid, &status, 0);  // the port was taken meanwhile: try another
            }
        }
        ASSERT_GT(host, 0) << readFile(dir.file("kdc.log"));
    }

    // Runs an MIT tool with the private configuration and credential cache;
    // returns its exit status and leaves its output in `output`.
    int mit(const std::string& command, const std::string& input = "") {
        writeFile(dir.file("stdin"), input.empty() ? "" : input + "\n");
        const std::string line = "KRB5_CONFIG='" + dir.file("krb5.conf") + "' KRB5CCNAME='FILE:" + dir.file("ccache") +
                                 "' KRB5_TRACE='" + dir.file("trace") + "' " + command + " < '" + dir.file("stdin") +
                                 "' > '" + dir.file("out") + "' 2>&1";
        int status = std::system(line.c_str());
        output = readFile(dir.file("out"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string diagnostics() { return output + "\n--- trace\n" + readFile(dir.file("trace")) + "\n--- kdc\n" + readFile(dir.file("kdc.log")); }

    TempDir dir;
    const std::string password = "correct horse battery staple";
    int port = 0;
    pid_t host = -1;
    std::string output;
};

TEST_F(MitInterop, KinitKlistAndKvnoAgainstTheKdc) {
    ASSERT_EQ(mit("kinit alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("klist"), 0) << diagnostics();
    EXPECT_NE(output.find("alice@" + REALM), std::string::npos) << output;
    EXPECT_NE(output.find("krbtgt/" + REALM + "@" + REALM), std::string::npos) << output;

    ASSERT_EQ(mit("kvno host/" + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
    EXPECT_NE(output.find("host/" + SERVICE_HOST + "@" + REALM + ": kvno = 1"), std::string::npos) << output;
    ASSERT_EQ(mit("klist"), 0);
    EXPECT_NE(output.find("host/" + SERVICE_HOST + "@" + REALM), std::string::npos) << output;

    // MIT sends an authenticator subkey and finds the reply sealed with it.
    EXPECT_EQ(readFile(dir.file("trace")).find("didn't decode with subkey"), std::string::npos) << diagnostics();

    // A service the realm does not have.
    EXPECT_NE(mit("kvno host/nothing." + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
}

// kinit -a: the addresses travel in the tickets; kinit -s (postdated) is
// refused with KDC_ERR_BADOPTION.
TEST_F(MitInterop, AddressesAreCarriedAndPostdatingIsRefused) {
    ASSERT_EQ(mit("kinit -a alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("kvno host/" + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
    ASSERT_EQ(mit("klist -a"), 0);
    EXPECT_NE(output.find("Addresses:"), std::string::npos) << output;
    EXPECT_EQ(output.find("Addresses: (none)"), std::string::npos) << output;
    writeFile(dir.file("trace"), "");
    EXPECT_NE(mit("kinit -s 1h alice@" + REALM, sha512hex(password)), 0);
    EXPECT_NE(readFile(dir.file("trace")).find("KDC can't fulfill requested option"), std::string::npos)
        << diagnostics();
}

TEST_F(MitInterop, WrongPasswordFailsPreauthentication) {
    // MIT reports KDC_ERR_PREAUTH_FAILED (24) to the user as "Password
    // incorrect"; its trace names the KDC's error.
    const std::string preauthFailed = "Received error from KDC: -1765328360/Preauthentication failed";
    EXPECT_NE(mit("kinit alice@" + REALM, sha512hex("wrong password")), 0) << diagnostics();
    EXPECT_NE(output.find("Password incorrect"), std::string::npos) << diagnostics();
    EXPECT_NE(readFile(dir.file("trace")).find(preauthFailed), std::string::npos) << diagnostics();
    // The plain password is not the key's source either.
    writeFile(dir.file("trace"), "");
    EXPECT_NE(mit("kinit alice@" + REALM, password), 0);
    EXPECT_NE(readFile(dir.file("trace")).find(preauthFailed), std::string::npos) << diagnostics();
    EXPECT_NE(mit("klist"), 0);  // no credentials were stored
}

TEST_F(MitInterop, RenewalWithKinitR) {
    ASSERT_EQ(mit("kinit -r 2d alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("klist -f"), 0);
    EXPECT_NE(output.find("renew until"), std::string::npos) << output;
    ASSERT_EQ(mit("kinit -R"), 0) << diagnostics();
    ASSERT_EQ(mit("klist -f"), 0);
    EXPECT_NE(output.find("krbtgt/" + REALM + "@" + REALM), std::string::npos) << output;
    EXPECT_NE(output.find("renew until"), std::string::npos) << output;
    // A TGT that is not renewable (a life within the realm's, no -r) is
    // refused renewal.
    ASSERT_EQ(mit("kinit -l 1h alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("klist -f"), 0);
    EXPECT_EQ(output.find("renew until"), std::string::npos) << output;
    EXPECT_NE(mit("kinit -R"), 0) << diagnostics();
}

TEST_F(MitInterop, InitialTicketForANamedServiceWithKinitS) {
    ASSERT_EQ(mit("kinit -S host/" + SERVICE_HOST + " alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("klist"), 0);
    EXPECT_NE(output.find("host/" + SERVICE_HOST + "@" + REALM), std::string::npos) << output;
    EXPECT_EQ(output.find("krbtgt/"), std::string::npos) << output;
}

TEST_F(MitInterop, Aes128OnlyClientLogsInAndGetsServiceTickets) {
    std::string conf = readFile(dir.file("krb5.conf"));
    conf.replace(conf.find("[libdefaults]\n"), 14,
                 "[libdefaults]\n  permitted_enctypes = aes128-cts-hmac-sha1-96\n"
                 "  default_tkt_enctypes = aes128-cts-hmac-sha1-96\n"
                 "  default_tgs_enctypes = aes128-cts-hmac-sha1-96\n");
    writeFile(dir.file("krb5.conf"), conf);
    ASSERT_EQ(mit("kinit alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("kvno host/" + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
    ASSERT_EQ(mit("klist -e"), 0);
    EXPECT_NE(output.find("aes128-cts-hmac-sha1-96"), std::string::npos) << output;
    EXPECT_EQ(output.find("aes256-cts-hmac-sha1-96, "), std::string::npos) << output;  // no aes256 session key
    // kvno -e asks for a session key of one enctype.
    std::string full = readFile(dir.file("krb5.conf"));
    full.erase(full.find("  permitted_enctypes"), full.find("[realms]") - full.find("  permitted_enctypes"));
    writeFile(dir.file("krb5.conf"), full);
    ASSERT_EQ(mit("kinit alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("kvno -e aes128-cts-hmac-sha1-96 host/" + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
    // An enctype the KDC does not offer: KDC_ERR_ETYPE_NOSUPP.
    conf = readFile(dir.file("krb5.conf"));
    conf.replace(conf.find("[libdefaults]\n"), 14,
                 "[libdefaults]\n  allow_weak_crypto = true\n  permitted_enctypes = camellia128-cts-cmac\n"
                 "  default_tkt_enctypes = camellia128-cts-cmac\n");
    writeFile(dir.file("krb5.conf"), conf);
    writeFile(dir.file("trace"), "");
    EXPECT_NE(mit("kinit alice@" + REALM, sha512hex(password)), 0);
    EXPECT_NE(readFile(dir.file("trace")).find("KDC has no support for encryption type"), std::string::npos)
        << diagnostics();
}

TEST_F(MitInterop, ForwardedTicketsAreDelegatedThroughGssapi) {
    const std::string keytab = serviceKeytab();
    ASSERT_EQ(mit("kinit -f alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("klist -f"), 0);
    EXPECT_NE(output.find("Flags: F"), std::string::npos) << output;
    ASSERT_EQ(mit("KRB5_KTNAME='FILE:" + keytab + "' /usr/bin/python3 " + GSS_DELEGATE_SCRIPT + " host/" +
                  SERVICE_HOST + "@" + REALM + " cifs/" + SERVICE_HOST + "@" + REALM),
              0)
        << diagnostics();
    EXPECT_NE(output.find("delegated alice@" + REALM), std::string::npos) << output;
}

TEST_F(MitInterop, KvnoReachesAServiceOfAnotherRealm) {
    ASSERT_EQ(mit("kinit alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    // Named with its realm: MIT asks for krbtgt/OTHER.TEST@INTEROP.TEST.
    ASSERT_EQ(mit("kvno host/" + OTHER_HOST + "@" + OTHER_REALM), 0) << diagnostics();
    ASSERT_EQ(mit("klist"), 0);
    EXPECT_NE(output.find("krbtgt/" + OTHER_REALM + "@" + REALM), std::string::npos) << output;
    EXPECT_NE(output.find("host/" + OTHER_HOST + "@" + OTHER_REALM), std::string::npos) << output;
    // Without a realm: the KDC's referral (RFC 6806) leads there.
    ASSERT_EQ(mit("kdestroy"), 0);
    ASSERT_EQ(mit("kinit alice@" + REALM, sha512hex(password)), 0) << diagnostics();
    ASSERT_EQ(mit("kvno host/" + OTHER_HOST), 0) << diagnostics();
    EXPECT_NE(output.find("host/" + OTHER_HOST), std::string::npos) << output;
}

TEST_F(MitInterop, HeimdalRenewsAndCrossesRealms) {
    ASSERT_EQ(heimdal("kinit.heimdal", "--password-file=STDIN --renewable-life=2d alice@" + REALM, sha512hex(password)),
              0)
        << output << readFile(dir.file("kdc.log"));
    ASSERT_EQ(heimdal("kinit.heimdal", "-R"), 0) << output << readFile(dir.file("kdc.log"));
    ASSERT_EQ(heimdal("kgetcred", "host/" + OTHER_HOST + "@" + OTHER_REALM), 0) << output << readFile(dir.file("kdc.log"));
    ASSERT_EQ(heimdal("heimtools", "klist"), 0) << output;
    EXPECT_NE(output.find("host/" + OTHER_HOST + "@" + OTHER_REALM), std::string::npos) << output;
    EXPECT_NE(output.find("krbtgt/" + OTHER_REALM + "@" + REALM), std::string::npos) << output;
}

TEST_F(MitInterop, UnknownUserIsReported) {
    EXPECT_NE(mit("kinit bob@" + REALM, sha512hex(password)), 0);
    EXPECT_NE(output.find("not found"), std::string::npos) << diagnostics();
}

}  // namespace
