// ombrel export, import, vacuum

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "directory/export.h"
#include "directory/import.h"
#include "ombrel/cli.h"

namespace ombrel::cli {

namespace {

void writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) throw Failure("cannot write " + what);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void addDataCommands(CLI::App& app) {
    auto* exp = app.add_subcommand("export", "Write a database as one JSON document (contains password hashes and "
                                             "secrets: the output file is created with mode 0600)");
    auto expDb = std::make_shared<std::string>();
    auto expOut = std::make_shared<std::string>();
    exp->add_option("DB", *expDb, "Database")->required();
    exp->add_option("-o,--output", *expOut, "Output file (default: standard output)");
    exp->callback([=] {
        refuseDatabaseOutput(*expOut, *expDb);
        AuthBackend db = openExisting(*expDb);
        if (stderrIsTerminal()) std::cerr << "exporting " << *expDb << " ..." << std::endl;
        json_object* doc = Export::toJson(db);
        std::size_t length = 0;
        const char* text = json_object_to_json_string_length(doc, JSON_C_TO_STRING_PLAIN, &length);
        std::string body(text, length);
        body += "\n";
        json_object_put(doc);
        if (expOut->empty()) {
            writeAll(STDOUT_FILENO, body.data(), body.size(), "standard output");
            return;
        }
        std::string tmp = *expOut + ".tmp-XXXXXX";
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) throw Failure("cannot write " + *expOut);
        fchmod(fd, 0600);
        try {
            writeAll(fd, body.data(), body.size(), *expOut);
            if (fsync(fd) != 0) throw Failure("cannot write " + *expOut);
        } catch (...) {
            close(fd);
            unlink(tmp.c_str());
            throw;
        }
        close(fd);
        if (rename(tmp.c_str(), expOut->c_str()) != 0) {
            unlink(tmp.c_str());
            throw Failure("cannot write " + *expOut);
        }
        std::cerr << "exported " << *expDb << " to " << *expOut << std::endl;
    });

    auto* imp = app.add_subcommand("import", "Append the records of a JSON export to a database");
    auto impDb = std::make_shared<std::string>();
    auto impIn = std::make_shared<std::string>();
    imp->add_option("DB", *impDb, "Database (created when missing)")->required();
    imp->add_option("FILE", *impIn, "JSON document, or - for standard input")->required();
    imp->callback([=] {
        std::string text;
        if (*impIn == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            int fd = open(impIn->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw Failure("cannot read " + *impIn);
            char buf[1 << 16];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            close(fd);
            if (n < 0) throw Failure("cannot read " + *impIn);
        }
        json_tokener* tok = json_tokener_new();
        json_object* doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
        bool complete = json_tokener_get_error(tok) == json_tokener_success;
        json_tokener_free(tok);
        if (!doc || !complete) {
            json_object_put(doc);
            throw Failure(*impIn + " is not a JSON document");
        }
        try {
            // Parse before opening, so a bad document never creates a database.
            std::string name = access(impDb->c_str(), F_OK) == 0 ? databaseName(*impDb) : "";
            AuthBackend db(0, *impDb, name);
            int count = Import::fromJson(db, doc);
            json_object_put(doc);
            std::cout << "imported " << count << " records into " << *impDb << std::endl;
        } catch (...) {
            json_object_put(doc);
            throw;
        }
    });

    auto* vac = app.add_subcommand("vacuum", "Compact a database (drops erased records and older copies)");
    auto vacDb = std::make_shared<std::string>();
    vac->add_option("DB", *vacDb, "Database")->required();
    vac->callback([=] {
        AuthBackend db = openExisting(*vacDb);
        unsigned long before = 0, after = 0;
        db.vacuum(before, after);
        std::cout << "compacted " << *vacDb << ": " << before << " -> " << after << " bytes" << std::endl;
    });
}

}  // namespace ombrel::cli
