#pragma once
// Byte codecs shared by every binary format of the system that is not the
// record image: a little-endian writer onto a growing vector and a
// bounds-checked little-endian reader over a span, plus the big-endian
// 64-bit prefix used to turn a digest into a group id.
//
// byte_reader throws std::out_of_range when a field runs past the end (the
// block-store server answers that as a malformed request); callers that
// prefer a refusal ask have() first. byte_writer::short_text throws
// std::length_error beyond 65535 bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wirelay {

class byte_writer {
public:
    explicit byte_writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void raw(const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // u16 length, then the bytes; throws std::length_error beyond 65535 bytes.
    void short_text(std::string_view s) {
        if (s.size() > 0xFFFF) throw std::length_error("text field too long");
        u16(static_cast<std::uint16_t>(s.size()));
        raw(s.data(), s.size());
    }

private:
    void le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

class byte_reader {
public:
    explicit byte_reader(std::span<const std::uint8_t> in) : in_(in) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    std::span<const std::uint8_t> raw(std::size_t n) {
        need(n);
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::string short_text() {
        auto n = u16();
        auto b = raw(n);
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    std::span<const std::uint8_t> rest() { return raw(remaining()); }
    std::size_t remaining() const { return in_.size() - pos_; }
    bool have(std::size_t n) const { return n <= remaining(); }
    bool done() const { return pos_ == in_.size(); }

private:
    void need(std::size_t n) const {
        if (n > in_.size() - pos_) throw std::out_of_range("truncated field");
    }
    std::uint64_t le(int n) {
        need(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// The first eight bytes of a digest (at least eight long), big-endian.
inline std::uint64_t first_u64_be(std::span<const std::uint8_t> digest) {
    if (digest.size() < 8) throw std::out_of_range("truncated field");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return v;
}

}  // namespace wirelay
