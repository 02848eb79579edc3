#pragma once
// Policy objects: named yes/no permissions with a default value and an
// allowed list of groups whose direct members get the opposite value.
//
// GpoData — one policy object in memory (chain of record type 4); getName,
// getDesc and getGpoValue throw AuthBackendError "<field> data not found !"
// for a missing field, getAlowed adds nothing instead. Gpo — the stateless
// manager; its operations take their own guards.
//
// gpo_default — the built-in policy objects, whose UUIDs are the same in
// every installation: rows of {UUID text, title, description, "true" or
// "false"}, ended by a row of null pointers. Constant; any thread may read it.

#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend.h"
#include "store/data.h"

namespace ombrel {

constexpr int GPO_DEFAULT_COUNT = 6;
OMBREL_API extern const char* const gpo_default[GPO_DEFAULT_COUNT + 1][4];

class OMBREL_API GpoData : public AuthData {
public:
    explicit GpoData(uuid::uuid id);
    GpoData(const GpoData& other);
    GpoData& operator=(const GpoData& other);
    ~GpoData();

    // A null text is stored as "".
    void setName(const char* value);
    void setDesc(const char* value);
    // Valid as long as this object (and until the field is set again).
    const char* getName();
    const char* getDesc();

    void setGpoValue(bool value);
    bool getGpoValue();

    // Replaces the allowed list (16 bytes per group UUID; an empty list is
    // stored as a field of size 0).
    void setAllowed(const std::vector<uuid::uuid>& groups);
    // Appends the stored UUIDs to `out` in stored order; nothing when absent.
    void getAlowed(std::vector<uuid::uuid>& out);

private:
    void resetSlots();

    Record* gponame_ = nullptr;
    Record* gpodesc_ = nullptr;
    Record* gpodefault_ = nullptr;
    Record* gpoallowed_ = nullptr;
};

class OMBREL_API Gpo {
public:
    // As User::exits for policy objects; a null or empty name is not tested.
    static bool exists(AuthBackend& db, const uuid::uuid& id, const char* name, int& code);
    // Refuses an all-zero UUID ("Create GPO: GUID not set !"), a missing title
    // ("gponame data not found !"), a title in use ("Create GPO: GPOname
    // already Exists aborting!") and a UUID in use ("Create GPO: GPIID already
    // Exists aborting!").
    static void create(AuthBackend& db, GpoData* gpo);
    // "gpo info gpoid required!" for an all-zero UUID; unknown loads nothing.
    static void info(AuthBackend& db, GpoData& gpo, unsigned long& position);
    // Stores the changed fields; an emptied allowed list replaces the stored
    // one. "gpo info gpoid required!" for an all-zero UUID, "Edit GPO:
    // GPOname already Exists aborting!" for another object's title.
    static bool edit(AuthBackend& db, GpoData& gpo);
    static void remove(AuthBackend& db, const uuid::uuid& id);
    static void list(AuthBackend& db, std::vector<uuid::uuid>& out);
};

}  // namespace ombrel
