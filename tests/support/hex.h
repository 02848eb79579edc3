#pragma once
// Hex helpers for tests: byte vectors to and from hex text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_hex {

// Hex digits in pairs; anything else (spaces) is skipped.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

template <typename Bytes>
std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[static_cast<std::uint8_t>(b) >> 4];
        s += digits[static_cast<std::uint8_t>(b) & 15];
    }
    return s;
}

// Hex with a space between octets, as the tables are written.
template <typename Bytes>
std::string spaced(const Bytes& bytes) {
    std::string plain = toHex(bytes), s;
    for (std::size_t i = 0; i < plain.size(); i += 2) {
        if (i) s += ' ';
        s.append(plain, i, 2);
    }
    return s;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace test_hex
