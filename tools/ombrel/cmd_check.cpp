// ombrel check DB — a read-only consistency check of a database file.
// Prints a summary, then one line per problem; exit 0 when the image holds
// nothing but well-formed records (notes allowed), 1 when it is damaged.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "ombrel/cli.h"
#include "store/check.h"
#include "store/image_format.h"

namespace ombrel::cli {

namespace {

// What is no database at all is said as every other command says it, with
// no repair advice: a typo in the path, a directory, a JSON dump or a file
// whose header is not a database's (which no command opens).
void refuseUncheckable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) throw Failure("no database at " + path + " (create one with 'ombrel init')");
        throw Failure("cannot open the database " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw Failure("cannot open the database " + path + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) throw Failure("not an ombrel database: " + path + " (not a regular file)");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open the database " + path + ": " + std::strerror(errno));
    close(fd);
    // An empty file becomes a database at its first open. (A compaction
    // copies its image's header last, so a killed one leaves a header.)
    if (st.st_size == 0) return;
    if (st.st_size < static_cast<off_t>(image::HEADER_SIZE))
        throw Failure("not an ombrel database: " + path + " (shorter than a database header)");
    if (!isDatabaseFile(path)) throw Failure("not an ombrel database: " + path + " (no database header)");
}

}  // namespace

void addCheckCommand(CLI::App& app) {
    auto* check = app.add_subcommand(
        "check", "Check a database file for torn tails and bad records (read-only; exit 1 when damaged)");
    auto path = std::make_shared<std::string>();
    auto dbOption = std::make_shared<std::string>();
    check->add_option("DB", *path, "Database");
    check->add_option("--db", *dbOption, "Database (instead of DB)");
    check->callback([=] {
        *path = databaseArgument(*dbOption, {path.get()});
        refuseUncheckable(*path);
        ImageCheck result;
        {
            struct stat st {};
            Progress progress("checking " + *path, stat(path->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                              "bytes", 8u << 20);
            result = checkImageFile(*path, [&](std::uint64_t done, std::uint64_t) { progress.update(done); });
        }
        std::cout << *path << ": " << result.size << " bytes, revision " << result.revision << ", " << result.records
                  << " records (" << result.live << " live, " << result.erased << " erased), " << result.objects
                  << " objects" << std::endl;
        std::cout << result.describe();
        if (result.damaged()) {
            std::cout << *path << ": damaged (" << result.damageCount() << (result.damageCount() == 1 ? " problem)" : " problems)") << std::endl;
            // How to repair what was found.
            bool onlyTornTail = result.tornBytes > 0 && result.damageCount() == 1;
            if (onlyTornTail)
                std::cout << "to repair: the next write seals the torn tail; 'ombrel vacuum " << *path
                          << "' drops it (a copy first: cp " << *path << " " << *path << ".bak)" << std::endl;
            else
                std::cout << "to repair: keep a copy (cp " << *path << " " << *path
                          << ".bak), then 'ombrel vacuum " << *path
                          << "' drops torn tails and erased records; records that stay damaged can be carried "
                             "into a new database with 'ombrel export "
                          << *path << " -o dump.json' and 'ombrel import new.db dump.json', then checked again"
                          << std::endl;
            throw Failure("database " + *path + " is damaged");
        }
        std::cout << *path << ": clean" << std::endl;
    });
}

}  // namespace ombrel::cli
