#include "store/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "store/image_format.h"

namespace ombrel::journal {

namespace {
constexpr std::uint64_t PRIME = 0x100000001b3ULL;
}

void encodeTrailer(const Trailer& t, unsigned char* out) {
    std::memcpy(out, MAGIC, 8);
    image::storeU64(out + 8, t.imageSize);
    image::storeU64(out + 16, t.device);
    image::storeU64(out + 24, t.inode);
    image::storeU64(out + 32, t.checksum);
}

bool decodeTrailer(const unsigned char* in, Trailer& t) {
    if (std::memcmp(in, MAGIC, 8) != 0) return false;
    t.imageSize = image::loadU64(in + 8);
    t.device = image::loadU64(in + 16);
    t.inode = image::loadU64(in + 24);
    t.checksum = image::loadU64(in + 32);
    return true;
}

void Checksum::update(const unsigned char* data, std::size_t length) {
    while (length > 0 && pendingLength_ > 0 && pendingLength_ < 8) {
        pending_[pendingLength_++] = *data++;
        --length;
        if (pendingLength_ == 8) {
            hash_ = (hash_ ^ image::loadU64(pending_)) * PRIME;
            pendingLength_ = 0;
        }
    }
    while (length >= 8) {
        hash_ = (hash_ ^ image::loadU64(data)) * PRIME;
        data += 8;
        length -= 8;
    }
    while (length > 0) {
        pending_[pendingLength_++] = *data++;
        --length;
    }
}

std::uint64_t Checksum::value() const {
    std::uint64_t h = hash_;
    for (std::size_t i = 0; i < pendingLength_; ++i) h = (h ^ pending_[i]) * PRIME;
    return h;
}

namespace {
std::string besideResolved(const std::string& path, const char* suffix) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return std::string(resolved) + suffix;
    return path + suffix;
}
}  // namespace

std::string pathFor(const std::string& path) { return besideResolved(path, ".journal"); }

std::string markerPathFor(const std::string& path) { return besideResolved(path, ".appending"); }

void encodeMarker(const AppendMarker& m, unsigned char* out) {
    std::memcpy(out, MARKER_MAGIC, 8);
    image::storeU64(out + 8, m.size);
    image::storeU64(out + 16, m.revision);
    image::storeU64(out + 24, m.device);
    image::storeU64(out + 32, m.inode);
    Checksum sum;
    sum.update(out, 40);
    image::storeU64(out + 40, sum.value());
}

bool decodeMarker(const unsigned char* in, std::size_t length, AppendMarker& m) {
    if (length != MARKER_SIZE || std::memcmp(in, MARKER_MAGIC, 8) != 0) return false;
    Checksum sum;
    sum.update(in, 40);
    if (sum.value() != image::loadU64(in + 40)) return false;
    m.size = image::loadU64(in + 8);
    m.revision = image::loadU64(in + 16);
    m.device = image::loadU64(in + 24);
    m.inode = image::loadU64(in + 32);
    return true;
}

bool complete(int fd, const struct stat& database, std::uint64_t& imageSize) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(TRAILER_SIZE + image::HEADER_SIZE)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char raw[TRAILER_SIZE];
    if (::pread(fd, raw, sizeof raw, static_cast<off_t>(size - TRAILER_SIZE)) != static_cast<ssize_t>(sizeof raw))
        return false;
    Trailer t;
    if (!decodeTrailer(raw, t) || t.imageSize != size - TRAILER_SIZE) return false;
    if (t.device != static_cast<std::uint64_t>(database.st_dev) || t.inode != static_cast<std::uint64_t>(database.st_ino))
        return false;
    Checksum sum;
    std::vector<unsigned char> chunk(1 << 20);
    for (std::uint64_t at = 0; at < t.imageSize;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), t.imageSize - at));
        ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sum.update(chunk.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    if (sum.value() != t.checksum) return false;
    imageSize = t.imageSize;
    return true;
}

}  // namespace ombrel::journal
