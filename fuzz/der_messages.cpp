// Every Kerberos message parser of Asn1Der, through the records'
// deserialize, on arbitrary bytes. A parse that succeeds must have consumed
// the whole input (the contract of deserialize), its record must encode to
// something that parses again, and one encode/parse round must be a fixed
// point: parse(serialize(r)) serializes to the same octets. A failed parse
// must leave `consumed` alone.

#include <functional>

#include "fuzz_support.h"
#include "krb5/der.h"
#include "krb5/messages.h"

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t UNTOUCHED = static_cast<std::size_t>(-7);

template <typename Record>
void roundTrip(const char* what, const std::uint8_t* data, std::size_t size, const Record& fresh,
               const std::function<Bytes(const Record&)>& encode) {
    Record r = fresh;
    std::size_t consumed = UNTOUCHED;
    if (!r.deserialize(data, size, consumed)) {
        FUZZ_CHECK(consumed == UNTOUCHED, what);
        return;
    }
    FUZZ_CHECK(consumed == size, what);
    Bytes once = encode(r);
    Record again = fresh;
    std::size_t consumed2 = UNTOUCHED;
    FUZZ_CHECK(again.deserialize(once.data(), once.size(), consumed2), std::string(what) + ": re-parse");
    FUZZ_CHECK(consumed2 == once.size(), what);
    FUZZ_CHECK(encode(again) == once, std::string(what) + ": encoding is not a fixed point");
}

template <typename Record>
std::function<Bytes(const Record&)> serializer() {
    return [](const Record& r) { return r.serialize(); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip<Krb5Principal>("PrincipalName", data, size, {}, serializer<Krb5Principal>());
    roundTrip<Krb5SessionKey>("EncryptionKey", data, size, {}, serializer<Krb5SessionKey>());
    roundTrip<Krb5Ticket>("Ticket", data, size, {}, serializer<Krb5Ticket>());
    roundTrip<Krb5EncTicketPart>("EncTicketPart", data, size, {}, serializer<Krb5EncTicketPart>());
    roundTrip<Krb5Authenticator>("Authenticator", data, size, {}, serializer<Krb5Authenticator>());
    // The request parser appends to the etype list; start from an empty one
    // so that a round trip does not grow it.
    Krb5KdcReq req;
    req.etypes.clear();
    roundTrip<Krb5KdcReq>("KDC-REQ", data, size, req, serializer<Krb5KdcReq>());
    roundTrip<Krb5KdcRep>("KDC-REP", data, size, {}, serializer<Krb5KdcRep>());
    const bool asRep = size > 0 && data[0] == Asn1Der::TAG_ENC_AS_REP_PART;
    roundTrip<Krb5EncKdcRepPart>("EncKDCRepPart", data, size, {},
                                 [asRep](const Krb5EncKdcRepPart& p) { return p.serialize(asRep); });
    roundTrip<Krb5ApReq>("AP-REQ", data, size, {}, serializer<Krb5ApReq>());
    roundTrip<Krb5ApRep>("AP-REP", data, size, {}, serializer<Krb5ApRep>());
    roundTrip<Krb5Error>("KRB-ERROR", data, size, {}, serializer<Krb5Error>());

    // The parsers without a record of their own.
    Krb5EncType etype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t kvno = 0;
    Bytes cipher;
    if (Asn1Der::parseEncryptedData(data, size, etype, kvno, cipher)) {
        Bytes enc = Asn1Der::encodeEncryptedData(etype, kvno, cipher);
        Krb5EncType e2 = Krb5EncType::AES128_CTS_HMAC_SHA1_96;
        std::uint32_t k2 = 99;
        Bytes c2;
        FUZZ_CHECK(Asn1Der::parseEncryptedData(enc.data(), enc.size(), e2, k2, c2) && e2 == etype && k2 == kvno &&
                       c2 == cipher,
                   "EncryptedData round trip");
    }
    std::int64_t when = 0;
    std::uint32_t usec = 0;
    if (Asn1Der::parsePaEncTimestamp(data, size, when, usec)) {
        FUZZ_CHECK(when > 0, "PA-ENC-TS-ENC accepted a time that is not positive");
        Bytes enc = Asn1Der::encodePaEncTimestamp(when, usec);
        std::int64_t w2 = 0;
        std::uint32_t u2 = 0;
        FUZZ_CHECK(Asn1Der::parsePaEncTimestamp(enc.data(), enc.size(), w2, u2), "PA-ENC-TS-ENC re-parse");
        if (when <= 253402300799LL) FUZZ_CHECK(w2 == when && u2 == usec, "PA-ENC-TS-ENC round trip");
    }
    Krb5PrincipalType nameType = Krb5PrincipalType::NT_UNKNOWN;
    std::vector<std::string> components;
    if (Asn1Der::parsePrincipalName(data, size, nameType, components))
        FUZZ_CHECK(!components.empty(), "PrincipalName accepted without a component");
    std::vector<Asn1Der::EtypeInfo2Entry> entries;
    if (Asn1Der::parseEtypeInfo2(data, size, entries)) {
        FUZZ_CHECK(!entries.empty(), "ETYPE-INFO2 accepted without an entry");
        for (const auto& entry : entries) FUZZ_CHECK(entry.salt.size() < size, "ETYPE-INFO2 salt longer than its input");
    } else {
        FUZZ_CHECK(entries.empty(), "ETYPE-INFO2 refused but left entries");
    }
    return 0;
}
