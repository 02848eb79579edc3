#include "krb5/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "hex.h"
#include "platform/wirelay/crypto/aes.h"
#include "platform/wirelay/crypto/hmac.h"
#include "platform/wirelay/net_exception.h"
#include "vectors.h"

using namespace ombrel;
using namespace krb5_test;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto E17 = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
constexpr auto E18 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
constexpr auto E19 = Krb5EncType::AES128_CTS_HMAC_SHA256_128;
constexpr auto E20 = Krb5EncType::AES256_CTS_HMAC_SHA384_192;
Krb5EncType etype(int n) { return static_cast<Krb5EncType>(n); }

const std::vector<std::uint8_t> KEY128 = fromHex("42263c6e89f4fc28b8df68ee09799f15");
const std::vector<std::uint8_t> KEY256 = fromHex("fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161");

std::string decryptError(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& c, Krb5KeyUsage u) {
    const auto result = Krb5Crypto::decrypt(key, c, u);
    if (result) return "no error";
    EXPECT_TRUE(result.plain.empty());
    return result.reason();
}

const std::string HMAC_FAILED = "Krb5Crypto::decrypt: HMAC-SHA1-96 verification failed";
const std::string TOO_SHORT = "Krb5Crypto::decrypt: ciphertext too short";

std::vector<std::uint8_t> usageConstant(std::uint32_t usage, std::uint8_t selector) {
    return {static_cast<std::uint8_t>(usage >> 24), static_cast<std::uint8_t>(usage >> 16),
            static_cast<std::uint8_t>(usage >> 8), static_cast<std::uint8_t>(usage), selector};
}

// The confounder of a ciphertext made by encrypt (the first 16 plaintext
// bytes under Ke).
std::vector<std::uint8_t> confounderOf(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& c,
                                       std::uint32_t usage) {
    const auto ke = Krb5Crypto::dk(key, usageConstant(usage, 0xAA), key.size());
    const std::vector<std::uint8_t> body(c.begin(), c.end() - 12), zero(16, 0);
    const auto data = wirelay::aes256(ke).decryptCTS(body, zero);
    return {data.begin(), data.begin() + 16};
}

}  // namespace

TEST(Krb5Crypto, NfoldMatchesRfc3961Vectors) {
    for (const auto& v : NFOLD_VECTORS)
        EXPECT_EQ(toHex(Krb5Crypto::nfold(bytesOf(v.input), v.bits / 8)), v.output) << v.input << " " << v.bits;
}

TEST(Krb5Crypto, NfoldOfUnusualSizes) {
    // Folding to the input's own size is the identity; an empty input gives zeros.
    const auto in = fromHex("0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(Krb5Crypto::nfold(in, 16), in);
    EXPECT_EQ(toHex(Krb5Crypto::nfold({}, 4)), "00000000");
    EXPECT_TRUE(Krb5Crypto::nfold(in, 0).empty());
}

TEST(Krb5Crypto, Pbkdf2AndDkMatchRfc3962AppendixB) {
    static const std::uint8_t KERBEROS[] = {'k', 'e', 'r', 'b', 'e', 'r', 'o', 's'};
    for (const auto& v : S2K_VECTORS) {
        const auto salt = bytesOf(v.salt);
        const auto t256 = Krb5Crypto::pbkdf2HmacSha1(v.password, salt, v.iterations, 32);
        const auto t128 = Krb5Crypto::pbkdf2HmacSha1(v.password, salt, v.iterations, 16);
        EXPECT_EQ(toHex(t256), v.pbkdf2_256) << v.iterations << " " << v.password;
        EXPECT_EQ(toHex(t128), std::string(v.pbkdf2_256, 32)) << v.iterations;
        EXPECT_EQ(toHex(Krb5Crypto::dk(t128, KERBEROS, 16)), v.key128) << v.iterations << " " << v.password;
        EXPECT_EQ(toHex(Krb5Crypto::dk(t256, KERBEROS, 32)), v.key256) << v.iterations << " " << v.password;
    }
}

TEST(Krb5Crypto, String2KeyIsThePbkdf2AndDkProcedureAt4096Iterations) {
    static const std::uint8_t KERBEROS[] = {'k', 'e', 'r', 'b', 'e', 'r', 'o', 's'};
    const auto salt = bytesOf("ATHENA.MIT.EDUraeburn");
    for (auto e : {E17, E18}) {
        const std::size_t len = Krb5Crypto::keyLength(e);
        const auto expected = Krb5Crypto::dk(Krb5Crypto::pbkdf2HmacSha1("password", salt, 4096, len), KERBEROS, len);
        const auto key = Krb5Crypto::string2key("password", "ATHENA.MIT.EDUraeburn", e);
        EXPECT_EQ(key.size(), len);
        EXPECT_EQ(key, expected);
    }
    // What MIT's ktutil writes for password "password", salt EXAMPLE.COMalice.
    EXPECT_EQ(toHex(Krb5Crypto::string2key("password", "EXAMPLE.COMalice", E18)),
              "26071f2dbfbecdded379cf9d227ed0f8dde26f8beaa0b9a650c5af6f274b1b1e");
}

// RFC 8009 appendix A: string-to-key, key derivation, encryption with the
// given confounders and checksums, all with key usage 2.
TEST(Krb5Crypto, AesSha2EnctypesMatchRfc8009AppendixA) {
    auto h = [](const char* spaced) {
        std::string compact;
        for (const char* p = spaced; *p; ++p)
            if (*p != ' ') compact += *p;
        return fromHex(compact);
    };
    Bytes saltBytes = h("10 DF 9D D7 83 E5 BC 8A CE A1 73 0E 74 35 5F 61");
    const std::string raeburn = "ATHENA.MIT.EDUraeburn";
    saltBytes.insert(saltBytes.end(), raeburn.begin(), raeburn.end());
    const std::string salt(saltBytes.begin(), saltBytes.end());
    EXPECT_EQ(Krb5Crypto::string2key("password", salt, E19), h("08 9B CA 48 B1 05 EA 6E A7 7C A5 D2 F3 9D C5 E7"));
    EXPECT_EQ(Krb5Crypto::string2key("password", salt, E20),
              h("45 BD 80 6D BF 6A 83 3A 9C FF C1 C9 45 89 A2 22 36 7A 79 BC 21 C4 13 71 89 06 E9 F5 78 A7 84 67"));

    const Bytes key19 = h("37 05 D9 60 80 C1 77 28 A0 E8 00 EA B6 E0 D2 3C");
    const Bytes key20 = h("6D 40 4D 37 FA F7 9F 9D F0 D3 35 68 D3 20 66 98 00 EB 48 36 47 2E A8 A0 26 D1 6B 71 82 46 0C 52");
    const Bytes input = h("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");
    const auto usage = static_cast<Krb5KeyUsage>(2);

    struct Encryption {
        Krb5EncType etype;
        std::size_t plainLength;
        const char* confounder;
        const char* ciphertext;
    } encryptions[] = {
        {E19, 0, "7E 58 95 EA F2 67 24 35 BA D8 17 F5 45 A3 71 48",
         "EF 85 FB 89 0B B8 47 2F 4D AB 20 39 4D CA 78 1D AD 87 7E DA 39 D5 0C 87 0C 0D 5A 0A 8E 48 C7 18"},
        {E19, 6, "7B CA 28 5E 2F D4 13 0F B5 5B 1A 5C 83 BC 5B 24",
         "84 D7 F3 07 54 ED 98 7B AB 0B F3 50 6B EB 09 CF B5 54 02 CE F7 E6 87 7C E9 9E 24 7E 52 D1 6E D4 42 1D FD F8 97 "
         "6C"},
        {E19, 16, "56 AB 21 71 3F F6 2C 0A 14 57 20 0F 6F A9 94 8F",
         "35 17 D6 40 F5 0D DC 8A D3 62 87 22 B3 56 9D 2A E0 74 93 FA 82 63 25 40 80 EA 65 C1 00 8E 8F C2 95 FB 48 52 E7 "
         "D8 3E 1E 7C 48 C3 7E EB E6 B0 D3"},
        {E19, 21, "A7 A4 E2 9A 47 28 CE 10 66 4F B6 4E 49 AD 3F AC",
         "72 0F 73 B1 8D 98 59 CD 6C CB 43 46 11 5C D3 36 C7 0F 58 ED C0 C4 43 7C 55 73 54 4C 31 C8 13 BC E1 E6 D0 72 C1 "
         "86 B3 9A 41 3C 2F 92 CA 9B 83 34 A2 87 FF CB FC"},
        {E20, 0, "F7 64 E9 FA 15 C2 76 47 8B 2C 7D 0C 4E 5F 58 E4",
         "41 F5 3F A5 BF E7 02 6D 91 FA F9 BE 95 91 95 A0 58 70 72 73 A9 6A 40 F0 A0 19 60 62 1A C6 12 74 8B 9B BF BE 7E "
         "B4 CE 3C"},
        {E20, 6, "B8 0D 32 51 C1 F6 47 14 94 25 6F FE 71 2D 0B 9A",
         "4E D7 B3 7C 2B CA C8 F7 4F 23 C1 CF 07 E6 2B C7 B7 5F B3 F6 37 B9 F5 59 C7 F6 64 F6 9E AB 7B 60 92 23 75 26 EA "
         "0D 1F 61 CB 20 D6 9D 10 F2"},
        {E20, 16, "53 BF 8A 0D 10 52 65 D4 E2 76 42 86 24 CE 5E 63",
         "BC 47 FF EC 79 98 EB 91 E8 11 5C F8 D1 9D AC 4B BB E2 E1 63 E8 7D D3 7F 49 BE CA 92 02 77 64 F6 8C F5 1F 14 D7 "
         "98 C2 27 3F 35 DF 57 4D 1F 93 2E 40 C4 FF 25 5B 36 A2 66"},
        {E20, 21, "76 3E 65 36 7E 86 4F 02 F5 51 53 C7 E3 B5 8A F1",
         "40 01 3E 2D F5 8E 87 51 95 7D 28 78 BC D2 D6 FE 10 1C CF D5 56 CB 1E AE 79 DB 3C 3E E8 64 29 F2 B2 A6 02 AC 86 "
         "FE F6 EC B6 47 D6 29 5F AE 07 7A 1F EB 51 75 08 D2 C1 6B 41 92 E0 1F 62"},
    };
    for (const Encryption& v : encryptions) {
        const Bytes& key = v.etype == E19 ? key19 : key20;
        const Bytes plain(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(v.plainLength));
        const Bytes cipher = h(v.ciphertext);
        EXPECT_EQ(Krb5Crypto::encryptWithConfounder(v.etype, key, h(v.confounder), plain, usage), cipher)
            << static_cast<int>(v.etype) << " " << v.plainLength;
        const auto opened = Krb5Crypto::decrypt(v.etype, key, cipher, usage);
        ASSERT_TRUE(opened) << opened.reason();
        EXPECT_EQ(opened.plain, plain);
        // A random confounder still decrypts; any changed octet does not.
        Bytes fresh = Krb5Crypto::encrypt(v.etype, key, plain, usage);
        EXPECT_EQ(fresh.size(), plain.size() + Krb5Crypto::ciphertextOverhead(v.etype));
        EXPECT_EQ(Krb5Crypto::decrypt(v.etype, key, fresh, usage).plain, plain);
        for (std::size_t i = 0; i < fresh.size(); i += 7) {
            Bytes bad = fresh;
            bad[i] ^= 0x01;
            EXPECT_EQ(std::string(Krb5Crypto::decrypt(v.etype, key, bad, usage).reason()),
                      "Krb5Crypto::decrypt: HMAC-SHA2 verification failed");
        }
    }

    EXPECT_EQ(Krb5Crypto::checksum(E19, key19, input, usage), h("D7 83 67 18 66 43 D6 7B 41 1C BA 91 39 FC 1D EE"));
    EXPECT_EQ(Krb5Crypto::checksum(E20, key20, input, usage),
              h("45 EE 79 15 67 EE FC A3 7F 4A C1 E0 22 2D E8 0D 43 C3 BF A0 66 99 67 2A"));
    EXPECT_TRUE(Krb5Crypto::verifyChecksum(E20, key20, input, Krb5Crypto::checksum(E20, key20, input, usage), usage));
    EXPECT_FALSE(Krb5Crypto::verifyChecksum(E20, key20, input, Krb5Crypto::checksum(E19, key19, input, usage), usage));
}

TEST(Krb5Crypto, SupportedEnctypesStrongestFirst) {
    const auto list = Krb5Crypto::supportedEnctypes();
    EXPECT_EQ(std::vector<Krb5EncType>(list.begin(), list.end()), (std::vector<Krb5EncType>{E20, E18, E19, E17}));
    for (auto e : list) EXPECT_TRUE(Krb5Crypto::isSupported(e));
    EXPECT_FALSE(Krb5Crypto::isSupported(etype(23)));
    EXPECT_EQ(Krb5Crypto::checksumType(E17), 15);
    EXPECT_EQ(Krb5Crypto::checksumType(E18), 16);
    EXPECT_EQ(Krb5Crypto::checksumType(E19), 19);
    EXPECT_EQ(Krb5Crypto::checksumType(E20), 20);
    EXPECT_EQ(Krb5Crypto::checksumType(etype(23)), 0);
}

TEST(Krb5Crypto, DkLengthsAndDeriveKey) {
    const auto c = usageConstant(2, 0xAA);
    EXPECT_TRUE(Krb5Crypto::dk(KEY256, c, 0).empty());
    const auto k40 = Krb5Crypto::dk(KEY256, c, 40);
    ASSERT_EQ(k40.size(), 40u);
    EXPECT_EQ(std::vector<std::uint8_t>(k40.begin(), k40.begin() + 32), Krb5Crypto::dk(KEY256, c, 32));
    // deriveKey is DK with the 0xAA constant, sized by the enctype.
    EXPECT_EQ(Krb5Crypto::deriveKey(KEY256, Krb5KeyUsage::KDC_REP_TICKET, E18), Krb5Crypto::dk(KEY256, c, 32));
    EXPECT_EQ(Krb5Crypto::deriveKey(KEY256, Krb5KeyUsage::KDC_REP_TICKET, E17), Krb5Crypto::dk(KEY256, c, 16));
    EXPECT_EQ(Krb5Crypto::deriveKey(KEY128, Krb5KeyUsage::KDC_REP_TICKET, E20).size(), 32u);
    // A key that is neither 16 nor 32 bytes is refused by the AES layer.
    EXPECT_THROW(Krb5Crypto::dk(std::vector<std::uint8_t>(24), c, 16), wirelay::NetException);
}

TEST(Krb5Crypto, KeyLengthAndEncTypeSelection) {
    const std::pair<int, std::size_t> lengths[] = {{17, 16}, {18, 32}, {19, 16}, {20, 32}, {23, 16}, {0, 16}};
    for (auto [e, len] : lengths) EXPECT_EQ(Krb5Crypto::keyLength(etype(e)), len) << e;

    const struct {
        std::vector<int> list;
        int chosen;
    } cases[] = {{{17, 18}, 18}, {{19, 17}, 17}, {{19, 20}, 20}, {{19}, 19}, {{23, 16}, 23}, {{}, 18},
                 {{23, 17, 18}, 18}, {{-1}, -1}};
    for (const auto& c : cases) {
        std::vector<Krb5EncType> list;
        for (int e : c.list) list.push_back(etype(e));
        EXPECT_EQ(static_cast<int>(Krb5Crypto::selectEncType(list)), c.chosen);
    }
}

TEST(Krb5Crypto, EncryptDecryptRoundTripsWithTheDocumentedLayout) {
    for (const auto* key : {&KEY128, &KEY256}) {
        for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 200, 1000}) {
            std::vector<std::uint8_t> plain(n);
            for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i ^ 0x5c);
            const auto c = Krb5Crypto::encrypt(*key, plain, Krb5KeyUsage::AS_REP_ENC_PART);
            ASSERT_EQ(c.size(), n + 28);
            EXPECT_EQ(Krb5Crypto::decrypt(*key, c, Krb5KeyUsage::AS_REP_ENC_PART).plain, plain) << n;

            // Rebuild the layout from the documented parts: CTS under Ke of
            // confounder || plaintext, then 12 bytes of HMAC under Ki.
            const std::size_t L = key->size();
            const auto ke = Krb5Crypto::dk(*key, usageConstant(3, 0xAA), L);
            const auto ki = Krb5Crypto::dk(*key, usageConstant(3, 0x55), L);
            const std::vector<std::uint8_t> body(c.begin(), c.end() - 12);
            const std::vector<std::uint8_t> zero(16, 0);
            const auto data = L == 16 ? wirelay::aes128(ke).decryptCTS(body, zero) : wirelay::aes256(ke).decryptCTS(body, zero);
            EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 16, data.end()), plain);
            const auto mac = wirelay::hmac_sha1(ki, data);
            EXPECT_EQ(std::vector<std::uint8_t>(mac.begin(), mac.begin() + 12),
                      std::vector<std::uint8_t>(c.end() - 12, c.end()));
        }
    }
}

TEST(Krb5Crypto, FreshConfounderEveryTime) {
    const auto plain = bytesOf("same text");
    const auto a = Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AP_REP_ENC_PART);
    const auto b = Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AP_REP_ENC_PART);
    EXPECT_NE(a, b);
    EXPECT_EQ(Krb5Crypto::decrypt(KEY256, a, Krb5KeyUsage::AP_REP_ENC_PART).plain, plain);
    EXPECT_EQ(Krb5Crypto::decrypt(KEY256, b, Krb5KeyUsage::AP_REP_ENC_PART).plain, plain);
}

TEST(Krb5Crypto, AnyAlteredOctetFailsIntegrity) {
    for (const auto* key : {&KEY128, &KEY256}) {
        const auto c = Krb5Crypto::encrypt(*key, bytesOf("timestamp!"), Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
        for (std::size_t i = 0; i < c.size(); ++i) {
            for (std::uint8_t mask : {0x01, 0x80}) {
                auto bad = c;
                bad[i] ^= mask;
                EXPECT_EQ(decryptError(*key, bad, Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP), HMAC_FAILED) << i;
            }
        }
    }
}

TEST(Krb5Crypto, WrongKeyUsageOrLengthIsRefused) {
    const auto c = Krb5Crypto::encrypt(KEY256, bytesOf("ticket"), Krb5KeyUsage::KDC_REP_TICKET);
    EXPECT_EQ(decryptError(KEY256, c, Krb5KeyUsage::AS_REP_ENC_PART), HMAC_FAILED);
    auto otherKey = KEY256;
    otherKey[31] ^= 1;
    EXPECT_EQ(decryptError(otherKey, c, Krb5KeyUsage::KDC_REP_TICKET), HMAC_FAILED);
    // Too short is reported before any key is touched: even an unusable key
    // gives this message.
    EXPECT_EQ(decryptError(std::vector<std::uint8_t>(3), std::vector<std::uint8_t>(27), Krb5KeyUsage::KDC_REP_TICKET),
              TOO_SHORT);
    EXPECT_EQ(decryptError(KEY256, {}, Krb5KeyUsage::KDC_REP_TICKET), TOO_SHORT);
    // A key of neither AES length is a failed decryption, not an exception.
    EXPECT_EQ(decryptError(std::vector<std::uint8_t>(24), c, Krb5KeyUsage::KDC_REP_TICKET),
              "Krb5Crypto::decrypt: unusable key length");
    // Exactly 28 bytes is long enough to be checked (and fails the HMAC).
    EXPECT_EQ(decryptError(KEY256, std::vector<std::uint8_t>(28), Krb5KeyUsage::KDC_REP_TICKET), HMAC_FAILED);
    // A truncated ciphertext no longer verifies.
    EXPECT_EQ(decryptError(KEY256, std::vector<std::uint8_t>(c.begin(), c.end() - 1), Krb5KeyUsage::KDC_REP_TICKET),
              HMAC_FAILED);
}

TEST(Krb5Crypto, ChecksumIsHmacUnderKcAndVerifies) {
    const auto data = bytesOf("some request body");
    for (const auto* key : {&KEY128, &KEY256}) {
        const auto sum = Krb5Crypto::checksum(*key, data, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM);
        ASSERT_EQ(sum.size(), 12u);
        const auto kc = Krb5Crypto::dk(*key, usageConstant(6, 0x99), key->size());
        const auto mac = wirelay::hmac_sha1(kc, data);
        EXPECT_EQ(sum, std::vector<std::uint8_t>(mac.begin(), mac.begin() + 12));

        EXPECT_TRUE(Krb5Crypto::verifyChecksum(*key, data, sum, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM));
        EXPECT_FALSE(Krb5Crypto::verifyChecksum(*key, data, std::vector<std::uint8_t>(sum.begin(), sum.end() - 1),
                                                Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM));
        auto longer = sum;
        longer.push_back(0);
        EXPECT_FALSE(Krb5Crypto::verifyChecksum(*key, data, longer, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM));
        auto flipped = sum;
        flipped[11] ^= 1;
        EXPECT_FALSE(Krb5Crypto::verifyChecksum(*key, data, flipped, Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM));
        EXPECT_FALSE(Krb5Crypto::verifyChecksum(*key, data, sum, Krb5KeyUsage::AP_REQ_AUTH_CKSUM));
        EXPECT_FALSE(Krb5Crypto::verifyChecksum(*key, bytesOf("some request bodz"), sum,
                                                Krb5KeyUsage::TGS_REQ_PA_TGS_REQ_CKSUM));
    }
}

TEST(Krb5Crypto, RandomSourcesGiveWhatWasAskedFor) {
    EXPECT_TRUE(Krb5Crypto::randomBytes(0).empty());
    EXPECT_EQ(Krb5Crypto::randomBytes(1).size(), 1u);
    const auto big = Krb5Crypto::randomBytes(4096);
    ASSERT_EQ(big.size(), 4096u);
    std::set<std::uint8_t> values(big.begin(), big.end());
    EXPECT_GT(values.size(), 200u);  // 4096 random octets cover nearly every value
    EXPECT_NE(Krb5Crypto::randomBytes(32), Krb5Crypto::randomBytes(32));

    std::set<std::uint32_t> nonces;
    bool topBit = false;
    for (int i = 0; i < 64; ++i) {
        const auto n = Krb5Crypto::randomNonce();
        nonces.insert(n);
        topBit = topBit || (n & 0x80000000u);
    }
    EXPECT_GT(nonces.size(), 60u);
    EXPECT_TRUE(topBit);  // the top bit is not cleared (fails with odds 2^-64)

    for (auto e : {E17, E18, E19, E20, etype(23)}) {
        const auto k = Krb5Crypto::generateSessionKey(e);
        EXPECT_EQ(k.enctype, e);
        EXPECT_EQ(k.keyvalue.size(), Krb5Crypto::keyLength(e));
    }
}

TEST(Krb5Crypto, AForkedChildNeverRepeatsTheParentsConfounders) {
    const auto plain = bytesOf("x");
    // Warm this thread's confounder buffer, then fork.
    Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AS_REP_ENC_PART);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const auto c = Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AS_REP_ENC_PART);
        const auto conf = confounderOf(KEY256, c, 3);
        const bool ok = write(fds[1], conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const auto mine = confounderOf(KEY256, Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AS_REP_ENC_PART), 3);
    std::vector<std::uint8_t> child(16);
    std::size_t got = 0;
    while (got < child.size()) {
        const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 16u);
    EXPECT_NE(child, mine);
    // Consecutive confounders in one process differ too.
    const auto a = confounderOf(KEY256, Krb5Crypto::encrypt(KEY256, plain, Krb5KeyUsage::AS_REP_ENC_PART), 3);
    EXPECT_NE(a, mine);
}

TEST(Krb5Crypto, ConcurrentCallersGetCorrectResults) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const auto& key = (t % 2) ? KEY256 : KEY128;
            std::vector<std::uint8_t> plain(50 + t, static_cast<std::uint8_t>(t));
            const auto expectedSum = Krb5Crypto::checksum(key, plain, Krb5KeyUsage::AP_REQ_AUTH_CKSUM);
            for (int i = 0; i < 300; ++i) {
                const auto c = Krb5Crypto::encrypt(key, plain, Krb5KeyUsage::TGS_REP_ENC_PART);
                if (Krb5Crypto::decrypt(key, c, Krb5KeyUsage::TGS_REP_ENC_PART).plain != plain) ++failures;
                if (Krb5Crypto::checksum(key, plain, Krb5KeyUsage::AP_REQ_AUTH_CKSUM) != expectedSum) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
