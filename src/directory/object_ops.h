#pragma once
// The operations every directory manager (User, Domain, Group, Gpo, Client,
// ServiceManager) shares, answered from the record index: the existence
// test, listing, the checks before a create, and an edit that keeps names
// unique and lets an emptied UUID list replace the stored one.
//
// Each takes its own guard on `db` (Shared for reads, Exclusive for writes)
// and may be called with a guard already held on the same handle. Errors are
// AuthBackendError; storage errors pass through.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel::objects {

// Existence test: code 1 and true when `name` (unless empty) names an object
// of this type, else code 2 and true when `id` (unless all zero) is an
// indexed object of this type, else code -1 and false.
bool exists(AuthBackend& db, int recordType, std::string_view name, const uuid::uuid& id, int& code);

// Appends the UUID of every indexed object of this type, in no meaningful
// order.
void list(AuthBackend& db, int recordType, std::vector<uuid::uuid>& out);

struct CreateTexts {
    const char* uuidNotSet;  // all-zero UUID
    const char* nameTaken;   // exits() code 1
    const char* uuidTaken;   // exits() code 2, or unnamed records of the UUID stored
    const char* noFields;    // a chain holding no field at all
};

// Under an Exclusive guard: refuses an all-zero UUID, a name in use, a UUID in
// use (also by an object stored without its name field) and a chain without
// any field, then createRecord. `name` is the object's name as read by the
// caller ("" when it has none).
void create(AuthBackend& db, AuthData& chain, int recordType, std::string_view name, const CreateTexts& texts);

struct EditTexts {
    const char* uuidRequired;  // all-zero UUID
    const char* nameTaken;     // the new name belongs to another object (null: not tested)
};

// Under an Exclusive guard: refuses an all-zero UUID and a non-empty name that
// another object of this type holds; editRecord; then, for each field of `lists`
// whose node in the chain is present but empty, erases the stored non-empty
// copies so the emptied list reads as empty after a reload. Returns whether
// anything was written.
bool edit(AuthBackend& db, AuthData& chain, int recordType, const EditTexts& texts,
          std::initializer_list<const char*> lists = {});

// Erases in place every live record of `id` named `field` whose data is not
// empty (whatever its record type, as an edit does). Returns whether any was
// erased; the revision then rises once.
bool eraseNonEmptyField(AuthBackend& db, const uuid::uuid& id, std::string_view field);

}  // namespace ombrel::objects
