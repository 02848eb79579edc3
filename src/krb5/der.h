#pragma once
// Asn1Der — the ASN.1 DER codec for Kerberos 5: primitives (this header's
// first half, der.cpp) and the message encoders and parsers (second half,
// der_messages.cpp). Static functions only; no state, safe from any thread.
//
// Scope: single-octet identifiers, definite lengths of at most four length
// octets, integers of at most 32 bits, whole-second times.
//
// Encoders write strictly (minimal lengths and integers) and never fail except
// by exhausting memory (std::bad_alloc; a content longer than 0xFFFFFFFF
// octets raises std::length_error). They check nothing: they write what the
// record holds.
//
// Parsers are lenient, return a bool, never throw and never read outside the
// given pointer and length. After a false result the outputs are undefined
// (they may be partly written); callers discard them. The rules every parser
// follows (also to be used by code that takes nested fields apart itself):
//
//  Header-reading rule, at an offset in a buffer of known length:
//   1. at least two octets must remain (identifier, first length octet); the
//      identifier is one octet, its low five bits the tag number;
//   2. first length octet < 0x80 is the length; otherwise n = octet & 0x7F
//      must be 1..4 and the n octets must lie in the buffer (non-minimal long
//      forms are accepted, the indefinite form 0x80 is not);
//   3. the content must end inside the buffer.
//  Element walk over the content of a SEQUENCE: from offset 0, while at least
//   two octets remain, read a header by the rule; stop when it fails;
//   otherwise handle the element and continue after it. Order, duplicates
//   (the later one wins) and unknown tags are all accepted; stopping early is
//   not a failure in itself.
//
// Message parsers take the complete element (outer TLV) and ignore octets
// after it. Fields are dispatched on the tag number (identifier & 0x1F);
// inner universal identifiers are not compared. A field whose value does not
// parse leaves its member unchanged, except where the function says the
// whole parse fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "krb5/types.h"
#include "ombrel_export.h"

namespace ombrel {

struct Krb5Principal;
struct Krb5SessionKey;
struct Krb5Ticket;
struct Krb5EncTicketPart;
struct Krb5Authenticator;
struct Krb5KdcReq;
struct Krb5KdcRep;
struct Krb5EncKdcRepPart;
struct Krb5ApReq;
struct Krb5ApRep;
struct Krb5Error;

class OMBREL_API Asn1Der {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Universal identifiers.
    static constexpr std::uint8_t TAG_INTEGER = 0x02;
    static constexpr std::uint8_t TAG_BIT_STRING = 0x03;
    static constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
    static constexpr std::uint8_t TAG_UTF8_STRING = 0x0C;
    static constexpr std::uint8_t TAG_GENERALIZED_TIME = 0x18;
    static constexpr std::uint8_t TAG_GENERAL_STRING = 0x1B;
    static constexpr std::uint8_t TAG_SEQUENCE = 0x30;
    // Context-specific constructed [n] is TAG_CONTEXT | n (n <= 30).
    static constexpr std::uint8_t TAG_CONTEXT = 0xA0;
    static constexpr std::uint8_t TAG_NUMBER_MASK = 0x1F;

    // APPLICATION tags of the Kerberos messages (constructed).
    static constexpr std::uint8_t TAG_TICKET = 0x61;             // [APPLICATION 1]
    static constexpr std::uint8_t TAG_AUTHENTICATOR = 0x62;      // [APPLICATION 2]
    static constexpr std::uint8_t TAG_ENC_TICKET_PART = 0x63;    // [APPLICATION 3]
    static constexpr std::uint8_t TAG_AS_REQ = 0x6A;             // [APPLICATION 10]
    static constexpr std::uint8_t TAG_AS_REP = 0x6B;             // [APPLICATION 11]
    static constexpr std::uint8_t TAG_TGS_REQ = 0x6C;            // [APPLICATION 12]
    static constexpr std::uint8_t TAG_TGS_REP = 0x6D;            // [APPLICATION 13]
    static constexpr std::uint8_t TAG_AP_REQ = 0x6E;             // [APPLICATION 14]
    static constexpr std::uint8_t TAG_AP_REP = 0x6F;             // [APPLICATION 15]
    static constexpr std::uint8_t TAG_ENC_AS_REP_PART = 0x79;    // [APPLICATION 25]
    static constexpr std::uint8_t TAG_ENC_TGS_REP_PART = 0x7A;   // [APPLICATION 26]
    static constexpr std::uint8_t TAG_ENC_AP_REP_PART = 0x7B;    // [APPLICATION 27]
    static constexpr std::uint8_t TAG_KRB_ERROR = 0x7E;          // [APPLICATION 30]

    // Length of a GeneralizedTime content ("YYYYMMDDHHMMSSZ").
    static constexpr std::size_t GENERALIZED_TIME_SIZE = 15;

    Asn1Der() = delete;

    // ---- Primitive encoders ------------------------------------------------
    static void encodeLength(Bytes& out, std::size_t length);
    static void encodeTLV(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content);
    // Appends (0xA0 | (tagNumber & 0x1F)), length, content.
    static void encodeContextTag(Bytes& out, std::uint8_t tagNumber, std::span<const std::uint8_t> content);
    static Bytes encodeInteger(std::int32_t value);
    static Bytes encodeUInteger(std::uint32_t value);
    static Bytes encodeOctetString(std::span<const std::uint8_t> value);
    static Bytes encodeGeneralString(std::string_view value);
    // Times before year 0 or after 9999-12-31 23:59:59 are written as those
    // bounds, so the content is always the 15-character form.
    static Bytes encodeGeneralizedTime(std::int64_t time);
    static Bytes encodeBitString(std::uint32_t flags);  // always 7 octets
    static Bytes encodeSequence(std::span<const std::uint8_t> content);

    // ---- Primitive parsers ---------------------------------------------------
    // Reads one TLV at pos by the header-reading rule; on success value points
    // into data and pos moves past the element.
    static bool parseTLV(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::uint8_t& tag,
                         const std::uint8_t*& value, std::size_t& valueLen);
    // The following take the content octets of one element.
    static bool parseInteger(const std::uint8_t* data, std::size_t len, std::int32_t& value);
    static bool parseUInteger(const std::uint8_t* data, std::size_t len, std::uint32_t& value);
    static bool parseOctetString(const std::uint8_t* data, std::size_t len, Bytes& value);
    static bool parseGeneralString(const std::uint8_t* data, std::size_t len, std::string& value);
    static bool parseGeneralizedTime(const std::uint8_t* data, std::size_t len, std::int64_t& time);
    static bool parseBitString(const std::uint8_t* data, std::size_t len, std::uint32_t& flags);
    // Walks SEQUENCE content; the first element with identifier
    // 0xA0 | (tagNumber & 0x1F) gives its content. False when the walk stops
    // or ends first.
    static bool findContextTag(const std::uint8_t* data, std::size_t len, std::uint8_t tagNumber,
                               const std::uint8_t*& value, std::size_t& valueLen);

    // ---- Message encoders (each returns one complete element) ----------------
    static Bytes encodePrincipalName(const Krb5Principal& principal);
    // kvno 0 leaves [1] out.
    static Bytes encodeEncryptedData(Krb5EncType etype, std::uint32_t kvno, std::span<const std::uint8_t> cipher);
    static Bytes encodeEncryptionKey(const Krb5SessionKey& key);
    static Bytes encodeTicket(const Krb5Ticket& ticket);
    static Bytes encodeKdcReq(const Krb5KdcReq& req);
    static Bytes encodeKdcRep(const Krb5KdcRep& rep);
    static Bytes encodeEncTicketPart(const Krb5EncTicketPart& part);
    static Bytes encodeEncKdcRepPart(const Krb5EncKdcRepPart& part, bool isAsRep);
    static Bytes encodeAuthenticator(const Krb5Authenticator& auth);
    static Bytes encodeApReq(const Krb5ApReq& req);
    static Bytes encodeApRep(const Krb5ApRep& rep);
    static Bytes encodeKrbError(const Krb5Error& err);
    static Bytes encodePaData(std::int32_t padataType, std::span<const std::uint8_t> value);
    static Bytes encodePaEncTimestamp(std::int64_t time, std::uint32_t usec);
    // ETYPE-INFO2 with one entry; an empty salt is left out.
    static Bytes encodeEtypeInfo2(Krb5EncType etype, std::string_view salt);
    // ETYPE-INFO2 with one entry per enctype, in the given order, all with
    // the same salt.
    static Bytes encodeEtypeInfo2(std::span<const Krb5EncType> etypes, std::string_view salt);

    // ---- Message parsers (complete element in; see the rules above) ----------
    // True when at least one GeneralString component was read. [0] must come
    // first and [1] second; the name type is stored even if [1] then fails.
    static bool parsePrincipalName(const std::uint8_t* data, std::size_t len, Krb5PrincipalType& nameType,
                                   std::vector<std::string>& components);
    // kvno is set to 0 first; etype keeps its value when [0] is absent. A
    // malformed [0], [1] or [2], or an empty INTEGER in [0], fails the parse.
    // True when the cipher is not empty.
    static bool parseEncryptedData(const std::uint8_t* data, std::size_t len, Krb5EncType& etype,
                                   std::uint32_t& kvno, Bytes& cipher);
    // Same strictness as parseEncryptedData; true when keyvalue is not empty.
    static bool parseEncryptionKey(const std::uint8_t* data, std::size_t len, Krb5SessionKey& key);
    // A malformed [0] or [1] fails the parse, a failing sname or enc-part does
    // not; true when encCipher is not empty.
    static bool parseTicket(const std::uint8_t* data, std::size_t len, Krb5Ticket& ticket);
    // The request's etype list, when it has one, replaces req.etypes. The outer identifier
    // sets msgType (10 or 12) before a [2] field may override it.
    static bool parseKdcReq(const std::uint8_t* data, std::size_t len, Krb5KdcReq& req);
    // The octets of the KDC-REQ-BODY element of a KDC-REQ exactly as they
    // were received (the last [4] field, as parseKdcReq reads it).
    static bool findKdcReqBody(const std::uint8_t* data, std::size_t len, const std::uint8_t*& body,
                               std::size_t& bodyLen);
    static bool parseKdcRep(const std::uint8_t* data, std::size_t len, Krb5KdcRep& rep);
    static bool parseEncTicketPart(const std::uint8_t* data, std::size_t len, Krb5EncTicketPart& part);
    // Accepts both EncASRepPart and EncTGSRepPart.
    static bool parseEncKdcRepPart(const std::uint8_t* data, std::size_t len, Krb5EncKdcRepPart& part);
    static bool parseAuthenticator(const std::uint8_t* data, std::size_t len, Krb5Authenticator& auth);
    // The ticket and authenticator results do not affect the result.
    static bool parseApReq(const std::uint8_t* data, std::size_t len, Krb5ApReq& req);
    static bool parseApRep(const std::uint8_t* data, std::size_t len, Krb5ApRep& rep);
    static bool parseKrbError(const std::uint8_t* data, std::size_t len, Krb5Error& err);
    // Both outputs are set to 0 first; true when the time read is > 0.
    static bool parsePaEncTimestamp(const std::uint8_t* data, std::size_t len, std::int64_t& time,
                                    std::uint32_t& usec);

    // One ETYPE-INFO2-ENTRY: [0] etype (0 when absent) and [1] salt (empty
    // when absent); [2] s2kparams is not read.
    struct EtypeInfo2Entry {
        Krb5EncType etype = static_cast<Krb5EncType>(0);
        std::string salt;
    };
    // The entries of an ETYPE-INFO2 (a SEQUENCE OF ETYPE-INFO2-ENTRY) in
    // order, up to the first element that is not a SEQUENCE. `entries` is
    // cleared first; true when at least one entry was read.
    static bool parseEtypeInfo2(const std::uint8_t* data, std::size_t len, std::vector<EtypeInfo2Entry>& entries);
};

// walkPaData — reads the padata of a KDC-REQ (a SEQUENCE OF PA-DATA, kept
// opaque by the request record) element by element, the same way for the AS
// and the TGS exchange.
//
//  1. The bytes are read as one DER element (Asn1Der's header-reading rule).
//     Fewer than two bytes, a length past the buffer or of a bad form, or
//     empty contents: the padata is unreadable and false is returned. With
//     the outer identifier 0x30 its contents are walked, otherwise the whole
//     buffer is walked as if it were those contents.
//  2. Elements are read one after the other by the same rule; one that cannot
//     be read ends the walk. Elements that are not SEQUENCEs (0x30) or are
//     empty are skipped.
//  3. Inside a PA-DATA, fields are told apart by the tag number: [1]
//     padata-type holds an INTEGER (read big-endian with sign into 32 bits),
//     [2] padata-value holds a TLV whose value bytes are taken (its identifier
//     is not checked). Other fields are ignored, a repeated field counts last,
//     and a field that cannot be read ends the element (what was read before
//     still counts).
//  4. `visit(type, value)` is called for every PA-DATA that has a
//     padata-type, in order; value is empty when the element has none.
//
// Returns true when the padata could be read as in step 1. Never throws
// beyond what `visit` throws.
bool walkPaData(std::span<const std::uint8_t> padata,
                const std::function<void(std::int32_t type, std::span<const std::uint8_t> value)>& visit);

}  // namespace ombrel
