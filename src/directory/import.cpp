#include "directory/import.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/wirelay/crypto/base64.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel {

namespace {

// Appended records are gathered and written in batches of about this size.
constexpr std::size_t BATCH_BYTES = 1 << 20;
constexpr std::size_t PROGRESS_EVERY = 4096;

// A member that is present and not JSON null.
json_object* member(json_object* entry, const char* key) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(entry, key, &value) || json_object_is_type(value, json_type_null)) return nullptr;
    return value;
}

struct Entry {
    uuid::uuid id;
    int recordType = 0;
    json_object* storage = nullptr;
    const char* fieldName = nullptr;
    json_object* data = nullptr;
};

std::optional<Entry> readEntry(json_object* records, std::size_t i) {
    json_object* entry = json_object_array_get_idx(records, i);
    if (!entry || !json_object_is_type(entry, json_type_object)) return std::nullopt;
    json_object *ruid = member(entry, "ruid"), *type = member(entry, "type");
    Entry e;
    e.storage = member(entry, "storage");
    json_object* fieldname = member(entry, "fieldname");
    if (!ruid || !type || !e.storage || !fieldname) return std::nullopt;
    e.recordType = json_object_get_int(type);
    if (e.recordType == image::RECORD_ERASED) return std::nullopt;
    const char* ruidText = json_object_get_string(ruid);
    e.id = uuid::uuid::parse(ruidText ? ruidText : "");
    e.fieldName = json_object_get_string(fieldname);
    e.data = member(entry, "data");
    return e;
}

void decodeData(const Entry& e, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!e.data) return;
    const char* text = json_object_get_string(e.data);
    if (text && *text) wirelay::base64::decode(text, out);
}

using ObjectKey = std::pair<uuid::uuid, int>;

struct ObjectKeyLess {
    bool operator()(const ObjectKey& a, const ObjectKey& b) const {
        int c = std::memcmp(a.first.bytes(), b.first.bytes(), uuid::uuid::SIZE);
        return c != 0 ? c < 0 : a.second < b.second;
    }
};

}  // namespace

int Import::fromJson(AuthBackend& backend, json_object* document) {
    return fromJson(backend, document, Options{}).appended;
}

Import::Result Import::fromJson(AuthBackend& backend, json_object* document, const Options& options) {
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    if (!document) throw AuthBackendError("import: invalid JSON!");
    json_object* records = nullptr;
    if (!json_object_object_get_ex(document, "records", &records) || !json_object_is_type(records, json_type_array))
        throw AuthBackendError("import: missing or invalid 'records' array!");
    const std::size_t length = json_object_array_length(records);
    Result result;

    // Which of the document's objects the database holds already, and what
    // to do with each: leave it out, or erase its stored records afterwards.
    std::set<ObjectKey, ObjectKeyLess> leftOut;
    std::set<ObjectKey, ObjectKeyLess> toErase;
    if (options.existing != Existing::Append) {
        RecordIndex* index = backend.getIndex();
        index->ensureCurrent(backend);
        std::set<ObjectKey, ObjectKeyLess> seen;
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < length; ++i) {
            std::optional<Entry> e = readEntry(records, i);
            if (!e) continue;
            ObjectKey key{e->id, e->recordType};
            std::vector<ObjectKey> holders;
            bool stored = index->findByUuid(e->recordType, e->id);
            for (const auto& l : index->locations(e->id))
                stored = stored || l.recordType == e->recordType;
            if (stored) holders.push_back(key);
            const char* nameField = image::nameField(e->recordType);
            if (nameField && e->fieldName && std::strcmp(e->fieldName, nameField) == 0) {
                decodeData(*e, data);
                // An empty value has no buffer at all: strnlen must not see its null pointer.
                const char* text = reinterpret_cast<const char*>(data.data());
                const std::string name = data.empty() ? std::string() : std::string(text, strnlen(text, data.size()));
                uuid::uuid owner;
                if (!name.empty() && index->findByName(e->recordType, nameField, name, owner) && !(owner == e->id))
                    holders.push_back({owner, e->recordType});
            }
            if (holders.empty()) continue;
            if (options.existing == Existing::Skip) {
                if (leftOut.insert(key).second) ++result.skipped;
            } else {
                for (const auto& h : holders) toErase.insert(h);
                if (seen.insert(key).second) ++result.replaced;
            }
        }
    }

    const std::uint64_t start = backend.prepareAppend();
    backend.beginAppends();  // a kill from here on is cut back by the next writer
    std::uint64_t position = start;
    std::vector<unsigned char> batch;
    auto flushBatch = [&] {
        if (batch.empty()) return;
        backend.writeAt(position, batch.data(), static_cast<unsigned long>(batch.size()));
        position += batch.size();
        batch.clear();
    };
    try {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < length; ++i) {
            if (options.progress && i % PROGRESS_EVERY == 0 && !options.progress(i, length))
                throw AuthBackendError("import: interrupted");
            std::optional<Entry> e = readEntry(records, i);
            if (!e || leftOut.count({e->id, e->recordType})) continue;

            unsigned char header[image::RECORD_HEADER_SIZE] = {};
            image::storeI32(header + image::RECORD_MARKER_OFFSET, image::MARKER);
            std::memcpy(header + image::RECORD_UUID_OFFSET, e->id.bytes(), image::RECORD_UUID_SIZE);
            image::storeI32(header + image::RECORD_TYPE_OFFSET, e->recordType);
            image::storeI32(header + image::RECORD_DATATYPE_OFFSET, json_object_get_int(e->storage));
            if (e->fieldName)
                std::memcpy(header + image::RECORD_NAME_OFFSET, e->fieldName,
                            strnlen(e->fieldName, image::MAX_NAME_LENGTH));
            // The size is what the data decodes to, so the image always stays
            // walkable; a "datasize" without data gives an empty field.
            decodeData(*e, data);
            image::storeU64(header + image::RECORD_SIZE_OFFSET, data.size());
            batch.insert(batch.end(), header, header + sizeof header);
            batch.insert(batch.end(), data.begin(), data.end());
            ++result.appended;
            if (batch.size() >= BATCH_BYTES) flushBatch();
        }
        flushBatch();
        if (options.progress && !options.progress(length, length)) throw AuthBackendError("import: interrupted");
    } catch (...) {
        // Whole or nothing: drop what this import appended.
        if (backend.size() > start) backend.cutBack(start);
        backend.endAppends();
        throw;
    }
    if (result.appended > 0) {
        backend.newRevesion();
        backend.getIndex()->invalidate();
    }
    backend.endAppends();  // synced: the import stands
    // The new records are in: now the replaced objects' old ones go.
    for (const auto& [id, type] : toErase) backend.eraseRecordsBefore(id, type, start);
    backend.flushSync();
    return result;
}

}  // namespace ombrel
