// ombrel check DB — a read-only consistency check of a database file.
// Prints a summary, then one line per problem; exit 0 when the image holds
// nothing but well-formed records (notes allowed), 1 when it is damaged.

#include <iostream>
#include <memory>

#include "ombrel/cli.h"
#include "store/check.h"

namespace ombrel::cli {

void addCheckCommand(CLI::App& app) {
    auto* check = app.add_subcommand(
        "check", "Check a database file for torn tails and bad records (read-only; exit 1 when damaged)");
    auto path = std::make_shared<std::string>();
    check->add_option("DB", *path, "Database")->required();
    check->callback([=] {
        ImageCheck result = checkImageFile(*path);
        std::cout << *path << ": " << result.size << " bytes, revision " << result.revision << ", " << result.records
                  << " records (" << result.live << " live, " << result.erased << " erased), " << result.objects
                  << " objects" << std::endl;
        std::cout << result.describe();
        if (result.damaged()) {
            std::cout << *path << ": damaged (" << result.damageCount() << (result.damageCount() == 1 ? " problem)" : " problems)") << std::endl;
            throw Failure("database " + *path + " is damaged");
        }
        std::cout << *path << ": clean" << std::endl;
    });
}

}  // namespace ombrel::cli
