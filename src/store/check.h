#pragma once
// checkImage — a read-only consistency check of a database image: walks the
// header and every field record and reports what a reader would trip over.
//
// Damage (the image is not what the store writes):
//   - an image shorter than its header, or larger than the 2 GiB format limit;
//   - a torn tail: bytes after the last complete record (a record whose
//     header or data runs past the end, as a writer killed mid-append leaves;
//     readers ignore it and the next writer seals it as an erased record);
//   - a record header that no writer produces: a marker other than 254, a
//     record type outside 0..6, a live record with an all-zero UUID, an empty
//     or unterminated field name, an unknown data type, or an erased record
//     whose UUID, types or name are not all zero;
//   - a known field with the wrong data type or a value no writer stores: an
//     int that is not 4 bytes, a bool that is not one byte of 0 or 1, a text
//     without its closing NUL, a UUID list that is not a multiple of 16 bytes.
// Notes (readable, but worth knowing; they do not count as damage):
//   - a field stored twice for one object (an edit interrupted between
//     appending the new value and erasing the old one: readers see the first,
//     compaction keeps the last);
//   - an erased record whose data bytes are not all zero (an erase cut short
//     inside its data);
//   - an object without its name field, two objects of one kind with the same
//     name, a field name the store does not know for that record type, and a
//     header marker other than 254.
//
// checkImage reads through the handle under a Shared guard (so a writer of
// this process is excluded; writers in other processes are not, and may show
// up as a torn tail). checkImageFile opens the file read-only, takes only the
// READ lock readers take (so no compaction copies while it reads), and never
// creates or changes anything. Neither throws for what it finds;
// read errors of the handle pass out as AuthBackendError, a file that cannot
// be opened or read is reported as damage.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ombrel_export.h"

namespace ombrel {

class AuthBackend;

struct OMBREL_API ImageIssue {
    std::uint64_t position = 0;  // image offset of the record (or header) concerned
    bool damage = false;         // false: a note
    std::string text;
};

struct OMBREL_API ImageCheck {
    std::uint64_t size = 0;        // bytes in the image
    std::uint64_t revision = 0;    // the header's revision (0 without a header)
    std::uint64_t records = 0;     // complete records walked
    std::uint64_t live = 0;        // of which live
    std::uint64_t erased = 0;      // of which erased
    std::uint64_t objects = 0;     // distinct (UUID, record type) with live records
    std::uint64_t tornBytes = 0;   // bytes after the last complete record
    std::uint64_t completeEnd = 0; // end of the last complete record (or of the header)
    std::vector<ImageIssue> issues;  // in image order

    bool damaged() const;
    std::size_t damageCount() const;
    // One line per issue, "damage at P: text" / "note at P: text".
    std::string describe() const;
};

OMBREL_API ImageCheck checkImage(AuthBackend& db);
OMBREL_API ImageCheck checkImageFile(const std::string& path);
// The same, calling `progress(bytes walked, image size)` now and then.
OMBREL_API ImageCheck checkImageFile(const std::string& path,
                                     const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

}  // namespace ombrel
