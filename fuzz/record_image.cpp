// The record-image readers and writers on an arbitrary database file: the
// index build behind every listing, getRecord, searchValue, export, the
// consistency check, an append after whatever tail the file has, and
// compaction. Oracles, all taken from a plain walk of the image:
//   - getRecord (which reads through the index) returns exactly the live
//     records a full walk finds for that object and record type, in order;
//   - both front ends of the consistency check agree;
//   - an appended user is readable afterwards, and the image has no torn tail;
//   - compaction keeps, for every live (UUID, record type, field name), the
//     last copy, in the order the keys first occurred, and nothing else.

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "directory/export.h"
#include "directory/user.h"
#include "fuzz_support.h"
#include "store/backend.h"
#include "store/check.h"
#include "store/data.h"
#include "store/image_format.h"
#include "store/index.h"
#include "store/scanner.h"

using namespace ombrel;
using Bytes = std::vector<unsigned char>;

namespace {

struct Rec {
    Bytes header;  // 312 bytes, data reference as stored
    Bytes data;
    int type() const { return image::loadI32(header.data() + image::RECORD_TYPE_OFFSET); }
    std::string key() const {
        const char* name = reinterpret_cast<const char*>(header.data() + image::RECORD_NAME_OFFSET);
        std::string k(reinterpret_cast<const char*>(header.data() + image::RECORD_UUID_OFFSET), 16);
        k.append(reinterpret_cast<const char*>(header.data() + image::RECORD_TYPE_OFFSET), 4);
        k.append(name, strnlen(name, image::RECORD_NAME_SIZE));
        return k;
    }
};

std::vector<Rec> walk(AuthBackend& db) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    std::vector<Rec> out;
    RecordScanner scan(db, db.size());
    while (scan.next()) {
        Rec r;
        r.header.assign(scan.header(), scan.header() + image::RECORD_HEADER_SIZE);
        const unsigned char* d = scan.data();
        r.data.assign(d, d + scan.dataSize());
        out.push_back(std::move(r));
    }
    return out;
}

// The live records of (id, type) in image order, as getRecord must return them.
std::vector<const Rec*> recordsOf(const std::vector<Rec>& all, const uuid::uuid& id, int type) {
    std::vector<const Rec*> out;
    for (const Rec& r : all)
        if (r.type() == type && id == r.header.data() + image::RECORD_UUID_OFFSET) out.push_back(&r);
    return out;
}

void compareLoaded(AuthBackend& db, const std::vector<Rec>& all, const uuid::uuid& id, int type) {
    AuthData chain(id);
    bool found = db.getRecord(chain, type);
    std::vector<const Rec*> want = recordsOf(all, id, type);
    FUZZ_CHECK(found == !want.empty(), "getRecord found/not found differs from a walk");
    if (!found) return;
    std::size_t i = 0;
    for (AuthData* node = &chain; node; node = node->next(), ++i) {
        FUZZ_CHECK(i < want.size(), "getRecord returned more records than a walk finds");
        const AuthData::Record& rec = node->record();
        FUZZ_CHECK(std::memcmp(&rec, want[i]->header.data(), image::RECORD_DATA_REF_OFFSET) == 0,
                   "getRecord header differs");
        FUZZ_CHECK(rec.size == want[i]->data.size() &&
                       (rec.size == 0 || std::memcmp(rec.data, want[i]->data.data(), rec.size) == 0),
                   "getRecord data differs");
    }
    FUZZ_CHECK(i == want.size(), "getRecord returned fewer records than a walk finds");
}

void compareAllListed(AuthBackend& db, const std::vector<Rec>& all) {
    RecordIndex* index = db.getIndex();
    {
        AuthBackend::Guard guard(db, AuthBackend::Shared);
        index->ensureCurrent(db);
    }
    for (int type = 1; type <= image::RECORD_TYPE_MAX; ++type) {
        std::vector<uuid::uuid> ids;
        {
            AuthBackend::Guard guard(db, AuthBackend::Shared);
            index->ensureCurrent(db);
            index->listByType(type, ids);
        }
        for (const uuid::uuid& id : ids) compareLoaded(db, all, id, type);
    }
    // Objects the index does not list (no name record) load by scan.
    std::size_t n = 0;
    for (const Rec& r : all) {
        if (r.type() == image::RECORD_ERASED || ++n > 16) continue;
        compareLoaded(db, all, uuid::uuid(r.header.data() + image::RECORD_UUID_OFFSET), r.type());
    }
}

bool sameIssues(const ImageCheck& a, const ImageCheck& b) {
    if (a.issues.size() != b.issues.size() || a.records != b.records || a.tornBytes != b.tornBytes) return false;
    for (std::size_t i = 0; i < a.issues.size(); ++i)
        if (a.issues[i].position != b.issues[i].position || a.issues[i].text != b.issues[i].text) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchFile("image.db");
    ::unlink((path + ".lock").c_str());
    fuzz::writeWholeFile(path, std::span<const std::uint8_t>(data, size));
    std::unique_ptr<AuthBackend> db;
    try {
        db = std::make_unique<AuthBackend>(0, path, "fuzz");
    } catch (const AuthBackendError&) {
        // Refused: a file too short for a header, or one that does not begin
        // with one (it is not a database and must stay untouched).
        const bool notADatabase = size >= image::HEADER_SIZE && !image::validImageHeader(data, 1);
        FUZZ_CHECK((size > 0 && size < image::HEADER_SIZE) || notADatabase, "a database of a full header was refused");
        return 0;
    }
    db->getIndex()->invalidate();  // a rewritten file may repeat an old revision

    const std::vector<Rec> before = walk(*db);
    ImageCheck viaHandle = checkImage(*db);
    ImageCheck viaFile = checkImageFile(path);
    FUZZ_CHECK(sameIssues(viaHandle, viaFile), "the two front ends of the check disagree");
    FUZZ_CHECK(viaHandle.records == before.size(), "check and scanner count different records");

    compareAllListed(*db, before);
    for (int type = 1; type <= image::RECORD_TYPE_MAX; ++type) {
        for (const Rec& r : before) {
            if (r.type() != type || r.data.empty()) continue;
            const char* name = reinterpret_cast<const char*>(r.header.data() + image::RECORD_NAME_OFFSET);
            std::string value(reinterpret_cast<const char*>(r.data.data()), strnlen(reinterpret_cast<const char*>(r.data.data()), r.data.size()));
            int at = db->searchValue(name, value.c_str());
            FUZZ_CHECK(at >= static_cast<int>(image::HEADER_SIZE), "searchValue before the first record");
            break;
        }
    }
    // Export reads every record in full, so only a torn tail may stop it.
    try {
        json_object_put(Export::toJson(*db));
    } catch (const AuthBackendError& e) {
        FUZZ_CHECK(viaHandle.tornBytes > 0, std::string("export failed on a walkable image: ") + e.what());
    }

    // An append after whatever tail the file has.
    uuid::uuid newId = uuid::uuid::generate();
    UserData user(newId);
    user.setUserName("fuzz-appended-user");
    user.setMail("m@example.test");
    bool created = false;
    try {
        User::create(*db, &user);
        created = true;
    } catch (const AuthBackendError& e) {
        FUZZ_CHECK(std::string(e.what()).find("already Exists") != std::string::npos,
                   std::string("create failed: ") + e.what());
    }
    const std::vector<Rec> afterCreate = walk(*db);
    ImageCheck checkAfter = checkImage(*db);
    FUZZ_CHECK(checkAfter.tornBytes == 0, "an append left the torn tail unsealed");
    if (created) {
        UserData loaded(newId);
        unsigned long pos = 0;
        User::info(*db, loaded, pos);
        FUZZ_CHECK(loaded.getUsername() == "fuzz-appended-user", "appended user not readable");
    }
    compareAllListed(*db, afterCreate);

    // Compaction.
    std::vector<std::string> order;
    std::map<std::string, const Rec*> last;
    for (const Rec& r : afterCreate) {
        if (r.type() == image::RECORD_ERASED) continue;
        auto [it, inserted] = last.emplace(r.key(), &r);
        if (inserted)
            order.push_back(r.key());
        else
            it->second = &r;
    }
    unsigned long sizeBefore = 0, sizeAfter = 0;
    db->vacuum(sizeBefore, sizeAfter);
    const std::vector<Rec> compacted = walk(*db);
    FUZZ_CHECK(compacted.size() == order.size(), "compaction kept a different number of records");
    for (std::size_t i = 0; i < compacted.size(); ++i) {
        const Rec& want = *last[order[i]];
        Bytes header = want.header;
        std::memset(header.data() + image::RECORD_DATA_REF_OFFSET, 0, 8);
        FUZZ_CHECK(compacted[i].header == header && compacted[i].data == want.data,
                   "compaction changed, lost or reordered a record");
    }
    ImageCheck checkCompacted = checkImage(*db);
    FUZZ_CHECK(checkCompacted.tornBytes == 0 && checkCompacted.erased == 0, "compaction left dead records");
    compareAllListed(*db, compacted);
    return 0;
}
