#pragma once
// Writing MIT credential caches (FILE type, format version 4): the tickets
// `ombrel kinit` obtained, with their session keys, so MIT klist, kvno and
// GSSAPI programs can use them. All integers big-endian.

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::cli {

struct CachePrincipal {
    std::int32_t nameType = 1;
    std::string realm;
    std::vector<std::string> components;
};

struct CacheCredential {
    CachePrincipal client;
    CachePrincipal server;
    std::int32_t keyType = 18;
    std::vector<std::uint8_t> key;
    std::uint32_t authtime = 0, starttime = 0, endtime = 0, renewTill = 0;
    std::uint32_t flags = 0;  // ticket flags, bit 0 of the Kerberos bit string is 0x80000000
    std::vector<std::uint8_t> ticket;  // DER of the Ticket
};

// "FILE:/path" or "/path" from KRB5CCNAME; other cache types are refused.
std::string cachePathFromEnvironment();

// Replaces the cache file (mode 0600) with the default principal and the
// credentials. Throws Failure when it cannot be written.
void writeCredentialCache(const std::string& path, const CachePrincipal& defaultPrincipal,
                          const std::vector<CacheCredential>& credentials);

}  // namespace ombrel::cli
