#pragma once
// freePort — a TCP port on 127.0.0.1 for a server a test starts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace ombrel::test {

// Holds `port` for this process until it exits: an exclusive lock on a file
// of that name in a directory all test processes share. False when another
// test process holds it. A test that stops a server and starts it again on
// its port, or kills a node and expects nothing to answer there, relies on no
// parallel test taking the port meanwhile.
inline bool reservePort(int port) {
    static const std::string dir = [] {
        const std::string d = "/tmp/ombrel-test-ports";
        ::mkdir(d.c_str(), 01777);
        ::chmod(d.c_str(), 01777);
        return d;
    }();
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no shared directory: the bind check below still runs
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, until exit
}

// A port on 127.0.0.1 that could be bound just now, between 20000 and 32000
// (below the kernel's ephemeral range, so outgoing connections never take it),
// and that no other test process has taken (reservePort).
inline int freePort() {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = pick(rng);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok && reservePort(port)) return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace ombrel::test
