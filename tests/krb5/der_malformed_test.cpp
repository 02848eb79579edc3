// Every parser against damaged input: each truncation of a valid encoding
// must be refused, and bit flips and random damage must never lead outside
// the buffer: the sanitizer build turns any stray read of the exactly sized
// copies into a failure, and every build checks that bytes past the end
// never change a verdict.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "hex.h"
#include "krb5/der.h"
#include "krb5/messages.h"
#include "samples.h"

using namespace ombrel;
using namespace krb5_test;

namespace {

// What a parser read, encoded again (nullopt when it refused), so tests can
// compare what two parses saw.
using Parsed = std::optional<std::vector<std::uint8_t>>;
using Parser = std::function<Parsed(const std::uint8_t*, std::size_t)>;

Parsed seen(bool ok, std::vector<std::uint8_t> encoding) {
    if (!ok) return std::nullopt;
    return encoding;
}

struct Subject {
    const char* name;
    std::vector<std::uint8_t> valid;
    Parser parse;
};

template <typename Record, typename... Args>
Parser viaDeserialize(Args... args) {
    return [=](const std::uint8_t* d, std::size_t n) {
        Record r;
        std::size_t consumed = 0;
        const bool ok = r.deserialize(d, n, consumed);
        return ok ? seen(true, r.serialize(args...)) : std::nullopt;
    };
}

std::vector<Subject> subjects() {
    std::vector<Subject> s;
    s.push_back({"PrincipalName", Asn1Der::encodePrincipalName(tgs()), [](const std::uint8_t* d, std::size_t n) {
                     Krb5PrincipalType t{};
                     std::vector<std::string> c;
                     const bool ok = Asn1Der::parsePrincipalName(d, n, t, c);
                     std::vector<std::uint8_t> e{static_cast<std::uint8_t>(t)};
                     for (const auto& part : c) {
                         e.insert(e.end(), part.begin(), part.end());
                         e.push_back(0);
                     }
                     return seen(ok, e);
                 }});
    s.push_back({"EncryptedData",
                 Asn1Der::encodeEncryptedData(Krb5EncType::AES256_CTS_HMAC_SHA1_96, 3, std::vector<std::uint8_t>(40, 1)),
                 [](const std::uint8_t* d, std::size_t n) {
                     Krb5EncType e{};
                     std::uint32_t k = 0;
                     Asn1Der::Bytes c;
                     const bool ok = Asn1Der::parseEncryptedData(d, n, e, k, c);
                     return seen(ok, Asn1Der::encodeEncryptedData(e, k, c));
                 }});
    s.push_back({"EncryptionKey", Krb5SessionKey{Krb5EncType::AES256_CTS_HMAC_SHA1_96, std::vector<std::uint8_t>(32, 2)}.serialize(),
                 viaDeserialize<Krb5SessionKey>()});
    s.push_back({"Ticket", sampleTicket().serialize(), viaDeserialize<Krb5Ticket>()});
    s.push_back({"AS-REQ", sampleAsReq().serialize(), viaDeserialize<Krb5KdcReq>()});
    s.push_back({"TGS-REQ", sampleTgsReq().serialize(), viaDeserialize<Krb5KdcReq>()});
    s.push_back({"AS-REP", sampleAsRep().serialize(), viaDeserialize<Krb5KdcRep>()});
    s.push_back({"EncTicketPart", sampleEncTicketPart().serialize(), viaDeserialize<Krb5EncTicketPart>()});
    s.push_back({"EncASRepPart", sampleEncKdcRepPart().serialize(true), viaDeserialize<Krb5EncKdcRepPart>(true)});
    s.push_back({"EncTGSRepPart", sampleEncKdcRepPart().serialize(false), viaDeserialize<Krb5EncKdcRepPart>(false)});
    s.push_back({"Authenticator", sampleAuthenticator().serialize(), viaDeserialize<Krb5Authenticator>()});
    s.push_back({"AP-REQ", sampleApReq().serialize(), viaDeserialize<Krb5ApReq>()});
    s.push_back({"AP-REP", sampleApRep().serialize(), viaDeserialize<Krb5ApRep>()});
    s.push_back({"KRB-ERROR", sampleError().serialize(), viaDeserialize<Krb5Error>()});
    s.push_back({"PA-ENC-TS-ENC", Asn1Der::encodePaEncTimestamp(T0, 42), [](const std::uint8_t* d, std::size_t n) {
                     std::int64_t t = 0;
                     std::uint32_t u = 0;
                     const bool ok = Asn1Der::parsePaEncTimestamp(d, n, t, u);
                     return seen(ok, Asn1Der::encodePaEncTimestamp(t, u));
                 }});
    return s;
}

// Calls the parser on an exactly sized heap copy (nullptr when empty).
Parsed parseExact(const Parser& parse, const std::vector<std::uint8_t>& bytes, std::size_t len) {
    if (len == 0) return parse(nullptr, 0);
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    return parse(exact.data(), exact.size());
}
bool runExact(const Parser& parse, const std::vector<std::uint8_t>& bytes, std::size_t len) {
    return parseExact(parse, bytes, len).has_value();
}

// Calls the parser on the first len bytes, in a buffer where 64 bytes of
// `fill` follow them.
Parsed parseFollowedBy(const Parser& parse, const std::vector<std::uint8_t>& bytes, std::size_t len, std::uint8_t fill) {
    std::vector<std::uint8_t> padded(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    padded.resize(len + 64, fill);
    return parse(padded.data(), len);
}

// Content of the SEQUENCE inside an APPLICATION-tagged element.
std::vector<std::uint8_t> innerOf(const std::vector<std::uint8_t>& message) {
    std::size_t pos = 0, p2 = 0;
    std::uint8_t tag = 0;
    const std::uint8_t *v = nullptr, *s = nullptr;
    std::size_t n = 0, sn = 0;
    if (!Asn1Der::parseTLV(message.data(), message.size(), pos, tag, v, n) || !Asn1Der::parseTLV(v, n, p2, tag, s, sn))
        return {};
    return {s, s + sn};
}

}  // namespace

TEST(Asn1DerMalformed, EverySampleParses) {
    for (const auto& s : subjects()) EXPECT_TRUE(runExact(s.parse, s.valid, s.valid.size())) << s.name;
}

TEST(Asn1DerMalformed, EveryTruncationIsRefused) {
    for (const auto& s : subjects())
        for (std::size_t len = 0; len < s.valid.size(); ++len)
            EXPECT_FALSE(runExact(s.parse, s.valid, len)) << s.name << " cut at " << len;
}

TEST(Asn1DerMalformed, EveryBitFlipStaysInsideTheBuffer) {
    for (const auto& s : subjects()) {
        std::size_t accepted = 0;
        for (std::size_t i = 0; i < s.valid.size(); ++i)
            for (int bit = 0; bit < 8; ++bit) {
                auto damaged = s.valid;
                damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
                accepted += runExact(s.parse, damaged, damaged.size()) ? 1 : 0;
            }
        // Flipping the outer identifier or length is always noticed, so not
        // everything may be accepted.
        EXPECT_LT(accepted, s.valid.size() * 8) << s.name;
    }
}

TEST(Asn1DerMalformed, RandomDamageStaysInsideTheBuffer) {
    std::mt19937 rng(20240229);
    for (const auto& s : subjects()) {
        for (int round = 0; round < 300; ++round) {
            auto damaged = s.valid;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = rng() % damaged.size();
                switch (rng() % 4) {
                    case 0: damaged[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: damaged[at] = static_cast<std::uint8_t>(0x80 | (rng() % 6)); break;  // length forms
                    case 2: damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    default: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                }
                if (damaged.empty()) damaged.push_back(0x30);
            }
            // What a parse accepts and reads depends on the given bytes
            // alone: the same bytes followed by others (one kind that looks
            // like a long length, one of zeros) are read the same way, so no
            // parser looked past the end. Prefixes too.
            for (std::size_t len : {damaged.size(), damaged.size() / 2}) {
                const Parsed lured = parseFollowedBy(s.parse, damaged, len, 0x84);
                EXPECT_EQ(parseFollowedBy(s.parse, damaged, len, 0x00), lured) << s.name << " round " << round;
                EXPECT_EQ(parseExact(s.parse, damaged, len), lured) << s.name << " round " << round;
            }
        }
    }
}

TEST(Asn1DerMalformed, HostileLengthsAreRefused) {
    // Outer lengths claiming far more than the buffer holds, in every length form.
    for (const char* hex : {"6a 84 ff ff ff ff 30 00", "6a 83 ff ff ff 30 00", "6a 82 ff ff 30 00", "6a 81 ff 30 00",
                            "6a 7f 30 00", "6a 80 30 00 00 00", "6a 85 00 00 00 00 04 30 00", "6a 02 31 00",
                            "6a 02 30 01", "6a 01 30", "6a 00"}) {
        const auto b = fromHex(hex);
        Krb5KdcReq r;
        EXPECT_FALSE(Asn1Der::parseKdcReq(b.data(), b.size(), r)) << hex;
    }
}

TEST(Asn1DerMalformed, PrimitiveParsersStayInsideDamagedBuffers) {
    const auto tlv = Asn1Der::encodeGeneralizedTime(T0);
    const auto seq = innerOf(sampleError().serialize());
    // Truncated TLVs are refused.
    for (std::size_t len = 0; len < tlv.size(); ++len) {
        const std::vector<std::uint8_t> cut(tlv.begin(), tlv.begin() + static_cast<std::ptrdiff_t>(len));
        std::size_t pos = 0;
        std::uint8_t tag = 0;
        const std::uint8_t* v = nullptr;
        std::size_t n = 0;
        EXPECT_FALSE(Asn1Der::parseTLV(cut.empty() ? nullptr : cut.data(), cut.size(), pos, tag, v, n)) << len;
    }
    // Every primitive parser over every bit flip of a time TLV and of a
    // message's field sequence.
    for (const auto* base : {&tlv, &seq}) {
        for (std::size_t i = 0; i < base->size(); ++i)
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<std::uint8_t> d = *base;
                d[i] ^= static_cast<std::uint8_t>(1u << bit);
                const std::vector<std::uint8_t> exact(d.begin(), d.end());
                const std::uint8_t* p = exact.data();
                const std::size_t len = exact.size();
                std::size_t pos = 0;
                std::uint8_t tag = 0;
                const std::uint8_t* v = nullptr;
                std::size_t n = 0;
                while (Asn1Der::parseTLV(p, len, pos, tag, v, n)) {
                    std::int32_t s = 0;
                    std::uint32_t u = 0;
                    std::int64_t t = 0;
                    std::string str;
                    Asn1Der::Bytes bytes;
                    Asn1Der::parseInteger(v, n, s);
                    Asn1Der::parseUInteger(v, n, u);
                    Asn1Der::parseGeneralizedTime(v, n, t);
                    Asn1Der::parseBitString(v, n, u);
                    Asn1Der::parseGeneralString(v, n, str);
                    Asn1Der::parseOctetString(v, n, bytes);
                }
                for (std::uint8_t number = 0; number < 16; ++number) Asn1Der::findContextTag(p, len, number, v, n);
            }
    }
}
