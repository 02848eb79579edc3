/*
 * Builds the whole keytab in memory, then writes it to a temporary file and renames that over the
 * target, so a failure on the way leaves the old file in place.
 */
#include "ombrel/keytab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "ombrel/bigendian.h"
#include "ombrel/cli.h"

namespace ombrel::cli {

namespace {

void putText(std::vector<std::uint8_t>& out, const std::string& s) {
    put16(out, static_cast<std::uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void writeKeytab(const std::string& path, const std::vector<KeytabEntry>& entries) {
    std::vector<std::uint8_t> file{0x05, 0x02};
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (const auto& e : entries) {
        std::vector<std::uint8_t> entry;
        // The count leaves out the realm, which is written ahead of the components.
        put16(entry, static_cast<std::uint16_t>(e.components.size()));
        putText(entry, e.realm);
        for (const auto& c : e.components) putText(entry, c);
        put32(entry, static_cast<std::uint32_t>(e.nameType));
        put32(entry, now);
        // Only the low byte fits here, so the full number follows the key: kvno 300 gives 44 here
        // and 300 there.
        entry.push_back(static_cast<std::uint8_t>(e.kvno & 0xff));
        put16(entry, e.enctype);
        put16(entry, static_cast<std::uint16_t>(e.key.size()));
        entry.insert(entry.end(), e.key.begin(), e.key.end());
        put32(entry, e.kvno);
        // The length does not count its own four bytes.
        put32(file, static_cast<std::uint32_t>(entry.size()));
        file.insert(file.end(), entry.begin(), entry.end());
    }
    // Beside the target, because rename cannot cross file systems.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw Failure("cannot write " + path);
    fchmod(fd, 0600);
    // Synced before the rename, so a crash cannot leave the final name on unwritten data.
    bool ok = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failure("cannot write " + path);
    }
}

}  // namespace ombrel::cli
