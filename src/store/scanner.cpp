#include "store/scanner.h"

#include <algorithm>
#include <cstring>

#include "store/backend.h"

namespace ombrel {

namespace {
constexpr std::uint64_t CHUNK = 1 << 20;
}

RecordScanner::RecordScanner(AuthBackend& db, std::uint64_t limit, std::uint64_t start)
    : RecordScanner(
          [&db](std::uint64_t at, unsigned char* out, std::size_t length) {
              db.readAt(at, out, static_cast<unsigned long>(length));  // throws on failure
              return true;
          },
          limit, start) {}

RecordScanner::RecordScanner(ReadFn read, std::uint64_t limit, std::uint64_t start)
    : read_(std::move(read)), limit_(limit), nextPosition_(start), scanEnd_(start) {}

RecordScanner::RecordScanner(std::span<const unsigned char> image, std::uint64_t start)
    : inPlace_(image.data()), limit_(image.size()), nextPosition_(start), scanEnd_(start) {}

const unsigned char* RecordScanner::bytes(std::uint64_t at, std::uint64_t length) {
    if (inPlace_) return inPlace_ + at;  // next() checked that [at, at + length) lies inside
    if (at >= chunkStart_ && at + length <= chunkStart_ + chunk_.size()) return chunk_.data() + (at - chunkStart_);
    std::uint64_t want = std::min(std::max(length, CHUNK), limit_ - at);
    chunk_.resize(static_cast<std::size_t>(want));
    chunkStart_ = at;
    if (!read_(at, chunk_.data(), chunk_.size())) {
        chunk_.clear();
        stop_ = Stop::ReadError;
        return nullptr;
    }
    return chunk_.data();
}

bool RecordScanner::next() {
    if (stop_ != Stop::None) return false;
    std::uint64_t at = nextPosition_;
    if (at >= limit_) {
        stop_ = Stop::End;
        return false;
    }
    if (limit_ - at < image::RECORD_HEADER_SIZE) {
        stop_ = Stop::TornHeader;
        return false;
    }
    const unsigned char* h = bytes(at, image::RECORD_HEADER_SIZE);
    if (!h) return false;
    if (inPlace_) {
        head_ = h;
    } else {
        // A later read of the data may move the chunk under the header.
        std::memcpy(header_, h, image::RECORD_HEADER_SIZE);
    }
    std::uint64_t size = image::loadU64(head_ + image::RECORD_SIZE_OFFSET);
    if (size > limit_ - at - image::RECORD_HEADER_SIZE) {  // torn or corrupt: ends the walk
        stop_ = Stop::TornData;
        tornDataSize_ = size;
        return false;
    }
    position_ = at;
    dataSize_ = size;
    nextPosition_ = at + image::RECORD_HEADER_SIZE + size;
    scanEnd_ = nextPosition_;
    return true;
}

std::string_view RecordScanner::name() const {
    const char* n = reinterpret_cast<const char*>(head_ + image::RECORD_NAME_OFFSET);
    return std::string_view(n, strnlen(n, image::RECORD_NAME_SIZE));
}

const unsigned char* RecordScanner::data() {
    static const unsigned char none = 0;
    if (dataSize_ == 0) return &none;
    return bytes(position_ + image::RECORD_HEADER_SIZE, dataSize_);
}

}  // namespace ombrel
