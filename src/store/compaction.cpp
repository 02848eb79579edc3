/*
 * Finds the last copy of each live field in one walk, using a hash map from key to slot in the
 * kept list, and copies the kept ranges into a new image.
 */
#include "store/compaction.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace ombrel {

std::vector<KeptRecord> compactionPlan(RecordScanner& scan) {
    std::unordered_map<std::string, std::size_t> slotOf;
    std::vector<KeptRecord> kept;
    std::string key;
    while (scan.next()) {
        if (scan.recordType() == image::RECORD_ERASED) continue;
        const unsigned char* rec = scan.header();
        // UUID and type fill a fixed 20 bytes, so the name can follow without a separator.
        key.assign(reinterpret_cast<const char*>(rec + image::RECORD_UUID_OFFSET), image::RECORD_UUID_SIZE);
        key.append(reinterpret_cast<const char*>(rec + image::RECORD_TYPE_OFFSET), 4);
        key.append(scan.name());
        const KeptRecord record{scan.position(), image::RECORD_HEADER_SIZE + scan.dataSize()};
        // A key keeps its first slot while the record in it is replaced: A1, B1, A2 end as A2, B1.
        auto [it, inserted] = slotOf.emplace(key, kept.size());
        if (inserted)
            kept.push_back(record);
        else
            kept[it->second] = record;
    }
    return kept;
}

std::vector<unsigned char> compactImage(std::span<const unsigned char> image) {
    if (image.size() <= image::HEADER_SIZE) return {image.begin(), image.end()};
    RecordScanner scan(image);
    const std::vector<KeptRecord> kept = compactionPlan(scan);
    std::size_t size = image::HEADER_SIZE;
    // Summed beforehand so that the output is allocated once.
    for (const KeptRecord& k : kept) size += static_cast<std::size_t>(k.length);
    std::vector<unsigned char> out;
    out.reserve(size);
    out.insert(out.end(), image.begin(), image.begin() + image::HEADER_SIZE);
    for (const KeptRecord& k : kept) {
        const auto* from = image.data() + k.offset;
        out.insert(out.end(), from, from + k.length);
    }
    return out;
}

}  // namespace ombrel
