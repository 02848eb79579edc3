#include "directory/object_ops.h"

#include <cstring>
#include <optional>

#include "store/error.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel::objects {

namespace {

std::string_view nodeName(const AuthData::Record& r) { return std::string_view(r.name, strnlen(r.name, sizeof r.name)); }

// The name a chain carries in its name field (text up to the first NUL), if
// it carries a non-empty one.
std::optional<std::string> chainName(AuthData& chain, int recordType) {
    const char* field = image::nameField(recordType);
    if (!field) return std::nullopt;
    for (AuthData* node = &chain; node; node = node->next()) {
        const AuthData::Record& r = node->record();
        if (nodeName(r) != field || r.dataType != image::DATA_TEXT || r.size == 0 || !r.data) continue;
        const char* text = reinterpret_cast<const char*>(r.data);
        return std::string(text, strnlen(text, static_cast<std::size_t>(r.size)));
    }
    return std::nullopt;
}

}  // namespace

bool exists(AuthBackend& db, int recordType, std::string_view name, const uuid::uuid& id, int& code) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    uuid::uuid owner;
    if (!name.empty() && index->findByName(recordType, image::nameField(recordType), std::string(name), owner)) {
        code = 1;
        return true;
    }
    if (!id.empty() && index->findByUuid(recordType, id)) {
        code = 2;
        return true;
    }
    code = -1;
    return false;
}

void list(AuthBackend& db, int recordType, std::vector<uuid::uuid>& out) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    index->listByType(recordType, out);
}

void create(AuthBackend& db, AuthData& chain, int recordType, std::string_view name, const CreateTexts& texts) {
    const uuid::uuid id = chain.id();
    if (id.empty()) throw AuthBackendError(texts.uuidNotSet);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    // The existence test of exists(), with the index made current once for
    // all three questions.
    RecordIndex* index = db.getIndex();
    index->ensureCurrent(db);
    uuid::uuid owner;
    if (!name.empty() && index->findByName(recordType, image::nameField(recordType), std::string(name), owner))
        throw AuthBackendError(texts.nameTaken);
    if (index->findByUuid(recordType, id)) throw AuthBackendError(texts.uuidTaken);
    // An object stored without its name field is not indexed by UUID, but
    // writing a second set of fields for it would mix two objects.
    for (const RecordIndex::Location& l : index->locations(id))
        if (l.recordType == recordType) throw AuthBackendError(texts.uuidTaken);
    if (chain.count() == 0) throw AuthBackendError(texts.noFields);
    db.createRecord(chain, recordType);
}

bool edit(AuthBackend& db, AuthData& chain, int recordType, const EditTexts& texts,
          std::initializer_list<const char*> lists) {
    const uuid::uuid id = chain.id();
    if (id.empty()) throw AuthBackendError(texts.uuidRequired);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    // An empty name is no name: create() does not test it either. A caller
    // that keeps names unique by a rule of its own passes no nameTaken text.
    // Only a change of name is tested: an object whose name is already
    // shared (two processes, an import) can still have other fields edited.
    if (std::optional<std::string> name = chainName(chain, recordType); texts.nameTaken && name && !name->empty()) {
        RecordIndex* index = db.getIndex();
        index->ensureCurrent(db);
        uuid::uuid owner;
        if (index->findByName(recordType, image::nameField(recordType), *name, owner) && owner != id) {
            AuthData stored(id);
            db.getRecord(stored, recordType);
            if (chainName(stored, recordType) != name) throw AuthBackendError(texts.nameTaken);
        }
    }
    bool wrote = db.editRecord(chain, recordType);
    for (const char* field : lists) {
        bool emptied = false;
        for (AuthData* node = &chain; node && !emptied; node = node->next()) {
            const AuthData::Record& r = node->record();
            emptied = r.size == 0 && r.dataType == image::DATA_BYTES && nodeName(r) == field &&
                      std::memcmp(r.uuid, id.bytes(), uuid::uuid::SIZE) == 0;
        }
        if (emptied && eraseNonEmptyField(db, id, field)) wrote = true;
    }
    return wrote;
}

bool eraseNonEmptyField(AuthBackend& db, const uuid::uuid& id, std::string_view field) {
    return db.eraseField(id, std::string(field).c_str());
}

}  // namespace ombrel::objects
