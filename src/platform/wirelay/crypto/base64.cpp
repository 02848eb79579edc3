#include "platform/wirelay/crypto/base64.h"

#include <array>

namespace wirelay {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t BAD = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = BAD;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto DECODE = makeTable();

}  // namespace

base64& base64::operator<<(std::span<const std::uint8_t> bytes) {
    if (!valid_) {
        data_.clear();
        valid_ = true;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

base64& base64::operator<<(std::string_view text) {
    return *this << std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string base64::encoded() const { return encode(data_); }

bool base64::setEncodedData(std::string_view text) {
    valid_ = decode(text, data_);
    return valid_;
}

const base64& base64::operator>>(std::vector<std::uint8_t>& out) const {
    out = data_;
    return *this;
}

void base64::clear() {
    data_.clear();
    valid_ = true;
}

std::string base64::encode(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool base64::decode(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    // Strip the padding (at most two characters, only at the end).
    std::size_t len = text.size();
    std::size_t pad = 0;
    while (len > 0 && text[len - 1] == '=' && pad < 2) {
        --len;
        ++pad;
    }
    // Padded text must come in whole groups of four.
    if (pad > 0 && (len + pad) % 4 != 0) return false;
    if (len % 4 == 1) return false;
    std::vector<std::uint8_t> result;
    result.reserve(len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t v = DECODE[static_cast<unsigned char>(text[i])];
        if (v == BAD) return false;  // also catches '=' before the end
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            result.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    out = std::move(result);
    return true;
}

}  // namespace wirelay
