/*
 * Builds a credential cache as one byte vector, then puts it on disk in a single replacement.
 * writeCredentialCache appends the default principal and the credentials through putPrincipal and
 * putData, so the order of the calls is the file layout. cachePathFromEnvironment derives a path
 * from KRB5CCNAME and shares no state with the writer.
 */
#include "ombrel/ccache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ombrel/bigendian.h"
#include "ombrel/cli.h"

namespace ombrel::cli {

namespace {

// A 32-bit length, then the bytes: "abc" becomes 00 00 00 03 61 62 63. Size 0 writes four zero
// bytes, which is how the empty second ticket is stored.
void putData(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    put32(out, static_cast<std::uint32_t>(size));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}
void putPrincipal(std::vector<std::uint8_t>& out, const CachePrincipal& p) {
    put32(out, static_cast<std::uint32_t>(p.nameType));
    // The count covers the components alone, though the realm is written between it and them.
    put32(out, static_cast<std::uint32_t>(p.components.size()));
    putData(out, p.realm.data(), p.realm.size());
    for (const auto& c : p.components) putData(out, c.data(), c.size());
}

}  // namespace

std::string cachePathFromEnvironment() {
    const char* name = std::getenv("KRB5CCNAME");
    if (!name || !*name) return "/tmp/krb5cc_" + std::to_string(getuid());
    std::string text(name);
    if (text.rfind("FILE:", 0) == 0) return text.substr(5);
    // A plain path with a colon in it needs the FILE: prefix, since the colon is otherwise taken
    // for another cache type.
    if (text.find(':') == std::string::npos) return text;
    throw Failure("KRB5CCNAME=" + text + " is not a FILE credential cache (ombrel kinit writes only those: set KRB5CCNAME=FILE:PATH)");
}

void writeCredentialCache(const std::string& path, const CachePrincipal& defaultPrincipal,
                          const std::vector<CacheCredential>& credentials) {
    std::vector<std::uint8_t> file{0x05, 0x04};
    put16(file, 0);  // no header tags
    putPrincipal(file, defaultPrincipal);
    for (const auto& c : credentials) {
        putPrincipal(file, c.client);
        putPrincipal(file, c.server);
        put16(file, static_cast<std::uint16_t>(c.keyType));
        putData(file, c.key.data(), c.key.size());
        put32(file, c.authtime);
        put32(file, c.starttime);
        put32(file, c.endtime);
        put32(file, c.renewTill);
        file.push_back(0);  // not a user-to-user ticket
        put32(file, c.flags);
        put32(file, 0);  // addresses
        put32(file, 0);  // authorization data
        putData(file, c.ticket.data(), c.ticket.size());
        putData(file, nullptr, 0);  // second ticket
    }
    // The temporary file sits beside the target so that rename stays within one file system and
    // swaps the cache in whole.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw Failure("cannot write the credential cache " + path);
    fchmod(fd, 0600);
    bool ok = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failure("cannot write the credential cache " + path);
    }
}

}  // namespace ombrel::cli
