#pragma once
// RecordIndex — the in-memory index of one database: (record type, name) →
// UUID and (UUID, record type) → position of the object's name record.
//
// One index exists per image per process, in the registry g_indexMap (the key
// is AuthBackend::getIndex's); handles on the same database file share it. It is rebuilt
// lazily from the image whenever it is invalid or was built at another
// revision than the image's, and updated in place after this process's own
// record writes, so look-ups stay O(1) while the data grows. Besides the two
// maps it keeps where every live record of each object lies, so loading an
// object reads only that object's records.
//
// All operations lock the index's own mutex, so rebuilds, invalidations and
// look-ups never overlap, also between handles with separate in-process locks.
// Callers hold a guard on the handle they pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

class AuthBackend;

class OMBREL_API RecordIndex {
public:
    struct NameKey {
        std::int32_t recordType;
        std::string name;
        bool operator==(const NameKey& other) const { return recordType == other.recordType && name == other.name; }
    };
    struct UuidTypeKey {
        uuid::uuid id;
        std::int32_t recordType;
        bool operator==(const UuidTypeKey& other) const { return recordType == other.recordType && id == other.id; }
    };
    struct NameKeyHash {
        std::size_t operator()(const NameKey& key) const;
    };
    struct UuidTypeKeyHash {
        std::size_t operator()(const UuidTypeKey& key) const;
    };

    RecordIndex();

    void build(AuthBackend& db);
    void addEntry(const uuid::uuid& id, int recordType, const char* name, unsigned long position);
    void removeEntry(const uuid::uuid& id, int recordType);
    bool findByName(int recordType, const char* field, const std::string& name, uuid::uuid& out);
    // Every indexed object of the type whose name record carries `name`, in
    // no meaningful order (services share a name across hosts).
    void findAllByName(int recordType, const std::string& name, std::vector<uuid::uuid>& out) const;
    bool findByUuid(int recordType, const uuid::uuid& id) const;
    unsigned long findOffset(const uuid::uuid& id, int recordType) const;
    void listByType(int recordType, std::vector<uuid::uuid>& out) const;
    void invalidate();
    // The backend raised the revision from `before` to `after` without
    // changing a record (a cluster commit does): an index current at
    // `before` is current at `after`.
    void followRevision(std::uint64_t before, std::uint64_t after);
    bool valid() const;
    std::uint64_t revision() const;

    // The image's revision moved from `before` to `after` without a change to
    // its records: an index current at `before` becomes current at `after`.
    void noteRevisionRaised(std::uint64_t before, std::uint64_t after);

    // Rebuilds when invalid or stale against the image's revision.
    void ensureCurrent(AuthBackend& db);

    // ---- used by the record operations of AuthBackend ----

    // Where one live record lies.
    struct Location {
        std::uint64_t position;
        std::uint64_t size;
        std::int32_t recordType;
        std::uint32_t nameId;
    };
    // Makes the index current and returns the revision it is current at, and
    // the end of the last complete record.
    std::uint64_t prepare(AuthBackend& db, std::uint64_t& completeEnd);
    // The object's live records in image order (all record types).
    std::vector<Location> locations(const uuid::uuid& id) const;
    std::string fieldName(std::uint32_t nameId) const;

    // A writer's changes, applied while the revision moves from `before` to
    // the image's new revision. When the index is no longer current at
    // `before`, the changes are dropped and the index rebuilds on next use.
    class Changes {
    public:
        void appended(const unsigned char* header, std::uint64_t position, const unsigned char* data);
        // nameText: the erased record's name text when it is a name record
        // that gave a name entry (data of 1 to schema::MAX_INDEXED_NAME bytes).
        void erased(const uuid::uuid& id, std::uint64_t position, std::optional<std::string> nameText);
        bool empty() const { return order.empty(); }

    private:
        friend class RecordIndex;
        struct Appended {
            std::vector<unsigned char> header;
            std::uint64_t position;
            std::optional<std::string> nameText;
        };
        struct Erased {
            uuid::uuid id;
            std::uint64_t position;
            std::optional<std::string> nameText;
        };
        struct Change {
            bool isAppend;
            std::size_t index;
        };
        std::vector<Appended> appends;
        std::vector<Erased> erases;
        std::vector<Change> order;
    };
    // Raises the image revision (db.newRevesion) and applies `changes`.
    void commit(AuthBackend& db, std::uint64_t before, const Changes& changes, std::uint64_t newEnd);

private:
    void buildLocked(AuthBackend& db);
    std::uint32_t internName(std::string_view name);
    void applyAppend(const Changes::Appended& a);
    void applyErase(const Changes::Erased& e);
    void refreshNamePosition(const uuid::uuid& id, int recordType);

    // The UUID map keeps, beside each position, the entry's slot in the
    // dense per-type list, so listing walks contiguous memory and removal is
    // a swap with the last element.
    struct UuidEntry {
        std::uint64_t position;
        std::uint32_t slot;
    };
    void setUuidEntry(const uuid::uuid& id, int recordType, std::uint64_t position);
    void eraseUuidEntry(const uuid::uuid& id, int recordType);
    void clearMaps();

    std::unordered_map<NameKey, uuid::uuid, NameKeyHash> names_;
    // Every object per name, with the count of its live name records that
    // carry the name (an interrupted edit can leave two).
    // Past a few holders a name also gets a map from holder to its place in
    // the list, so many objects sharing one name (services on many hosts, an
    // import of duplicates) keep adding and removing holders O(1).
    struct Holders {
        std::vector<std::pair<uuid::uuid, std::uint32_t>> list;
        std::unordered_map<uuid::uuid, std::size_t, uuid::hash> slot;
        std::pair<uuid::uuid, std::uint32_t>* find(const uuid::uuid& id);
        void add(const uuid::uuid& id);
        void remove(const uuid::uuid& id);  // one name record fewer
        void drop(const uuid::uuid& id);    // the holder altogether
        void reslot();
    };
    std::unordered_map<NameKey, Holders, NameKeyHash> holders_;
    void addHolder(const NameKey& key, const uuid::uuid& id);
    void removeHolder(const NameKey& key, const uuid::uuid& id);
    std::unordered_map<UuidTypeKey, UuidEntry, UuidTypeKeyHash> uuids_;
    std::unordered_map<int, std::vector<uuid::uuid>> byType_;
    std::uint64_t revision_ = 0;
    bool valid_ = false;

    std::unordered_map<uuid::uuid, std::vector<Location>, uuid::hash> objects_;
    std::unordered_map<NameKey, std::uint32_t, NameKeyHash> nameRecordCount_;
    std::vector<std::string> fieldNames_;
    std::unordered_map<std::string, std::uint32_t> fieldIds_;
    std::uint64_t completeEnd_ = 0;
    mutable std::mutex mutex_;
};

// The registry: one index per storage-options text, created on first use and
// kept for the life of the process.
OMBREL_API extern std::unordered_map<std::string, std::unique_ptr<RecordIndex>> g_indexMap;
OMBREL_API extern std::mutex g_indexMapMutex;
OMBREL_API RecordIndex* getIndex(const std::string& key);
// Removes a registry entry whose image is gone; no pointer to it may be in use.
OMBREL_API void dropIndex(const std::string& key);

}  // namespace ombrel
