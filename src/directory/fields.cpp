#include "directory/fields.h"

#include <cstring>

#include "platform/diag/diag.h"
#include "store/error.h"
#include "store/image_format.h"

namespace ombrel::fields {

void setText(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, std::string_view value) {
    // The stored bytes are the characters and one NUL.
    std::string copy(value);
    slot = nullptr;
    setAuthData<char>(recordType, image::DATA_TEXT, &chain, &slot, field, copy.c_str(), copy.size() + 1);
}

const char* text(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field) {
    slot = nullptr;
    return getAuthData<char>(recordType, image::DATA_TEXT, &chain, &slot, field);
}

std::string textOrEmpty(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field) {
    try {
        const char* value = text(chain, recordType, slot, field);
        // Data buffers end in a spare zero byte, so this stays inside them.
        return std::string(value, strnlen(value, static_cast<std::size_t>(slot->size)));
    } catch (const AuthBackendError& e) {
        diag::emit("directory", e.what());
        return std::string();
    }
}

void setInt(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, int value) {
    unsigned char bytes[4];
    image::storeI32(bytes, value);
    slot = nullptr;
    setAuthData<char>(recordType, image::DATA_INT, &chain, &slot, field, reinterpret_cast<const char*>(bytes), 4);
}

int intValue(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field) {
    slot = nullptr;
    const int* value = getAuthData<int>(recordType, image::DATA_INT, &chain, &slot, field);
    return image::loadI32(reinterpret_cast<const unsigned char*>(value));
}

void setBool(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, bool value) {
    const char byte = value ? 1 : 0;
    slot = nullptr;
    setAuthData<char>(recordType, image::DATA_BOOL, &chain, &slot, field, &byte, 1);
}

bool boolValue(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field) {
    slot = nullptr;
    const bool* value = getAuthData<bool>(recordType, image::DATA_BOOL, &chain, &slot, field);
    // Any non-zero byte is true; the byte is never read as a C++ bool.
    return *reinterpret_cast<const unsigned char*>(value) != 0;
}

void setBytes(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, const void* data,
              std::size_t size) {
    // A non-null source even for no bytes, so the node holds an empty value.
    static const char none = 0;
    const char* source = size ? static_cast<const char*>(data) : &none;
    slot = nullptr;
    setAuthData<char>(recordType, image::DATA_BYTES, &chain, &slot, field, source, size);
}

AuthData::Record* findBytes(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field) {
    slot = nullptr;
    for (AuthData* node = &chain; node; node = node->next()) {
        AuthData::Record& r = node->record();
        if (r.recordType == recordType && r.dataType == image::DATA_BYTES &&
            std::strncmp(r.name, field, sizeof r.name) == 0) {
            slot = &r;
            return slot;
        }
    }
    return nullptr;
}

void setUuids(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field,
              const std::vector<uuid::uuid>& ids) {
    std::vector<unsigned char> bytes(ids.size() * uuid::uuid::SIZE);
    for (std::size_t i = 0; i < ids.size(); ++i)
        std::memcpy(bytes.data() + i * uuid::uuid::SIZE, ids[i].bytes(), uuid::uuid::SIZE);
    setBytes(chain, recordType, slot, field, bytes.data(), bytes.size());
}

bool uuids(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field,
           std::vector<uuid::uuid>& out) {
    AuthData::Record* r = findBytes(chain, recordType, slot, field);
    if (!r) return false;
    if (!r->data) return true;
    std::size_t count = static_cast<std::size_t>(r->size / uuid::uuid::SIZE);
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(r->data + i * uuid::uuid::SIZE);
    return true;
}

}  // namespace ombrel::fields
