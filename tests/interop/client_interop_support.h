#pragma once
// Helpers for the client and GSSAPI interop tests: child processes that are
// always ended with the test, MIT tools run with a private configuration,
// and a private MIT krb5kdc realm under a temporary directory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "directory/hash.h"
#include "platform/wirelay/net/tcp.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace interop_test {

using ombrel::test::readFile;
using ombrel::test::TempDir;
using ombrel::test::writeFile;

inline std::string sha512hex(const std::string& text) {
    std::string out;
    ombrel::Hash::hash(text, out);
    return out;
}

// A TCP port of 127.0.0.1 that was free a moment ago.
using ombrel::test::freePort;

// True once something accepts TCP connections on 127.0.0.1:port; gives up
// after about `limitMs`.
inline bool waitForListener(int port, int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 20) {
        try {
            wirelay::tcp probe;
            probe.setTimeouts(1000, 1000);
            probe.connect("127.0.0.1", port, false);
            probe.close();
            return true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return false;
}

// A child process with extra environment variables, standard input from a
// pipe (`stdinFd`, or /dev/null when not wanted), standard output from a
// pipe (`stdoutFd`) or into a file, standard error into `errFile`. The
// destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& errFile, bool pipes = false, const std::string& outFile = "") {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        // Everything the child needs is made before fork: between fork and
        // exec a child of a threaded process may only make async-signal-safe
        // calls (no allocation, no setenv).
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText = argv;
        std::vector<char*> args;
        for (auto& a : argText) args.push_back(a.data());
        args.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) ::dup2(err, 2);
            if (pipes) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
            } else {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
                const int o = outFile.empty() ? err : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (o >= 0) ::dup2(o, 1);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            stdinFd = in[1];
            stdoutFd = out[0];
        }
    }
    ~Child() {
        if (stdinFd >= 0) ::close(stdinFd);
        if (stdoutFd >= 0) ::close(stdoutFd);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && !reaped_; ++i) {
                if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!reaped_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True while the process has not exited.
    bool running() {
        if (reaped_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

    // Waits up to `limitMs` for the exit; its status, or -1 when it is still
    // running (it is then killed by the destructor).
    int wait(int limitMs) {
        for (int waited = 0; running() && waited < limitMs; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!reaped_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    // One line from the child's standard output, without its newline; empty
    // when none arrives within `limitMs` or the pipe closes first.
    std::string readLine(int limitMs) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char c = 0;
            if (::read(stdoutFd, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

    bool writeLine(const std::string& text) {
        const std::string data = text + "\n";
        return ::write(stdinFd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    int stdinFd = -1;
    int stdoutFd = -1;

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Runs a command to its end (at most `limitMs`); its exit status, or -1 when
// it had to be killed. Output goes to `outFile`.
inline int runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& outFile, int limitMs = 30000) {
    Child child(argv, env, outFile);
    return child.wait(limitMs);
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<std::uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace interop_test
