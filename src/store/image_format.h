#pragma once
// The database image: a 280-byte header followed by field records, each a
// 312-byte record header and `size` data bytes. Integers are little-endian.
// Every reader and writer of the image (file backend, records, index, export,
// cluster backend) takes its offsets and constants from here.
//
// Image header                     Record header
//   0   4  marker (254)              0   4  marker (254)
//   4 255  name, NUL-terminated      4  16  object UUID (zero when erased)
// 259   5  padding                  20   4  record type (0 = erased)
// 264   8  format version           24   4  data type
// 272   8  revision                 28 255  field name, NUL-terminated
//                                  283   5  padding
//                                  288   8  data size
//                                  296   8  data reference (0 in the image)
//                                  304   8  reserved

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "store/schema.h"

namespace ombrel::image {

constexpr std::int32_t MARKER = 254;

constexpr std::size_t HEADER_SIZE = 280;
constexpr std::size_t HEADER_MARKER_OFFSET = 0;
constexpr std::size_t HEADER_NAME_OFFSET = 4;
constexpr std::size_t HEADER_NAME_SIZE = 255;  // 254 characters and a NUL
constexpr std::size_t HEADER_FORMAT_OFFSET = 264;
constexpr std::size_t HEADER_REVISION_OFFSET = 272;

constexpr std::size_t RECORD_HEADER_SIZE = 312;
constexpr std::size_t RECORD_MARKER_OFFSET = 0;
constexpr std::size_t RECORD_UUID_OFFSET = 4;
constexpr std::size_t RECORD_UUID_SIZE = 16;
constexpr std::size_t RECORD_TYPE_OFFSET = 20;
constexpr std::size_t RECORD_DATATYPE_OFFSET = 24;
constexpr std::size_t RECORD_NAME_OFFSET = 28;
constexpr std::size_t RECORD_NAME_SIZE = 255;  // 254 characters and a NUL
constexpr std::size_t RECORD_SIZE_OFFSET = 288;
constexpr std::size_t RECORD_DATA_REF_OFFSET = 296;
constexpr std::size_t RECORD_RESERVED_OFFSET = 304;
// Erasing a record zeroes bytes [RECORD_UUID_OFFSET, RECORD_ERASE_END): UUID,
// types and name. The size stays, so scans can still step over the record.
constexpr std::size_t RECORD_ERASE_END = 283;

constexpr std::size_t MAX_NAME_LENGTH = 254;

// Positions are non-negative 31-bit values: an image reaches at most 2 GiB - 1.
constexpr std::uint64_t MAX_IMAGE_SIZE = 0x7fffffffULL;

// Record and data types, as the schema names them.
constexpr int RECORD_ERASED = schema::ERASED;
constexpr int RECORD_USER = schema::USER;
constexpr int RECORD_DOMAIN = schema::DOMAIN;
constexpr int RECORD_GROUP = schema::GROUP;
constexpr int RECORD_GPO = schema::GPO;
constexpr int RECORD_CLIENT = schema::CLIENT;
constexpr int RECORD_SERVICE = schema::SERVICE;
constexpr int RECORD_TYPE_MAX = schema::TYPE_MAX;

constexpr int DATA_TEXT = schema::TEXT;
constexpr int DATA_BYTES = schema::BYTES;
constexpr int DATA_INT = schema::INT;
constexpr int DATA_BOOL = schema::BOOL;

// The field holding the unique name of each object kind, or nullptr.
inline const char* nameField(int recordType) { return schema::nameField(recordType); }

// Little-endian field access (the image is little-endian on every host).
inline std::uint64_t loadU64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::int32_t loadI32(const unsigned char* p) {
    std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}
inline void storeU64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void storeI32(unsigned char* p, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A fresh image header: marker, the name cut to 254 bytes, the format value
// and revision 0.
inline void makeImageHeader(unsigned char* out, std::string_view name, std::uint64_t formatVersion) {
    std::memset(out, 0, HEADER_SIZE);
    storeI32(out + HEADER_MARKER_OFFSET, MARKER);
    std::memcpy(out + HEADER_NAME_OFFSET, name.data(), name.size() < MAX_NAME_LENGTH ? name.size() : MAX_NAME_LENGTH);
    storeU64(out + HEADER_FORMAT_OFFSET, formatVersion);
    storeU64(out + HEADER_REVISION_OFFSET, 0);
}

// Whether the first HEADER_SIZE bytes of a file are an image header: the
// marker and a format value of 1 (or `formatVersion`, the value the opener
// would create).
inline bool validImageHeader(const unsigned char* header, std::uint64_t formatVersion) {
    if (loadI32(header + HEADER_MARKER_OFFSET) != MARKER) return false;
    std::uint64_t format = loadU64(header + HEADER_FORMAT_OFFSET);
    return format == 1 || format == formatVersion;
}

}  // namespace ombrel::image
