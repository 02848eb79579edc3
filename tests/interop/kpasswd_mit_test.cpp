// MIT kpasswd against the KDC's password-change service, the KDC loaded by a
// separate host process through its plain entry points: kpasswd gets an
// initial ticket for kadmin/changepw from the AS, sends the new password,
// and afterwards MIT kinit takes the new password and refuses the old one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "directory/user.h"
#include "krb5/user_password.h"
#include "store/backend.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace ombrel;
using ombrel::test::freePort;
using ombrel::test::readFile;
using ombrel::test::TempDir;
using ombrel::test::writeFile;

const std::string REALM = "KPASSWD.TEST";

class MitKpasswd : public ::testing::Test {
protected:
    void SetUp() override {
        {
            AuthBackend db(0, dir.file("admin.db"), "kpasswd.test");
            UserData alice(uuid::uuid::generate());
            alice.setUserName("alice");
            UserPassword::fill(alice, "first password", REALM, true);
            User::create(db, &alice);
        }
        startHost();
        writeFile(dir.file("krb5.conf"), "[libdefaults]\n"
                                         "  default_realm = " + REALM + "\n"
                                         "  dns_lookup_kdc = false\n"
                                         "  dns_lookup_realm = false\n"
                                         "  udp_preference_limit = 1\n"
                                         "[realms]\n"
                                         "  " + REALM + " = {\n"
                                         "    kdc = 127.0.0.1:" + std::to_string(port) + "\n"
                                         "    kpasswd_server = 127.0.0.1:" + std::to_string(kpasswdPort) + "\n"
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
            kpasswdPort = freePort();
            if (kpasswdPort == port) continue;
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            const std::string config = R"({"bind":"127.0.0.1","port":)" + std::to_string(port) +
                                       R"(,"kpasswd_port":)" + std::to_string(kpasswdPort) +
                                       R"(,"kpasswd_min_length":10,"admindomain":"kpasswd.test"})";
            const std::string log = dir.file("kdc.log");
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::dup2(out[1], 1);
                FILE* err = std::fopen(log.c_str(), "a");
                if (err) ::dup2(fileno(err), 2);
                ::close(out[0]);
                ::execl(KDC_INTEROP_HOST, KDC_INTEROP_HOST, dir.file("admin.db").c_str(), "kpasswd.test",
                        config.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            char line[16] = {};
            ssize_t n = ::read(out[0], line, sizeof line - 1);
            ::close(out[0]);
            // The password-change port must be ours too, or the test means nothing.
            if (n > 0 && std::string(line, static_cast<std::size_t>(n)) == "ready\n" &&
                readFile(log).find("password changes are not served") == std::string::npos) {
                host = pid;
            } else {
                ::kill(pid, SIGTERM);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
        ASSERT_GT(host, 0) << readFile(dir.file("kdc.log"));
    }

    // Runs an MIT tool with the private configuration and cache; the lines
    // of `input` are its standard input.
    int mit(const std::string& command, const std::string& input) {
        writeFile(dir.file("stdin"), input);
        const std::string line = "KRB5_CONFIG='" + dir.file("krb5.conf") + "' KRB5CCNAME='FILE:" + dir.file("ccache") +
                                 "' KRB5_TRACE='" + dir.file("trace") + "' " + command + " < '" + dir.file("stdin") +
                                 "' > '" + dir.file("out") + "' 2>&1";
        const int status = std::system(line.c_str());
        output = readFile(dir.file("out"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int kinit(const std::string& password) { return mit("/usr/bin/kinit alice", password + "\n"); }
    int kpasswd(const std::string& old, const std::string& fresh) {
        return mit("/usr/bin/kpasswd alice", old + "\n" + fresh + "\n" + fresh + "\n");
    }
    std::string diagnostics() {
        return output + "\n--- trace\n" + readFile(dir.file("trace")) + "\n--- kdc\n" + readFile(dir.file("kdc.log"));
    }

    TempDir dir;
    int port = 0;
    int kpasswdPort = 0;
    pid_t host = -1;
    std::string output;
};

TEST_F(MitKpasswd, ChangesThePasswordAndTheOldOneStopsWorking) {
    ASSERT_EQ(kinit("first password"), 0) << diagnostics();
    ASSERT_EQ(kpasswd("first password", "second password"), 0) << diagnostics();
    EXPECT_NE(output.find("Password changed"), std::string::npos) << diagnostics();
    EXPECT_NE(kinit("first password"), 0) << diagnostics();
    EXPECT_EQ(kinit("second password"), 0) << diagnostics();
}

TEST_F(MitKpasswd, RefusesAShortPasswordAndAWrongOldOne) {
    EXPECT_NE(kpasswd("first password", "short"), 0) << diagnostics();
    EXPECT_NE(output.find("at least 10 characters"), std::string::npos) << diagnostics();
    EXPECT_NE(kpasswd("not the password", "long enough password"), 0) << diagnostics();
    EXPECT_EQ(kinit("first password"), 0) << diagnostics();
}

}  // namespace
