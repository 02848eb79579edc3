// ombrel kdc, ombrel kinit

#include "ombrel/cli.h"

namespace ombrel::cli {

void addKerberosCommands(CLI::App& app) {
    (void)app;
}

}  // namespace ombrel::cli
