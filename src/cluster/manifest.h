#pragma once
// The domain manifest: how a clustered database image is stored in the
// cluster, as one object under the domain's group id. Integers little-endian.
//
//   0          280  the image header (image_format.h); a new image's
//                   defaults when the image has no complete header
//   280          4  magic "YTNE"
//   284          4  entity count E (unsigned 32-bit)
//   288     20 x E  entity keys in key order: 16 UUID bytes, record type
//                   (signed 32-bit)
//   288 + 20E  ...  the image's records: every byte after its header
//
// An entity is one object of the domain (UUID and record type); its bytes
// are all its live records (header and data) in image order. Every reader
// and writer of the manifest takes its layout from here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ombrel_export.h"
#include "store/image_format.h"

namespace ombrel::manifest {

constexpr unsigned char MAGIC[4] = {'Y', 'T', 'N', 'E'};
constexpr std::size_t MAGIC_OFFSET = image::HEADER_SIZE;  // 280
constexpr std::size_t MAGIC_SIZE = 4;
constexpr std::size_t COUNT_OFFSET = MAGIC_OFFSET + MAGIC_SIZE;  // 284
constexpr std::size_t KEYS_OFFSET = COUNT_OFFSET + 4;            // 288
constexpr std::size_t KEY_SIZE = 20;                             // UUID + record type
constexpr std::size_t KEY_TYPE_OFFSET = 16;                      // within a key
// The smallest manifest that carries its magic and count.
constexpr std::size_t MIN_SIZE = KEYS_OFFSET;

// FNV-1a, 64 bits.
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

}  // namespace ombrel::manifest

namespace ombrel {

// One object of a domain. Keys order by the UUID bytes (unsigned, first to
// last), then by record type.
struct OMBREL_API EntityKey {
    std::array<unsigned char, 16> uuid{};
    std::int32_t recordType = 0;

    friend bool operator<(const EntityKey& a, const EntityKey& b) {
        if (a.uuid != b.uuid) return a.uuid < b.uuid;  // lexicographic over unsigned bytes
        return a.recordType < b.recordType;
    }
    friend bool operator==(const EntityKey& a, const EntityKey& b) = default;
};

// FNV-1a 64 over `bytes`; the offset basis for no bytes.
OMBREL_API std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// Every live record of `image` (after its header), grouped by entity:
// a record whose data does not fit ends the walk, erased records are skipped.
OMBREL_API std::map<EntityKey, std::vector<std::uint8_t>> parseEntityBytes(std::span<const std::uint8_t> image);

// The manifest of `image` with the entity keys `keys` (in key order). An
// image without a complete header contributes a new image's defaults
// (marker 254, all else zero) and no records.
OMBREL_API std::vector<std::uint8_t> buildManifest(std::span<const std::uint8_t> image,
                                                   const std::vector<EntityKey>& keys);

// The manifest up to its records: header, magic, count and `keys`. The
// manifest of `image` is this head followed by every byte of `image` after
// its header.
OMBREL_API std::vector<std::uint8_t> buildManifestHead(std::span<const std::uint8_t> image,
                                                       const std::vector<EntityKey>& keys);

// Whether every record after the header of `image` has its 312-byte header
// and its data bytes; a tail shorter than one record header is tolerated.
OMBREL_API bool recordChainIsSound(std::span<const std::uint8_t> image);

}  // namespace ombrel
