#pragma once
// RecordScanner — the one walk over the field records of an image, in order,
// reading it in large chunks instead of one call per record. It reads through
// a database handle, any positioned read (a file descriptor) or an image in
// memory (a byte span, read in place without copying), so the record code,
// the index, the export, the check, both compactions, the cluster's manifest
// and its entity index all step over records the same way.
//
// A record is visited only when its header and all its data fit before the
// limit; the first record that does not fit (a torn tail) ends the walk, and
// scanEnd() then tells where the last complete record ended and stop() why
// the walk ended. Through a handle the caller holds a guard on it; a read
// failure of the handle passes out as its AuthBackendError.

#include <cstdint>
#include <functional>
#include <span>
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
    // Over an image in memory, up to its end: header() and data() point into
    // `image`, which must outlive the walk.
    explicit RecordScanner(std::span<const unsigned char> image, std::uint64_t start = image::HEADER_SIZE);
    RecordScanner(const RecordScanner&) = delete;
    RecordScanner& operator=(const RecordScanner&) = delete;

    // Moves to the next complete record; false at the end or at a torn record.
    bool next();

    std::uint64_t position() const { return position_; }
    // The current record's header; valid until the next call.
    const unsigned char* header() const { return head_; }
    std::uint64_t dataSize() const { return dataSize_; }
    // Header and data.
    std::uint64_t recordSize() const { return image::RECORD_HEADER_SIZE + dataSize_; }
    int recordType() const { return image::loadI32(head_ + image::RECORD_TYPE_OFFSET); }
    const unsigned char* uuid() const { return head_ + image::RECORD_UUID_OFFSET; }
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
    const unsigned char* inPlace_ = nullptr;  // the image, when walking one in memory
    std::uint64_t limit_;
    std::uint64_t nextPosition_;
    std::uint64_t position_ = 0;
    std::uint64_t dataSize_ = 0;
    std::uint64_t scanEnd_;
    std::uint64_t tornDataSize_ = 0;
    Stop stop_ = Stop::None;
    unsigned char header_[image::RECORD_HEADER_SIZE] = {};
    const unsigned char* head_ = header_;  // header_, or the header in place
    std::vector<unsigned char> chunk_;
    std::uint64_t chunkStart_ = 0;
};

}  // namespace ombrel
