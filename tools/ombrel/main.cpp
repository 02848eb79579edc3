// ombrel — administer an identity store, serve it as a Kerberos KDC, and get
// tickets from it. Exit codes: 0 success, 1 failure, 2 wrong usage.

#include <cstdio>
#include <iostream>
#include <string>

#include "ombrel/cli.h"
#include "store/error.h"

int main(int argc, char** argv) {
    // A cluster the command joined is left when main returns, whichever way:
    // left to the static destructors, its threads would still run after the
    // exit handlers (the crypto library's cleanup among them).
    struct LeaveClusterAtEnd {
        ~LeaveClusterAtEnd() { ombrel::cli::leaveCluster(); }
    } leaveClusterAtEnd;
    CLI::App app{"ombrel - identity store and Kerberos KDC"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "ombrel 0.1.0");
    ombrel::cli::addAdminCommands(app);
    ombrel::cli::addUserCommands(app);
    ombrel::cli::addPrincipalCommands(app);
    ombrel::cli::addDataCommands(app);
    ombrel::cli::addKerberosCommands(app);
    ombrel::cli::addNodeCommands(app);
    ombrel::cli::addCheckCommand(app);
    ombrel::cli::addClusterCommands(app);
    try {
        ombrel::cli::configureFromEnvironment();
        app.parse(argc, argv);
        return 0;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A word where a subcommand belongs: name it rather than ask for one.
        CLI::App* at = &app;
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (CLI::App* sub : at->get_subcommands())
                if (sub->parsed()) { at = sub; deeper = true; break; }
        }
        const std::vector<std::string> rest = at->remaining();
        if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty() && !rest.empty()) {
            std::cerr << "ombrel: unknown command '" << rest.front() << "' (see --help)" << std::endl;
            return 2;
        }
        std::cerr << "ombrel: " << e.what() << " (see --help)" << std::endl;
        return 2;
    } catch (const ombrel::cli::UsageError& e) {
        std::cerr << "ombrel: " << e.what() << std::endl;
        return 2;
    } catch (const ombrel::cli::Failure& e) {
        std::cerr << "ombrel: " << e.what() << std::endl;
        return 1;
    } catch (const ombrel::AuthBackendError& e) {
        const std::string why = e.what();
        // The store's words for a lock file it cannot make beside the database.
        const bool noLockFile = why.rfind("couldn't open lockfile", 0) == 0;
        std::cerr << "ombrel: " << why
                  << (noLockFile ? " (a writer makes DB.lock beside the database: its directory must be writable)" : "")
                  << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "ombrel: " << e.what() << std::endl;
        return 1;
    }
}
