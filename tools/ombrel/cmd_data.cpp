// ombrel export, import, vacuum

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <vector>
#include <iterator>
#include <memory>
#include <sstream>

#include "directory/domain.h"
#include "directory/export.h"
#include "directory/import.h"
#include "ombrel/cli.h"
#include "platform/diag/diag.h"
#include "store/check.h"
#include "store/file.h"

namespace ombrel::cli {

namespace {

// Repeats because write may take less than it was given: of 10 bytes, a first call may take 4, and
// the next is offered the remaining 6. A result of zero counts as failure as well, since the loop
// would otherwise never advance. Size 0 writes nothing.
void writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) throw Failure("cannot write " + what);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes `body` to `path` through a 0600 temporary file beside it, renamed in
// when complete.
void writeFileAtomically(const std::string& path, const std::string& body) {
    // The temporary file stands in the target's own directory because rename cannot cross file
    // systems. mkostemp replaces the X's inside tmp, so tmp holds the real name from then on.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    fchmod(fd, 0600);
    try {
        writeAll(fd, body.data(), body.size(), path);
        // The data is forced to disk before the rename, so that after a crash the final name does
        // not stand for a file whose content was never stored.
        if (fsync(fd) != 0) throw Failure("cannot write " + path);
    } catch (...) {
        // On any failure the temporary file goes and whatever stood at `path` is left untouched.
        close(fd);
        unlink(tmp.c_str());
        throw;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno before the message is built. EISDIR
        // means that `path` is a directory, hence the added hint.
        const int err = errno;
        unlink(tmp.c_str());
        throw Failure("cannot write " + path + ": " + std::strerror(err) +
                      (err == EISDIR ? " (give a file; --all writes one file per database into a directory)" : ""));
    }
}

// The export document of one database as text: the library's document plus
// the database's name ("domain"), so an import into a new file keeps it.
std::string exportText(AuthBackend& db, const std::string& label) {
    // The whole document is built in memory and returned as one line of JSON ending in a newline.
    // The label serves the progress display only.
    json_object* doc = nullptr;
    {
        Progress progress("exporting " + label, db.size(), "bytes", 8u << 20);
        doc = Export::toJson(db, [&](std::uint64_t done, std::uint64_t) { progress.update(done); });
    }
    // The document takes ownership of the new string and releases it with itself.
    json_object_object_add(doc, "domain", json_object_new_string(db.getDomainName().c_str()));
    std::size_t length = 0;
    // The text belongs to doc and lives only as long as it does, so it is copied into body before
    // json_object_put.
    const char* text = json_object_to_json_string_length(doc, JSON_C_TO_STRING_PLAIN, &length);
    std::string body(text, length);
    body += "\n";
    json_object_put(doc);
    return body;
}

// Reads and parses a JSON document (a file, or "-" for standard input),
// showing progress for large files; stops early when interrupted.
json_object* readDocument(const std::string& input) {
    // The caller owns the returned object and must release it with json_object_put. Every way of
    // failing throws, so null is never returned.
    int fd = input == "-" ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot read " + input + ": " + std::strerror(errno));
    struct stat st {};
    // Only a regular file has a size known beforehand; for a pipe or a terminal the total stays 0.
    std::uint64_t total = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The tokener keeps its state between calls, so the document can be fed in chunks of 1 MiB and
    // the raw text is never held whole.
    json_tokener* tok = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
    json_object* doc = nullptr;
    enum json_tokener_error error = json_tokener_continue;
    std::uint64_t done = 0;
    {
        Progress progress("reading " + input, total, "bytes", 8u << 20);
        std::vector<char> buf(1 << 20);
        ssize_t n = 0;
        // Ends at the first complete document, at end of input, on a read error, on a syntax error
        // or on an interrupt. The checks after the loop tell these apart.
        while (!doc && (n = read(fd, buf.data(), buf.size())) > 0) {
            if (InterruptGuard::interrupted()) break;
            doc = json_tokener_parse_ex(tok, buf.data(), static_cast<int>(n));
            error = json_tokener_get_error(tok);
            // json_tokener_continue means the text so far is fine but incomplete, so the next
            // chunk is read; any other error without a document is final.
            if (!doc && error != json_tokener_continue) break;
            done += static_cast<std::uint64_t>(n);
            progress.update(done);
        }
        if (n < 0) error = json_tokener_error_parse_eof;
    }
    // Standard input was not opened here, so it is left open.
    if (fd != STDIN_FILENO) close(fd);
    json_tokener_free(tok);
    if (InterruptGuard::interrupted()) {
        json_object_put(doc);
        throw Failure("import interrupted; nothing was written");
    }
    // Input that is empty or cut off leaves error at json_tokener_continue and is refused here. So
    // is a bare JSON null, which parses successfully but yields a null pointer.
    if (!doc || error != json_tokener_success) {
        json_object_put(doc);
        throw Failure(input + " is not a JSON document");
    }
    return doc;
}

// A 0660 (less the umask) file made beside `path` for a database being built.
std::string scratchBeside(const std::string& path) {
    // mkostemp both picks an unused name and creates the file, so two imports running at once get
    // different scratch files. Being beside `path` also keeps it on one file system, which link()
    // in runImport requires.
    std::string scratch = path + ".import-XXXXXX";
    int fd = mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
    // The umask can only be read by setting it, so it is set to 0 and put back at once. mkostemp
    // creates the file as 0600, and a new database keeps this file's mode: a umask of 022 turns
    // 0660 into 0640.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0660 & ~mask);
    close(fd);
    return scratch;
}

// Removes the database and the lock file beside it. Results are ignored, so a missing file or a
// second call does no harm; runImport can call it again when the real import fails after the
// scratch is already gone.
void removeScratch(const std::string& scratch) {
    unlink(scratch.c_str());
    unlink((scratch + ".lock").c_str());
}

// Imports the document into `db`, showing progress and stopping at Ctrl-C.
Import::Result importInto(AuthBackend& db, const std::string& label, json_object* doc, Import::Existing existing) {
    Import::Options options;
    options.existing = existing;
    // Used only as the progress total. It stays 0 when "records" is absent or not an array, and
    // judging such a document is left to Import::fromJson.
    std::size_t entries = 0;
    json_object* records = nullptr;
    if (json_object_object_get_ex(doc, "records", &records) && json_object_is_type(records, json_type_array))
        entries = json_object_array_length(records);
    Progress progress("importing into " + label, entries, "records", 20000);
    // Returning false asks the import to stop. runImport recognises the resulting error by its
    // text and words it for the user.
    options.progress = [&](std::size_t done, std::size_t) {
        progress.update(done);
        return !InterruptGuard::interrupted();
    };
    QuietLines quiet(diag::Stream::Out);  // a replaced object's erased records
    return Import::fromJson(db, doc, options);
}

// Refuses (a Failure) a document whose records, as the scratch database at
// `scratch` holds them, are not what the store writes: an "ruid" that is no
// UUID, an unknown record or data type, a text without its NUL, an int that
// is not 4 bytes. Such records would make the database damaged for `ombrel
// check` and unreadable to the directory.
void refuseDamagingRecords(const std::string& scratch, const std::string& input) {
    // Reads the scratch file from disk, so runImport closes its AuthBackend on that file before
    // calling this. Notes alone do not refuse a document.
    const ImageCheck check = checkImageFile(scratch);
    if (!check.damaged()) return;
    std::string first;
    for (const ImageIssue& issue : check.issues)
        if (issue.damage) {
            first = issue.text;
            break;
        }
    // The first damaging issue is quoted and the others are only counted: three problems give its
    // text followed by "; 2 more".
    const std::size_t more = check.damageCount() - 1;
    throw Failure(input + " holds records no database may hold (" + first +
                  (more ? "; " + std::to_string(more) + " more" : "") + "); nothing was imported");
}

void runImport(const std::string& dbPath, const std::string& input, json_object* doc, bool replace) {
    // Every entry is first imported into a scratch database beside the path
    // and checked there, so a document that would damage the database is
    // refused whole. A new database is that scratch database, linked in at
    // the path once it is complete, so nothing half-made ever stands there.
    // A clustered domain ("cluster:NAME") takes the whole import as one write
    // transaction: one manifest stored, or nothing when it fails.
    const bool clustered = dbPath.rfind(CLUSTER_DB_PREFIX, 0) == 0;
    // errno is read only after access has failed. A failure other than ENOENT does not count as a
    // new database; openExisting below then deals with the path.
    const bool fresh = !clustered && access(dbPath.c_str(), F_OK) != 0 && errno == ENOENT;
    std::string name;
    if (fresh) {
        // A new database takes its name from the document's "domain" when that is a non-empty
        // string, and is called "ombrel" otherwise.
        json_object* domain = nullptr;
        if (json_object_object_get_ex(doc, "domain", &domain) && json_object_is_type(domain, json_type_string))
            name = json_object_get_string(domain);
        if (name.empty()) name = "ombrel";
    } else {
        name = databaseName(dbPath);
        // An existing path must be a usable database before any work.
        if (!clustered) openExisting(dbPath);
    }
    // A clustered domain has no path to put a file beside, so its scratch database goes into the
    // system's temporary directory.
    const std::string scratchPlace =
        clustered ? (std::filesystem::temp_directory_path() / "ombrel-import").string() : dbPath;
    const std::string scratch = scratchBeside(scratchPlace);
    // Throws only for the interruption, recognised by its exact message, and returns for any other
    // error so that the handler can rethrow the original.
    auto interrupted = [&](const AuthBackendError& e) {
        if (std::string(e.what()) != "import: interrupted") return;
        throw Failure(fresh ? "import interrupted; " + dbPath + " was not created"
                            : "import interrupted; " + dbPath + " is as it was before");
    };
    Import::Result result;
    try {
        {
            // The inner block closes the scratch database before it is checked, removed or linked.
            AuthBackend db(STORAGE_FILE, scratch, name);
            const Import::Existing existing = replace ? Import::Existing::Replace : Import::Existing::Skip;
            // For a new database this is the real import, so the user's choice between replace and
            // skip applies. Otherwise it is a trial that appends, so that records which would
            // later be skipped are checked as well.
            result = importInto(db, dbPath, doc, fresh ? existing : Import::Existing::Append);
        }
        refuseDamagingRecords(scratch, input);
        if (!fresh) {
            // The trial has served its purpose, so the document is imported a second time, now
            // into the real database. That run overwrites result, so the counts printed at the end
            // are those of the real import.
            removeScratch(scratch);
            AuthBackend db = clustered ? openExisting(dbPath) : AuthBackend(STORAGE_FILE, dbPath, name);
            result = importInto(db, dbPath, doc, replace ? Import::Existing::Replace : Import::Existing::Skip);
        }
    } catch (const AuthBackendError& e) {
        // The scratch files are removed first, because interrupted() may throw and leave the
        // handler.
        removeScratch(scratch);
        interrupted(e);
        throw;
    } catch (...) {
        removeScratch(scratch);
        throw;
    }
    if (fresh) {
        // link() fails when the path appeared meanwhile: never replace it.
        if (link(scratch.c_str(), dbPath.c_str()) != 0) {
            int err = errno;
            removeScratch(scratch);
            throw Failure("cannot create " + dbPath + ": " + std::strerror(err));
        }
        removeScratch(scratch);
    }
    if (result.skipped > 0)
        std::cerr << "ombrel: warning: " << result.skipped << (result.skipped == 1 ? " object is" : " objects are")
                  << " already in " << dbPath << " and " << (result.skipped == 1 ? "was" : "were")
                  << " left out (use --replace to overwrite)" << std::endl;
    std::cout << "imported " << result.appended << " records into " << dbPath;
    if (result.replaced > 0) std::cout << " (" << result.replaced << " objects replaced)";
    std::cout << std::endl;
}

}  // namespace

void addDataCommands(CLI::App& app) {
    auto* exp = app.add_subcommand("export", "Write a database as one JSON document (contains password hashes and "
                                             "secrets: the output file is created with mode 0600)");
    // The option values are shared pointers copied into the callback, because it runs after this
    // function has returned.
    auto expDb = std::make_shared<std::string>();
    auto expDbOption = std::make_shared<std::string>();
    auto expOut = std::make_shared<std::string>();
    auto expAll = std::make_shared<bool>(false);
    exp->add_option("DB", *expDb, "Database");
    exp->add_option("--db", *expDbOption, "Database (instead of DB)");
    exp->add_option("-o,--output", *expOut,
                    "Output file (default: standard output); with --all, a directory for one NAME.json per database");
    exp->add_flag("--all", *expAll, "Export the administration database DB and the database of every one of its domains");
    exp->callback([=] {
        const std::string dbPath = databaseArgument(*expDbOption, {expDb.get()});
        // Each database is a job of its own, the administration database first. A job that fails
        // is reported and counted while the rest still run; the command fails at the end if any
        // did.
        if (*expAll) {
            if (expOut->empty() || *expOut == "-") throw UsageError("--all needs -o DIRECTORY");
            AuthBackend admin = openExisting(dbPath);
            std::error_code ec;
            std::filesystem::create_directories(*expOut, ec);
            if (ec || !std::filesystem::is_directory(*expOut)) throw Failure("cannot use " + *expOut + " as a directory");
            std::vector<uuid::uuid> ids;
            Domain::list(admin, ids);
            struct Job {
                std::string label, file;
                int storage;
                std::string options, name;
            };
            std::vector<Job> jobs{{dbPath, admin.getDomainName().empty() ? "admin" : admin.getDomainName(),
                                   STORAGE_FILE, dbPath, admin.getDomainName()}};
            for (const auto& id : ids) {
                DomainData d(id);
                unsigned long position = 280;
                Domain::info(admin, d, position);
                int storage = STORAGE_FILE;
                try {
                    storage = d.getStorageType();
                } catch (const std::exception&) {
                    // No storage type stored: a local file.
                }
                jobs.push_back({"domain " + d.getDomainName(), d.getDomainName(), storage, d.getStorageOptions(),
                                d.getDomainName()});
            }
            std::set<std::string> files;
            int failed = 0;
            for (const auto& job : jobs) {
                std::string base = job.file;
                // A slash in a domain name would otherwise lead into another directory: "a/b" is
                // written to a_b.json.
                for (char& c : base)
                    if (c == '/' || c == '\0') c = '_';
                std::string out = (std::filesystem::path(*expOut) / (base + ".json")).string();
                try {
                    // Different names can end in the same file, as "a/b" and "a_b" do. The second
                    // is refused instead of overwriting the export just written.
                    if (!files.insert(out).second) throw Failure("two databases would be written to " + out);
                    if (job.storage != STORAGE_FILE)
                        throw Failure("it is kept by the cluster (export it on a node with the cluster running)");
                    refuseDatabaseOutput(out, job.options);
                    AuthBackend db = openExisting(job.options);
                    writeFileAtomically(out, exportText(db, job.label));
                    std::cerr << "exported " << job.label << " to " << out << std::endl;
                } catch (const std::exception& e) {
                    std::cerr << "ombrel: " << job.label << " not exported: " << e.what() << std::endl;
                    ++failed;
                }
            }
            if (failed) throw Failure(std::to_string(failed) + " of " + std::to_string(jobs.size()) + " databases not exported");
            return;
        }
        refuseDatabaseOutput(*expOut, dbPath);
        AuthBackend db = openExisting(dbPath);
        // The text is complete before any of it goes out, so an export that fails writes nothing.
        // The closing message goes to standard error, which keeps standard output pure JSON.
        std::string body = exportText(db, dbPath);
        if (expOut->empty() || *expOut == "-") {
            writeAll(STDOUT_FILENO, body.data(), body.size(), "standard output");
            return;
        }
        writeFileAtomically(*expOut, body);
        std::cerr << "exported " << dbPath << " to " << *expOut << std::endl;
    });

    auto* imp = app.add_subcommand(
        "import", "Add the objects of a JSON export to a database, whole or not at all (objects already there are "
                  "left out unless --replace)");
    auto impDb = std::make_shared<std::string>();
    auto impDbOption = std::make_shared<std::string>();
    auto impIn = std::make_shared<std::string>();
    auto impReplace = std::make_shared<bool>(false);
    imp->add_option("DB", *impDb, "Database (created when missing, with the exported domain name)");
    imp->add_option("FILE", *impIn, "JSON document, or - for standard input");
    imp->add_option("--db", *impDbOption, "Database (instead of DB)");
    imp->add_flag("--replace", *impReplace, "Replace objects the database already holds (same id or name)");
    imp->callback([=] {
        // databaseArgument receives pointers to both positionals and may change them, so impIn is
        // looked at only after this call.
        const std::string dbPath = databaseArgument(*impDbOption, {impDb.get(), impIn.get()});
        if (impIn->empty()) throw UsageError("give the JSON document to import (FILE, or - for standard input)");
        // Stays in force through both the reading and the import, which poll it between chunks and
        // records.
        InterruptGuard interrupts;
        // Parse before opening, so a bad document never creates a database.
        json_object* doc = readDocument(*impIn);
        json_object* version = nullptr;
        // A document without "version" is accepted. One that has it must hold the integer 1; the
        // string "1" is refused.
        if (json_object_object_get_ex(doc, "version", &version) &&
            !(json_object_is_type(version, json_type_int) && json_object_get_int64(version) == 1)) {
            // Copied into a string first, since the text belongs to the document released on the
            // next line.
            const std::string given = json_object_to_json_string_ext(version, JSON_C_TO_STRING_PLAIN);
            json_object_put(doc);
            throw Failure(*impIn + " is an export of format version " + given + "; this ombrel reads version 1");
        }
        try {
            // runImport only borrows the document, so it is released here whether the import
            // succeeds or throws.
            runImport(dbPath, *impIn, doc, *impReplace);
        } catch (...) {
            json_object_put(doc);
            throw;
        }
        json_object_put(doc);
    });

    auto* vac = app.add_subcommand("vacuum", "Compact a database (drops erased records and older copies)");
    auto vacDb = std::make_shared<std::string>();
    auto vacDbOption = std::make_shared<std::string>();
    vac->add_option("DB", *vacDb, "Database");
    vac->add_option("--db", *vacDbOption, "Database (instead of DB)");
    vac->callback([=] {
        const std::string dbPath = databaseArgument(*vacDbOption, {vacDb.get()});
        AuthBackend db = openExisting(dbPath);
        unsigned long before = 0, after = 0;
        {
            Progress progress("compacting " + dbPath, db.size(), "bytes", 8u << 20);
            // Only a File backend takes a progress callback; any other is compacted without one.
            // The callback refers to progress, so vacuum has to run inside this block.
            if (auto* file = dynamic_cast<File*>(db.getBackend()))
                file->setProgress([&](std::uint64_t done, std::uint64_t) { progress.update(done); });
            db.vacuum(before, after);
        }
        std::cout << "compacted " << dbPath << ": " << before << " -> " << after << " bytes" << std::endl;
    });
}

}  // namespace ombrel::cli
