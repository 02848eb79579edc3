#pragma once
// uuid::uuid — a 16-byte UUID value over libuuid.
//
// Stored and sent as its 16 raw bytes (bytes()); the text form is the standard
// 36-character lowercase form with hyphens. The text is kept beside the bytes
// so c_str() is a plain read that stays valid for the object's life (until
// the value changes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ombrel_export.h"

namespace uuid {

class OMBREL_API uuid {
public:
    static constexpr std::size_t SIZE = 16;

    uuid();                                 // all zero
    explicit uuid(const unsigned char* raw);  // copies SIZE bytes
    uuid(const uuid& other);
    uuid& operator=(const uuid& other);

    // A new random (version 4) UUID.
    static uuid generate();
    // Parses the 36-character text form (either case). Invalid text gives the
    // all-zero UUID and, when ok is given, *ok = false.
    static uuid parse(std::string_view text, bool* ok = nullptr);

    bool empty() const;  // all sixteen bytes zero
    void clear();
    const char* c_str() const { return text_; }
    std::string str() const { return std::string(text_, 36); }
    const unsigned char* bytes() const { return bytes_; }

    bool operator==(const uuid& other) const;
    bool operator==(const unsigned char* raw) const;  // compares SIZE bytes
    bool operator!=(const uuid& other) const { return !(*this == other); }
    bool operator<(const uuid& other) const;

private:
    void render();

    unsigned char bytes_[SIZE];
    char text_[37];
};

// Folds the sixteen bytes, first byte first, as h = h * 131 + byte.
inline std::uint64_t foldBytes(const unsigned char* raw) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < uuid::SIZE; ++i) h = h * 131 + raw[i];
    return h;
}

// Hash for unordered containers keyed by uuid.
struct hash {
    std::size_t operator()(const uuid& id) const { return foldBytes(id.bytes()); }
};

}  // namespace uuid
