#include "platform/wirelay/crypto/secure.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace wirelay {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_zero(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// Fills out with read(pointer, length) calls, retrying interrupted ones;
// false when the source fails or ends first.
template <typename Read>
bool fillFrom(std::span<std::uint8_t> out, Read read) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(out.data() + got, out.size() - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            return false;
    }
    return true;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    // The kernel's random device, read without a descriptor.
    if (fillFrom(out, [](std::uint8_t* p, std::size_t n) { return getrandom(p, n, 0); })) return;
    // The same device through its file, opened for this call only.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool filled = fillFrom(out, [fd](std::uint8_t* p, std::size_t n) { return ::read(fd, p, n); });
        ::close(fd);
        if (filled) return;
    }
    // Last resort: a second handle on the device, a fresh value per octet.
    // Throws std::system_error (std::random_device's error) when it fails too.
    std::random_device device("/dev/urandom");
    for (auto& b : out) b = static_cast<std::uint8_t>(device() & 0xFF);
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    random_bytes(b);
    std::uint64_t v = 0;
    std::memcpy(&v, b, sizeof v);
    secure_zero(b);
    return v;
}

}  // namespace wirelay
