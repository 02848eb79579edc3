// Asn1Der's primitive parsers on arbitrary bytes: the TLV header reader, the
// content parsers and the context-tag look-up. Besides memory safety it holds
// them to their contracts: parseTLV stays inside the buffer and moves
// forward, what the content parsers accept the encoders write back so that it
// parses to the same value.

#include <cstring>

#include "fuzz_support.h"
#include "krb5/der.h"

using ombrel::Asn1Der;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The element walk over the whole input, as every message parser does it.
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t before = pos;
        std::uint8_t tag = 0;
        const std::uint8_t* value = nullptr;
        std::size_t valueLen = 0;
        if (!Asn1Der::parseTLV(data, size, pos, tag, value, valueLen)) break;
        FUZZ_CHECK(pos > before && pos <= size, "parseTLV moved outside the buffer");
        FUZZ_CHECK(value >= data + before && value + valueLen == data + pos, "value outside the element");
        FUZZ_CHECK(tag == data[before], "identifier octet");

        // Every content parser on the element's content.
        std::int32_t i = 0;
        if (Asn1Der::parseInteger(value, valueLen, i)) {
            Asn1Der::Bytes enc = Asn1Der::encodeInteger(i);
            std::int32_t back = 0;
            FUZZ_CHECK(Asn1Der::parseInteger(enc.data() + 2, enc.size() - 2, back) && back == i, "integer");
        }
        std::uint32_t u = 0;
        if (Asn1Der::parseUInteger(value, valueLen, u)) {
            Asn1Der::Bytes enc = Asn1Der::encodeUInteger(u);
            std::uint32_t back = 0;
            FUZZ_CHECK(Asn1Der::parseUInteger(enc.data() + 2, enc.size() - 2, back) && back == u, "uinteger");
        }
        std::int64_t t = 0;
        if (Asn1Der::parseGeneralizedTime(value, valueLen, t)) {
            Asn1Der::Bytes enc = Asn1Der::encodeGeneralizedTime(t);
            FUZZ_CHECK(enc.size() == 2 + Asn1Der::GENERALIZED_TIME_SIZE, "time encoding is not 15 characters");
            std::int64_t back = 0;
            FUZZ_CHECK(Asn1Der::parseGeneralizedTime(enc.data() + 2, enc.size() - 2, back), "time re-parse");
            // Times inside the encodable range come back exactly.
            if (t >= -62167219200LL && t <= 253402300799LL) FUZZ_CHECK(back == t, "time round trip");
        }
        std::uint32_t flags = 0;
        if (Asn1Der::parseBitString(value, valueLen, flags)) {
            Asn1Der::Bytes enc = Asn1Der::encodeBitString(flags);
            std::uint32_t back = 0;
            FUZZ_CHECK(enc.size() == 7 && Asn1Der::parseBitString(enc.data() + 2, 5, back) && back == flags,
                       "bit string");
        }
        Asn1Der::Bytes octets;
        FUZZ_CHECK(Asn1Der::parseOctetString(value, valueLen, octets) && octets.size() == valueLen, "octets");
        std::string text;
        FUZZ_CHECK(Asn1Der::parseGeneralString(value, valueLen, text) && text.size() == valueLen, "string");

        // Context tags inside constructed contents.
        for (std::uint8_t n = 0; n < 13; ++n) {
            const std::uint8_t* inner = nullptr;
            std::size_t innerLen = 0;
            if (Asn1Der::findContextTag(value, valueLen, n, inner, innerLen))
                FUZZ_CHECK(inner >= value && inner + innerLen <= value + valueLen, "context tag outside");
        }
        // Re-encoding the element gives a minimal header and the same content.
        Asn1Der::Bytes again;
        Asn1Der::encodeTLV(again, tag, std::span<const std::uint8_t>(value, valueLen));
        std::size_t p2 = 0;
        std::uint8_t tag2 = 0;
        const std::uint8_t* v2 = nullptr;
        std::size_t l2 = 0;
        FUZZ_CHECK(Asn1Der::parseTLV(again.data(), again.size(), p2, tag2, v2, l2) && p2 == again.size() &&
                       tag2 == tag && l2 == valueLen && std::memcmp(v2, value, valueLen) == 0,
                   "TLV round trip");
    }
    // The content parsers on the raw input too (they take any content).
    std::int32_t i = 0;
    Asn1Der::parseInteger(data, size, i);
    std::int64_t t = 0;
    Asn1Der::parseGeneralizedTime(data, size, t);
    std::uint32_t f = 0;
    Asn1Der::parseBitString(data, size, f);
    return 0;
}
