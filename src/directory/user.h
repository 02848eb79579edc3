#pragma once
// UserData — one user in memory: an AuthData chain of record type 1 with a
// cached reference per field. User — the stateless manager that creates,
// checks, loads, changes, removes and lists users through a database handle.
//
// UserData owns its chain and is not shared between threads. The text
// getters never throw: a missing field writes "<field> data not found !" and
// a newline to standard error and reads as "". getAvatar throws.
//
// Every User operation takes its own guard (Shared to read, Exclusive to
// write) and may be called with a guard already held on the same handle.
// Failures are AuthBackendError with the texts below; storage errors pass
// through unchanged.

#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

class OMBREL_API UserData : public AuthData {
public:
    explicit UserData(const uuid::uuid& id);
    // Deep copy of the chain; the copy's cached references start empty.
    UserData(const UserData& other);
    UserData& operator=(const UserData& other);
    ~UserData();

    void setUserName(const std::string& value);
    void setFirstName(const std::string& value);
    void setLastName(const std::string& value);
    void setMail(const std::string& value);
    // The 128 hexadecimal digits of the password's digest (Hash::hash).
    void setPwHash(const std::string& value);
    // The Kerberos long-term key as hexadecimal text; empty when it is to be
    // derived from the password hash.
    void setKrbKey(const std::string& value);
    // The user's standard Kerberos keys with the digest they were made for,
    // as StandardKeys::encode() writes them (directory/standard_keys.h).
    // Made where the plain password is at hand (UserPassword::set); the KDC
    // uses them only while "pwhash" is still that digest.
    void setStdKeys(const std::string& value);

    std::string getUsername();
    std::string getFirstname();
    std::string getLastname();
    std::string getMail();
    std::string getPwHash();
    std::string getKrbKey();
    std::string getStdKeys();

    void setAvatar(const std::vector<char>& bytes);
    // Appends the stored picture bytes to `out` (not cleared first). Throws
    // "avatar data not found !" when there is none.
    void getAvatar(std::vector<char>& out);

private:
    void resetSlots();

    Record* username_ = nullptr;
    Record* firstname_ = nullptr;
    Record* lastname_ = nullptr;
    Record* mail_ = nullptr;
    Record* pwhash_ = nullptr;
    Record* krbkey_ = nullptr;
    Record* stdkeys_ = nullptr;
    Record* avatar_ = nullptr;
};

class OMBREL_API User {
public:
    // Refuses an all-zero UUID ("Create User: UUID not set !"), a login name
    // in use ("Create User: Username already Exists aborting!"), a UUID in use
    // ("Create User: UUID already Exists aborting!") and a user without any
    // field ("Create User: no fields set aborting!"); then writes every field.
    static void create(AuthBackend& db, UserData* user);
    // Code 1 and true: `username` (unless empty) is taken; code 2 and true:
    // `id` (unless all zero) is a user; else code -1 and false.
    static bool exits(AuthBackend& db, const uuid::uuid& id, const std::string& username, int& code);
    // Appends the stored fields of the user `user` names by UUID; an unknown
    // UUID loads nothing. An all-zero UUID throws "user info uid required!".
    // `position` is neither read nor changed.
    static void info(AuthBackend& db, UserData& user, unsigned long& position);
    // Stores the fields whose values differ from the stored ones (an empty
    // value leaves its field alone); returns whether anything was written.
    // Throws "user info uid required!" for an all-zero UUID and "Edit User:
    // Username already Exists aborting!" when the new login name is another
    // user's.
    static bool edit(AuthBackend& db, UserData& user, unsigned long& position);
    // Erases every stored field of the user ("user info uid required!" for an
    // all-zero UUID).
    static void remove(AuthBackend& db, const uuid::uuid& id);
    // Appends the UUIDs of all users, in no meaningful order.
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);
};

}  // namespace ombrel
