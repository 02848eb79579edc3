/*
 * Checks how Kerberos records turn into DER and back: exact octets for small elements, which
 * optional fields are written, what the parsers refuse or tolerate, and which members they leave
 * alone. One group of helpers unwraps an encoded message down to a single field. Another builds
 * messages field by field, so a test can give the parsers orders, duplicates and damaged values
 * that the encoders do not write. Whole records come from the sample functions and are changed
 * locally, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "hex.h"
#include "krb5/der.h"
#include "krb5/messages.h"
#include "samples.h"

using namespace ombrel;
using namespace krb5_test;

namespace {

using Bytes = Asn1Der::Bytes;

// Content of the SEQUENCE inside an APPLICATION-tagged element.
std::vector<std::uint8_t> innerSequence(const Bytes& message) {
    std::size_t pos = 0;
    std::uint8_t tag = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    // Strips the two headers in turn, each walk starting at its own position 0. For 6a 04 30 02 05
    // 00 the first call yields 30 02 05 00 and the second 05 00. The tag is overwritten and not
    // compared, so tests that care about the outer tag look at the first octet themselves.
    EXPECT_TRUE(Asn1Der::parseTLV(message.data(), message.size(), pos, tag, v, n));
    std::size_t p2 = 0;
    const std::uint8_t* s = nullptr;
    std::size_t sn = 0;
    EXPECT_TRUE(Asn1Der::parseTLV(v, n, p2, tag, s, sn));
    // The parsed pointers point into message, and callers often pass a temporary, so the content
    // has to be copied out before returning.
    return {s, s + sn};
}

// False also results when a malformed element stops the walk before the field is reached, so it
// shows absence only in a well-formed sequence.
bool hasField(const std::vector<std::uint8_t>& seq, std::uint8_t number) {
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    return Asn1Der::findContextTag(seq.data(), seq.size(), number, v, n);
}

// The result is what stands inside the context tag, which still includes the header of the inner
// element: a field a8 02 30 00 gives 30 00, not an empty vector. A missing field fails the test
// and prints its number.
std::vector<std::uint8_t> fieldContent(const std::vector<std::uint8_t>& seq, std::uint8_t number) {
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    EXPECT_TRUE(Asn1Der::findContextTag(seq.data(), seq.size(), number, v, n)) << int(number);
    return {v, v + n};
}

// The req-body SEQUENCE content of a KDC-REQ.
std::vector<std::uint8_t> reqBody(const Bytes& req) {
    // Field [4] contains a complete SEQUENCE element, so one more header must come off before
    // hasField and fieldContent can search the body. The vector is kept in a local because v
    // points into it until the return copies it.
    const auto body = fieldContent(innerSequence(req), 4);
    std::size_t pos = 0;
    std::uint8_t tag = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    EXPECT_TRUE(Asn1Der::parseTLV(body.data(), body.size(), pos, tag, v, n));
    return {v, v + n};
}

// The reverse of innerSequence: fields 05 00 under tag 0x6A become 6a 04 30 02 05 00. The caller
// picks the tag freely, which lets a test put the same fields under a tag that the parser should
// refuse.
Bytes app(std::uint8_t tag, const Bytes& fields) {
    Bytes out;
    Asn1Der::encodeTLV(out, tag, Asn1Der::encodeSequence(fields));
    return out;
}

// Appends to seq, so the order of calls is the order on the wire, and a repeated number gives a
// duplicate field. The value must bring its own inner header, since just the context tag is added
// around it.
void field(Bytes& seq, std::uint8_t number, const Bytes& value) { Asn1Der::encodeContextTag(seq, number, value); }

}  // namespace

TEST(Asn1DerMessages, PrincipalNameEncodings) {
    // The realm "R" does not appear, because a PrincipalName holds only the type and the name
    // strings. Lengths: [0] takes 5 octets and [1] takes 8, which makes 13, or 0d.
    EXPECT_EQ(spaced(Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_PRINCIPAL, "R", "u1", ""})),
              "30 0d a0 03 02 01 01 a1 06 30 04 1b 02 75 31");
    // A non-empty instance becomes a second string of 3 octets, so all three enclosing lengths
    // grow by 3: 0d to 10, 06 to 09 and 04 to 07.
    EXPECT_EQ(spaced(Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_PRINCIPAL, "R", "u1", "x"})),
              "30 10 a0 03 02 01 01 a1 09 30 07 1b 02 75 31 1b 01 78");
    const Krb5Principal p{Krb5PrincipalType::NT_SRV_INST, "R2", "krbtgt", "R1"};
    EXPECT_EQ(p.toString(), "krbtgt/R1@R2");
    EXPECT_EQ(Krb5Principal(Krb5PrincipalType::NT_PRINCIPAL, "R", "u1").toString(), "u1@R");
    EXPECT_EQ(p.nameComponents(), (std::vector<std::string>{"krbtgt", "R1"}));
    EXPECT_EQ(p.serialize(), Asn1Der::encodePrincipalName(p));
}

TEST(Asn1DerMessages, SmallElementEncodings) {
    const auto cipher = fromHex("ab");
    // A kvno of 0 means "not given" and leaves [1] out. In the next case kvno 1 adds the five
    // octets a1 03 02 01 01, and the outer length goes from 0a to 0f.
    EXPECT_EQ(spaced(Asn1Der::encodeEncryptedData(Krb5EncType::AES256_CTS_HMAC_SHA1_96, 0, cipher)),
              "30 0a a0 03 02 01 12 a2 03 04 01 ab");
    EXPECT_EQ(spaced(Asn1Der::encodeEncryptedData(Krb5EncType::AES256_CTS_HMAC_SHA1_96, 1, cipher)),
              "30 0f a0 03 02 01 12 a1 03 02 01 01 a2 03 04 01 ab");
    // kvno is unsigned, so a value with the top bit set needs a leading 00 to avoid reading as
    // negative. That makes five content octets, hence 02 05.
    EXPECT_EQ(spaced(Asn1Der::encodeEncryptedData(Krb5EncType::AES128_CTS_HMAC_SHA1_96, 0x80000000u, cipher)),
              "30 13 a0 03 02 01 11 a1 07 02 05 00 80 00 00 00 a2 03 04 01 ab");
    EXPECT_EQ(spaced(Asn1Der::encodeEncryptionKey({Krb5EncType::AES128_CTS_HMAC_SHA1_96, fromHex("01 02")})),
              "30 0b a0 03 02 01 11 a1 04 04 02 01 02");
    // An empty value is still written, as the empty OCTET STRING 04 00, unlike the empty salt
    // further down, whose field disappears.
    EXPECT_EQ(spaced(Asn1Der::encodePaData(2, {})), "30 09 a1 03 02 01 02 a2 02 04 00");
    // Two SEQUENCE headers follow each other: the outer one is the list and the inner one its
    // single entry, 5 octets of etype plus 5 of salt.
    EXPECT_EQ(spaced(Asn1Der::encodeEtypeInfo2(Krb5EncType::AES256_CTS_HMAC_SHA1_96, "R")),
              "30 0c 30 0a a0 03 02 01 12 a1 03 1b 01 52");
    EXPECT_EQ(spaced(Asn1Der::encodeEtypeInfo2(Krb5EncType::AES256_CTS_HMAC_SHA1_96, "")),
              "30 07 30 05 a0 03 02 01 12");
    // The time text has 15 characters, so its element is 17 octets (11 hex) and the whole is 19
    // (13 hex). Microseconds of 0 are left out; the value 5 below adds five octets, giving 18 hex.
    EXPECT_EQ(spaced(Asn1Der::encodePaEncTimestamp(0, 0)),
              "30 13 a0 11 18 0f 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5a");
    EXPECT_EQ(spaced(Asn1Der::encodePaEncTimestamp(0, 5)),
              "30 18 a0 11 18 0f 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5a a1 03 02 01 05");
}

TEST(Asn1DerMessages, KdcReqWritesCnameOnlyForAsReqAndAlwaysTillAndEtype) {
    auto r = sampleAsReq();
    EXPECT_EQ(Asn1Der::encodeKdcReq(r)[0], 0x6A);
    EXPECT_TRUE(hasField(reqBody(Asn1Der::encodeKdcReq(r)), 1));
    // Clearing the name is enough to drop [1]; the other members of cname stay as the sample set
    // them.
    r.cname.name.clear();
    EXPECT_FALSE(hasField(reqBody(Asn1Der::encodeKdcReq(r)), 1));
    // The sample is taken again because cname was emptied above. Without a name in place, the
    // missing [1] of the TGS-REQ would prove nothing about the message type.
    r = sampleAsReq();
    r.msgType = krb5msg::TGS_REQ;
    const auto tgs = Asn1Der::encodeKdcReq(r);
    EXPECT_EQ(tgs[0], 0x6C);
    EXPECT_FALSE(hasField(reqBody(tgs), 1));

    Krb5KdcReq empty;
    // A new record already lists two etypes, so the list has to be emptied to show that [8] is
    // then written as an empty SEQUENCE.
    empty.etypes.clear();
    const auto enc = Asn1Der::encodeKdcReq(empty);
    const auto body = reqBody(enc);
    EXPECT_EQ(spaced(fieldContent(body, 5)), "18 0f 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5a");
    EXPECT_EQ(spaced(fieldContent(body, 8)), "30 00");
    EXPECT_EQ(spaced(fieldContent(body, 2)), "1b 00");  // realm, always
    for (std::uint8_t absent : {1, 3, 4, 6}) EXPECT_FALSE(hasField(body, absent)) << int(absent);
    // Field numbers are local to their sequence: [3] here, beside the body, is padata, while [3]
    // inside the body is the sname.
    EXPECT_FALSE(hasField(innerSequence(enc), 3));  // no padata
    // padata goes in unchanged as the content of [3].
    EXPECT_EQ(fieldContent(innerSequence(Asn1Der::encodeKdcReq(sampleAsReq())), 3), sampleAsReq().padata);
}

TEST(Asn1DerMessages, OptionalFieldsAreLeftOutWhenZeroOrEmpty) {
    auto part = sampleEncTicketPart();
    part.starttime = 0;
    part.renewTill = 0;
    auto seq = innerSequence(Asn1Der::encodeEncTicketPart(part));
    EXPECT_FALSE(hasField(seq, 6));
    EXPECT_FALSE(hasField(seq, 8));
    // The endtime slot stays in place, which also shows that the sequence was read far enough for
    // the missing [6] to mean something.
    EXPECT_TRUE(hasField(seq, 5));

    auto rep = sampleEncKdcRepPart();
    rep.starttime = 0;
    rep.renewTill = 0;
    // The flag selects just the outer tag here, 0x79 for an AS reply and 0x7A for a TGS reply,
    // from the same record.
    const auto as = Asn1Der::encodeEncKdcRepPart(rep, true);
    EXPECT_EQ(as[0], 0x79);
    EXPECT_EQ(Asn1Der::encodeEncKdcRepPart(rep, false)[0], 0x7A);
    seq = innerSequence(as);
    // [1] is written as an empty SEQUENCE, in contrast to the zero times, whose fields vanish.
    EXPECT_EQ(spaced(fieldContent(seq, 1)), "30 00");
    EXPECT_FALSE(hasField(seq, 3));
    EXPECT_FALSE(hasField(seq, 6));
    EXPECT_FALSE(hasField(seq, 8));

    auto auth = sampleAuthenticator();
    auth.seqNumber = 0;
    // Zero stands for "no sequence number", so a record cannot express a sequence number of 0 that
    // is actually sent.
    EXPECT_FALSE(hasField(innerSequence(Asn1Der::encodeAuthenticator(auth)), 7));

    Krb5Error err = sampleError();
    err.eText.clear();
    err.eData.clear();
    const auto e = Asn1Der::encodeKrbError(err);
    seq = innerSequence(e);
    EXPECT_FALSE(hasField(seq, 11));
    EXPECT_FALSE(hasField(seq, 12));
    Krb5Error back;
    // These values play the part of a record used before. A caller who needs exactly what the
    // message says has to parse into a new record, as is done next.
    back.eText = "stale";
    back.eData = {1};
    std::size_t consumed = 0;
    ASSERT_TRUE(back.deserialize(e.data(), e.size(), consumed));
    // Absent fields leave members as they were; a fresh record has them empty.
    Krb5Error fresh;
    ASSERT_TRUE(fresh.deserialize(e.data(), e.size(), consumed));
    EXPECT_EQ(fresh.eText, "");
    EXPECT_TRUE(fresh.eData.empty());
    EXPECT_EQ(fresh, err);
}

TEST(Asn1DerMessages, TransitedEncoding) {
    const auto seq = innerSequence(Asn1Der::encodeEncTicketPart(sampleEncTicketPart()));
    // Lengths: [0] takes 5 octets; [1] takes 15, being two headers of 2 and 11 octets of content.
    // Together that is 20, or 14 hex.
    EXPECT_EQ(spaced(fieldContent(seq, 4)), "30 14 a0 03 02 01 01 a1 0d 04 0b 4f 54 48 45 52 2e 54 45 53 54 2c");
}

// Serializes `original`, reads the bytes back into `fresh` and compares: the
// whole encoding is consumed and nothing is lost or added.
template <typename Record, typename... Args>
testing::AssertionResult roundTrips(const Record& original, Record fresh, Args... serializeArgs) {
    // fresh is taken by value, so the caller chooses the starting state and keeps its own copy
    // unchanged. The extra arguments go to serialize alone; the EncKdcRepPart cases use them for
    // the flag that picks the outer tag.
    const auto enc = original.serialize(serializeArgs...);
    std::size_t consumed = 0;
    if (!fresh.deserialize(enc.data(), enc.size(), consumed)) return testing::AssertionFailure() << "refused";
    if (consumed != enc.size())
        return testing::AssertionFailure() << "consumed " << consumed << " of " << enc.size() << " bytes";
    // The comparison can notice just those members that operator== looks at, so a member added to
    // a record has to be added there too.
    if (!(fresh == original)) return testing::AssertionFailure() << "read back differently";
    return testing::AssertionSuccess();
}

TEST(Asn1DerMessages, EveryMessageRoundTrips) {
    Krb5KdcReq noEtypes;  // the etype default must not hide a lost list
    noEtypes.etypes.clear();
    // The reply sample is reused with another message type, which is enough to move the outer tag
    // to 0x6D.
    Krb5KdcRep tgsRep = sampleAsRep();
    tgsRep.msgType = krb5msg::TGS_REP;
    EXPECT_EQ(tgsRep.serialize()[0], 0x6D);
    const Krb5SessionKey key{Krb5EncType::AES128_CTS_HMAC_SHA1_96, std::vector<std::uint8_t>(16, 9)};
    // The lambdas differ in type, so std::function lets them share a table. They run in the loop
    // below, while the locals captured by reference are still alive.
    const struct {
        const char* what;
        std::function<testing::AssertionResult()> run;
    } cases[] = {
        {"AS-REQ", [&] { return roundTrips(sampleAsReq(), noEtypes); }},
        {"TGS-REQ", [&] { return roundTrips(sampleTgsReq(), noEtypes); }},
        {"AS-REP", [] { return roundTrips(sampleAsRep(), Krb5KdcRep{}); }},
        {"TGS-REP", [&] { return roundTrips(tgsRep, Krb5KdcRep{}); }},
        {"Ticket", [] { return roundTrips(sampleTicket(), Krb5Ticket{}); }},
        {"EncTicketPart", [] { return roundTrips(sampleEncTicketPart(), Krb5EncTicketPart{}); }},
        {"EncASRepPart", [] { return roundTrips(sampleEncKdcRepPart(), Krb5EncKdcRepPart{}, true); }},
        {"EncTGSRepPart", [] { return roundTrips(sampleEncKdcRepPart(), Krb5EncKdcRepPart{}, false); }},
        {"Authenticator", [] { return roundTrips(sampleAuthenticator(), Krb5Authenticator{}); }},
        {"AP-REQ", [] { return roundTrips(sampleApReq(), Krb5ApReq{}); }},
        {"AP-REP", [] { return roundTrips(sampleApRep(), Krb5ApRep{}); }},
        {"KRB-ERROR", [] { return roundTrips(sampleError(), Krb5Error{}); }},
        {"EncryptionKey", [&] { return roundTrips(key, Krb5SessionKey{}); }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.run()) << c.what;

    // Seconds and microseconds travel in separate fields. Both outputs start at 0, so the expected
    // values can come only from the parse.
    const auto enc = Asn1Der::encodePaEncTimestamp(T0, 123456);
    std::int64_t t = 0;
    std::uint32_t usec = 0;
    ASSERT_TRUE(Asn1Der::parsePaEncTimestamp(enc.data(), enc.size(), t, usec));
    EXPECT_EQ(t, T0);
    EXPECT_EQ(usec, 123456u);
}

TEST(Asn1DerMessages, PrincipalDeserializeKeepsRealmAndAtMostTwoComponents) {
    // Every member holds a recognisable old value, so the comparison below shows which of them the
    // parser replaces.
    Krb5Principal p{Krb5PrincipalType::NT_UNKNOWN, "KEEP", "old", "oldinst"};
    const auto one = Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_PRINCIPAL, "X", "bob", ""});
    std::size_t consumed = 0;
    ASSERT_TRUE(p.deserialize(one.data(), one.size(), consumed));
    // The type and name are replaced. The realm stays because the encoding has none, and the
    // instance stays because just one component arrived, so a reused record can mix an old
    // instance with a new name.
    EXPECT_EQ(p, (Krb5Principal{Krb5PrincipalType::NT_PRINCIPAL, "KEEP", "bob", "oldinst"}));

    // Three components, a UTF8String among them (skipped), name type 300.
    Bytes names;
    for (const char* c : {"a", "b", "c"}) {
        const auto s = Asn1Der::encodeGeneralString(c);
        names.insert(names.end(), s.begin(), s.end());
    }
    Asn1Der::encodeTLV(names, Asn1Der::TAG_UTF8_STRING, fromHex("7a"));
    Bytes fields;
    // 300 is 12c in hex and needs two content octets, 01 2c. Keeping the low octet leaves 2c,
    // which is 44.
    field(fields, 0, Asn1Der::encodeInteger(300));
    field(fields, 1, Asn1Der::encodeSequence(names));
    const auto three = Asn1Der::encodeSequence(fields);
    Krb5PrincipalType type{};
    // The old entry must be gone afterwards: the parser replaces the vector's contents and does
    // not append to them.
    std::vector<std::string> comps{"stale"};
    ASSERT_TRUE(Asn1Der::parsePrincipalName(three.data(), three.size(), type, comps));
    EXPECT_EQ(comps, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(static_cast<int>(type), 44);  // 300 keeps its low octet
    // parsePrincipalName hands back all three strings, but the record has room for a name and an
    // instance, so "c" is dropped without an error.
    ASSERT_TRUE(p.deserialize(three.data(), three.size(), consumed));
    EXPECT_EQ(p.name, "a");
    EXPECT_EQ(p.instance, "b");

    // Inside a message the same rule holds.
    Bytes err;
    field(err, 0, Asn1Der::encodeInteger(5));
    field(err, 9, Asn1Der::encodeGeneralString("R"));
    field(err, 10, three);
    const auto msg = app(Asn1Der::TAG_KRB_ERROR, err);
    Krb5Error e;
    ASSERT_TRUE(e.deserialize(msg.data(), msg.size(), consumed));
    // The realm comes from the separate field [9], while the type and both components come from
    // [10].
    EXPECT_EQ(e.sname, (Krb5Principal{static_cast<Krb5PrincipalType>(44), "R", "a", "b"}));
}

TEST(Asn1DerMessages, PrincipalNameParserIsPositional) {
    // The accepted form is 30 0d a0 03 02 01 01 a1 06 30 04 1b 02 75 31. Apart from the last row,
    // each row departs from it in one place, with the lengths adjusted to match. Unlike message
    // fields, [0] and [1] must come in this order.
    const char* rejected[] = {
        "30 0d a1 06 30 04 1b 02 75 31 a0 03 02 01 01",  // [1] before [0]
        "30 05 a0 03 02 01 01",                          // no [1]
        "30 0b a0 01 00 a1 06 30 04 1b 02 75 31",        // [0] content too short
        "30 0c a0 02 02 00 a1 06 30 04 1b 02 75 31",     // empty INTEGER
        "30 0d a0 03 02 01 01 a1 06 31 04 1b 02 75 31",  // [1] not a SEQUENCE
        "30 09 a0 03 02 01 01 a1 02 30 00",              // no component
        "30 0b a0 03 02 01 01 a1 04 30 02 0c 00",        // only a UTF8String
        "31 0d a0 03 02 01 01 a1 06 30 04 1b 02 75 31",  // outer not a SEQUENCE
        "30 01 00",                                      // outer content too short
    };
    for (const char* hex : rejected) {
        const auto b = fromHex(hex);
        Krb5PrincipalType type{};
        std::vector<std::string> comps;
        EXPECT_FALSE(Asn1Der::parsePrincipalName(b.data(), b.size(), type, comps)) << hex;
    }
    // The name type is stored even when [1] fails.
    const auto b = fromHex("30 05 a0 03 02 01 07");
    Krb5PrincipalType type{};
    std::vector<std::string> comps;
    // A false result therefore does not mean that the outputs are untouched; type already holds 7
    // here.
    EXPECT_FALSE(Asn1Der::parsePrincipalName(b.data(), b.size(), type, comps));
    EXPECT_EQ(static_cast<int>(type), 7);
}

TEST(Asn1DerMessages, EncryptedDataStrictness) {
    Krb5EncType etype = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
    // A non-zero start shows that the parser itself writes the 0 when [1] is absent.
    std::uint32_t kvno = 9;
    Bytes cipher;
    // etype, kvno and cipher are shared by the calls below, so what one parse leaves behind is the
    // starting state of the next. Moving a call can change what a later check means.
    auto parse = [&](const char* hex) {
        const auto b = fromHex(hex);
        return Asn1Der::parseEncryptedData(b.data(), b.size(), etype, kvno, cipher);
    };
    EXPECT_TRUE(parse("30 0a a0 03 02 01 12 a2 03 04 01 ab"));
    EXPECT_EQ(kvno, 0u);  // [1] absent
    EXPECT_EQ(static_cast<int>(etype), 18);
    EXPECT_EQ(spaced(cipher), "ab");
    EXPECT_FALSE(parse("30 0b a0 03 02 01 12 a1 01 01 a2 03 04 01 ab"));  // [1] content one octet
    EXPECT_FALSE(parse("30 0b a0 02 02 00 a2 03 04 01 ab"));             // empty INTEGER in [0]
    // The inner header 04 05 announces five octets, but the content of [2] ends right after it.
    EXPECT_FALSE(parse("30 09 a0 03 02 01 12 a2 02 04 05"));             // [2] inner overruns
    EXPECT_FALSE(parse("30 07 a0 03 02 01 12 a2 00"));                   // [2] empty content
    EXPECT_FALSE(parse("30 09 a0 03 02 01 12 a2 02 04 00"));             // empty cipher
    // Etype keeps its value when [0] is absent.
    etype = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
    // Earlier parses left 18 in etype, so the reset to 17 is what makes a kept value visible. The
    // call also shows that [2] by itself is enough for success.
    EXPECT_TRUE(parse("30 05 a2 03 04 01 cd"));
    EXPECT_EQ(static_cast<int>(etype), 17);
    // An unsigned kvno in [1] with an empty INTEGER is left at 0; unknown tags are skipped.
    EXPECT_TRUE(parse("30 0d a1 02 02 00 a5 02 05 00 a2 03 04 01 cd"));
    EXPECT_EQ(kvno, 0u);

    Krb5SessionKey key;
    // The lengths are consistent, 5 octets plus 4, so the refusal is due to the zero-length key
    // and not to a broken header.
    const auto k1 = fromHex("30 09 a0 03 02 01 11 a1 02 04 00");  // empty key value
    EXPECT_FALSE(Asn1Der::parseEncryptionKey(k1.data(), k1.size(), key));
    const auto k2 = fromHex("30 09 a0 01 11 a1 04 04 02 01 02");  // malformed [0]
    EXPECT_FALSE(Asn1Der::parseEncryptionKey(k2.data(), k2.size(), key));
}

TEST(Asn1DerMessages, KdcReqParsingConsequences) {
    // The outer identifier gives the message type when [2] is absent.
    Bytes body;
    field(body, 2, Asn1Der::encodeGeneralString("R"));
    // A list with one entry, 17, differs from the two-entry default, so an appended or ignored
    // list would show up in the comparison below.
    field(body, 8, Asn1Der::encodeSequence(Asn1Der::encodeInteger(17)));
    Bytes fields;
    field(fields, 1, Asn1Der::encodeInteger(5));
    field(fields, 4, Asn1Der::encodeSequence(body));
    const auto tgs = app(Asn1Der::TAG_TGS_REQ, fields);
    Krb5KdcReq r;
    ASSERT_TRUE(Asn1Der::parseKdcReq(tgs.data(), tgs.size(), r));
    // The outer tag 0x6C carries the number 12 in its low five bits, and no [2] is present to say
    // otherwise.
    EXPECT_EQ(r.msgType, 12);
    // The client's list replaces the default list of a new record.
    EXPECT_EQ(r.etypes, (std::vector<Krb5EncType>{Krb5EncType::AES128_CTS_HMAC_SHA1_96}));
    // The body holds one realm, in [2]. It is given to both principals, even though neither a
    // cname nor an sname was sent.
    EXPECT_EQ(r.sname.realm, "R");
    EXPECT_EQ(r.cname.realm, "R");
    // An AS-REP tag is not a request.
    const auto rep = app(Asn1Der::TAG_AS_REP, fields);
    EXPECT_FALSE(Asn1Der::parseKdcReq(rep.data(), rep.size(), r));
    // [2] overrides the outer tag.
    Bytes withType = fields;
    field(withType, 2, Asn1Der::encodeInteger(10));
    const auto overridden = app(Asn1Der::TAG_TGS_REQ, withType);
    Krb5KdcReq r2;
    ASSERT_TRUE(Asn1Der::parseKdcReq(overridden.data(), overridden.size(), r2));
    // The tag says 12 and the field says 10, and the field wins. The msgType of a parsed request
    // can thus differ from the tag it arrived under.
    EXPECT_EQ(r2.msgType, 10);
}

TEST(Asn1DerMessages, FieldsAreReadInAnyOrderAndLaterDuplicatesWin) {
    // req-body with sname before realm, a duplicated nonce, an etype list
    // holding an empty element and a non-INTEGER element, and an unknown tag.
    Bytes body;
    // The realm follows later in [2], so the parser cannot complete sname at this point. It has to
    // bring the two together in a way that does not depend on field order.
    field(body, 3, Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_SRV_INST, "", "krbtgt", "R"}));
    field(body, 7, Asn1Der::encodeUInteger(1));
    field(body, 2, Asn1Der::encodeGeneralString("R"));
    field(body, 20, Asn1Der::encodeInteger(0));
    // The second nonce replaces the first. This differs from findContextTag, which returns the
    // first match, so a parser rebuilt on that function would answer 1 here.
    field(body, 7, Asn1Der::encodeUInteger(2));
    Bytes list = Asn1Der::encodeInteger(18);
    list.insert(list.end(), {0x02, 0x00});
    const auto other = Asn1Der::encodeOctetString(fromHex("11"));
    list.insert(list.end(), other.begin(), other.end());
    field(body, 8, Asn1Der::encodeSequence(list));
    field(body, 1, Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_PRINCIPAL, "", "u", ""}));
    Bytes fields;
    field(fields, 4, Asn1Der::encodeSequence(body));
    const auto req = app(Asn1Der::TAG_AS_REQ, fields);
    Krb5KdcReq r;
    // The expected list is the same as the default list of a new record. Without this line a
    // parser that ignored [8] would pass.
    r.etypes.clear();
    ASSERT_TRUE(Asn1Der::parseKdcReq(req.data(), req.size(), r));
    EXPECT_EQ(r.sname, (Krb5Principal{Krb5PrincipalType::NT_SRV_INST, "R", "krbtgt", "R"}));
    EXPECT_EQ(r.cname, (Krb5Principal{Krb5PrincipalType::NT_PRINCIPAL, "R", "u", ""}));
    EXPECT_EQ(r.nonce, 2u);
    // The list content is 02 01 12, 02 00, 04 01 11. The first gives 18, the empty INTEGER is
    // skipped, and the OCTET STRING counts as 17 because its content octet is 11 hex and its tag
    // does not matter.
    EXPECT_EQ(r.etypes, (std::vector<Krb5EncType>{Krb5EncType::AES256_CTS_HMAC_SHA1_96,
                                                  Krb5EncType::AES128_CTS_HMAC_SHA1_96}));
}

// Heimdal draws 32-bit nonces and sends them as signed numbers in the
// fewest octets: 0xFF800001 arrives as 80 00 01 and must be answered with
// the same 32 bits.
TEST(Asn1DerMessages, ANonceSentAsAShortNegativeIntegerKeepsItsValue) {
    for (const auto& [hex, nonce] : {std::pair{"02 03 80 00 01", 0xFF800001u}, std::pair{"02 04 80 00 00 01", 0x80000001u},
                                     std::pair{"02 01 ff", 0xFFFFFFFFu}}) {
        Bytes body;
        field(body, 2, Asn1Der::encodeGeneralString("R"));
        field(body, 3, Asn1Der::encodePrincipalName({Krb5PrincipalType::NT_SRV_INST, "", "krbtgt", "R"}));
        // The octets are given by hand because encodeUInteger would add a leading zero and write
        // 02 05 00 ff 80 00 01, which is not the short form under test.
        field(body, 7, fromHex(hex));
        field(body, 8, Asn1Der::encodeSequence(Asn1Der::encodeInteger(18)));
        Bytes fields;
        field(fields, 4, Asn1Der::encodeSequence(body));
        const auto req = app(Asn1Der::TAG_TGS_REQ, fields);
        Krb5KdcReq r;
        ASSERT_TRUE(Asn1Der::parseKdcReq(req.data(), req.size(), r)) << hex;
        // Octets 80 00 01 have the top bit set, so they are extended with ones to ff 80 00 01.
        // Filling with zeros would give 0x00800001, and the client would not recognise its nonce
        // in the reply.
        EXPECT_EQ(r.nonce, nonce) << hex;
    }
}

TEST(Asn1DerMessages, AMalformedElementEndsTheWalkButKeepsWhatWasRead) {
    Bytes fields;
    field(fields, 0, Asn1Der::encodeInteger(5));
    field(fields, 6, Asn1Der::encodeInteger(25));
    // 85 announces five length octets, more than parseTLV takes. The length is unknown, so the
    // start of the next element is unknown too and the walk has to stop.
    fields.insert(fields.end(), {0xA9, 0x85, 0x00});  // bad length form
    field(fields, 11, Asn1Der::encodeGeneralString("never read"));
    const auto msg = app(Asn1Der::TAG_KRB_ERROR, fields);
    Krb5Error e;
    std::size_t consumed = 0;
    // Success here does not mean that the whole message was read: error code 25 stood before the
    // damage and is kept, while the text in [11] after it is lost.
    ASSERT_TRUE(e.deserialize(msg.data(), msg.size(), consumed));
    EXPECT_EQ(e.errorCode, Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED);
    EXPECT_EQ(e.eText, "");
    // A field whose value does not parse leaves its member alone: a bad time.
    Bytes f2;
    field(f2, 4, Asn1Der::encodeGeneralString("not a time"));
    field(f2, 6, Bytes{0x02, 0x00});  // empty INTEGER
    const auto msg2 = app(Asn1Der::TAG_KRB_ERROR, f2);
    Krb5Error e2;
    // Both members get values that differ from anything in the message, so a parser that stored 0
    // or a partial result on failure would be noticed.
    e2.stime = 77;
    e2.errorCode = Krb5ErrorCode::KRB_ERR_GENERIC;
    ASSERT_TRUE(e2.deserialize(msg2.data(), msg2.size(), consumed));
    EXPECT_EQ(e2.stime, 77);
    EXPECT_EQ(e2.errorCode, Krb5ErrorCode::KRB_ERR_GENERIC);
}

TEST(Asn1DerMessages, TicketAndApReqResults) {
    auto t = sampleTicket();
    // A ticket without cipher text can still be written but is refused when read back, since empty
    // cipher text does not count as encrypted data.
    t.encCipher.clear();
    const auto enc = t.serialize();
    Krb5Ticket back;
    std::size_t consumed = 99;
    EXPECT_FALSE(back.deserialize(enc.data(), enc.size(), consumed));
    // On failure consumed is not written, so the caller still sees its own value.
    EXPECT_EQ(consumed, 99u);
    auto ap = sampleApReq();
    ap.ticket = t;
    const auto apEnc = ap.serialize();
    Krb5ApReq apBack;
    // The AP-REQ is accepted although its ticket is the one refused above. A true result therefore
    // says nothing about the ticket being complete, yet the fields that were readable, such as
    // sname, are filled in.
    EXPECT_TRUE(apBack.deserialize(apEnc.data(), apEnc.size(), consumed));
    EXPECT_EQ(apBack.ticket.sname, t.sname);
    EXPECT_EQ(apBack.authCipher, ap.authCipher);
    // msg-type of an AP-REQ is not read: the record keeps 14.
    ap.msgType = 99;
    const auto odd = ap.serialize();
    Krb5ApReq apOdd;
    ASSERT_TRUE(apOdd.deserialize(odd.data(), odd.size(), consumed));
    EXPECT_EQ(apOdd.msgType, 14);
    // A malformed tkt-vno makes the ticket false.
    Bytes f;
    field(f, 0, Bytes{0x02, 0x00});
    // The encrypted part is well formed, so it cannot be the cause of the refusal. Compare the
    // empty INTEGER in [6] of the KRB-ERROR above, which is merely passed over.
    field(f, 3, Asn1Der::encodeEncryptedData(Krb5EncType::AES256_CTS_HMAC_SHA1_96, 0, fromHex("01")));
    const auto badVno = app(Asn1Der::TAG_TICKET, f);
    EXPECT_FALSE(Asn1Der::parseTicket(badVno.data(), badVno.size(), back));
}

TEST(Asn1DerMessages, DeserializeConsumesTheWholeInput) {
    auto enc = sampleTicket().serialize();
    const std::size_t n = enc.size();
    enc.insert(enc.end(), 10, 0xEE);
    Krb5Ticket t;
    std::size_t consumed = 0;
    ASSERT_TRUE(t.deserialize(enc.data(), enc.size(), consumed));
    // consumed is the size of the input and not the end of the ticket, even with ten stray octets
    // behind it. It cannot be used to find a second message in the same buffer.
    EXPECT_EQ(consumed, n + 10);
    EXPECT_EQ(t, sampleTicket());
}

TEST(Asn1DerMessages, EncKdcRepPartAcceptsBothTagsAndOthersAreRefused) {
    const auto p = sampleEncKdcRepPart();
    for (bool isAs : {true, false}) {
        const auto enc = p.serialize(isAs);
        Krb5EncKdcRepPart back;
        EXPECT_TRUE(Asn1Der::parseEncKdcRepPart(enc.data(), enc.size(), back));
    }
    auto enc = p.serialize(true);
    // Just the identifier octet changes and the rest stays a valid reply part, so the refusal
    // rests on the tag alone.
    enc[0] = Asn1Der::TAG_ENC_AP_REP_PART;
    Krb5EncKdcRepPart back;
    EXPECT_FALSE(Asn1Der::parseEncKdcRepPart(enc.data(), enc.size(), back));
}

TEST(Asn1DerMessages, PaEncTimestampNeedsAPositiveTime) {
    std::int64_t t = 5;
    std::uint32_t usec = 5;
    const auto empty = fromHex("30 00");
    EXPECT_FALSE(Asn1Der::parsePaEncTimestamp(empty.data(), empty.size(), t, usec));
    // The outputs are set to 0 before anything is read, which is why the starting 5 is gone even
    // after a failure.
    EXPECT_EQ(t, 0);
    EXPECT_EQ(usec, 0u);
    const auto zero = Asn1Der::encodePaEncTimestamp(0, 7);
    // Time 0 is encoded without complaint but cannot be told apart from a missing time, so the
    // parser refuses both.
    EXPECT_FALSE(Asn1Der::parsePaEncTimestamp(zero.data(), zero.size(), t, usec));
    const auto onlyUsec = fromHex("30 05 a1 03 02 01 07");
    EXPECT_FALSE(Asn1Der::parsePaEncTimestamp(onlyUsec.data(), onlyUsec.size(), t, usec));
    // The microseconds are stored although the call fails, so the outputs mean something only
    // after a true result.
    EXPECT_EQ(usec, 7u);
}

// ETYPE-INFO2 as the KDC writes it reads back entry by entry; a non-SEQUENCE
// element ends the list and an entry without a salt reads with an empty one.
TEST(Asn1DerMessages, EtypeInfo2ReadsBackWhatTheKdcWrites) {
    const std::vector<Krb5EncType> etypes{Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96};
    std::vector<Asn1Der::EtypeInfo2Entry> entries;
    // This overload takes a list of etypes and one salt, and repeats the salt in each entry, in
    // the order given.
    const auto salted = Asn1Der::encodeEtypeInfo2(etypes, "EXAMPLE.TESTalice");
    ASSERT_TRUE(Asn1Der::parseEtypeInfo2(salted.data(), salted.size(), entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].etype, Krb5EncType::AES256_CTS_HMAC_SHA1_96);
    EXPECT_EQ(entries[1].etype, Krb5EncType::AES128_CTS_HMAC_SHA1_96);
    EXPECT_EQ(entries[0].salt, "EXAMPLE.TESTalice");
    EXPECT_EQ(entries[1].salt, "EXAMPLE.TESTalice");

    const auto unsalted = Asn1Der::encodeEtypeInfo2(Krb5EncType::AES128_CTS_HMAC_SHA1_96, "");
    // entries still holds two items from the parse above; a size of 1 shows that the parser
    // empties the vector first.
    ASSERT_TRUE(Asn1Der::parseEtypeInfo2(unsalted.data(), unsalted.size(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].etype, Krb5EncType::AES128_CTS_HMAC_SHA1_96);
    EXPECT_EQ(entries[0].salt, "");

    // An INTEGER where the second entry belongs: the first entry stays.
    const auto damaged = fromHex("30 0c 30 07 a0 03 02 01 12 a1 00 02 01 05");
    // The outer length 12 covers the entry, 9 octets, and the INTEGER, 3 octets. The entry's own
    // [1] is empty, a1 00, and this does not spoil its etype.
    ASSERT_TRUE(Asn1Der::parseEtypeInfo2(damaged.data(), damaged.size(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].etype, Krb5EncType::AES256_CTS_HMAC_SHA1_96);

    // In order: no input, a list without entries, an outer element that is not a SEQUENCE, and a
    // list whose first element is not one. True thus means at least one entry, and a refusal
    // clears what the vector held.
    for (const char* refused : {"", "30 00", "04 02 30 00", "30 03 02 01 12"}) {
        const auto bytes = fromHex(refused);
        EXPECT_FALSE(Asn1Der::parseEtypeInfo2(bytes.data(), bytes.size(), entries)) << refused;
        EXPECT_TRUE(entries.empty()) << refused;
    }
}

// These values matter beyond construction: a parser leaves a member alone when its field is
// absent, so the default is what the caller then sees.
TEST(Asn1DerMessages, RecordsStartWithTheirDocumentedDefaults) {
    const Krb5Principal p;
    EXPECT_EQ(p.nameType, Krb5PrincipalType::NT_UNKNOWN);
    EXPECT_TRUE(p.realm.empty() && p.name.empty() && p.instance.empty());
    EXPECT_EQ(Krb5SessionKey{}.enctype, Krb5EncType::AES256_CTS_HMAC_SHA1_96);
    const Krb5Ticket t;
    EXPECT_EQ(t.tktVno, 5);
    EXPECT_EQ(t.encKvno, 1u);
    EXPECT_EQ(Krb5EncTicketPart{}.flags, 0x00600000u);
    const Krb5KdcReq req;
    EXPECT_EQ(req.pvno, 5);
    EXPECT_EQ(req.msgType, 10);
    EXPECT_EQ(req.etypes, (std::vector<Krb5EncType>{Krb5EncType::AES256_CTS_HMAC_SHA1_96,
                                                    Krb5EncType::AES128_CTS_HMAC_SHA1_96}));
    EXPECT_EQ(Krb5KdcRep{}.msgType, 11);
    EXPECT_EQ(Krb5KdcRep{}.encKvno, 1u);
    EXPECT_EQ(Krb5ApReq{}.msgType, 14);
    EXPECT_EQ(Krb5ApReq{}.authKvno, 0u);
    EXPECT_EQ(Krb5ApRep{}.msgType, 15);
    EXPECT_EQ(Krb5ApRep{}.encKvno, 0u);
    EXPECT_EQ(Krb5Error{}.msgType, 30);
    EXPECT_EQ(Krb5Authenticator{}.authenticatorVno, 5);
    // A one-octet member keeps the low octet of a larger INTEGER.
    Bytes fields;
    // 261 is 105 in hex, so the low octet is 5. An out-of-range version can therefore look like an
    // ordinary one after parsing.
    field(fields, 0, Asn1Der::encodeInteger(261));
    const auto msg = app(Asn1Der::TAG_AP_REP, fields);
    Krb5ApRep rep;
    ASSERT_TRUE(Asn1Der::parseApRep(msg.data(), msg.size(), rep));
    EXPECT_EQ(rep.pvno, 5);
}
