#pragma once
// RecordScanner — the one walk over the field records of an image, in order,
// reading it in large chunks instead of one call per record. It reads through
// a database handle or any positioned read (a file descriptor, a byte span),
// so the record code, the index, the export, the check and the file backend's
// compaction all step over records the same way.
//
// A record is visited only when its header and all its data fit before the
// limit; the first record that does not fit (a torn tail) ends the walk, and
// scanEnd() then tells where the last complete record ended and stop() why
// the walk ended. Through a handle the caller holds a guard on it; a read
// failure of the handle passes out as its AuthBackendError.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "store/image_format.h"

namespace ombrel {

class AuthBackend;

class RecordScanner {
public:
    // Reads `length` bytes at `at` into `out`; false when they cannot be read.
    using ReadFn = std::function<bool(std::uint64_t at, unsigned char* out, std::size_t length)>;

    enum class Stop {
        None,        // still walking
        End,         // every byte up to the limit was a complete record
        TornHeader,  // fewer bytes than a record header were left
        TornData,    // a record's data runs past the limit
        ReadError,   // a read failed (only through a ReadFn)
    };

    RecordScanner(AuthBackend& db, std::uint64_t limit, std::uint64_t start = image::HEADER_SIZE);
    RecordScanner(ReadFn read, std::uint64_t limit, std::uint64_t start = image::HEADER_SIZE);

    // Moves to the next complete record; false at the end or at a torn record.
    bool next();

    std::uint64_t position() const { return position_; }
    const unsigned char* header() const { return header_; }
    std::uint64_t dataSize() const { return dataSize_; }
    int recordType() const { return image::loadI32(header_ + image::RECORD_TYPE_OFFSET); }
    const unsigned char* uuid() const { return header_ + image::RECORD_UUID_OFFSET; }
    // The field name up to its first NUL (at most 255 bytes).
    std::string_view name() const;
    // The current record's data bytes; valid until the next call. Null when
    // they cannot be read (only through a ReadFn; stop() is then ReadError).
    const unsigned char* data();
    // End of the last complete record visited (the start when none was).
    std::uint64_t scanEnd() const { return scanEnd_; }
    // Why the walk ended; for a torn record, its position is scanEnd() and
    // the data size it claims is tornDataSize().
    Stop stop() const { return stop_; }
    std::uint64_t tornDataSize() const { return tornDataSize_; }

private:
    const unsigned char* bytes(std::uint64_t at, std::uint64_t length);

    ReadFn read_;
    std::uint64_t limit_;
    std::uint64_t nextPosition_;
    std::uint64_t position_ = 0;
    std::uint64_t dataSize_ = 0;
    std::uint64_t scanEnd_;
    std::uint64_t tornDataSize_ = 0;
    Stop stop_ = Stop::None;
    unsigned char header_[image::RECORD_HEADER_SIZE] = {};
    std::vector<unsigned char> chunk_;
    std::uint64_t chunkStart_ = 0;
};

}  // namespace ombrel
