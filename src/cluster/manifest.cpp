#include "cluster/manifest.h"

#include <cstring>

#include "store/scanner.h"

namespace ombrel {

using namespace image;

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = manifest::FNV_OFFSET_BASIS;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= manifest::FNV_PRIME;
    }
    return h;
}

std::map<EntityKey, std::vector<std::uint8_t>> parseEntityBytes(std::span<const std::uint8_t> img) {
    std::map<EntityKey, std::vector<std::uint8_t>> out;
    RecordScanner scan(img);
    while (scan.next()) {
        const std::int32_t type = scan.recordType();
        if (type == RECORD_ERASED) continue;
        EntityKey key;
        std::memcpy(key.uuid.data(), scan.uuid(), RECORD_UUID_SIZE);
        key.recordType = type;
        auto& bytes = out[key];
        bytes.insert(bytes.end(), scan.header(), scan.header() + scan.recordSize());
    }
    return out;
}

namespace {

void writeHead(std::uint8_t* out, std::span<const std::uint8_t> img, const std::vector<EntityKey>& keys) {
    if (img.size() >= HEADER_SIZE) {
        std::memcpy(out, img.data(), HEADER_SIZE);
    } else {
        std::memset(out, 0, HEADER_SIZE);
        storeI32(out + HEADER_MARKER_OFFSET, MARKER);
    }
    std::memcpy(out + manifest::MAGIC_OFFSET, manifest::MAGIC, manifest::MAGIC_SIZE);
    const auto count = static_cast<std::uint32_t>(keys.size());
    for (int i = 0; i < 4; ++i) out[manifest::COUNT_OFFSET + i] = static_cast<std::uint8_t>(count >> (8 * i));
    std::size_t at = manifest::KEYS_OFFSET;
    for (const auto& key : keys) {
        std::memcpy(out + at, key.uuid.data(), key.uuid.size());
        storeI32(out + at + manifest::KEY_TYPE_OFFSET, key.recordType);
        at += manifest::KEY_SIZE;
    }
}

std::size_t headSize(const std::vector<EntityKey>& keys) { return manifest::KEYS_OFFSET + manifest::KEY_SIZE * keys.size(); }

}  // namespace

std::vector<std::uint8_t> buildManifestHead(std::span<const std::uint8_t> img, const std::vector<EntityKey>& keys) {
    std::vector<std::uint8_t> out(headSize(keys));
    writeHead(out.data(), img, keys);
    return out;
}

std::vector<std::uint8_t> buildManifest(std::span<const std::uint8_t> img, const std::vector<EntityKey>& keys) {
    const bool hasHeader = img.size() >= HEADER_SIZE;
    const std::size_t records = hasHeader ? img.size() - HEADER_SIZE : 0;
    const std::size_t head = headSize(keys);
    std::vector<std::uint8_t> out(head + records);
    writeHead(out.data(), img, keys);
    if (records > 0) std::memcpy(out.data() + head, img.data() + HEADER_SIZE, records);
    return out;
}

bool recordChainIsSound(std::span<const std::uint8_t> img) {
    RecordScanner scan(img);
    while (scan.next()) {
    }
    return scan.stop() != RecordScanner::Stop::TornData;
}

}  // namespace ombrel
