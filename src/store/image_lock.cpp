#include "store/image_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ombrel::image_lock {

namespace {

// Far beyond the largest image (2 GiB) and below the largest offset.
constexpr off_t BASE = off_t(1) << 62;

int lockOp(int fd, int command, short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    fl.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(fd, command, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool attempt(int fd, Byte byte, short type) { return lockOp(fd, F_OFD_SETLK, type, BASE + byte, 1) == 0; }

template <class Try>
bool poll(std::chrono::steady_clock::time_point deadline, Try tryOnce) {
    auto pause = std::chrono::microseconds(1000);
    for (;;) {
        if (tryOnce()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace

bool tryShared(int fd, Byte byte) { return attempt(fd, byte, F_RDLCK); }
bool tryExclusive(int fd, Byte byte) { return attempt(fd, byte, F_WRLCK); }
void release(int fd, Byte byte) { lockOp(fd, F_OFD_SETLK, F_UNLCK, BASE + byte, 1); }
void releaseAll(int fd) { lockOp(fd, F_OFD_SETLK, F_UNLCK, BASE, 3); }

bool heldExclusiveElsewhere(int fd, Byte byte) {
    struct flock fl {};
    fl.l_type = F_RDLCK;  // conflicts only with an exclusive holder
    fl.l_whence = SEEK_SET;
    fl.l_start = BASE + byte;
    fl.l_len = 1;
    fl.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool waitShared(int fd, std::chrono::steady_clock::time_point deadline) {
    return poll(deadline, [fd] { return !heldExclusiveElsewhere(fd, GATE) && tryShared(fd, READ); });
}

bool waitExclusive(int fd, std::chrono::steady_clock::time_point deadline) {
    return poll(deadline, [fd] { return tryExclusive(fd, READ); });
}

}  // namespace ombrel::image_lock
