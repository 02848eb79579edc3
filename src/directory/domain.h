#pragma once
// Domains: a domain is a directory with a database of its own, named by a
// record of type 2 in a parent (administrative) database that says where that
// database lives.
//
// DomainData — the domain record in memory (chain of record type 2). Its
// getters throw AuthBackendError "<field> data not found !" for a missing
// field. Domain — the stateless manager over the parent database (no edit).
// DomainBackend — turns a domain's UUID into an open handle on the domain's
// own database; it owns every handle it opened, and each stays valid until
// the DomainBackend is destroyed. A DomainBackend is used by one thread at a
// time and must not outlive its parent handle.

#include <memory>
#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

class OMBREL_API DomainData : public AuthData {
public:
    explicit DomainData(uuid::uuid id);
    DomainData(const DomainData& other);
    DomainData& operator=(const DomainData& other);
    ~DomainData();

    // Also the name written into the header of the domain's own database.
    void setDomainName(const std::string& value);
    // 0 file, 2 cluster.
    void setStorageType(int type);
    // The file path for type 0, the cluster backend's options for type 2.
    void setStorageOptions(const std::string& value);

    std::string getDomainName();
    int getStorageType();
    std::string getStorageOptions();

private:
    void resetSlots();

    Record* domainname_ = nullptr;
    Record* domainstorage_ = nullptr;
    Record* domainoptions_ = nullptr;
};

// Where a domain's database lives; valid only when a domain record was found.
struct OMBREL_API DomainInfo {
    std::int32_t storageType = 0;
    std::string storageOptions;
    std::string domainName;
    bool valid = false;
};

class OMBREL_API Domain {
public:
    // Code 1: `name` (unless empty) is a domain's name; code 2: `id` (unless
    // all zero) is a domain; else -1 and false.
    static bool exits(AuthBackend& db, const uuid::uuid& id, const std::string& name, int& code);
    // Writes the domain record (not the domain's database, which comes into
    // being when a handle is first opened on it). Refuses an all-zero UUID
    // ("Create Domain: UUID not set !"), a missing name ("domainname data not
    // found !"), a name in use ("Create Domain: Domainname already Exists
    // aborting!") and a UUID in use ("Create Domain: UUID already Exists
    // aborting!").
    static void create(AuthBackend& db, DomainData* domain);
    // Appends the stored fields; "Domain info domainid required!" for an
    // all-zero UUID; an unknown UUID loads nothing. `position` is unused.
    static void info(AuthBackend& db, DomainData& domain, unsigned long& position);
    // Removes the domain record; the domain's own database is not touched.
    static void remove(AuthBackend& db, const uuid::uuid& id);
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);
};

class OMBREL_API DomainBackend {
public:
    explicit DomainBackend(AuthBackend& parent);
    DomainBackend(const DomainBackend&) = delete;
    DomainBackend& operator=(const DomainBackend&) = delete;
    // Deletes every handle this object opened.
    ~DomainBackend();

    // Looks the domain up in the parent database. Unknown: an invalid result.
    // A domain record lacking "domainstorage" or "domainoptions" throws that
    // field's " data not found !" error.
    DomainInfo resolve(uuid::uuid id);
    // Opens AuthBackend(storageType, storageOptions, domainName) when `info`
    // is valid and makes it the current handle; otherwise returns nullptr.
    // Errors of opening (e.g. "unkown file backend") pass out.
    AuthBackend* create(const DomainInfo& info);
    // resolve(id), then create(): the domain's open handle, or nullptr.
    AuthBackend* data(uuid::uuid id);

private:
    AuthBackend& parent_;
    std::vector<std::unique_ptr<AuthBackend>> handles_;  // the last is current
};

}  // namespace ombrel
