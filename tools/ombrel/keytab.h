#pragma once
// Writing MIT keytab files (format 0x502): one entry per key, all integers
// big-endian.

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::cli {

struct KeytabEntry {
    std::vector<std::string> components;  // e.g. {"host", "web.example"}
    std::string realm;
    std::int32_t nameType;  // 1 principal, 2 service instance, 3 service host
    std::uint32_t kvno;
    std::uint16_t enctype;
    std::vector<std::uint8_t> key;
};

// Writes the entries to `path` with mode 0600, replacing the file through a
// temporary one so a reader never sees half a keytab. Throws on failure.
void writeKeytab(const std::string& path, const std::vector<KeytabEntry>& entries);

}  // namespace ombrel::cli
