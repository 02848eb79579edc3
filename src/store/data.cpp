/*
 * Keeps an object's fields as a linked chain whose head is the AuthData itself, carrying the UUID
 * even before a field exists. Appending fills an empty head first and adds nodes after that; each
 * node owns its data buffer and its successor, so copies are deep. setAuthData and getAuthData
 * search the chain by record type and name, and hand the record found back through a slot that a
 * later set can reuse without searching.
 */
#include "store/data.h"

#include <cstring>
#include <string>

#include "store/error.h"

namespace ombrel {

namespace {

// The extra zero byte lies outside size and ends a text stored without its NUL. Size 0 still gives
// a buffer, not null.
unsigned char* duplicate(const unsigned char* data, std::uint64_t size) {
    auto* copy = new unsigned char[size + 1];
    if (size) std::memcpy(copy, data, size);
    copy[size] = 0;
    return copy;
}

// Overwrites the data pointer without freeing it, so the record must own no buffer at this point.
void blankRecord(AuthData::Record& r) {
    std::memset(&r, 0, sizeof r);
    r.marker = image::MARKER;
}

}  // namespace

AuthData::AuthData(const uuid::uuid& id) {
    blankRecord(record_);
    std::memcpy(record_.uuid, id.bytes(), sizeof record_.uuid);
}

// Blanking first gives append a null data pointer to release. The UUID is copied separately
// because append skips an empty head.
AuthData::AuthData(const AuthData& other) {
    blankRecord(record_);
    std::memcpy(record_.uuid, other.record_.uuid, sizeof record_.uuid);
    append(other);
}

AuthData& AuthData::operator=(const AuthData& other) {
    if (this == &other) return *this;
    releaseChain();
    blankRecord(record_);
    std::memcpy(record_.uuid, other.record_.uuid, sizeof record_.uuid);
    append(other);
    return *this;
}

AuthData::~AuthData() { releaseChain(); }

void AuthData::releaseChain() {
    delete[] record_.data;
    record_.data = nullptr;
    // Iterative, so a long chain cannot exhaust the stack.
    AuthData* node = next_;
    next_ = nullptr;
    while (node) {
        AuthData* after = node->next_;
        node->next_ = nullptr;
        delete node;
        node = after;
    }
}

// The UUID is left out of the test: a head built from an id is still empty.
bool AuthData::headIsEmpty() const {
    // A head that never received a field: no next node, no data and no name.
    return next_ == nullptr && record_.size == 0 && record_.data == nullptr && record_.name[0] == '\0';
}

// The new buffer is made before the old one is freed, so passing this node's own record works too.
void AuthData::copyRecordInto(const Record& record) {
    unsigned char* data = record.data || record.size ? duplicate(record.data, record.size) : nullptr;
    delete[] record_.data;
    std::memcpy(&record_, &record, sizeof record_);
    record_.data = data;
}

// Returns the node that took the copy. Filling an empty head replaces its UUID with the record's.
AuthData* AuthData::append(const Record& record) {
    if (headIsEmpty()) {
        copyRecordInto(record);
        return this;
    }
    AuthData* last = this;
    while (last->next_) last = last->next_;
    auto* node = new AuthData(uuid::uuid());
    node->copyRecordInto(record);
    last->next_ = node;
    return node;
}

void AuthData::append(const AuthData& other) {
    // Walking the chain while adding to its end would never finish, so a copy is appended instead.
    if (&other == this) {
        AuthData copy(other);
        append(copy);
        return;
    }
    AuthData* last = this;
    while (last->next_) last = last->next_;
    for (const AuthData* node = &other; node; node = node->next_) {
        if (node == &other && other.headIsEmpty()) continue;
        if (last == this && headIsEmpty()) {
            copyRecordInto(node->record_);
            continue;
        }
        auto* copy = new AuthData(uuid::uuid());
        copy->copyRecordInto(node->record_);
        last->next_ = copy;
        last = copy;
    }
}

std::size_t AuthData::count() const {
    std::size_t n = headIsEmpty() ? 0 : 1;
    for (const AuthData* node = next_; node; node = node->next_) ++n;
    return n;
}

// Overwrites the field in place or appends it. A slot that already points to a record is used
// without a search or a name check, so it must belong to this chain and field.
template <typename T>
void setAuthData(int recordType, int dataType, AuthData* chain, AuthData::Record** slot, const char* name,
                 const T* value, unsigned long size) {
    if (!chain || !name) throw AuthBackendError("setAuthData invalid pointer !");
    std::size_t nameLength = std::strlen(name);
    if (nameLength > image::MAX_NAME_LENGTH)
        throw AuthBackendError(std::string("field name too long: ") + std::string(name, 32) + "...");

    // The object's UUID, taken before a blank record may land in the head.
    unsigned char headUuid[16];
    std::memcpy(headUuid, chain->record().uuid, sizeof headUuid);

    AuthData::Record* node = slot ? *slot : nullptr;
    if (!node) {
        for (AuthData* n = chain; n; n = n->next()) {
            AuthData::Record& r = n->record();
            if (r.recordType == recordType && std::memcmp(r.uuid, headUuid, 16) == 0 &&
                std::strncmp(r.name, name, sizeof r.name) == 0) {
                node = &r;
                break;
            }
        }
    }
    if (!node) {
        AuthData::Record blank;
        blankRecord(blank);
        // The blank record has a zero UUID and may land in the head, which is why the saved UUID
        // is written back below.
        node = &chain->append(blank)->record();
    }
    // The old buffer goes before the new value is copied, so value must not point into it.
    delete[] node->data;
    node->data = nullptr;
    node->marker = image::MARKER;
    std::memcpy(node->uuid, headUuid, sizeof node->uuid);
    node->recordType = recordType;
    node->dataType = dataType;
    std::memset(node->name, 0, sizeof node->name);
    std::memcpy(node->name, name, nameLength);
    node->size = size;
    // A null value leaves an empty field: a one-byte zero buffer with size 0.
    node->data = duplicate(reinterpret_cast<const unsigned char*>(value), value ? size : 0);
    if (!value) node->size = 0;
    if (slot) *slot = node;
}

// The pointer returned leads into the record's own buffer and lasts until that field is set again
// or the chain is released. Unlike the search in setAuthData, this one compares the data type and
// not the UUID.
template <typename T>
const T* getAuthData(int recordType, int dataType, AuthData* chain, AuthData::Record** slot, const char* name) {
    if (!slot) throw AuthBackendError("getAuthData invalid pointer !");
    for (AuthData* n = chain; n; n = n->next()) {
        AuthData::Record& r = n->record();
        if (r.recordType != recordType || r.dataType != dataType || std::strncmp(r.name, name, sizeof r.name) != 0)
            continue;
        // The search ends at the first match even if a later copy would be long enough; an int of
        // 3 bytes ends in the exception.
        if (r.size < sizeof(T) || !r.data) break;  // too short to hold a value: treated as absent
        *slot = &r;
        return reinterpret_cast<const T*>(r.data);
    }
    *slot = nullptr;
    throw AuthBackendError(std::string(name) + " data not found !");
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here.
template OMBREL_API void setAuthData<char>(int, int, AuthData*, AuthData::Record**, const char*, const char*,
                                           unsigned long);
template OMBREL_API void setAuthData<int>(int, int, AuthData*, AuthData::Record**, const char*, const int*,
                                          unsigned long);
template OMBREL_API void setAuthData<bool>(int, int, AuthData*, AuthData::Record**, const char*, const bool*,
                                           unsigned long);
template OMBREL_API const char* getAuthData<char>(int, int, AuthData*, AuthData::Record**, const char*);
template OMBREL_API const int* getAuthData<int>(int, int, AuthData*, AuthData::Record**, const char*);
template OMBREL_API const bool* getAuthData<bool>(int, int, AuthData*, AuthData::Record**, const char*);

}  // namespace ombrel
