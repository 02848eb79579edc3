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
    // An empty name is no name: create() does not test it either.
    if (std::optional<std::string> name = chainName(chain, recordType); name && !name->empty()) {
        RecordIndex* index = db.getIndex();
        index->ensureCurrent(db);
        uuid::uuid owner;
        if (index->findByName(recordType, image::nameField(recordType), *name, owner) && owner != id)
            throw AuthBackendError(texts.nameTaken);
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
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    RecordIndex* index = db.getIndex();
    std::uint64_t completeEnd = 0;
    const std::uint64_t revision = index->prepare(db, completeEnd);
    RecordIndex::Changes changes;
    bool erased = false;
    for (const RecordIndex::Location& l : index->locations(id)) {
        if (l.recordType == image::RECORD_ERASED || l.size == 0 || index->fieldName(l.nameId) != field) continue;
        unsigned char header[image::RECORD_HEADER_SIZE];
        db.readAt(l.position, header, sizeof header);
        const char* storedName = reinterpret_cast<const char*>(header + image::RECORD_NAME_OFFSET);
        if (!(id == header + image::RECORD_UUID_OFFSET) ||
            image::loadI32(header + image::RECORD_TYPE_OFFSET) != l.recordType ||
            image::loadU64(header + image::RECORD_SIZE_OFFSET) != l.size ||
            std::string_view(storedName, strnlen(storedName, image::RECORD_NAME_SIZE)) != field) {
            index->invalidate();
            throw AuthBackendError("eraseNonEmptyField: record index out of step with the image");
        }
        // Erased in place as every erase is: UUID, types and name zeroed, the
        // size kept so scans step over it, the data overwritten with zeros.
        std::vector<unsigned char> blank(static_cast<std::size_t>(image::RECORD_HEADER_SIZE + l.size), 0);
        std::memcpy(blank.data(), header, image::RECORD_HEADER_SIZE);
        image::storeI32(blank.data() + image::RECORD_MARKER_OFFSET, image::MARKER);
        std::memset(blank.data() + image::RECORD_UUID_OFFSET, 0, image::RECORD_ERASE_END - image::RECORD_UUID_OFFSET);
        db.writeAt(l.position, blank.data(), static_cast<unsigned long>(blank.size()));
        // UUID lists are never name records, so no name entry goes with it.
        changes.erased(id, l.position, std::nullopt);
        erased = true;
    }
    if (erased) index->commit(db, revision, changes, completeEnd);
    return erased;
}

}  // namespace ombrel::objects
