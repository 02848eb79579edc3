#include "platform/diag/diag.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace ombrel::diag {

namespace {

// The installed sink. Emitters copy the pointer under the mutex and call the
// sink outside it, so a sink may itself emit or replace the sink. The state
// is never destroyed: lines emitted from static destructors still find it.
struct State {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

State& state() {
    static State* s = new State;
    return *s;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence starting at text[i] and its code point,
// or 0 when the bytes there are not one (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t utf8Sequence(std::string_view text, std::size_t i, unsigned& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    std::size_t length;
    unsigned min;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned next = byte(i + k);
        if ((next & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

}  // namespace

void setSink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink.swap(next);
    // The old sink is released here or by the last emitter still calling it.
}

Sink currentSink() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.sink ? *s.sink : Sink();
}

void writeDefault(const Line& line) noexcept {
    // One write per line, so lines of different threads never cut into each
    // other; standard output is flushed at once, as a report line there is
    // read by the caller as soon as it is written.
    std::FILE* stream = line.stream == Stream::Out ? stdout : stderr;
    std::string text;
    try {
        text.reserve(line.text.size() + 1);
        text.append(line.text);
        text += '\n';
    } catch (...) {
        // Out of memory: write the line in two pieces rather than lose it.
        std::fwrite(line.text.data(), 1, line.text.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    if (line.stream == Stream::Out) std::fflush(stream);
}

void emit(std::string_view source, std::string_view text, Stream stream) noexcept {
    const Line line{source, text, stream};
    std::shared_ptr<const Sink> sink;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    if (!sink) {
        writeDefault(line);
        return;
    }
    try {
        (*sink)(line);
    } catch (...) {
        // A failing sink has nowhere to report to; the caller's work goes on.
    }
}

std::string visible(std::string_view outside) {
    std::string out;
    out.reserve(outside.size());
    for (std::size_t i = 0; i < outside.size();) {
        const auto c = static_cast<unsigned char>(outside[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x80) {
            appendHex(out, "\\x", c, 2), ++i;
        } else {
            unsigned codePoint = 0;
            const std::size_t length = utf8Sequence(outside, i, codePoint);
            if (length == 0) {
                appendHex(out, "\\x", c, 2), ++i;
            } else if (codePoint <= 0x9f) {
                appendHex(out, "\\u", codePoint, 4), i += length;
            } else {
                out.append(outside.substr(i, length)), i += length;
            }
        }
    }
    return out;
}

ScopedSink::ScopedSink(Sink sink) : previous_(currentSink()) { setSink(std::move(sink)); }

ScopedSink::~ScopedSink() { setSink(std::move(previous_)); }

}  // namespace ombrel::diag
