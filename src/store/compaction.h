#pragma once
// compactionPlan — what a compaction of an image keeps, as a pure function of
// a walk over it: for every (UUID, record type, field name) of a live record,
// its last occurrence, in the order in which each key first occurred. Erased
// records, older copies and everything from the first torn record on are
// dropped. The file backend writes the kept records (data references
// cleared) after the image header; compactImage does the same in memory.

#include <cstdint>
#include <span>
#include <vector>

#include "store/scanner.h"

namespace ombrel {

struct KeptRecord {
    std::uint64_t offset;  // image position of the record header
    std::uint64_t length;  // header and data
};

std::vector<KeptRecord> compactionPlan(RecordScanner& scan);

// The compaction of an image in memory: its header, then the records
// compactionPlan keeps, byte for byte. An image of at most a header is
// returned as it is.
std::vector<unsigned char> compactImage(std::span<const unsigned char> image);

}  // namespace ombrel
