#pragma once
// Kerberos 5 message records (RFC 4120): plain value types holding what this
// system reads and writes of each message.
//
// Every record has serialize(), which returns its DER encoding (Asn1Der's
// encoder for that element), and deserialize(data, len, consumed), which runs
// the matching Asn1Der parser into the record itself. deserialize returns
// true on success and sets consumed to len (the whole input: bytes after the
// encoded element are not detected); on failure it returns false, leaves
// consumed alone and the record may be partly overwritten. Neither throws
// (except std::bad_alloc).
//
// Times are seconds since the epoch (UTC); 0 in an optional time means absent.
// Flags fields are KerberosFlags (bit 0 is the most significant bit).
// A principal's realm is carried in the principal record although the wire
// puts it in a separate realm field of the enclosing message.
//
// Records hold no references: copy, move and destroy them freely. A record
// must not be parsed into and read at the same time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krb5/types.h"
#include "ombrel_export.h"
#include "platform/wirelay/crypto/secret_bytes.h"

namespace ombrel {

struct OMBREL_API Krb5Principal {
    Krb5PrincipalType nameType = Krb5PrincipalType::NT_UNKNOWN;
    std::string realm;
    std::string name;      // first name component
    std::string instance;  // second name component; empty when there is none

    Krb5Principal() = default;
    Krb5Principal(Krb5PrincipalType type, std::string realm, std::string name, std::string instance = {});

    // name, then instance when it is not empty.
    std::vector<std::string> nameComponents() const;
    // "name[/instance]@realm"
    std::string toString() const;
    // The string-to-key salt of the principal's long-term key: the realm,
    // the first component and, when there is one, "/" and the second.
    std::string salt() const;

    // A PrincipalName (the realm is not part of it).
    std::vector<std::uint8_t> serialize() const;
    // Parses a PrincipalName: sets nameType, name and (only when a second
    // component is present) instance; leaves realm alone.
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);

    bool operator==(const Krb5Principal&) const = default;
};

struct OMBREL_API Krb5SessionKey {
    Krb5EncType enctype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    wirelay::secret_bytes keyvalue;  // wiped when the key goes

    std::vector<std::uint8_t> serialize() const;  // EncryptionKey
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5SessionKey&) const = default;
};

struct OMBREL_API Krb5Ticket {
    std::uint8_t tktVno = 5;
    Krb5Principal sname;  // its realm is the ticket's realm
    Krb5EncType encEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t encKvno = 1;
    std::vector<std::uint8_t> encCipher;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5Ticket&) const = default;
};

struct OMBREL_API Krb5EncTicketPart {
    std::uint32_t flags = krb5flags::INITIAL | krb5flags::PRE_AUTHENT;  // 0x00600000
    Krb5SessionKey key;
    Krb5Principal cname;    // its realm is the crealm
    std::string transited;  // contents octets of the transited encoding
    std::int64_t authtime = 0;
    std::int64_t starttime = 0;
    std::int64_t endtime = 0;
    std::int64_t renewTill = 0;
    // caddr [9]: the HostAddresses element, opaque; empty: none.
    std::vector<std::uint8_t> caddr;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5EncTicketPart&) const = default;
};

struct OMBREL_API Krb5Authenticator {
    std::uint8_t authenticatorVno = 5;
    Krb5Principal cname;  // its realm is the crealm
    std::int64_t ctime = 0;
    std::uint32_t cusec = 0;
    std::uint32_t seqNumber = 0;  // 0: absent
    // cksum [3]: its type and value; an empty value means no checksum.
    std::int32_t cksumType = 0;
    std::vector<std::uint8_t> cksum;
    // subkey [6]; an empty keyvalue means none.
    Krb5SessionKey subkey{Krb5EncType::AES256_CTS_HMAC_SHA1_96, {}};

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5Authenticator&) const = default;
};

struct OMBREL_API Krb5KdcReq {
    std::uint8_t pvno = 5;
    std::uint8_t msgType = krb5msg::AS_REQ;  // or TGS_REQ
    std::uint32_t kdcOptions = 0;
    Krb5Principal cname;
    Krb5Principal sname;  // its realm is the realm of the request body
    std::int64_t from = 0;
    std::int64_t till = 0;
    std::int64_t rtime = 0;
    std::uint32_t nonce = 0;
    // Client's order of preference. The parser appends to this list, so a
    // request parsed into a new record starts with 18, 17.
    std::vector<Krb5EncType> etypes{Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96};
    // The complete DER SEQUENCE OF PA-DATA (identifier 0x30 included), opaque.
    std::vector<std::uint8_t> padata;
    // Name components past the second that the parser read in cname and
    // sname (a principal record holds two): the KDC refuses such names
    // rather than answer for a shortened one. Never encoded.
    std::size_t cnameDropped = 0;
    std::size_t snameDropped = 0;
    // Request-body fields kept opaque as the complete DER element inside
    // their context tag: addresses [9] (a SEQUENCE OF HostAddress) and
    // additional-tickets [11] (a SEQUENCE OF Ticket); empty when absent, and
    // then not encoded.
    std::vector<std::uint8_t> addresses;
    std::vector<std::uint8_t> additionalTickets;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5KdcReq&) const = default;
};

struct OMBREL_API Krb5KdcRep {
    std::uint8_t pvno = 5;
    std::uint8_t msgType = krb5msg::AS_REP;  // or TGS_REP
    Krb5Principal cname;                     // its realm is the crealm
    Krb5Ticket ticket;
    Krb5EncType encEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t encKvno = 1;
    std::vector<std::uint8_t> encCipher;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5KdcRep&) const = default;
};

struct OMBREL_API Krb5EncKdcRepPart {
    Krb5SessionKey key;
    std::uint32_t nonce = 0;
    std::uint32_t flags = 0;
    std::int64_t authtime = 0;
    std::int64_t starttime = 0;
    std::int64_t endtime = 0;
    std::int64_t renewTill = 0;
    Krb5Principal sname;  // its realm is the srealm
    // caddr [11]: the HostAddresses element, opaque; empty: none.
    std::vector<std::uint8_t> caddr;

    // EncASRepPart when isAsRep, else EncTGSRepPart.
    std::vector<std::uint8_t> serialize(bool isAsRep) const;
    // Accepts either application tag.
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5EncKdcRepPart&) const = default;
};

struct OMBREL_API Krb5ApReq {
    std::uint8_t pvno = 5;
    std::uint8_t msgType = krb5msg::AP_REQ;
    std::uint32_t apOptions = 0;
    Krb5Ticket ticket;
    Krb5EncType authEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t authKvno = 0;
    std::vector<std::uint8_t> authCipher;  // the encrypted authenticator

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5ApReq&) const = default;
};

struct OMBREL_API Krb5ApRep {
    std::uint8_t pvno = 5;
    std::uint8_t msgType = krb5msg::AP_REP;
    Krb5EncType encEtype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
    std::uint32_t encKvno = 0;
    std::vector<std::uint8_t> encCipher;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5ApRep&) const = default;
};

struct OMBREL_API Krb5Error {
    std::uint8_t pvno = 5;
    std::uint8_t msgType = krb5msg::KRB_ERROR;
    std::int64_t stime = 0;
    std::uint32_t susec = 0;
    Krb5ErrorCode errorCode = Krb5ErrorCode::KDC_ERR_NONE;
    Krb5Principal sname;  // its realm is the error's realm
    std::string eText;
    std::vector<std::uint8_t> eData;

    std::vector<std::uint8_t> serialize() const;
    bool deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed);
    bool operator==(const Krb5Error&) const = default;
};

}  // namespace ombrel
