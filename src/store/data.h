#pragma once
// AuthData — one object in memory as a chain of field records.
//
// Each node is a 312-byte record header (the same bytes as in the image, with
// `data` pointing at the node's own buffer) plus a link to the next node. The
// head node is held by value by its owner; every later node is owned by the
// node before it. Copies are deep. A chain is not thread-safe.
//
// Data buffers carry one extra zero byte past `size`, so a stored text that
// lacks its NUL still reads as a bounded C string.

#include <cstddef>
#include <cstdint>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/image_format.h"

namespace ombrel {

class OMBREL_API AuthData {
public:
    struct Record {
        std::int32_t marker;
        unsigned char uuid[16];
        std::int32_t recordType;
        std::int32_t dataType;
        char name[255];
        char padding[5];
        std::uint64_t size;
        unsigned char* data;
        std::uint64_t reserved;

        uuid::uuid id() const { return uuid::uuid(uuid); }
    };

    explicit AuthData(const uuid::uuid& id);
    AuthData(const AuthData& other);
    AuthData& operator=(const AuthData& other);
    ~AuthData();

    AuthData* next() const { return next_; }
    // True when the head holds no data buffer.
    bool empty() const { return record_.data == nullptr; }
    // Copies `record` and its `size` data bytes into the empty head, or into
    // a new node at the end of the chain. Returns the node that received it.
    AuthData* append(const Record& record);
    // Appends a deep copy of every node of `other`, in order.
    void append(const AuthData& other);

    Record& record() { return record_; }
    const Record& record() const { return record_; }
    uuid::uuid id() const { return uuid::uuid(record_.uuid); }
    // Number of nodes in the chain (the head counts when it holds a record).
    std::size_t count() const;

private:
    bool headIsEmpty() const;
    void copyRecordInto(const Record& record);
    void releaseChain();

    Record record_;
    AuthData* next_ = nullptr;
};

static_assert(sizeof(AuthData::Record) == image::RECORD_HEADER_SIZE);
static_assert(offsetof(AuthData::Record, uuid) == image::RECORD_UUID_OFFSET);
static_assert(offsetof(AuthData::Record, recordType) == image::RECORD_TYPE_OFFSET);
static_assert(offsetof(AuthData::Record, dataType) == image::RECORD_DATATYPE_OFFSET);
static_assert(offsetof(AuthData::Record, name) == image::RECORD_NAME_OFFSET);
static_assert(offsetof(AuthData::Record, size) == image::RECORD_SIZE_OFFSET);
static_assert(offsetof(AuthData::Record, data) == image::RECORD_DATA_REF_OFFSET);
static_assert(offsetof(AuthData::Record, reserved) == image::RECORD_RESERVED_OFFSET);

// Sets field `name` of an object: reuses the node in *slot, else the first node
// of that record type, head UUID and name, else a new node; stores a copy of
// `size` value bytes (text: length + 1 with the NUL; int 4; bool 1) and puts
// the node in *slot. A name longer than 254 bytes throws AuthBackendError.
template <typename T>
OMBREL_API void setAuthData(int recordType, int dataType, AuthData* chain, AuthData::Record** slot, const char* name,
                            const T* value, unsigned long size);

// Finds the first node with this record type, data type and name, puts it in
// *slot and returns its data. Throws AuthBackendError "getAuthData invalid
// pointer !" for a null slot and "<name> data not found !" when absent. An int
// shorter than 4 bytes or a bool of 0 bytes reads as absent.
template <typename T>
OMBREL_API const T* getAuthData(int recordType, int dataType, AuthData* chain, AuthData::Record** slot,
                                const char* name);

}  // namespace ombrel
