// ombrel check DB — a read-only consistency check of a database file.
// Prints a summary, then one line per problem; exit 0 when the image holds
// nothing but well-formed records (notes allowed), 1 when it is damaged.

#include <sys/stat.h>

#include <iostream>
#include <memory>

#include "ombrel/cli.h"
#include "store/check.h"

namespace ombrel::cli {

void addCheckCommand(CLI::App& app) {
    auto* check = app.add_subcommand(
        "check", "Check a database file for torn tails and bad records (read-only; exit 1 when damaged)");
    auto path = std::make_shared<std::string>();
    auto dbOption = std::make_shared<std::string>();
    check->add_option("DB", *path, "Database");
    check->add_option("--db", *dbOption, "Database (instead of DB)");
    check->callback([=] {
        *path = databaseArgument(*dbOption, {path.get()});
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
