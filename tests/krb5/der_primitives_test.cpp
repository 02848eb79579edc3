/*
 * Pins down the DER building blocks one at a time: lengths, integers, strings, times and flags,
 * and the walk over tagged elements. Encoders are compared octet by octet with hex text, and many
 * results go straight back into the matching parser. The value parsers take content without its
 * header, so the tests step over the first two octets of an encoded element before calling them.
 * Writing is strict and minimal while reading is lenient, and the tests fix where that leniency
 * ends and what a failed call leaves in its outputs.
 */
#include <gtest/gtest.h>

#include <limits>

#include "hex.h"
#include "krb5/der.h"

using namespace ombrel;
using namespace krb5_test;

namespace {

std::string lengthOf(std::size_t n) {
    Asn1Der::Bytes out;
    Asn1Der::encodeLength(out, n);
    return spaced(out);
}

// Runs parseTLV at pos 0 over exactly these bytes.
bool tlv(const std::vector<std::uint8_t>& b, std::uint8_t& tag, std::string& value, std::size_t& pos) {
    // Resetting here lets a test reuse one pos for many inputs. After success it is the offset
    // just past the element; value is written only on success.
    pos = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    if (!Asn1Der::parseTLV(b.data(), b.size(), pos, tag, v, n)) return false;
    value = spaced(std::vector<std::uint8_t>(v, v + n));
    return true;
}

}  // namespace

TEST(Asn1DerPrimitives, LengthsUseTheShortestForm) {
    // Up to 127 the length is a single octet. Above that the first octet is 80 hex plus the number
    // of length octets: 300 is 012c, so it becomes 82 01 2c.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "00"},          {127, "7f"},          {128, "81 80"},          {200, "81 c8"},
        {255, "81 ff"},     {256, "82 01 00"},    {300, "82 01 2c"},       {65535, "82 ff ff"},
        {65536, "83 01 00 00"}, {16777215, "83 ff ff ff"}, {16777216, "84 01 00 00 00"}, {0xFFFFFFFFu, "84 ff ff ff ff"},
    };
    for (auto [n, hex] : cases) EXPECT_EQ(lengthOf(n), hex) << n;
    Asn1Der::Bytes out;
    // This value needs a fifth length octet, which parseTLV would refuse on reading, so the
    // encoder throws. The braces make the line fail to compile where std::size_t has 32 bits,
    // instead of silently passing 0.
    EXPECT_THROW(Asn1Der::encodeLength(out, std::size_t{0x100000000ull}), std::length_error);
}

TEST(Asn1DerPrimitives, SignedIntegersAreMinimalTwosComplement) {
    // The top bit of the first octet is the sign, so 128 needs a leading 00, while -128 fits in
    // the single octet 80. -129 needs two, ff 7f, because 7f alone would read as 127.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "02 01 00"},           {5, "02 01 05"},           {127, "02 01 7f"},
        {128, "02 02 00 80"},      {255, "02 02 00 ff"},      {256, "02 02 01 00"},
        {-1, "02 01 ff"},          {-128, "02 01 80"},        {-129, "02 02 ff 7f"},
        {-32768, "02 02 80 00"},   {-32769, "02 03 ff 7f ff"}, {-8388609, "02 04 ff 7f ff ff"},
        {-16777216, "02 04 ff 00 00 00"}, {std::numeric_limits<std::int32_t>::min(), "02 04 80 00 00 00"},
        {std::numeric_limits<std::int32_t>::max(), "02 04 7f ff ff ff"},
    };
    for (auto [v, hex] : cases) {
        const auto enc = Asn1Der::encodeInteger(v);
        EXPECT_EQ(spaced(enc), hex) << v;
        std::int32_t back = 0;
        // The offset 2 skips the tag and a one-octet length, which holds because these contents
        // are at most four octets long.
        ASSERT_TRUE(Asn1Der::parseInteger(enc.data() + 2, enc.size() - 2, back));
        EXPECT_EQ(back, v);
    }
}

TEST(Asn1DerPrimitives, UnsignedIntegersNeverReadAsNegative) {
    // From 0x80000000 upwards the added 00 makes five content octets, so the parser has to take
    // more octets than the value itself has.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "02 01 00"}, {127, "02 01 7f"}, {255, "02 02 00 ff"}, {256, "02 02 01 00"},
        {0x80000000u, "02 05 00 80 00 00 00"}, {0xFFFFFFFFu, "02 05 00 ff ff ff ff"}, {0x00FFFFFFu, "02 04 00 ff ff ff"},
    };
    for (auto [v, hex] : cases) {
        const auto enc = Asn1Der::encodeUInteger(v);
        EXPECT_EQ(spaced(enc), hex) << v;
        std::uint32_t back = 0;
        ASSERT_TRUE(Asn1Der::parseUInteger(enc.data() + 2, enc.size() - 2, back));
        EXPECT_EQ(back, v);
    }
}

TEST(Asn1DerPrimitives, StringsTimesFlagsAndSequences) {
    // The content is one octet for the count of unused bits, here 0, and four for the flags.
    // Trailing zero octets are kept, so the length stays 5 even for no flags.
    EXPECT_EQ(spaced(Asn1Der::encodeBitString(0)), "03 05 00 00 00 00 00");
    EXPECT_EQ(spaced(Asn1Der::encodeBitString(0x40800000)), "03 05 00 40 80 00 00");
    EXPECT_EQ(spaced(Asn1Der::encodeOctetString(fromHex("01 02"))), "04 02 01 02");
    EXPECT_EQ(spaced(Asn1Der::encodeOctetString({})), "04 00");
    EXPECT_EQ(spaced(Asn1Der::encodeGeneralString("u1")), "1b 02 75 31");
    EXPECT_EQ(spaced(Asn1Der::encodeSequence(fromHex("05 00"))), "30 02 05 00");
    const auto big = Asn1Der::encodeOctetString(std::vector<std::uint8_t>(200, 7));
    // 200 does not fit the short form, so the header grows to three octets and the total is 203. A
    // fixed offset of 2 would be wrong for such an element.
    EXPECT_EQ(spaced(std::vector<std::uint8_t>(big.begin(), big.begin() + 3)), "04 81 c8");
    EXPECT_EQ(big.size(), 203u);

    // The octet already present must survive, since encodeContextTag appends. For the second call
    // 25 hex loses its upper bits and leaves 5, which gives the tag a5.
    Asn1Der::Bytes out{0xEE};
    Asn1Der::encodeContextTag(out, 3, fromHex("02 01 05"));
    Asn1Der::encodeContextTag(out, 0x25, {});  // only the low five bits count
    EXPECT_EQ(spaced(out), "ee a3 03 02 01 05 a5 00");

    const std::pair<std::int64_t, const char*> times[] = {
        {0, "19700101000000Z"},
        {1709208000, "20240229120000Z"},
        {-1, "19691231235959Z"},
        {253402300799LL, "99991231235959Z"},
        {253402300800LL, "99991231235959Z"},         // past year 9999: clamped
        {-62167219201LL, "00000101000000Z"},         // before year 0: clamped
    };
    for (auto [t, text] : times) {
        const auto enc = Asn1Der::encodeGeneralizedTime(t);
        // Two header octets and 15 characters. Clamping keeps this fixed size, as a year past 9999
        // would need a fifth digit and one before 0 a sign.
        ASSERT_EQ(enc.size(), 17u);
        EXPECT_EQ(enc[0], 0x18);
        EXPECT_EQ(enc[1], 0x0F);
        EXPECT_EQ(std::string(enc.begin() + 2, enc.end()), text) << t;
    }
}

TEST(Asn1DerPrimitives, ParseTlvAppliesTheHeaderRule) {
    std::uint8_t tag = 0;
    std::string value;
    std::size_t pos = 0;
    // Accepted: short form, non-minimal long form, empty content.
    ASSERT_TRUE(tlv(fromHex("04 03 01 02 03 ff"), tag, value, pos));
    EXPECT_EQ(tag, 0x04);
    EXPECT_EQ(value, "01 02 03");
    // The element ends after 2 header and 3 content octets, and the trailing ff is left for the
    // next call. With the longer header 04 81 03 below, pos ends at 6.
    EXPECT_EQ(pos, 5u);
    ASSERT_TRUE(tlv(fromHex("04 81 03 01 02 03"), tag, value, pos));
    EXPECT_EQ(value, "01 02 03");
    EXPECT_EQ(pos, 6u);
    ASSERT_TRUE(tlv(fromHex("04 84 00 00 00 01 09"), tag, value, pos));
    EXPECT_EQ(value, "09");
    ASSERT_TRUE(tlv(fromHex("05 00"), tag, value, pos));
    EXPECT_EQ(value, "");
    // A high tag number form gets no special meaning.
    ASSERT_TRUE(tlv(fromHex("1f 01 aa"), tag, value, pos));
    EXPECT_EQ(tag, 0x1F);

    // The last row announces 4294967295 octets. Such a length has to be compared with the octets
    // that remain; adding it to the position could wrap round where sizes have 32 bits.
    const char* rejected[] = {
        "",                    // nothing
        "04",                  // one octet
        "04 80 01 00 00",      // indefinite form
        "04 85 00 00 00 00 01", // five length octets
        "04 82 01",            // length octets run past the buffer
        "04 03 01 02",         // content runs past the buffer
        "04 84 ff ff ff ff 00", // huge length
    };
    for (const char* hex : rejected) EXPECT_FALSE(tlv(fromHex(hex), tag, value, pos)) << hex;

    // At or past the end.
    const auto b = fromHex("04 00");
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    pos = 2;
    EXPECT_FALSE(Asn1Der::parseTLV(b.data(), b.size(), pos, tag, v, n));
    // pos lies beyond the end here, so an unsigned size minus pos would wrap to a huge remainder.
    // The position must be checked before that subtraction.
    pos = 7;
    EXPECT_FALSE(Asn1Der::parseTLV(b.data(), b.size(), pos, tag, v, n));
}

TEST(Asn1DerPrimitives, FindContextTagWalksUntilAMatchOrABadElement) {
    const auto seq = fromHex("a0 03 02 01 05 a2 03 02 01 07");
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    ASSERT_TRUE(Asn1Der::findContextTag(seq.data(), seq.size(), 2, v, n));
    EXPECT_EQ(spaced(std::vector<std::uint8_t>(v, v + n)), "02 01 07");
    // Asking for [0] after [2] works because each call walks from the start and keeps no position.
    ASSERT_TRUE(Asn1Der::findContextTag(seq.data(), seq.size(), 0, v, n));
    EXPECT_EQ(spaced(std::vector<std::uint8_t>(v, v + n)), "02 01 05");
    EXPECT_FALSE(Asn1Der::findContextTag(seq.data(), seq.size(), 1, v, n));
    // The second element's length is truncated: the walk stops before [2].
    const auto broken = fromHex("a0 03 02 01 05 a1 85 a2 03 02 01 07");
    // 85 announces five length octets, so the end of that element is unknown and the intact [2]
    // behind it is not reached. False can thus mean "damaged" as well as "absent".
    EXPECT_FALSE(Asn1Der::findContextTag(broken.data(), broken.size(), 2, v, n));
    // Duplicates: the first one is returned.
    const auto dup = fromHex("a1 01 01 a1 01 02");
    ASSERT_TRUE(Asn1Der::findContextTag(dup.data(), dup.size(), 1, v, n));
    EXPECT_EQ(v[0], 1);
    EXPECT_FALSE(Asn1Der::findContextTag(nullptr, 0, 1, v, n));
}

TEST(Asn1DerPrimitives, IntegerParsersAreLenient) {
    const struct {
        const char* hex;
        std::int32_t s;
        // Signed and unsigned results come from the same 32 bits. Longer input keeps its low four
        // octets, so 01 00 00 00 05 gives 5; shorter input is extended by its sign, so ff 7f gives
        // ff ff ff 7f, which is -129.
        std::uint32_t u;
    } cases[] = {
        {"ff ff", -1, 0xFFFFFFFFu}, {"00 80", 128, 128}, {"01 00 00 00 05", 5, 5}, {"ff", -1, 0xFFFFFFFFu},
        // A short negative form is the 32-bit two's complement, as a peer
        // holding the field as a signed number sends it.
        {"80 00 01", -8388607, 0xFF800001u}, {"ff 7f", -129, 0xFFFFFF7Fu},
        {"80 00 00 00", std::numeric_limits<std::int32_t>::min(), 0x80000000u},
        {"00 ff ff ff ff", -1, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        const auto b = fromHex(c.hex);
        std::int32_t s = 0;
        std::uint32_t u = 0;
        ASSERT_TRUE(Asn1Der::parseInteger(b.data(), b.size(), s));
        ASSERT_TRUE(Asn1Der::parseUInteger(b.data(), b.size(), u));
        EXPECT_EQ(s, c.s) << c.hex;
        EXPECT_EQ(u, c.u) << c.hex;
    }
    std::int32_t s = 42;
    std::uint32_t u = 42;
    // Empty content has no sign and no value, so it is refused and the outputs keep their 42.
    EXPECT_FALSE(Asn1Der::parseInteger(nullptr, 0, s));
    EXPECT_FALSE(Asn1Der::parseUInteger(nullptr, 0, u));
    EXPECT_EQ(s, 42);
    EXPECT_EQ(u, 42u);
}

TEST(Asn1DerPrimitives, GeneralizedTimeParsing) {
    auto parse = [](std::string_view text, std::int64_t& t) {
        return Asn1Der::parseGeneralizedTime(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), t);
    };
    std::int64_t t = 0;
    ASSERT_TRUE(parse("20240229120000Z", t));
    EXPECT_EQ(t, 1709208000);
    ASSERT_TRUE(parse("20240229120000X", t));  // the fifteenth character is not examined
    EXPECT_EQ(t, 1709208000);
    ASSERT_TRUE(parse("20240229120000Z.123", t));
    EXPECT_EQ(t, 1709208000);
    ASSERT_TRUE(parse("19700101000000Z", t));
    EXPECT_EQ(t, 0);
    // 30 February lies one day past the 29th in 2024, and the result is exactly 12 hours after the
    // noon value above. Digits are required, but their range is not checked.
    ASSERT_TRUE(parse("20240230000000Z", t));  // out of range: normalised to 1 March
    EXPECT_EQ(t, 1709251200);
    t = 77;
    EXPECT_FALSE(parse("20240229120000", t));  // 14 characters
    EXPECT_FALSE(parse("2024022912000Z", t));
    EXPECT_FALSE(parse("2024AB29120000Z", t));
    // The explicit length 15 keeps the text from ending at the zero character. The literal is
    // split because "\0" followed directly by 22 would be read as one octal escape.
    EXPECT_FALSE(parse(std::string_view("2024\0" "229120000Z", 15), t));
    EXPECT_FALSE(parse("", t));
    EXPECT_EQ(t, 77);
    // Round trip over a spread of times.
    for (std::int64_t x = -86400LL * 365 * 3; x < 4102444800LL; x += 98765431) {
        const auto enc = Asn1Der::encodeGeneralizedTime(x);
        ASSERT_TRUE(Asn1Der::parseGeneralizedTime(enc.data() + 2, enc.size() - 2, t));
        EXPECT_EQ(t, x);
    }
}

TEST(Asn1DerPrimitives, BitStringParsing) {
    // The first octet is the unused-bit count, and it does not change the result: 07 12 34 keeps
    // all of 34. The following octets fill the flags from the top, so a lone 80 is the highest
    // bit, missing octets count as zero, and those after the fourth are ignored.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"00 40 80 00 00", 0x40800000u}, {"00 80", 0x80000000u}, {"00", 0},
        {"07 12 34", 0x12340000u},      {"00 01 02 03 04 05 06", 0x01020304u},
    };
    for (auto [hex, v] : cases) {
        const auto b = fromHex(hex);
        std::uint32_t flags = 99;
        ASSERT_TRUE(Asn1Der::parseBitString(b.data(), b.size(), flags));
        EXPECT_EQ(flags, v) << hex;
    }
    std::uint32_t flags = 99;
    // Without even the count octet the input is refused and flags is left alone, whereas the
    // single octet 00 above is accepted as no flags.
    EXPECT_FALSE(Asn1Der::parseBitString(nullptr, 0, flags));
    EXPECT_EQ(flags, 99u);
    const auto enc = Asn1Der::encodeBitString(0xDEADBEEF);
    ASSERT_TRUE(Asn1Der::parseBitString(enc.data() + 2, enc.size() - 2, flags));
    EXPECT_EQ(flags, 0xDEADBEEFu);
}

TEST(Asn1DerPrimitives, StringParsersCopyTheContent) {
    const auto b = fromHex("00 61 ff");
    Asn1Der::Bytes out{1, 2, 3, 4};
    EXPECT_TRUE(Asn1Der::parseOctetString(b.data(), b.size(), out));
    EXPECT_EQ(out, b);
    // Empty content is a valid string, so unlike the integer and flag parsers this succeeds and
    // clears the old content.
    EXPECT_TRUE(Asn1Der::parseOctetString(nullptr, 0, out));
    EXPECT_TRUE(out.empty());
    std::string s = "old";
    EXPECT_TRUE(Asn1Der::parseGeneralString(b.data(), b.size(), s));
    // The length 3 is needed because the text begins with a zero character. Both that and the
    // octet ff come through, so callers must not expect printable or zero-free names.
    EXPECT_EQ(s, std::string("\0a\xff", 3));
    EXPECT_TRUE(Asn1Der::parseGeneralString(nullptr, 0, s));
    EXPECT_EQ(s, "");
}
