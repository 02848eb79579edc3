#pragma once
// Typed field access shared by the directory data classes (UserData,
// GroupData, ...): thin wrappers over setAuthData/getAuthData that fix the
// data type of each kind of value and read UUID lists, ints and bools from
// their stored bytes without going past them.
//
// `slot` is the data class's cached reference to the field's node; it is only
// ever written here, never trusted on entry, so a chain that was reassigned
// cannot leave a dangling slot in use. Chains are not thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid/uuid.h"
#include "store/data.h"

namespace ombrel::fields {

void setText(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, std::string_view value);
// The stored text, valid as long as the chain; a missing field throws
// AuthBackendError "<field> data not found !".
const char* text(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field);
// As text(), but a missing field writes that message and a newline to
// standard error and yields "".
std::string textOrEmpty(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field);

void setInt(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, int value);
// Throws "<field> data not found !" when missing or shorter than 4 bytes.
int intValue(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field);

void setBool(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, bool value);
// Throws "<field> data not found !" when missing or empty.
bool boolValue(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field);

void setBytes(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field, const void* data,
              std::size_t size);
// The first node of this record type holding bytes under `field` (any size,
// also 0), or nullptr.
AuthData::Record* findBytes(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field);

// A UUID list: 16 raw bytes per entry, `size` = 16 x count.
void setUuids(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field,
              const std::vector<uuid::uuid>& ids);
// Appends the stored UUIDs (an incomplete last entry is dropped) and returns
// true; returns false and adds nothing when the field is missing.
bool uuids(AuthData& chain, int recordType, AuthData::Record*& slot, const char* field,
           std::vector<uuid::uuid>& out);

}  // namespace ombrel::fields
