#pragma once
// AuthBackend — the handle through which everything reaches one database.
//
// Owns one storage backend (File for storage type 0, the cluster backend for
// type 2) and adds the locking discipline: an in-process reader-writer lock
// (readers shared, writers exclusive) and, for writers, the backend's
// cross-process lock; for readers of a file, the lock that keeps compactions
// in other processes out (File::lockShared). Guard is the scoped, re-entrant way to hold them; a
// thread guards one handle at a time. Any number of threads may share a
// handle. Every failure is thrown as AuthBackendError.
//
// The forwarded positioned operations take no lock of the handle's: the caller
// holds the guard the operation needs. The record operations (getRecord,
// createRecord, editRecord, delRecord) take their own guards and may be called
// with or without one held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/backend_api.h"
#include "store/error.h"

namespace ombrel {

class AuthData;
class RecordIndex;

// Storage types of a database (the "domainstorage" field of a domain).
constexpr int STORAGE_FILE = 0;     // a local file; options: its path
constexpr int STORAGE_CLUSTER = 2;  // replicated by the cluster; the domain name names it

class OMBREL_API AuthBackend {
public:
    enum LockMode { Exclusive = 0, Shared = 1 };

    // Scoped lock on a handle. Re-entrant per thread: only the outermost guard
    // locks and unlocks; an Exclusive guard inside a Shared one upgrades the
    // thread's lock (not atomically: another writer may run in between, so
    // re-read what matters) and turns it back into a shared lock at its end.
    class OMBREL_API Guard {
    public:
        Guard(AuthBackend& backend, LockMode mode);
        // Throws what the backend's unlock threw (a commit that could not
        // be stored), unless the guard ends because of another exception.
        ~Guard() noexcept(false);
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        AuthBackend& backend;
        LockMode mode;
        bool owns = false;
        bool upgraded = false;
        int uncaught = 0;  // exceptions in flight when the guard was made
    };

    // Storage type 0: File(storageOptions, 1, domainName); 2: the cluster
    // backend (domainName, 1, storageOptions); anything else throws
    // "unkown file backend".
    AuthBackend(int storageType, const std::string& storageOptions, const std::string& domainName);
    // A second handle on the same database with its own backend and locks.
    AuthBackend(const AuthBackend& other);
    AuthBackend& operator=(const AuthBackend&) = delete;
    ~AuthBackend();

    // Forwarded to the backend; the caller holds the lock it needs.
    void read(unsigned char* data, unsigned long length);
    void write(const unsigned char* data, unsigned long length);
    void setPos(unsigned long position);
    unsigned long getPos();
    unsigned long end();
    std::uint64_t getRevesion();
    void newRevesion();
    void vacuum();
    void purge();
    void flushSync();
    bool clusterDataExists() const;

    // prefetch, in-process exclusive lock, backend lock (released again when
    // the backend lock fails).
    void lock();
    void unlock();
    // prefetch, in-process shared lock and, for a file, its READ lock
    // (File::lockShared), which keeps compactions out; no writer lock.
    void lock_shared();
    void unlock_shared();

    // Compacts under an Exclusive guard, reporting the image size around it.
    void vacuum(unsigned long& sizeBefore, unsigned long& sizeAfter);
    // Position of the first record named `field` whose text is `value`, or a
    // position not below end() when there is none.
    int searchValue(const char* field, const char* value);
    // The process-wide index of this image, keyed by what identifies it: a
    // file's device and inode (so every path and handle reaching one file
    // shares it); for the cluster backend, whose image lives in the handle,
    // the storage type, domain, options and the handle itself (dropped when
    // the handle goes). An index is never used for another image.
    RecordIndex* getIndex();

    bool getRecord(AuthData& chain, int recordType);
    void createRecord(AuthData& chain, int recordType);
    bool editRecord(AuthData& chain, int recordType);
    void delRecord(const uuid::uuid& uuid, int recordType);
    // Erases in place every live record of the object that carries field
    // `name` with data (of any record type, as an edit replaces a field);
    // returns whether anything was erased. This is how a value is emptied:
    // editRecord leaves a stored field alone when the new value is empty.
    bool eraseField(const uuid::uuid& uuid, const char* name);

    int getStorageType() const { return storageType; }
    const std::string& getStorageOptions() const { return storageOptions; }
    const std::string& getDomainName() const { return domainName; }
    AuthBackendApi* getBackend() const { return backend.get(); }

    // Positioned access for the record code: one position change and transfer
    // done atomically, so readers sharing the handle do not race on the
    // backend's single current position.
    void readAt(std::uint64_t position, unsigned char* data, unsigned long length);
    void writeAt(std::uint64_t position, const unsigned char* data, unsigned long length);
    // end() under the same serialisation.
    std::uint64_t size();
    // Where the next appended record goes: the end of the image, after a torn
    // tail a crashed writer left has been sealed as an erased record. The
    // caller holds an Exclusive guard and raises the revision after writing.
    std::uint64_t prepareAppend();

    // Undoes appends: the image ends at `size` again (a file is truncated;
    // another backend gets the appended bytes sealed as one erased record).
    // The revision rises and the index is invalidated, as readers may have
    // seen the appended records. The caller holds an Exclusive guard and
    // `size` is the end of a complete record.
    void cutBack(std::uint64_t size);
    // Brackets a run of appends that must land whole across a crash too (see
    // File::beginAppends); the caller holds one Exclusive guard around both.
    // No-ops for a backend without a file.
    void beginAppends();
    void endAppends();
    // Erases in place every live record of the object (id, recordType) that
    // lies before `limit`, as delRecord does but without reporting them and
    // leaving records from `limit` on alone; whether anything was erased.
    bool eraseRecordsBefore(const uuid::uuid& id, int recordType, std::uint64_t limit);

    // Creates the cluster backend for storage type 2; set by the cluster
    // layer when it is part of the program.
    using ClusterBackendFactory = AuthBackendApi* (*)(const std::string& name, unsigned long formatVersion,
                                                      const std::string& options);
    static void setClusterBackendFactory(ClusterBackendFactory factory);

private:
    void createBackend();
    std::string indexKey() const;

    int storageType;
    std::unique_ptr<AuthBackendApi> backend;
    std::string storageOptions;
    std::string domainName;
    std::shared_mutex rwLock;
    mutable std::mutex ioMutex;
};

// What the current thread holds through guards: the handle (or nullptr) and
// the mode.
OMBREL_API extern thread_local AuthBackend* _guard_locked_backend;
OMBREL_API extern thread_local AuthBackend::LockMode _guard_locked_mode;

// Compacts the database under an Exclusive guard.
OMBREL_API void vacuumRecords(AuthBackend& backend);

}  // namespace ombrel
