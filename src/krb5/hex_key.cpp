/*
 * Each pair of digits becomes one byte, the first digit as the high half: "1f" gives 1 * 16 + 15 =
 * 31.
 */
#include "krb5/hex_key.h"

namespace ombrel {

namespace {
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<std::uint8_t> hexDecode(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Written as i + 1 because size() - 1 would wrap around on empty text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = digit(text[i]);
        int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace ombrel
