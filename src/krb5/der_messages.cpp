// Asn1Der message layer: the RFC 4120 elements this system writes and reads,
// built from the primitives in der.cpp.

#include <optional>

#include "krb5/der.h"
#include "krb5/messages.h"

namespace ombrel {
namespace {

using Bytes = Asn1Der::Bytes;
using D = Asn1Der;

// ---- Encoding helpers ------------------------------------------------------

void field(Bytes& seq, std::uint8_t number, const Bytes& value) { D::encodeContextTag(seq, number, value); }

// Nests twice: the fields go into a SEQUENCE, and that SEQUENCE becomes the content of the
// application tag. openApplication and openSequenceIn undo the same two layers when reading, so
// both sides must change together.
Bytes application(std::uint8_t tag, const Bytes& fields) {
    Bytes out;
    D::encodeTLV(out, tag, D::encodeSequence(fields));
    return out;
}

Bytes integer(std::int32_t v) { return D::encodeInteger(v); }
// Goes through the signed INTEGER encoder, so an encryption type with a negative number keeps its
// sign on the wire. The parsers read it back into an int32 for the same reason.
Bytes etypeInt(Krb5EncType e) { return D::encodeInteger(static_cast<std::int32_t>(e)); }

// ---- Parsing helpers -------------------------------------------------------

// One element of a walk: identifier, content pointer, content length.
struct Element {
    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;
    std::size_t len = 0;
    // Keeps only the bits TAG_NUMBER_MASK selects, so the walks compare plain field numbers and do
    // not look at the class bits. A [3] field with identifier octet 0xA3 gives 3.
    std::uint8_t number() const { return tag & D::TAG_NUMBER_MASK; }
};

// The element walk over SEQUENCE content.
class Walk {
public:
    // Borrows the buffer without copying it. Elements handed out by next() point into that same
    // buffer, so it must outlive both the walk and its elements.
    Walk(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
    // Each call reads the element at pos_, and parseTLV moves pos_ on to the one after it. False
    // ends the caller's loop, and the callers do not ask whether the data ran out or an element
    // failed to read; fields handled before that point keep their values.
    bool next(Element& e) { return D::parseTLV(data_, len_, pos_, e.tag, e.value, e.len); }

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
};

// The single TLV a field element's content must hold.
bool inner(const Element& field, Element& out) {
    // Reads from the start of the field's content and then drops pos, so octets after the first
    // TLV are not examined. The inner tag is left for the caller to check where it matters.
    std::size_t pos = 0;
    return D::parseTLV(field.value, field.len, pos, out.tag, out.value, out.len);
}

// Reads the outer element at offset 0 and returns its content. For an
// APPLICATION-tagged message the content must be at least two octets and
// start with a SEQUENCE that fits inside it; the SEQUENCE content is returned.
bool openElement(const std::uint8_t* data, std::size_t len, Element& outer) {
    std::size_t pos = 0;
    // Two octets are the least a TLV can take, one for the tag and one for the length. Data after
    // the outer element is not examined, because pos is discarded.
    return len >= 2 && D::parseTLV(data, len, pos, outer.tag, outer.value, outer.len);
}

bool openSequenceIn(const Element& outer, Element& seq) {
    if (outer.len < 2) return false;
    std::size_t pos = 0;
    // The tag is tested after the read, so seq may already be filled in when this returns false.
    // Use it only on success.
    return D::parseTLV(outer.value, outer.len, pos, seq.tag, seq.value, seq.len) && seq.tag == D::TAG_SEQUENCE;
}

bool openApplication(const std::uint8_t* data, std::size_t len, std::uint8_t expected, Element& seq) {
    Element outer;
    return openElement(data, len, outer) && outer.tag == expected && openSequenceIn(outer, seq);
}

// Lenient field readers: a value that does not read leaves the member alone.
void readOctet(const Element& f, std::uint8_t& member) {
    Element v;
    // Takes the last content octet as the whole value, which suits the small version and type
    // numbers read this way: content 05 gives 5, and so does 00 05. It holds for values from 0 to
    // 255 only, and the length test keeps v.len - 1 from wrapping on empty content.
    if (inner(f, v) && v.len > 0) member = v.value[v.len - 1];
}
void readInt(const Element& f, std::int32_t& member) {
    Element v;
    if (inner(f, v)) D::parseInteger(v.value, v.len, member);
}
void readUInt(const Element& f, std::uint32_t& member) {
    Element v;
    if (inner(f, v)) D::parseUInteger(v.value, v.len, member);
}
void readTime(const Element& f, std::int64_t& member) {
    Element v;
    // Parsing goes into a local first, so the member changes only when the whole time string was
    // accepted.
    std::int64_t t = 0;
    if (inner(f, v) && D::parseGeneralizedTime(v.value, v.len, t)) member = t;
}
void readFlags(const Element& f, std::uint32_t& member) {
    Element v;
    if (inner(f, v)) D::parseBitString(v.value, v.len, member);
}
bool readString(const Element& f, std::string& member) {
    Element v;
    if (!inner(f, v)) return false;
    D::parseGeneralString(v.value, v.len, member);
    // True means an inner TLV was found, not that parseGeneralString accepted its content.
    // readRealm relies on this result to decide whether a realm was seen at all.
    return true;
}
void readBytes(const Element& f, Bytes& member) {
    Element v;
    if (inner(f, v)) D::parseOctetString(v.value, v.len, member);
}
void readErrorCode(const Element& f, Krb5ErrorCode& member) {
    // Starts from the current code so that a field without a readable inner TLV writes the same
    // value back. Starting from 0 would turn an unreadable field into error code 0.
    std::int32_t v = static_cast<std::int32_t>(member);
    readInt(f, v);
    member = static_cast<Krb5ErrorCode>(v);
}

// The realm of a message, remembered when its field is handled so it reaches
// the principal whichever of the two comes first.
void readRealm(const Element& f, std::optional<std::string>& realm) {
    std::string r;
    // The optional tells "no realm field yet" apart from "a realm that is empty". An unreadable
    // field leaves an earlier realm in place.
    if (readString(f, r)) realm = std::move(r);
}

// A PrincipalName into a principal; a name that does not parse leaves the
// principal unchanged. Only the first two components are kept.
// `dropped` (when given) gets the number of components past the second.
void readPrincipal(const Element& f, Krb5Principal& p, const std::optional<std::string>& realm,
                   std::size_t* dropped = nullptr) {
    // Type and components are parsed into locals because parsePrincipalName can fill its outputs
    // before it fails. Only after it succeeds is the principal touched.
    Krb5PrincipalType type = Krb5PrincipalType::NT_UNKNOWN;
    std::vector<std::string> components;
    if (!D::parsePrincipalName(f.value, f.len, type, components)) return;
    // With three components such as a, b and c the count is 1; with one or two it is 0. It is not
    // written when the name fails to parse, so the caller's starting value stays.
    if (dropped) *dropped = components.size() > 2 ? components.size() - 2 : 0;
    p.nameType = type;
    // Indexing is valid because parsePrincipalName returns true only with at least one component.
    p.name = std::move(components[0]);
    // A name with a single component leaves p.instance as it was, so a reused principal would keep
    // its old instance. Start from a fresh record.
    if (components.size() > 1) p.instance = std::move(components[1]);
    // Covers the order realm, then name. When the name comes first, realm is still unset here and
    // the caller's realm branch writes p.realm itself later.
    if (realm) p.realm = *realm;
}

// Strict field of EncryptedData / EncryptionKey / Ticket: the inner TLV must
// read. For INTEGER fields (integer == true) its content must not be empty.
bool strictInner(const Element& f, Element& v, bool integer) {
    // The empty-content test matters to callers that index the last octet, as parseTicket does
    // with v.value[v.len - 1].
    return inner(f, v) && !(integer && v.len == 0);
}

}  // namespace

// ---- Encoders -----------------------------------------------------------------

Bytes Asn1Der::encodePrincipalName(const Krb5Principal& p) {
    Bytes names;
    // The GeneralStrings are laid end to end and get their SEQUENCE header afterwards, since the
    // header needs the total length. Component order is kept.
    for (const auto& c : p.nameComponents()) {
        const Bytes s = encodeGeneralString(c);
        names.insert(names.end(), s.begin(), s.end());
    }
    Bytes fields;
    field(fields, 0, integer(static_cast<std::int32_t>(p.nameType)));
    field(fields, 1, encodeSequence(names));
    return encodeSequence(fields);
}

Bytes Asn1Der::encodeEncryptedData(Krb5EncType etype, std::uint32_t kvno, std::span<const std::uint8_t> cipher) {
    Bytes fields;
    field(fields, 0, etypeInt(etype));
    // Zero stands for "no key version" and the field is left out. parseEncryptedData sets kvno to
    // 0 before it reads, so a missing field comes back as the same value.
    if (kvno != 0) field(fields, 1, encodeUInteger(kvno));
    field(fields, 2, encodeOctetString(cipher));
    return encodeSequence(fields);
}

Bytes Asn1Der::encodeEncryptionKey(const Krb5SessionKey& key) {
    Bytes fields;
    field(fields, 0, etypeInt(key.enctype));
    field(fields, 1, encodeOctetString(key.keyvalue));
    return encodeSequence(fields);
}

Bytes Asn1Der::encodeTicket(const Krb5Ticket& t) {
    Bytes fields;
    field(fields, 0, integer(t.tktVno));
    // A Ticket carries its realm as a separate field, because a PrincipalName has no place for
    // one. Both fields come from t.sname here, and parseTicket joins them again.
    field(fields, 1, encodeGeneralString(t.sname.realm));
    field(fields, 2, encodePrincipalName(t.sname));
    field(fields, 3, encodeEncryptedData(t.encEtype, t.encKvno, t.encCipher));
    return application(TAG_TICKET, fields);
}

Bytes Asn1Der::encodeKdcReq(const Krb5KdcReq& r) {
    Bytes body;
    field(body, 0, encodeBitString(r.kdcOptions));
    // RFC 4120 uses cname only in an AS request; in a TGS request the client is identified by the
    // ticket it presents. An empty name is also left out.
    if (r.msgType == krb5msg::AS_REQ && !r.cname.name.empty()) field(body, 1, encodePrincipalName(r.cname));
    // The body has one realm field, and it is filled from sname. r.cname.realm is not written, so
    // a differing client realm would not reach the peer.
    field(body, 2, encodeGeneralString(r.sname.realm));
    if (!r.sname.name.empty()) field(body, 3, encodePrincipalName(r.sname));
    // Zero or negative means "not set" for from and rtime, and the field is omitted. till has no
    // such test and is written in every request.
    if (r.from > 0) field(body, 4, encodeGeneralizedTime(r.from));
    field(body, 5, encodeGeneralizedTime(r.till));
    if (r.rtime > 0) field(body, 6, encodeGeneralizedTime(r.rtime));
    field(body, 7, encodeUInteger(r.nonce));
    Bytes etypes;
    // The list goes out in the order of r.etypes, which expresses the client's preference, so do
    // not sort or regroup it.
    for (auto e : r.etypes) {
        const Bytes i = etypeInt(e);
        etypes.insert(etypes.end(), i.begin(), i.end());
    }
    field(body, 8, encodeSequence(etypes));
    // Addresses and additional tickets are already encoded: each must hold a complete element,
    // header included, because it is placed under its context tag unchanged. parseKdcReq stores
    // them in that same form.
    if (!r.addresses.empty()) field(body, 9, r.addresses);
    if (!r.additionalTickets.empty()) field(body, 11, r.additionalTickets);

    Bytes fields;
    // The outer numbering of a KDC request starts at 1, unlike the reply, where pvno is [0].
    // parseKdcReq and findKdcReqBody depend on these numbers.
    field(fields, 1, integer(r.pvno));
    field(fields, 2, integer(r.msgType));
    if (!r.padata.empty()) field(fields, 3, r.padata);
    field(fields, 4, encodeSequence(body));
    // Any msgType other than AS_REQ gets the TGS tag, so msgType must be set before encoding. The
    // cname test above uses the same value.
    return application(r.msgType == krb5msg::AS_REQ ? TAG_AS_REQ : TAG_TGS_REQ, fields);
}

Bytes Asn1Der::encodeKdcRep(const Krb5KdcRep& r) {
    Bytes fields;
    field(fields, 0, integer(r.pvno));
    field(fields, 1, integer(r.msgType));
    // Number 2, the optional padata, is skipped and not written in replies. The numbers must keep
    // this gap, since readers select fields by number.
    field(fields, 3, encodeGeneralString(r.cname.realm));
    field(fields, 4, encodePrincipalName(r.cname));
    field(fields, 5, encodeTicket(r.ticket));
    field(fields, 6, encodeEncryptedData(r.encEtype, r.encKvno, r.encCipher));
    return application(r.msgType == krb5msg::AS_REP ? TAG_AS_REP : TAG_TGS_REP, fields);
}

Bytes Asn1Der::encodeEncTicketPart(const Krb5EncTicketPart& p) {
    Bytes transited;
    // The transited field is a pair of encoding type and octets. The type is fixed at 1, and
    // parseEncTicketPart reads back only the octets.
    field(transited, 0, integer(1));
    field(transited, 1,
          encodeOctetString(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.transited.data()),
                                                          p.transited.size())));
    Bytes fields;
    field(fields, 0, encodeBitString(p.flags));
    field(fields, 1, encodeEncryptionKey(p.key));
    field(fields, 2, encodeGeneralString(p.cname.realm));
    field(fields, 3, encodePrincipalName(p.cname));
    field(fields, 4, encodeSequence(transited));
    field(fields, 5, encodeGeneralizedTime(p.authtime));
    // A start or renewal time of 0 or less is omitted, while authtime and endtime are written
    // unconditionally. A reader keeps its previous value for a missing time.
    if (p.starttime > 0) field(fields, 6, encodeGeneralizedTime(p.starttime));
    field(fields, 7, encodeGeneralizedTime(p.endtime));
    if (p.renewTill > 0) field(fields, 8, encodeGeneralizedTime(p.renewTill));
    // Copied in as a ready-made element with its own header, the form in which the parsers store
    // caddr. Raw address octets without that header would not read back.
    if (!p.caddr.empty()) field(fields, 9, p.caddr);
    return application(TAG_ENC_TICKET_PART, fields);
}

Bytes Asn1Der::encodeEncKdcRepPart(const Krb5EncKdcRepPart& p, bool isAsRep) {
    Bytes fields;
    field(fields, 0, encodeEncryptionKey(p.key));
    field(fields, 1, encodeSequence({}));  // last-req: always present, empty
    field(fields, 2, encodeUInteger(p.nonce));
    field(fields, 4, encodeBitString(p.flags));
    field(fields, 5, encodeGeneralizedTime(p.authtime));
    if (p.starttime > 0) field(fields, 6, encodeGeneralizedTime(p.starttime));
    field(fields, 7, encodeGeneralizedTime(p.endtime));
    if (p.renewTill > 0) field(fields, 8, encodeGeneralizedTime(p.renewTill));
    field(fields, 9, encodeGeneralString(p.sname.realm));
    field(fields, 10, encodePrincipalName(p.sname));
    if (!p.caddr.empty()) field(fields, 11, p.caddr);
    // The contents are the same for both kinds of reply; only the application tag depends on
    // isAsRep.
    return application(isAsRep ? TAG_ENC_AS_REP_PART : TAG_ENC_TGS_REP_PART, fields);
}

Bytes Asn1Der::encodeAuthenticator(const Krb5Authenticator& a) {
    Bytes fields;
    field(fields, 0, integer(a.authenticatorVno));
    field(fields, 1, encodeGeneralString(a.cname.realm));
    field(fields, 2, encodePrincipalName(a.cname));
    // Type and octets travel together, so cksumType is not sent when a.cksum is empty.
    if (!a.cksum.empty()) {
        Bytes checksum;
        field(checksum, 0, integer(a.cksumType));
        field(checksum, 1, encodeOctetString(a.cksum));
        field(fields, 3, encodeSequence(checksum));
    }
    field(fields, 4, encodeUInteger(a.cusec));
    field(fields, 5, encodeGeneralizedTime(a.ctime));
    if (!a.subkey.keyvalue.empty()) field(fields, 6, encodeEncryptionKey(a.subkey));
    // A sequence number of 0 counts as "none" and is not sent. parseAuthenticator then leaves its
    // member as it was.
    if (a.seqNumber != 0) field(fields, 7, encodeUInteger(a.seqNumber));
    return application(TAG_AUTHENTICATOR, fields);
}

Bytes Asn1Der::encodeApReq(const Krb5ApReq& r) {
    Bytes fields;
    field(fields, 0, integer(r.pvno));
    field(fields, 1, integer(r.msgType));
    field(fields, 2, encodeBitString(r.apOptions));
    field(fields, 3, encodeTicket(r.ticket));
    // The encrypted authenticator arrives here as finished ciphertext. The usual order is
    // encodeAuthenticator, then encryption into r.authCipher, then this call.
    field(fields, 4, encodeEncryptedData(r.authEtype, r.authKvno, r.authCipher));
    return application(TAG_AP_REQ, fields);
}

Bytes Asn1Der::encodeApRep(const Krb5ApRep& r) {
    Bytes fields;
    field(fields, 0, integer(r.pvno));
    field(fields, 1, integer(r.msgType));
    field(fields, 2, encodeEncryptedData(r.encEtype, r.encKvno, r.encCipher));
    return application(TAG_AP_REP, fields);
}

Bytes Asn1Der::encodeKrbError(const Krb5Error& e) {
    Bytes fields;
    field(fields, 0, integer(e.pvno));
    field(fields, 1, integer(e.msgType));
    // The server's time and microseconds are written unconditionally. Numbers 2, 3, 7 and 8, the
    // client's time and identity, are left out.
    field(fields, 4, encodeGeneralizedTime(e.stime));
    field(fields, 5, encodeUInteger(e.susec));
    field(fields, 6, integer(static_cast<std::int32_t>(e.errorCode)));
    field(fields, 9, encodeGeneralString(e.sname.realm));
    field(fields, 10, encodePrincipalName(e.sname));
    if (!e.eText.empty()) field(fields, 11, encodeGeneralString(e.eText));
    if (!e.eData.empty()) field(fields, 12, encodeOctetString(e.eData));
    return application(TAG_KRB_ERROR, fields);
}

Bytes Asn1Der::encodePaData(std::int32_t padataType, std::span<const std::uint8_t> value) {
    Bytes fields;
    // PA-DATA starts its numbering at 1, not 0. The result is a single entry; a request's padata
    // member needs the enclosing SEQUENCE around its entries, since encodeKdcReq adds none.
    field(fields, 1, integer(padataType));
    field(fields, 2, encodeOctetString(value));
    return encodeSequence(fields);
}

Bytes Asn1Der::encodePaEncTimestamp(std::int64_t time, std::uint32_t usec) {
    Bytes fields;
    field(fields, 0, encodeGeneralizedTime(time));
    // Zero microseconds are omitted, and parsePaEncTimestamp presets usec to 0, so the value
    // survives the round trip.
    if (usec != 0) field(fields, 1, encodeUInteger(usec));
    return encodeSequence(fields);
}

Bytes Asn1Der::encodeEtypeInfo2(Krb5EncType etype, std::string_view salt) {
    // The span views the by-value parameter etype, which lives until the other overload has
    // returned, and that overload returns its own buffer.
    return encodeEtypeInfo2(std::span<const Krb5EncType>(&etype, 1), salt);
}

Bytes Asn1Der::encodeEtypeInfo2(std::span<const Krb5EncType> etypes, std::string_view salt) {
    Bytes entries;
    for (Krb5EncType etype : etypes) {
        Bytes entry;
        field(entry, 0, etypeInt(etype));
        // Every entry gets the same salt. An empty salt omits the field, so a reader cannot tell
        // "empty" from "not given".
        if (!salt.empty()) field(entry, 1, encodeGeneralString(salt));
        const Bytes one = encodeSequence(entry);
        entries.insert(entries.end(), one.begin(), one.end());
    }
    return encodeSequence(entries);
}

// ---- Parsers --------------------------------------------------------------------

bool Asn1Der::parsePrincipalName(const std::uint8_t* data, std::size_t len, Krb5PrincipalType& nameType,
                                 std::vector<std::string>& components) {
    Element outer;
    if (!openElement(data, len, outer) || outer.tag != TAG_SEQUENCE || outer.len < 2) return false;
    Walk walk(outer.value, outer.len);
    Element f, v;
    // Positional: [0] name-type, then [1] name-string.
    if (!walk.next(f) || f.number() != 0 || f.len < 2 || !inner(f, v) || v.len == 0) return false;
    // Reads the type from the last content octet, so 1 is stored as 1, and a longer integer keeps
    // only its low octet. The length test just before makes the index valid.
    nameType = static_cast<Krb5PrincipalType>(v.value[v.len - 1]);
    // Unlike the message parsers, which take fields in any order, this one refuses a name whose
    // second field is not [1]. nameType has been written by then, so outputs are meaningful only
    // on success.
    if (!walk.next(f) || f.number() != 1 || !inner(f, v) || v.tag != TAG_SEQUENCE) return false;
    components.clear();
    Walk names(v.value, v.len);
    Element s;
    // Elements with another tag are passed over rather than failing the name. The strings are
    // copied, so components do not depend on the input buffer.
    while (names.next(s))
        if (s.tag == TAG_GENERAL_STRING) components.emplace_back(reinterpret_cast<const char*>(s.value), s.len);
    return !components.empty();
}

bool Asn1Der::parseEncryptedData(const std::uint8_t* data, std::size_t len, Krb5EncType& etype, std::uint32_t& kvno,
                                 Bytes& cipher) {
    // kvno and cipher are reset before anything can fail, so no earlier values leak into this
    // result. etype is not reset and keeps the caller's value when [0] is absent.
    kvno = 0;
    cipher.clear();
    Element outer;
    if (!openElement(data, len, outer) || outer.tag != TAG_SEQUENCE) return false;
    Walk walk(outer.value, outer.len);
    Element f, v;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: {
                if (!strictInner(f, v, true)) return false;
                std::int32_t e = 0;
                parseInteger(v.value, v.len, e);
                etype = static_cast<Krb5EncType>(e);
                break;
            }
            case 1:
                if (!strictInner(f, v, false)) return false;
                parseUInteger(v.value, v.len, kvno);
                break;
            case 2:
                if (!strictInner(f, v, false)) return false;
                parseOctetString(v.value, v.len, cipher);
                break;
            default:
                break;
        }
    }
    // Success rests on having ciphertext. A structure without [0] or [1] is still accepted, while
    // one whose [2] is missing or empty is not.
    return !cipher.empty();
}

bool Asn1Der::parseEncryptionKey(const std::uint8_t* data, std::size_t len, Krb5SessionKey& key) {
    // Cleared first, so a key left over from an earlier parse cannot pass the final test or be
    // mistaken for the new one.
    key.keyvalue.clear();
    Element outer;
    if (!openElement(data, len, outer) || outer.tag != TAG_SEQUENCE) return false;
    Walk walk(outer.value, outer.len);
    Element f, v;
    while (walk.next(f)) {
        if (f.number() == 0) {
            if (!strictInner(f, v, true)) return false;
            std::int32_t e = 0;
            parseInteger(v.value, v.len, e);
            key.enctype = static_cast<Krb5EncType>(e);
        } else if (f.number() == 1) {
            if (!strictInner(f, v, false)) return false;
            parseOctetString(v.value, v.len, key.keyvalue);
        }
    }
    return !key.keyvalue.empty();
}

bool Asn1Der::parseTicket(const std::uint8_t* data, std::size_t len, Krb5Ticket& t) {
    Element seq;
    if (!openApplication(data, len, TAG_TICKET, seq)) return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f, v;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0:
                if (!strictInner(f, v, true)) return false;
                // The strict read has ruled out empty content, so the last octet exists; a version
                // of 5 arrives as the single octet 05.
                t.tktVno = v.value[v.len - 1];
                break;
            case 1:
                if (!strictInner(f, v, false)) return false;
                realm.emplace(reinterpret_cast<const char*>(v.value), v.len);
                // Set directly as well as remembered, so the realm also lands when the name came
                // earlier or does not parse.
                t.sname.realm = *realm;
                break;
            case 2:
                readPrincipal(f, t.sname, realm);
                break;
            case 3:
                // The result is not used here; the final test on encCipher decides instead.
                // parseEncryptedData empties the cipher first, so a [3] field without ciphertext
                // fails the ticket. Pass in a fresh record, because a ticket with no [3] field
                // leaves encCipher untouched.
                parseEncryptedData(f.value, f.len, t.encEtype, t.encKvno, t.encCipher);
                break;
            default:
                break;
        }
    }
    return !t.encCipher.empty();
}

bool Asn1Der::findKdcReqBody(const std::uint8_t* data, std::size_t len, const std::uint8_t*& body,
                             std::size_t& bodyLen) {
    Element outer, seq;
    if (!openElement(data, len, outer) || (outer.tag != TAG_AS_REQ && outer.tag != TAG_TGS_REQ)) return false;
    if (!openSequenceIn(outer, seq)) return false;
    Walk walk(seq.value, seq.len);
    Element f;
    bool found = false;
    while (walk.next(f)) {
        if (f.number() != 4) continue;
        // The [4] element's content is the KDC-REQ-BODY element itself.
        body = f.value;
        // Both outputs describe the encoded body with its own SEQUENCE header, as a checksum over
        // the request body needs. For field content 30 03 02 01 05, body points at the 30 and
        // bodyLen is 5. The pointer refers to the caller's data, so that must stay alive.
        bodyLen = f.len;
        found = true;
    }
    return found && bodyLen > 0;
}

bool Asn1Der::parseKdcReq(const std::uint8_t* data, std::size_t len, Krb5KdcReq& r) {
    Element outer, seq;
    if (!openElement(data, len, outer)) return false;
    if (outer.tag == TAG_AS_REQ)
        r.msgType = krb5msg::AS_REQ;
    else if (outer.tag == TAG_TGS_REQ)
        r.msgType = krb5msg::TGS_REQ;
    else
        return false;
    if (!openSequenceIn(outer, seq)) return false;
    Walk walk(seq.value, seq.len);
    Element f, v;
    while (walk.next(f)) {
        switch (f.number()) {
            case 1: readOctet(f, r.pvno); break;
            // A readable msg-type field replaces the value taken from the outer tag; without one
            // the tag's value stands.
            case 2: readOctet(f, r.msgType); break;
            // Kept as the raw field content, header included, which is what encodeKdcReq puts back
            // under [3]. Splitting it into entries is left to the caller.
            case 3: r.padata.assign(f.value, f.value + f.len); break;
            case 4: {
                // The break leaves only the switch, so an unusable body is skipped and the request
                // still parses, with the body members at their earlier values.
                if (!inner(f, v) || v.tag != TAG_SEQUENCE || v.len == 0) break;
                std::optional<std::string> realm;
                Walk body(v.value, v.len);
                Element b, e;
                while (body.next(b)) {
                    switch (b.number()) {
                        case 0: readFlags(b, r.kdcOptions); break;
                        // The realm normally follows cname in the body, so it is still unset here;
                        // the [2] branch fills in r.cname.realm afterwards. cnameDropped tells the
                        // caller that a longer name was cut to two components.
                        case 1: readPrincipal(b, r.cname, realm, &r.cnameDropped); break;
                        case 2:
                            readRealm(b, realm);
                            // The single realm of a request body applies to both principals. It is
                            // written straight away, which covers a name read before it; names
                            // read later get it through readPrincipal.
                            if (realm) r.cname.realm = r.sname.realm = *realm;
                            break;
                        case 3: readPrincipal(b, r.sname, realm, &r.snameDropped); break;
                        case 4: readTime(b, r.from); break;
                        case 5: readTime(b, r.till); break;
                        case 6: readTime(b, r.rtime); break;
                        case 7: readUInt(b, r.nonce); break;
                        case 8: {
                            // The emptiness test comes before the clear, so a missing or empty
                            // list leaves the record's existing types in place.
                            if (!inner(b, e) || e.tag != TAG_SEQUENCE || e.len == 0) break;
                            // The client's list, in its order, replaces the record's.
                            r.etypes.clear();
                            Walk list(e.value, e.len);
                            Element i;
                            while (list.next(i)) {
                                std::int32_t n = 0;
                                // An entry that does not parse as an integer is skipped and the
                                // rest keep their order. A non-empty field with no usable entry
                                // therefore ends with an empty list.
                                if (parseInteger(i.value, i.len, n)) r.etypes.push_back(static_cast<Krb5EncType>(n));
                            }
                            break;
                        }
                        case 9:
                            // inner() only proves that an element is there. What is stored is b's
                            // whole content, not e's, so the element keeps its header and can be
                            // encoded again unchanged.
                            if (inner(b, e)) r.addresses.assign(b.value, b.value + b.len);
                            break;
                        case 11:
                            if (inner(b, e)) r.additionalTickets.assign(b.value, b.value + b.len);
                            break;
                        default: break;  // enc-authorization-data
                    }
                }
                break;
            }
            default: break;
        }
    }
    // True means the envelope opened, not that all fields were present. Missing or unreadable
    // fields keep what the record held, so callers must check the members they need.
    return true;
}

bool Asn1Der::parseKdcRep(const std::uint8_t* data, std::size_t len, Krb5KdcRep& r) {
    Element outer, seq;
    if (!openElement(data, len, outer)) return false;
    if (outer.tag == TAG_AS_REP)
        r.msgType = krb5msg::AS_REP;
    else if (outer.tag == TAG_TGS_REP)
        r.msgType = krb5msg::TGS_REP;
    else
        return false;
    if (!openSequenceIn(outer, seq)) return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: readOctet(f, r.pvno); break;
            case 1: readOctet(f, r.msgType); break;
            case 3:
                readRealm(f, realm);
                if (realm) r.cname.realm = *realm;
                break;
            case 4: readPrincipal(f, r.cname, realm); break;
            // A ticket that fails to parse does not fail the reply. Callers have to look at
            // r.ticket, for instance at whether encCipher is empty.
            case 5: parseTicket(f.value, f.len, r.ticket); break;
            case 6: parseEncryptedData(f.value, f.len, r.encEtype, r.encKvno, r.encCipher); break;
            default: break;  // [2] padata
        }
    }
    return true;
}

bool Asn1Der::parseEncTicketPart(const std::uint8_t* data, std::size_t len, Krb5EncTicketPart& p) {
    Element seq;
    if (!openApplication(data, len, TAG_ENC_TICKET_PART, seq)) return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f, v;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: readFlags(f, p.flags); break;
            // The result is dropped, but parseEncryptionKey empties keyvalue before reading, so a
            // key field without usable octets shows up as an empty key.
            case 1: parseEncryptionKey(f.value, f.len, p.key); break;
            case 2:
                readRealm(f, realm);
                if (realm) p.cname.realm = *realm;
                break;
            case 3: readPrincipal(f, p.cname, realm); break;
            case 4: {
                if (!inner(f, v) || v.tag != TAG_SEQUENCE) break;
                Walk tr(v.value, v.len);
                Element t;
                // Only the octets in [1] are kept. The encoding type in [0] is not stored,
                // matching the encoder, which writes a constant there.
                while (tr.next(t))
                    if (t.number() == 1) readString(t, p.transited);
                break;
            }
            case 5: readTime(f, p.authtime); break;
            case 6: readTime(f, p.starttime); break;
            case 7: readTime(f, p.endtime); break;
            case 8: readTime(f, p.renewTill); break;
            case 9:
                if (inner(f, v)) p.caddr.assign(f.value, f.value + f.len);
                break;
            default: break;
        }
    }
    return true;
}

bool Asn1Der::parseEncKdcRepPart(const std::uint8_t* data, std::size_t len, Krb5EncKdcRepPart& p) {
    Element outer, seq;
    // Either reply tag is accepted and the choice is not reported. A caller that cares which kind
    // it received must look at the first octet itself.
    if (!openElement(data, len, outer) || (outer.tag != TAG_ENC_AS_REP_PART && outer.tag != TAG_ENC_TGS_REP_PART) ||
        !openSequenceIn(outer, seq))
        return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: parseEncryptionKey(f.value, f.len, p.key); break;
            case 2: readUInt(f, p.nonce); break;
            case 4: readFlags(f, p.flags); break;
            case 5: readTime(f, p.authtime); break;
            case 6: readTime(f, p.starttime); break;
            case 7: readTime(f, p.endtime); break;
            case 8: readTime(f, p.renewTill); break;
            case 9:
                readRealm(f, realm);
                // Writing the realm here handles a name that came first; passing realm to
                // readPrincipal handles the usual order, [9] before [10].
                if (realm) p.sname.realm = *realm;
                break;
            case 10: readPrincipal(f, p.sname, realm); break;
            case 11: {
                Element v;
                if (inner(f, v)) p.caddr.assign(f.value, f.value + f.len);
                break;
            }
            default: break;  // last-req, key-expiration, encrypted-pa-data
        }
    }
    return true;
}

bool Asn1Der::parseAuthenticator(const std::uint8_t* data, std::size_t len, Krb5Authenticator& a) {
    Element seq;
    if (!openApplication(data, len, TAG_AUTHENTICATOR, seq)) return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: readOctet(f, a.authenticatorVno); break;
            case 1:
                readRealm(f, realm);
                if (realm) a.cname.realm = *realm;
                break;
            case 2: readPrincipal(f, a.cname, realm); break;
            case 3: {
                // Checksum ::= SEQUENCE { [0] cksumtype Int32, [1] checksum OCTET STRING }
                Element v;
                if (!inner(f, v) || v.tag != TAG_SEQUENCE) break;
                Walk cs(v.value, v.len);
                Element c;
                while (cs.next(c)) {
                    if (c.number() == 0) {
                        readInt(c, a.cksumType);
                    } else if (c.number() == 1) {
                        Element octets;
                        // Replaces the whole checksum with the inner content, whatever its tag.
                        // Without this field cksum is untouched, and encodeAuthenticator's
                        // convention is that empty means no checksum.
                        if (inner(c, octets)) a.cksum.assign(octets.value, octets.value + octets.len);
                    }
                }
                break;
            }
            case 4: readUInt(f, a.cusec); break;
            case 5: readTime(f, a.ctime); break;
            // An authenticator without a subkey does not reach this case, so a.subkey keeps its
            // contents. With a fresh record, an empty keyvalue then means none was sent.
            case 6: parseEncryptionKey(f.value, f.len, a.subkey); break;
            case 7: readUInt(f, a.seqNumber); break;
            default: break;  // authorization-data
        }
    }
    return true;
}

bool Asn1Der::parseApReq(const std::uint8_t* data, std::size_t len, Krb5ApReq& r) {
    Element seq;
    if (!openApplication(data, len, TAG_AP_REQ, seq)) return false;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: readOctet(f, r.pvno); break;
            case 2: readFlags(f, r.apOptions); break;
            case 3: parseTicket(f.value, f.len, r.ticket); break;
            case 4: parseEncryptedData(f.value, f.len, r.authEtype, r.authKvno, r.authCipher); break;
            default: break;  // [1] msg-type: the record keeps 14
        }
    }
    // Says only that the outer tag and SEQUENCE matched. The ticket and authenticator results are
    // ignored above, so test that both ciphertexts are non-empty before decrypting.
    return true;
}

bool Asn1Der::parseApRep(const std::uint8_t* data, std::size_t len, Krb5ApRep& r) {
    Element seq;
    if (!openApplication(data, len, TAG_AP_REP, seq)) return false;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        if (f.number() == 0)
            readOctet(f, r.pvno);
        else if (f.number() == 2)
            parseEncryptedData(f.value, f.len, r.encEtype, r.encKvno, r.encCipher);
    }
    return true;
}

bool Asn1Der::parseKrbError(const std::uint8_t* data, std::size_t len, Krb5Error& e) {
    Element seq;
    if (!openApplication(data, len, TAG_KRB_ERROR, seq)) return false;
    std::optional<std::string> realm;
    Walk walk(seq.value, seq.len);
    Element f;
    while (walk.next(f)) {
        switch (f.number()) {
            case 0: readOctet(f, e.pvno); break;
            case 4: readTime(f, e.stime); break;
            case 5: readUInt(f, e.susec); break;
            // An unreadable code leaves e.errorCode at its earlier value, so the record's initial
            // code is what a caller sees when the field is absent.
            case 6: readErrorCode(f, e.errorCode); break;
            case 9:
                readRealm(f, realm);
                if (realm) e.sname.realm = *realm;
                break;
            case 10: readPrincipal(f, e.sname, realm); break;
            case 11: readString(f, e.eText); break;
            case 12: readBytes(f, e.eData); break;
            default: break;  // msg-type, ctime, cusec, crealm, cname
        }
    }
    return true;
}

bool Asn1Der::parsePaEncTimestamp(const std::uint8_t* data, std::size_t len, std::int64_t& time,
                                  std::uint32_t& usec) {
    // Both outputs are reset so that a missing field reads as 0, which the final test on time
    // depends on.
    time = 0;
    usec = 0;
    Element outer;
    if (!openElement(data, len, outer) || outer.tag != TAG_SEQUENCE || outer.len == 0) return false;
    Walk walk(outer.value, outer.len);
    Element f;
    while (walk.next(f)) {
        if (f.number() == 0)
            readTime(f, time);
        else if (f.number() == 1)
            readUInt(f, usec);
    }
    // A time of 0 doubles as "not found", so a timestamp at or before the 1970 epoch is refused
    // along with a missing one. A missing usec is accepted as 0.
    return time > 0;
}

bool Asn1Der::parseEtypeInfo2(const std::uint8_t* data, std::size_t len, std::vector<EtypeInfo2Entry>& entries) {
    entries.clear();
    Element outer;
    if (!openElement(data, len, outer) || outer.tag != TAG_SEQUENCE) return false;
    Walk walk(outer.value, outer.len);
    Element e;
    // The first element that is not a SEQUENCE ends the list, and entries gathered before it are
    // kept. Two good entries followed by a stray integer still give two entries and true.
    while (walk.next(e) && e.tag == TAG_SEQUENCE) {
        EtypeInfo2Entry entry;
        // Declared per entry, so one without a readable type gets 0 rather than the type of the
        // entry before it. It is still added to the list.
        std::int32_t etype = 0;
        Walk fields(e.value, e.len);
        Element f;
        while (fields.next(f)) {
            if (f.number() == 0)
                readInt(f, etype);
            else if (f.number() == 1)
                readString(f, entry.salt);
        }
        entry.etype = static_cast<Krb5EncType>(etype);
        entries.push_back(std::move(entry));
    }
    return !entries.empty();
}

}  // namespace ombrel
