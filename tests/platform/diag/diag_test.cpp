#include "platform/diag/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ombrel;

namespace {

struct Captured {
    std::string source;
    std::string text;
    diag::Stream stream;
};

// A sink that keeps every line it receives.
struct Recorder {
    std::mutex mutex;
    std::vector<Captured> lines;
    diag::Sink sink() {
        return [this](const diag::Line& line) {
            std::lock_guard lock(mutex);
            lines.push_back({std::string(line.source), std::string(line.text), line.stream});
        };
    }
};

}  // namespace

TEST(Diag, DefaultSinkWritesEachLineAndItsNewlineOnItsOwnStream) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    diag::emit("store", "6");
    diag::emit("store", "4", diag::Stream::Out);
    diag::emit("kdc", "");
    diag::emit("kdc", "KDC: failed to load domain: x", diag::Stream::Err);
    diag::emit("store", "12", diag::Stream::Out);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "4\n12\n");
    EXPECT_EQ(err, "6\n\nKDC: failed to load domain: x\n");
}

TEST(Diag, ReplacedSinkReceivesTheLinesAndTheStreamsStaySilent) {
    Recorder recorder;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        diag::ScopedSink scoped(recorder.sink());
        diag::emit("store", "312", diag::Stream::Out);
        diag::emit("cluster", "Cluster: peer down");
    }
    diag::emit("plugin", "after");  // the default again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[0].source, "store");
    EXPECT_EQ(recorder.lines[0].text, "312");
    EXPECT_EQ(recorder.lines[0].stream, diag::Stream::Out);
    EXPECT_EQ(recorder.lines[1].source, "cluster");
    EXPECT_EQ(recorder.lines[1].text, "Cluster: peer down");
    EXPECT_EQ(recorder.lines[1].stream, diag::Stream::Err);
    EXPECT_FALSE(diag::currentSink());
}

TEST(Diag, ScopedSinksNestAndAThrowingSinkNeverReachesTheCaller) {
    Recorder outer;
    diag::ScopedSink first(outer.sink());
    {
        diag::ScopedSink second([](const diag::Line&) { throw std::runtime_error("sink broke"); });
        EXPECT_NO_THROW(diag::emit("kdc", "lost"));
    }
    diag::emit("kdc", "kept");
    ASSERT_EQ(outer.lines.size(), 1u);
    EXPECT_EQ(outer.lines[0].text, "kept");
}

TEST(Diag, ASinkMayEmitAndReplaceTheSinkFromInsideACall) {
    Recorder recorder;
    diag::ScopedSink scoped([&](const diag::Line& line) {
        diag::setSink(recorder.sink());  // re-entry would deadlock if the lock were held
        diag::emit("relay", std::string("seen: ") + std::string(line.text));
    });
    diag::emit("kdc", "x");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].text, "seen: x");
}

// Every line reaches exactly one sink while other threads keep replacing it.
TEST(Diag, LinesEmittedWhileTheSinkIsReplacedReachOneSinkEach) {
    std::atomic<int> first{0}, second{0};
    const diag::Sink a = [&](const diag::Line&) { ++first; };
    const diag::Sink b = [&](const diag::Line&) { ++second; };
    diag::ScopedSink scoped(a);
    constexpr int kThreads = 4, kLines = 2000;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) diag::setSink(i % 2 ? a : b);
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t)
        emitters.emplace_back([] {
            for (int i = 0; i < kLines; ++i) diag::emit("test", "line");
        });
    for (auto& t : emitters) t.join();
    done = true;
    swapper.join();
    EXPECT_EQ(first + second, kThreads * kLines);
}

TEST(Diag, VisibleEscapesEveryControlCharacterAndKeepsPrintableText) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"alice@EXAMPLE.ORG", "alice@EXAMPLE.ORG"},
        {"host/a b\\c", "host/a b\\c"},
        {"x\nKDC: failed to load domain", "x\\nKDC: failed to load domain"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},  // valid UTF-8 stays
        {"\xc2\x9b" "31m", "\\u009b31m"},                 // C1 CSI written as UTF-8
        {"\xc2\x85", "\\u0085"},                          // C1 next line
        {"\x9b" "2J", "\\x9b2J"},                          // a raw 8-bit CSI byte
        {"\xc0\x8a", "\\xc0\\x8a"},                        // an overlong newline
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // past U+10FFFF
        {"cut\xe2\x82", "cut\\xe2\\x82"},                  // a sequence cut short
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string shown = diag::visible(c.in);
        EXPECT_EQ(shown, c.out);
        for (unsigned char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "control byte " << int(ch);
    }
}
