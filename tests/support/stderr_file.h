#pragma once
// StderrFile — sends file descriptor 2 into a file while it lives, for tests
// that check what a component writes on standard error (also from threads
// and child code that bypass std::cerr).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace ombrel::test {

// Sends file descriptor 2 into a file while it lives.
class StderrFile {
public:
    explicit StderrFile(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || saved_ < 0) throw std::runtime_error("cannot capture stderr");
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;

    std::string text() const {
        std::fflush(stderr);
        return readFile(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace ombrel::test
