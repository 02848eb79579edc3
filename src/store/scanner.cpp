#include "store/scanner.h"

#include <algorithm>
#include <cstring>

#include "store/backend.h"

namespace ombrel {

namespace {
constexpr std::uint64_t CHUNK = 1 << 20;
}

RecordScanner::RecordScanner(AuthBackend& db, std::uint64_t limit, std::uint64_t start)
    : db_(db), limit_(limit), nextPosition_(start), scanEnd_(start) {}

const unsigned char* RecordScanner::bytes(std::uint64_t at, std::uint64_t length) {
    if (at >= chunkStart_ && at + length <= chunkStart_ + chunk_.size()) return chunk_.data() + (at - chunkStart_);
    std::uint64_t want = std::min(std::max(length, CHUNK), limit_ - at);
    chunk_.resize(static_cast<std::size_t>(want));
    chunkStart_ = at;
    db_.readAt(at, chunk_.data(), static_cast<unsigned long>(want));
    return chunk_.data();
}

bool RecordScanner::next() {
    std::uint64_t at = nextPosition_;
    if (at > limit_ || limit_ - at < image::RECORD_HEADER_SIZE) return false;
    std::memcpy(header_, bytes(at, image::RECORD_HEADER_SIZE), image::RECORD_HEADER_SIZE);
    std::uint64_t size = image::loadU64(header_ + image::RECORD_SIZE_OFFSET);
    if (size > limit_ - at - image::RECORD_HEADER_SIZE) return false;  // torn or corrupt: ends the walk
    position_ = at;
    dataSize_ = size;
    nextPosition_ = at + image::RECORD_HEADER_SIZE + size;
    scanEnd_ = nextPosition_;
    return true;
}

std::string_view RecordScanner::name() const {
    const char* n = reinterpret_cast<const char*>(header_ + image::RECORD_NAME_OFFSET);
    return std::string_view(n, strnlen(n, image::RECORD_NAME_SIZE));
}

const unsigned char* RecordScanner::data() {
    static const unsigned char none = 0;
    if (dataSize_ == 0) return &none;
    return bytes(position_ + image::RECORD_HEADER_SIZE, dataSize_);
}

}  // namespace ombrel
