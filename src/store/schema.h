#pragma once
// The directory's schema as the image stores it: the record type of each
// object kind, the field names each kind writes with their data types, and
// the longest name text the record index takes. One table shared by the
// store (index, records, check), the directory objects and the KDC, so a new
// field is added in one place.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel::schema {

// Record types (0 marks an erased record).
constexpr int ERASED = 0;
constexpr int USER = 1;
constexpr int DOMAIN = 2;
constexpr int GROUP = 3;
constexpr int GPO = 4;
constexpr int CLIENT = 5;
constexpr int SERVICE = 6;
constexpr int TYPE_MAX = 6;

// Data types.
constexpr int TEXT = 1;   // characters and one NUL, counted in size
constexpr int BYTES = 2;  // raw bytes; UUID lists are 16 bytes each
constexpr int INT = 3;    // 4 bytes, signed, little-endian
constexpr int BOOL = 4;   // 1 byte, 0 or 1

// Field names.
inline constexpr char USERNAME[] = "username";
inline constexpr char FIRSTNAME[] = "firstname";
inline constexpr char LASTNAME[] = "lastname";
inline constexpr char MAIL[] = "mail";
inline constexpr char PWHASH[] = "pwhash";
inline constexpr char KRBKEY[] = "krbkey";    // users, clients, services: a stored long-term key
inline constexpr char STDKEYS[] = "stdkeys";  // users: the standard keys
inline constexpr char AVATAR[] = "avatar";
inline constexpr char DOMAINNAME[] = "domainname";
inline constexpr char DOMAINSTORAGE[] = "domainstorage";
inline constexpr char DOMAINOPTIONS[] = "domainoptions";
inline constexpr char GROUPNAME[] = "groupname";
inline constexpr char GROUPMEMBERS[] = "groupmembers";
inline constexpr char GPONAME[] = "gponame";
inline constexpr char GPODESC[] = "gpodesc";
inline constexpr char GPODEFAULT[] = "gpodefault";
inline constexpr char GPOALLOWED[] = "gpoallowed";
inline constexpr char CLIENTNAME[] = "clientname";
inline constexpr char CLIENTKEY[] = "clientkey";
inline constexpr char SERVICENAME[] = "servicename";
inline constexpr char HOSTNAME[] = "hostname";
inline constexpr char CLIENTID[] = "clientid";
inline constexpr char SERVICESECRET[] = "servicesecret";
inline constexpr char KRBKVNO[] = "krbkvno";        // services krbtgt/REALM: the current key's version
inline constexpr char KRBOLDKEYS[] = "krboldkeys";  // services krbtgt/REALM: older key versions

// A name record with more data than this gives no name entry in the index
// (the object is still indexed by UUID), and the check does not compare it.
constexpr std::uint64_t MAX_INDEXED_NAME = 4095;

// What the directory writes under each field name, by record type.
struct Field {
    int recordType;
    std::string_view name;
    int dataType;
    bool uuidList;  // a list of 16-byte UUIDs
};
inline constexpr Field FIELDS[] = {
    {USER, USERNAME, TEXT, false},          {USER, FIRSTNAME, TEXT, false},
    {USER, LASTNAME, TEXT, false},          {USER, MAIL, TEXT, false},
    {USER, PWHASH, TEXT, false},            {USER, KRBKEY, TEXT, false},
    {USER, STDKEYS, TEXT, false},           {USER, AVATAR, BYTES, false},
    {DOMAIN, DOMAINNAME, TEXT, false},      {DOMAIN, DOMAINSTORAGE, INT, false},
    {DOMAIN, DOMAINOPTIONS, TEXT, false},   {GROUP, GROUPNAME, TEXT, false},
    {GROUP, GROUPMEMBERS, BYTES, true},     {GPO, GPONAME, TEXT, false},
    {GPO, GPODESC, TEXT, false},            {GPO, GPODEFAULT, BOOL, false},
    {GPO, GPOALLOWED, BYTES, true},         {CLIENT, CLIENTNAME, TEXT, false},
    {CLIENT, CLIENTKEY, TEXT, false},       {CLIENT, KRBKEY, TEXT, false},
    {SERVICE, SERVICENAME, TEXT, false},    {SERVICE, HOSTNAME, TEXT, false},
    {SERVICE, CLIENTID, TEXT, false},       {SERVICE, SERVICESECRET, TEXT, false},
    {SERVICE, KRBKEY, TEXT, false},         {SERVICE, KRBKVNO, INT, false},
    {SERVICE, KRBOLDKEYS, TEXT, false},
};

// The rule for a field of a record type, or nullptr for one the directory
// does not write.
inline const Field* field(int recordType, std::string_view name) {
    for (const Field& f : FIELDS)
        if (f.recordType == recordType && f.name == name) return &f;
    return nullptr;
}

// The field holding the name of each object kind, or nullptr. Names are
// unique per kind, except services: those are unique by name and HOSTNAME
// together (an absent host counts as "").
inline const char* nameField(int recordType) {
    switch (recordType) {
        case USER: return USERNAME;
        case DOMAIN: return DOMAINNAME;
        case GROUP: return GROUPNAME;
        case GPO: return GPONAME;
        case CLIENT: return CLIENTNAME;
        case SERVICE: return SERVICENAME;
        default: return nullptr;
    }
}

}  // namespace ombrel::schema
