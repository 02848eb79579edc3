#include "directory/import.h"

#include <cstring>
#include <vector>

#include "platform/wirelay/crypto/base64.h"
#include "store/image_format.h"
#include "store/index.h"

namespace ombrel {

namespace {
// Appended records are gathered and written in batches of about this size.
constexpr std::size_t BATCH_BYTES = 1 << 20;
}

int Import::fromJson(AuthBackend& backend, json_object* document) {
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    if (!document) throw AuthBackendError("import: invalid JSON!");
    json_object* records = nullptr;
    if (!json_object_object_get_ex(document, "records", &records) || !json_object_is_type(records, json_type_array))
        throw AuthBackendError("import: missing or invalid 'records' array!");

    int count = 0;
    std::uint64_t position = backend.prepareAppend();
    std::vector<unsigned char> batch;
    auto flushBatch = [&] {
        if (batch.empty()) return;
        backend.writeAt(position, batch.data(), static_cast<unsigned long>(batch.size()));
        position += batch.size();
        batch.clear();
    };
    try {
        const std::size_t length = json_object_array_length(records);
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < length; ++i) {
            json_object* entry = json_object_array_get_idx(records, i);
            if (!entry) continue;
            json_object *ruid = nullptr, *type = nullptr, *storage = nullptr, *fieldname = nullptr, *encoded = nullptr;
            if (!json_object_object_get_ex(entry, "ruid", &ruid) || !json_object_object_get_ex(entry, "type", &type) ||
                !json_object_object_get_ex(entry, "storage", &storage) ||
                !json_object_object_get_ex(entry, "fieldname", &fieldname))
                continue;
            int recordType = json_object_get_int(type);
            if (recordType == image::RECORD_ERASED) continue;

            unsigned char header[image::RECORD_HEADER_SIZE] = {};
            image::storeI32(header + image::RECORD_MARKER_OFFSET, image::MARKER);
            const char* ruidText = json_object_get_string(ruid);
            uuid::uuid id = uuid::uuid::parse(ruidText ? ruidText : "");
            std::memcpy(header + image::RECORD_UUID_OFFSET, id.bytes(), image::RECORD_UUID_SIZE);
            image::storeI32(header + image::RECORD_TYPE_OFFSET, recordType);
            image::storeI32(header + image::RECORD_DATATYPE_OFFSET, json_object_get_int(storage));
            const char* name = json_object_get_string(fieldname);
            if (name) std::memcpy(header + image::RECORD_NAME_OFFSET, name, strnlen(name, image::MAX_NAME_LENGTH));

            // The size is what the data decodes to, so the image always stays
            // walkable; a "datasize" without data gives an empty field.
            data.clear();
            if (json_object_object_get_ex(entry, "data", &encoded)) {
                const char* text = json_object_get_string(encoded);
                if (text && *text) wirelay::base64::decode(text, data);
            }
            image::storeU64(header + image::RECORD_SIZE_OFFSET, data.size());
            batch.insert(batch.end(), header, header + sizeof header);
            batch.insert(batch.end(), data.begin(), data.end());
            ++count;
            if (batch.size() >= BATCH_BYTES) flushBatch();
        }
        flushBatch();
    } catch (...) {
        // What was appended stays; make every reader see it.
        if (count > 0) {
            backend.newRevesion();
            backend.getIndex()->invalidate();
        }
        throw;
    }
    if (count > 0) {
        backend.newRevesion();
        backend.getIndex()->invalidate();
    }
    backend.flushSync();
    return count;
}

}  // namespace ombrel
