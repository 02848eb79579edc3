#include "directory/export.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/wirelay/crypto/base64.h"
#include "store/image_format.h"
#include "store/scanner.h"

namespace ombrel {

json_object* Export::toJson(AuthBackend& backend) { return toJson(backend, nullptr); }

json_object* Export::toJson(AuthBackend& backend,
                            const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    AuthBackend::Guard guard(backend, AuthBackend::Shared);
    json_object* document = json_object_new_object();
    json_object* records = json_object_new_array();
    try {
        const std::uint64_t end = backend.size();
        // Records are read in large chunks; a record running past the end of
        // the image ends the export with the read error, as a direct read would.
        RecordScanner scan(backend, end);
        std::uint64_t walked = 0;
        while (scan.next()) {
            if (progress && ++walked % 4096 == 0) progress(scan.position(), end);
            int type = scan.recordType();
            if (type == image::RECORD_ERASED) continue;
            const unsigned char* h = scan.header();
            json_object* entry = json_object_new_object();
            json_object_object_add(entry, "ruid", json_object_new_string(uuid::uuid(scan.uuid()).c_str()));
            json_object_object_add(entry, "type", json_object_new_int(type));
            json_object_object_add(entry, "storage", json_object_new_int(image::loadI32(h + image::RECORD_DATATYPE_OFFSET)));
            std::string name(scan.name());
            json_object_object_add(entry, "fieldname", json_object_new_string(name.c_str()));
            json_object_object_add(entry, "datasize", json_object_new_int64(static_cast<std::int64_t>(scan.dataSize())));
            std::string data;
            if (scan.dataSize() > 0)
                data = wirelay::base64::encode({scan.data(), static_cast<std::size_t>(scan.dataSize())});
            json_object_object_add(entry, "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
            json_object_array_add(records, entry);
        }
        if (scan.scanEnd() < end && end > image::HEADER_SIZE)
            throw AuthBackendError("could not read file!");
    } catch (...) {
        json_object_put(records);
        json_object_put(document);
        throw;
    }
    json_object_object_add(document, "version", json_object_new_int(1));
    json_object_object_add(document, "records", records);
    return document;
}

}  // namespace ombrel
