#pragma once
// Helpers shared by the fuzz targets: invariant checks that abort (so
// libFuzzer and the replay both report the input), a bounded reader for
// structured inputs, a scratch directory per process, and silencing of the
// store's informational output.
//
// Each target defines LLVMFuzzerTestOneInput (and may define
// LLVMFuzzerInitialize); it must not keep state between inputs that changes
// what a later input does, beyond caches the system keeps itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::fuzz {

[[noreturn]] inline void failed(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                  \
    do {                                                                          \
        if (!(cond)) ::ombrel::fuzz::failed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

// Reads fields off the front of an input; past the end everything is zero or
// empty, so any input is a valid encoding of some structure.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return size_ - pos_; }
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
    std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) | static_cast<std::uint64_t>(u32()) << 32; }
    bool flag() { return u8() & 1; }
    // Up to `n` bytes.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > remaining()) n = remaining();
        std::span<const std::uint8_t> out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    // A length-prefixed (one byte) piece.
    std::vector<std::uint8_t> bytes() {
        auto s = take(u8());
        return {s.begin(), s.end()};
    }
    std::string text() {
        auto s = take(u8());
        return {s.begin(), s.end()};
    }
    std::span<const std::uint8_t> rest() { return take(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A directory made on first use and removed at normal exit.
const std::string& scratchDir();
// scratchDir() + "/" + name
std::string scratchFile(const std::string& name);
// Writes bytes as the whole content of a file (replacing it).
void writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Sends standard output to /dev/null (the store prints the size of every
// record it erases there). Standard error stays: sanitizer reports go there.
void silenceStdout();

}  // namespace ombrel::fuzz
