// JSON import: text through json-c into Import::fromJson on a fresh
// database. Whatever the document, the image must stay walkable (no torn
// tail, one record per appended entry) and the directory must read it; and
// export then import is a fixed point: importing the export of the result
// into a second fresh database exports the same document.

#include <unistd.h>

#include <json-c/json.h>

#include <memory>

#include "directory/export.h"
#include "directory/group.h"
#include "directory/import.h"
#include "directory/user.h"
#include "fuzz_support.h"
#include "store/backend.h"
#include "store/check.h"
#include "store/index.h"

using namespace ombrel;

namespace {

std::unique_ptr<AuthBackend> freshDatabase(const std::string& name) {
    std::string path = fuzz::scratchFile(name);
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
    auto db = std::make_unique<AuthBackend>(0, path, "fuzz");
    // The index registry outlives the file; a new file may repeat an old
    // revision, so the shared index must not be trusted.
    db->getIndex()->invalidate();
    return db;
}

std::string exportText(AuthBackend& db) {
    json_object* doc = Export::toJson(db);
    std::string text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN);
    json_object_put(doc);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json_tokener* tok = json_tokener_new();
    json_object* doc = json_tokener_parse_ex(tok, reinterpret_cast<const char*>(data), static_cast<int>(size));
    json_tokener_free(tok);
    if (!doc) return 0;

    auto db = freshDatabase("import.db");
    int appended = 0;
    bool imported = false;
    try {
        appended = Import::fromJson(*db, doc);
        imported = true;
    } catch (const AuthBackendError&) {
    }
    json_object_put(doc);

    ImageCheck check = checkImage(*db);
    FUZZ_CHECK(check.tornBytes == 0, "import left a torn tail\n" + check.describe());
    if (imported) FUZZ_CHECK(check.records == static_cast<std::uint64_t>(appended), "records appended");

    // The directory reads what was imported.
    std::vector<uuid::uuid> ids;
    User::list(*db, ids);
    for (const uuid::uuid& id : ids) {
        UserData user(id);
        unsigned long pos = 0;
        User::info(*db, user, pos);
        user.getUsername();
        user.getKrbKey();
    }
    ids.clear();
    Group::list(*db, ids);
    for (const uuid::uuid& id : ids) {
        GroupData group(id);
        unsigned long pos = 0;
        Group::info(*db, group, pos);
        std::vector<uuid::uuid> members;
        group.getMembers(members);
    }

    std::string first = exportText(*db);
    json_object* again = json_tokener_parse(first.c_str());
    FUZZ_CHECK(again, "export is not JSON");
    auto second = freshDatabase("reimport.db");
    Import::fromJson(*second, again);
    json_object_put(again);
    FUZZ_CHECK(exportText(*second) == first, "export/import is not a fixed point");
    return 0;
}
