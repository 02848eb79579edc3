#pragma once
// A cluster node in a child process (tests/cluster_host, or a test binary
// run again in host mode), driven over its standard input one command line
// at a time (tests/cluster/command_loop.h serves them on the other side);
// its standard error goes to a log file the test reads, or stays the test's
// own when no log path is given.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ombrel::test {

class NodeProcess {
public:
    NodeProcess(const std::vector<std::string>& args, std::string logPath) : logPath_(std::move(logPath)) {
        ::signal(SIGPIPE, SIG_IGN);  // a dead node must not end the test
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (!logPath_.empty()) {
                const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (log >= 0) ::dup2(log, 2);
            }
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~NodeProcess() { kill(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // The next line the node prints; "" when it exits or stays silent.
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fromChild_ < 0) return "";
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends one command without waiting for its reply (read it with readLine).
    bool send(const std::string& command) {
        const std::string line = command + "\n";
        return toChild_ >= 0 && ::write(toChild_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Sends one command and returns its one-line reply.
    std::string call(const std::string& command) {
        if (!send(command)) return "";
        return readLine();
    }

    // Ends the node at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        closePipes();
    }

    // Sends the process a signal (SIGSTOP, SIGCONT, ...).
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Stops the node through its own shutdown; true when it exited cleanly.
    bool quit() {
        if (pid_ <= 0) return false;
        call("quit");
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        closePipes();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Sends "quit" and closes its input, then waits up to `grace` for the
    // process to end by itself before killing it.
    void stop(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return;
        send("quit");
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        const auto end = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
        closePipes();
    }

    // Asks the process to stop with SIGTERM; its exit code (-1 when killed
    // by a signal).
    int terminate() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        closePipes();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for the process to end by itself; its exit code (-1 for a signal).
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        closePipes();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return readFile(logPath_); }
    // The child's process id; -1 once it has been waited for.
    pid_t pid() const { return pid_; }

private:
    void closePipes() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        toChild_ = fromChild_ = -1;
    }

    std::string logPath_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

}  // namespace ombrel::test
