#pragma once
// diag — the one way library code reports a diagnostic line.
//
// Every layer hands its lines to `diag::emit`; the current sink receives them.
// The default sink writes the text and a newline in a single write to
// standard error, or to standard output for `Stream::Out` lines (the store's
// erased-record sizes), so a process that installs nothing sees the same
// bytes on the same streams as it always did. A host replaces the sink with
// `setSink` to send lines elsewhere: the command line, a test, syslog or
// journald. Sinks are called on whatever thread emits, possibly several at
// once; `setSink` may run concurrently with emitters, and a line emitted
// while the sink is being replaced reaches either the old or the new one.
//
// `visible` makes outside text (principal names, peer ids, e-text) safe to
// put into a line or on a terminal: no control character survives, so such
// text can neither start a forged line nor send escape sequences.

#include <functional>
#include <string>
#include <string_view>

#include "ombrel_export.h"

namespace ombrel::diag {

// The stream the default sink writes a line to.
enum class Stream { Out, Err };

struct Line {
    std::string_view source;  // the layer: "store", "directory", "kdc", "krb5-client",
                              // "cluster", "stripefold", "wirelay", "plugin"
    std::string_view text;    // one line without its newline
    Stream stream = Stream::Err;
};

// Receives each line; must not throw (what it throws is dropped).
using Sink = std::function<void(const Line&)>;

// Replaces the sink; an empty function brings back the default.
OMBREL_API void setSink(Sink sink);
// The sink in use; empty while the default is.
OMBREL_API Sink currentSink();

// The default sink's action, for hosts that filter and pass the rest on.
OMBREL_API void writeDefault(const Line& line) noexcept;

// Hands one line to the current sink. Never throws.
OMBREL_API void emit(std::string_view source, std::string_view text, Stream stream = Stream::Err) noexcept;

// Outside text with every control character shown as an escape: "\n", "\r",
// "\t", "\xNN" for the other C0 bytes (ESC is "\x1b") and DEL, "\u00NN" for
// the C1 controls U+0080..U+009F, and "\xNN" for bytes that are not valid
// UTF-8. Printable ASCII and valid UTF-8 pass unchanged.
OMBREL_API std::string visible(std::string_view outside);

// The sink in use while it lives, the previous sink (or the default) after,
// for tests and hosts that capture lines for a stretch of work.
class OMBREL_API ScopedSink {
public:
    explicit ScopedSink(Sink sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    Sink previous_;
};

}  // namespace ombrel::diag
