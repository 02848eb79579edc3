#pragma once
// Helpers for the fault tests: a child process that reports each operation
// on a pipe as it starts and once it has returned (so the parent knows what
// was committed when it kills the child), a seeded random source whose seed
// is printed (set FAULT_SEED to replay a run), and a consistency check
// assertion.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/backend.h"
#include "store/check.h"

namespace faults {

inline std::mt19937_64 seededRandom(const char* what) {
    std::uint64_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("FAULT_SEED")) seed = std::strtoull(fixed, nullptr, 10);
    std::printf("%s: FAULT_SEED=%llu\n", what, static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
}

// Lines the child writes: one per event, e.g. "B C 17" (begin create 17),
// "C 17" (create 17 returned). Pipe writes of one short line are atomic.
class Journal {
public:
    explicit Journal(int fd) : fd_(fd) {}
    void line(const std::string& text) const {
        std::string l = text + "\n";
        if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
    }

private:
    int fd_;
};

// A child running `body` with a journal; the parent reads the journal line
// by line and may kill the child at any moment.
class Child {
public:
    explicit Child(const std::function<void(const Journal&)>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(fds[0]);
            int code = 0;
            try {
                body(Journal(fds[1]));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child failed: %s\n", e.what());
                code = 1;
            }
            _exit(code);
        }
        ::close(fds[1]);
        in_ = ::fdopen(fds[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (in_) std::fclose(in_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next journal line, or false when the child has closed the pipe.
    bool next(std::string& line) {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, in_)) return false;
        line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines_.push_back(line);
        return true;
    }
    void kill9() { ::kill(pid_, SIGKILL); }
    // Waits for the child; its wait status.
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Reads the rest of the journal (after the child died).
    void drain() {
        std::string line;
        while (next(line)) {
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::vector<std::string> lines_;
};

// The store reports every record it erases on standard output.
inline void silenceStdout() {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

inline std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The image holds no damage at all (notes are allowed).
inline ::testing::AssertionResult undamaged(const ombrel::ImageCheck& c) {
    if (!c.damaged()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << c.describe();
}

// Damage, if any, is only a torn tail at the very end (what a writer killed
// mid-append leaves and the next writer seals).
inline ::testing::AssertionResult atMostATornTail(const ombrel::ImageCheck& c) {
    for (const auto& issue : c.issues)
        if (issue.damage && !(c.tornBytes > 0 && issue.position == c.completeEnd))
            return ::testing::AssertionFailure() << c.describe();
    return ::testing::AssertionSuccess();
}

}  // namespace faults
