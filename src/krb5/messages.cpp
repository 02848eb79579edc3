#include "krb5/messages.h"

#include "krb5/der.h"

namespace ombrel {
namespace {

// deserialize(): run a parser into the record; the consumed length is the
// whole input on success and untouched on failure.
template <typename Parse>
bool runParser(std::size_t len, std::size_t& consumed, Parse&& parse) {
    if (!parse()) return false;
    consumed = len;
    return true;
}

}  // namespace

Krb5Principal::Krb5Principal(Krb5PrincipalType type, std::string realm_, std::string name_, std::string instance_)
    : nameType(type), realm(std::move(realm_)), name(std::move(name_)), instance(std::move(instance_)) {}

std::vector<std::string> Krb5Principal::nameComponents() const {
    std::vector<std::string> out{name};
    if (!instance.empty()) out.push_back(instance);
    return out;
}

std::string Krb5Principal::toString() const {
    std::string s = name;
    if (!instance.empty()) {
        s += '/';
        s += instance;
    }
    s += '@';
    s += realm;
    return s;
}

std::string Krb5Principal::salt() const {
    std::string s = realm + name;
    if (!instance.empty()) s += "/" + instance;
    return s;
}

std::vector<std::uint8_t> Krb5Principal::serialize() const { return Asn1Der::encodePrincipalName(*this); }

bool Krb5Principal::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] {
        Krb5PrincipalType type = nameType;
        std::vector<std::string> components;
        if (!Asn1Der::parsePrincipalName(data, len, type, components)) return false;
        nameType = type;
        name = std::move(components[0]);
        if (components.size() > 1) instance = std::move(components[1]);
        return true;
    });
}

std::vector<std::uint8_t> Krb5SessionKey::serialize() const { return Asn1Der::encodeEncryptionKey(*this); }
bool Krb5SessionKey::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseEncryptionKey(data, len, *this); });
}

std::vector<std::uint8_t> Krb5Ticket::serialize() const { return Asn1Der::encodeTicket(*this); }
bool Krb5Ticket::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseTicket(data, len, *this); });
}

std::vector<std::uint8_t> Krb5EncTicketPart::serialize() const { return Asn1Der::encodeEncTicketPart(*this); }
bool Krb5EncTicketPart::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseEncTicketPart(data, len, *this); });
}

std::vector<std::uint8_t> Krb5Authenticator::serialize() const { return Asn1Der::encodeAuthenticator(*this); }
bool Krb5Authenticator::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseAuthenticator(data, len, *this); });
}

std::vector<std::uint8_t> Krb5KdcReq::serialize() const { return Asn1Der::encodeKdcReq(*this); }
bool Krb5KdcReq::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseKdcReq(data, len, *this); });
}

std::vector<std::uint8_t> Krb5KdcRep::serialize() const { return Asn1Der::encodeKdcRep(*this); }
bool Krb5KdcRep::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseKdcRep(data, len, *this); });
}

std::vector<std::uint8_t> Krb5EncKdcRepPart::serialize(bool isAsRep) const {
    return Asn1Der::encodeEncKdcRepPart(*this, isAsRep);
}
bool Krb5EncKdcRepPart::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseEncKdcRepPart(data, len, *this); });
}

std::vector<std::uint8_t> Krb5ApReq::serialize() const { return Asn1Der::encodeApReq(*this); }
bool Krb5ApReq::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseApReq(data, len, *this); });
}

std::vector<std::uint8_t> Krb5ApRep::serialize() const { return Asn1Der::encodeApRep(*this); }
bool Krb5ApRep::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseApRep(data, len, *this); });
}

std::vector<std::uint8_t> Krb5Error::serialize() const { return Asn1Der::encodeKrbError(*this); }
bool Krb5Error::deserialize(const std::uint8_t* data, std::size_t len, std::size_t& consumed) {
    return runParser(len, consumed, [&] { return Asn1Der::parseKrbError(data, len, *this); });
}

}  // namespace ombrel
