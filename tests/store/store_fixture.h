#pragma once
// Helpers shared by the record-store tests: a database in a temp dir and
// small builders for objects and raw image bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/data.h"
#include "store/image_format.h"
#include "store/index.h"
#include "support/temp_dir.h"

namespace ombrel::test {

inline void setText(AuthData& chain, int recordType, const char* field, const std::string& value) {
    AuthData::Record* slot = nullptr;
    setAuthData<char>(recordType, image::DATA_TEXT, &chain, &slot, field, value.c_str(), value.size() + 1);
}

inline std::string getText(AuthData& chain, int recordType, const char* field) {
    AuthData::Record* slot = nullptr;
    return getAuthData<char>(recordType, image::DATA_TEXT, &chain, &slot, field);
}

// An object of `recordType` with the given text fields, in order.
inline AuthData makeObject(int recordType, const std::vector<std::pair<std::string, std::string>>& fields,
                           uuid::uuid id = uuid::uuid::generate()) {
    AuthData chain(id);
    for (const auto& [field, value] : fields) setText(chain, recordType, field.c_str(), value);
    return chain;
}

// A database at `path` of `count` users, every third removed again, so a
// compaction moves records; returns the users left.
inline std::vector<uuid::uuid> fillWithGaps(const std::string& path, int count, std::size_t pwhashBytes = 64) {
    AuthBackend db(0, path, "d");
    std::vector<uuid::uuid> live;
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
        AuthData u = makeObject(1, {{"username", "user" + std::to_string(i)}, {"pwhash", std::string(pwhashBytes, 'p')}});
        db.createRecord(u, 1);
        if (i % 3 == 0)
            db.delRecord(u.id(), 1);
        else
            live.push_back(u.id());
    }
    testing::internal::GetCapturedStdout();
    return live;
}

// The image a compaction makes of the database at `path`, made in a copy
// at `scratch` (the database itself is left alone).
inline std::string compactedImage(const std::string& path, const std::string& scratch) {
    writeFile(scratch, readFile(path));
    {
        AuthBackend copy(0, scratch, "d");
        vacuumRecords(copy);
    }
    return readFile(scratch);
}

// Every (field name, text) of an object as stored, in chain order.
inline std::vector<std::pair<std::string, std::string>> storedFields(AuthBackend& db, const uuid::uuid& id,
                                                                     int recordType) {
    AuthData chain(id);
    std::vector<std::pair<std::string, std::string>> out;
    if (!db.getRecord(chain, recordType)) return out;
    for (AuthData* n = &chain; n; n = n->next()) {
        const auto& r = n->record();
        out.emplace_back(std::string(r.name), std::string(reinterpret_cast<const char*>(r.data),
                                                          r.size ? strnlen(reinterpret_cast<const char*>(r.data), r.size) : 0));
    }
    return out;
}

// Record headers of the raw image file, in order: (position, type, name, size).
struct RawRecord {
    std::size_t position;
    int recordType;
    std::string name;
    std::uint64_t size;
    std::string uuidBytes;
};
inline std::vector<RawRecord> rawRecords(const std::string& path) {
    std::string bytes = readFile(path);
    std::vector<RawRecord> out;
    std::size_t pos = image::HEADER_SIZE;
    while (pos + image::RECORD_HEADER_SIZE <= bytes.size()) {
        auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        std::uint64_t size = image::loadU64(h + image::RECORD_SIZE_OFFSET);
        if (size > bytes.size() - pos - image::RECORD_HEADER_SIZE) break;
        out.push_back({pos, image::loadI32(h + image::RECORD_TYPE_OFFSET),
                       std::string(reinterpret_cast<const char*>(h + image::RECORD_NAME_OFFSET)), size,
                       std::string(reinterpret_cast<const char*>(h + image::RECORD_UUID_OFFSET), 16)});
        pos += image::RECORD_HEADER_SIZE + size;
    }
    return out;
}

inline std::uint64_t fileRevision(const std::string& path) {
    std::string bytes = readFile(path);
    if (bytes.size() < image::HEADER_SIZE) return 0;
    return image::loadU64(reinterpret_cast<const unsigned char*>(bytes.data()) + image::HEADER_REVISION_OFFSET);
}

}  // namespace ombrel::test
