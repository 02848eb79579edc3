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
                                         "  }\n");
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

    // A service the realm does not have.
    EXPECT_NE(mit("kvno host/nothing." + SERVICE_HOST + "@" + REALM), 0) << diagnostics();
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

TEST_F(MitInterop, UnknownUserIsReported) {
    EXPECT_NE(mit("kinit bob@" + REALM, sha512hex(password)), 0);
    EXPECT_NE(output.find("not found"), std::string::npos) << diagnostics();
}

}  // namespace
