#include "directory/standard_keys.h"

#include <algorithm>
#include <charconv>

#include "platform/wirelay/crypto/secure.h"

namespace ombrel {

namespace {

constexpr std::string_view VERSION = "v1";
constexpr char SEPARATOR = ';';
constexpr char KEY_SEPARATOR = ':';
constexpr std::size_t DIGEST_LENGTH = 128;

void appendHex(std::string& out, const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: an even number of hex digits and nothing else.
bool parseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

StandardKeys::StandardKeys(std::string madeFor, std::string salt, std::vector<StandardKey> keys)
    : madeFor_(std::move(madeFor)), salt_(std::move(salt)), keys_(std::move(keys)) {}

StandardKeys::~StandardKeys() { wipe(); }

void StandardKeys::wipe() {
    for (StandardKey& k : keys_) wirelay::secure_zero(k.key);
}

std::string StandardKeys::encode() const {
    std::string out(VERSION);
    out.push_back(SEPARATOR);
    out += madeFor_;
    out.push_back(SEPARATOR);
    appendHex(out, reinterpret_cast<const std::uint8_t*>(salt_.data()), salt_.size());
    for (const StandardKey& k : keys_) {
        out.push_back(SEPARATOR);
        out += std::to_string(k.enctype);
        out.push_back(KEY_SEPARATOR);
        appendHex(out, k.key.data(), k.key.size());
    }
    return out;
}

std::optional<StandardKeys> StandardKeys::decode(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, SEPARATOR);
    if (parts.size() < 4 || parts[0] != VERSION) return std::nullopt;
    if (parts[1].size() != DIGEST_LENGTH || !isLowerHex(parts[1])) return std::nullopt;

    StandardKeys result;
    result.madeFor_ = std::string(parts[1]);
    std::vector<std::uint8_t> salt;
    if (!parseHex(parts[2], salt)) return std::nullopt;
    result.salt_.assign(salt.begin(), salt.end());

    for (std::size_t i = 3; i < parts.size(); ++i) {
        const std::string_view entry = parts[i];
        const std::size_t colon = entry.find(KEY_SEPARATOR);
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        StandardKey key;
        const char* first = entry.data();
        const char* last = entry.data() + colon;
        auto [end, error] = std::from_chars(first, last, key.enctype);
        if (error != std::errc() || end != last || key.enctype <= 0) return std::nullopt;
        if (result.find(key.enctype) != nullptr) return std::nullopt;
        if (!parseHex(entry.substr(colon + 1), key.key)) return std::nullopt;
        if (key.key.size() != 16 && key.key.size() != 32) return std::nullopt;
        result.keys_.push_back(std::move(key));
    }
    return result;
}

bool StandardKeys::currentFor(std::string_view pwhash) const {
    if (keys_.empty() || madeFor_.empty()) return false;
    return wirelay::constant_time_equal(
        {reinterpret_cast<const std::uint8_t*>(madeFor_.data()), madeFor_.size()},
        {reinterpret_cast<const std::uint8_t*>(pwhash.data()), pwhash.size()});
}

const StandardKey* StandardKeys::find(std::int32_t enctype) const {
    for (const StandardKey& k : keys_)
        if (k.enctype == enctype) return &k;
    return nullptr;
}

}  // namespace ombrel
