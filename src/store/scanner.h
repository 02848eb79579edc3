#pragma once
// RecordScanner — walks the field records of an image in order, reading it in
// large chunks instead of one call per record.
//
// A record is visited only when its header and all its data fit before the
// limit; the first record that does not fit (a torn tail) ends the walk, and
// scanEnd() then tells where the last complete record ended. The caller holds
// a guard on the handle.

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/image_format.h"

namespace ombrel {

class AuthBackend;

class RecordScanner {
public:
    RecordScanner(AuthBackend& db, std::uint64_t limit, std::uint64_t start = image::HEADER_SIZE);

    // Moves to the next complete record; false at the end or at a torn record.
    bool next();

    std::uint64_t position() const { return position_; }
    const unsigned char* header() const { return header_; }
    std::uint64_t dataSize() const { return dataSize_; }
    int recordType() const { return image::loadI32(header_ + image::RECORD_TYPE_OFFSET); }
    const unsigned char* uuid() const { return header_ + image::RECORD_UUID_OFFSET; }
    // The field name up to its first NUL (at most 255 bytes).
    std::string_view name() const;
    // The current record's data bytes; valid until the next call.
    const unsigned char* data();
    // End of the last complete record visited (the start when none was).
    std::uint64_t scanEnd() const { return scanEnd_; }

private:
    const unsigned char* bytes(std::uint64_t at, std::uint64_t length);

    AuthBackend& db_;
    std::uint64_t limit_;
    std::uint64_t nextPosition_;
    std::uint64_t position_ = 0;
    std::uint64_t dataSize_ = 0;
    std::uint64_t scanEnd_;
    unsigned char header_[image::RECORD_HEADER_SIZE] = {};
    std::vector<unsigned char> chunk_;
    std::uint64_t chunkStart_ = 0;
};

}  // namespace ombrel
