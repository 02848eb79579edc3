// The derived-key cache and the padata walk shared by the AS and TGS
// exchanges.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kdc_fixture.h"
#include "krb5/long_term_keys.h"
#include "krb5/der.h"

namespace kdc_test {
namespace {

TEST(KdcKeyCache, DerivesOnceAndNeverServesAStaleSecret) {
    KeyCache cache(2);
    Bytes key = cache.derive("secret", "REALMalice", AES256);
    EXPECT_EQ(key, Krb5Crypto::string2key("secret", "REALMalice", AES256));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("secret", "REALMalice", AES256), key);
    // Any change of secret, salt or enctype is another entry.
    EXPECT_FALSE(cache.find("secret2", "REALMalice", AES256));
    EXPECT_FALSE(cache.find("secret", "REALMalicf", AES256));
    EXPECT_FALSE(cache.find("secret", "REALMalice", Krb5EncType::AES128_CTS_HMAC_SHA1_96));
    // Length prefixes keep the split between secret and salt apart.
    cache.insert("ab", "c", AES256, Bytes{1});
    EXPECT_FALSE(cache.find("a", "bc", AES256));
}

TEST(KdcKeyCache, EvictsTheLeastRecentlyUsedWhenFull) {
    KeyCache cache(2);
    cache.insert("a", "s", AES256, Bytes{1});
    cache.insert("b", "s", AES256, Bytes{2});
    ASSERT_TRUE(cache.find("a", "s", AES256));  // a is now the most recent
    cache.insert("c", "s", AES256, Bytes{3});
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("a", "s", AES256));
    EXPECT_FALSE(cache.find("b", "s", AES256));
    EXPECT_EQ(cache.find("c", "s", AES256), Bytes{3});
}

// Threads asking at once for the same few keys: each key is derived exactly
// once, whoever asks first, and every thread gets the right key.
TEST(KdcKeyCache, DerivesEachKeyOnceWhenManyThreadsAskAtOnce) {
    KeyCache cache(KeyCache::DEFAULT_CAPACITY);
    constexpr int SECRETS = 4;
    constexpr int THREADS = 16;
    std::vector<Bytes> expected;
    for (int s = 0; s < SECRETS; ++s)
        expected.push_back(Krb5Crypto::string2key("secret" + std::to_string(s), "REALMuser", AES256));
    std::atomic<int> waiting{THREADS};
    std::vector<std::vector<Bytes>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            waiting--;
            while (waiting > 0) std::this_thread::yield();
            for (int s = 0; s < SECRETS; ++s) {
                const int which = (s + t) % SECRETS;
                got[t].resize(SECRETS);
                got[t][which] = cache.derive("secret" + std::to_string(which), "REALMuser", AES256);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cache.derivations(), static_cast<std::uint64_t>(SECRETS));
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(SECRETS));
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

std::vector<std::pair<std::int32_t, Bytes>> walk(const Bytes& padata, bool* readable = nullptr) {
    std::vector<std::pair<std::int32_t, Bytes>> seen;
    bool ok = walkPaData(padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
        seen.emplace_back(type, Bytes(value.begin(), value.end()));
    });
    if (readable) *readable = ok;
    return seen;
}

TEST(KdcPadataWalk, ReadsElementsByTheDerRules) {
    using Seen = std::vector<std::pair<std::int32_t, Bytes>>;
    struct Case {
        const char* what;
        Bytes padata;
        bool readable;
        Seen seen;
    } cases[] = {
        {"empty", {}, false, {}},
        {"one byte", {0x30}, false, {}},
        {"empty sequence", {0x30, 0x00}, false, {}},
        {"length past the end", {0x30, 0x05, 0x30, 0x00}, false, {}},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false, {}},
        {"one entry", {0x30, 0x0B, 0x30, 0x09, 0xA1, 0x03, 0x02, 0x01, 0x02, 0xA2, 0x02, 0x04, 0x00}, true, {{2, {}}}},
        {"long-form lengths",
         {0x30, 0x81, 0x0E, 0x30, 0x82, 0x00, 0x0A, 0xA1, 0x03, 0x02, 0x01, 0x13, 0xA2, 0x03, 0x04, 0x01, 0x07},
         true,
         {{19, {0x07}}}},
        {"outer element not a sequence: the whole buffer is the list",
         {0xA0, 0x02, 0x05, 0x00, 0x30, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x01, 0x30, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x02},
         true,
         {{1, {}}, {2, {}}}},
        {"non-sequence and empty elements skipped",
         {0x30, 0x0C, 0x04, 0x01, 0x00, 0x30, 0x00, 0x30, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x02},
         true,
         {{2, {}}}},
        {"repeated type: the last counts",
         {0x30, 0x0C, 0x30, 0x0A, 0xA1, 0x03, 0x02, 0x01, 0x01, 0xA1, 0x03, 0x02, 0x01, 0x02},
         true,
         {{2, {}}}},
        {"repeated value: the last counts",
         {0x30, 0x10, 0x30, 0x0E, 0xA1, 0x03, 0x02, 0x01, 0x02, 0xA2, 0x03, 0x04, 0x01, 0x07, 0xA2, 0x02, 0x04, 0x00},
         true,
         {{2, {}}}},
        {"repeated value after the type, then the type again",
         {0x30, 0x16, 0x30, 0x14, 0xA2, 0x03, 0x04, 0x01, 0x07, 0xA1, 0x03, 0x02, 0x01, 0x02, 0xA2, 0x03, 0x04, 0x01,
          0x08, 0xA1, 0x03, 0x02, 0x01, 0x03},
         true,
         {{3, {0x08}}}},
        {"negative and wide types",
         {0x30, 0x0F, 0x30, 0x04, 0xA1, 0x02, 0x02, 0x00, 0x30, 0x07, 0xA1, 0x05, 0x02, 0x03, 0xFF, 0xFF, 0x6A},
         true,
         {{-150, {}}}},
        {"broken element ends the walk",
         {0x30, 0x0A, 0x30, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x02, 0x30, 0x09, 0x00},
         true,
         {{2, {}}}},
        {"no type: not reported", {0x30, 0x06, 0x30, 0x04, 0xA2, 0x02, 0x04, 0x00}, true, {}},
    };
    for (const Case& c : cases) {
        bool readable = false;
        Seen seen = walk(c.padata, &readable);
        EXPECT_EQ(readable, c.readable) << c.what;
        EXPECT_EQ(seen, c.seen) << c.what;
    }
}

}  // namespace
}  // namespace kdc_test
