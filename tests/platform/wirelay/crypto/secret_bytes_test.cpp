#include "platform/wirelay/crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// This binary's global operator delete looks at one watched block before
// freeing it, so a test can tell whether a buffer was wiped when released.
namespace {
std::atomic<const void*> g_watched{nullptr};
std::size_t g_watchedSize = 0;
std::atomic<int> g_verdict{-1};  // -1 not freed yet, 0 freed with data, 1 freed zeroed

void inspect(void* p) noexcept {
    if (p == nullptr || p != g_watched.load()) return;
    const auto* b = static_cast<const unsigned char*>(p);
    g_verdict = std::all_of(b, b + g_watchedSize, [](unsigned char c) { return c == 0; }) ? 1 : 0;
    g_watched = nullptr;
}

void watch(const void* p, std::size_t size) {
    g_watchedSize = size;
    g_verdict = -1;
    g_watched = p;
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

using wirelay::secret_bytes;
using Plain = std::vector<std::uint8_t>;

TEST(SecretBytes, ABufferIsWipedWhenItIsReleasedAndAPlainVectorIsNot) {
    {
        Plain control(32, 0xAB);
        watch(control.data(), control.size());
    }
    EXPECT_EQ(g_verdict, 0) << "the watch must see unwiped bytes, or the test proves nothing";

    {
        secret_bytes key(32, 0xAB);
        watch(key.data(), key.size());
    }
    EXPECT_EQ(g_verdict, 1) << "destroyed";

    secret_bytes key(Plain(32, 0xCD));
    watch(key.data(), key.size());
    key = Plain(16, 0x01);  // a new value by move
    EXPECT_EQ(g_verdict, 1) << "replaced by move";
    EXPECT_EQ(key, Plain(16, 0x01));

    watch(key.data(), key.size());
    const Plain longer(48, 0x02);
    key = longer;  // a new value by copy, too long for the old buffer
    EXPECT_EQ(g_verdict, 1) << "replaced by copy";
    EXPECT_EQ(key, longer);

    watch(key.data(), key.size());
    key = secret_bytes(Plain(8, 3));
    EXPECT_EQ(g_verdict, 1) << "replaced by another secret";
    watch(key.data(), key.size());
    key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(g_verdict, 1) << "replaced by a list";
}

TEST(SecretBytes, BehavesAsTheVectorItHoldsAndWipesInPlace) {
    Plain plain{1, 2, 3};
    secret_bytes copy(plain);
    secret_bytes moved(Plain{4, 5});
    secret_bytes again = copy;
    EXPECT_EQ(copy, plain);
    EXPECT_EQ(moved, (Plain{4, 5}));
    EXPECT_EQ(again, plain);
    const Plain& asPlain = again;  // binds where a vector is taken
    EXPECT_EQ(asPlain.size(), 3u);
    again = again;  // self-assignment keeps the value
    EXPECT_EQ(again, plain);
    again.wipe();
    EXPECT_EQ(again, Plain(3, 0));
    secret_bytes().wipe();  // an empty one
}
