#pragma once
// File — the database image kept in one local file, with a companion lock
// file (path + ".lock") for the cross-process writer lock.
//
// Owns the database descriptor and, while the lock is held, the lock-file
// descriptor. Not thread-safe on its own: the owning AuthBackend serialises
// every call. Throws AuthBackendError.
//
// The writer lock waits at most lockWait() for another holder. The lock file
// takes the database's group and its owner and group mode bits.
//
// Compaction keeps the file: the compacted image goes to a journal beside the
// database (see store/journal.h), is synced, copied over the database in
// place, and the journal is removed. A crash leaves either the old image (the
// journal incomplete) or a complete journal, which the next writer's lock()
// (and every opener) copies again before using the image. So the database's
// inode, owner, group, mode, symlinks and hard links survive a compaction.
// Handles whose path was replaced by other means (a restore by rename) notice
// it (the path names another inode) and reopen the path before their next
// lock.
//
// Readers in other processes never see a compaction half done: readers hold
// the READ lock of store/image_lock.h shared (lockShared), and the copy over
// the database happens under it exclusive, after a gate has stopped new
// readers. So that reads stay free of system calls, a handle keeps its READ
// lock for a moment after its last reader left: a process-wide keeper thread
// lets it go once it has been idle for about a millisecond, or at once when
// a compaction elsewhere is waiting for it. A reader that takes the lock and
// finds a compaction journal nobody owns (its compaction was killed) finishes
// it first, as a writer would, or fails when it may not write.
//
// A database the process may only read opens read-only: every read works,
// nothing is created beside it, and lock() (every change) fails naming the
// file and the missing access.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

struct stat;

#include "store/backend_api.h"

namespace ombrel {

class OMBREL_API File : public AuthBackendApi {
public:
    // Opens `path`, creating it with a fresh header (format value and name)
    // when it does not exist. An existing file's header is left as it is; an
    // empty file gets a fresh header. A path that exists but cannot be opened
    // for reading and writing fails at once with the reason ("could not
    // create file: PATH! (reason)"); anything non-empty that does not begin
    // with an image header (marker 254, format 1) is refused untouched with
    // "not an ombrel database: PATH (...)".
    File(const char* path, unsigned long formatVersion, const char* name);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void write(const unsigned char* data, unsigned long length) override;
    void read(unsigned char* data, unsigned long length) override;
    // Reopens the path when the file was replaced by a compaction elsewhere.
    void prefetch() override;
    void lock() override;
    void unlock() override;
    // Around every read that must see one image (AuthBackend's Shared guard):
    // re-entrant across the threads sharing this handle.
    void lockShared();
    void unlockShared();
    // Whether the file could be opened for reading only.
    bool readOnly() const { return readOnly_; }
    void setPos(unsigned long position) override;
    unsigned long getPos() override;
    unsigned long end() override;
    std::uint64_t getRevesion() override;
    void newRevesion() override;
    void vacuum() override;
    void purge() override;

    // Called now and then by vacuum() with the bytes compacted so far and
    // the image size (for a progress display); empty by default.
    void setProgress(std::function<void(std::uint64_t done, std::uint64_t total)> progress) {
        progress_ = std::move(progress);
    }

    // Cuts the file to `size` bytes and syncs it (used to undo appends).
    void truncate(unsigned long size);

    // A run of appends that must land whole (an import), under the writer
    // lock held throughout: beginAppends records the image's size and
    // revision in a synced marker beside the file (journal.h); endAppends
    // syncs the file and removes the marker. A marker left by a killed run
    // is found by the next lock() (and by an opener that can take the lock
    // at once), which cuts the file back to the recorded size, raises the
    // revision and removes the marker.
    void beginAppends();
    void endAppends();

    // How long lock() waits for another holder before it fails with
    // "database is locked by another process" (process-wide; 30 s unless set).
    static void setLockWait(std::chrono::milliseconds wait);
    static std::chrono::milliseconds lockWait();

    // Device and inode of the open file: what identifies its image.
    std::pair<unsigned long long, unsigned long long> fileId() const { return {dev_, ino_}; }

    const std::string& path() const { return path_; }
    const std::string& lockPath() const { return lockPath_; }

private:
    // Reopens the path when it names another file than fd_ (a compaction
    // elsewhere replaced it); returns the path's status when it could be read.
    bool reopenIfReplaced(struct stat* named);
    int openPath(int flags);
    void rememberInode();
    // Copies a complete journal's image over the database (body, truncation,
    // header, fsync); false on an I/O failure.
    bool copyJournal(int journalFd, std::uint64_t imageSize);
    // Under the writer lock: copies a complete journal over the database and
    // removes any journal; whether one was copied.
    bool finishCompaction();
    // vacuum() under the writer lock.
    void compact();
    void lockUntil(std::chrono::steady_clock::time_point deadline);
    void undoInterruptedAppends();
    // Readers: taking the READ lock (readMutex_ held, no reader inside), and
    // letting it go (readMutex_ held).
    void acquireRead(std::unique_lock<std::mutex>& held);
    void releaseRead();
    // Lets this handle's own READ lock go before the handle changes the file.
    void dropReadLock();
    // Whether a journal lies beside the database that a killed compaction
    // left complete, so the image may be half copied.
    bool journalNeedsFinishing();
    // Keeps the other readers out (GATE, then READ exclusive) until `deadline`;
    // the caller holds the writer lock and JOURNAL.
    void excludeReaders(std::chrono::steady_clock::time_point deadline);
    class Keeper;
    // Called by the keeper now and then; false once the handle holds no
    // READ lock any more.
    bool keep(std::chrono::steady_clock::time_point now);
    // Before a fork: lets an idle READ lock go; whether the handle is idle.
    bool letGoIfIdle();

    std::string path_;
    std::string lockPath_;
    std::string journalPath_;
    std::string markerPath_;
    std::function<void(std::uint64_t, std::uint64_t)> progress_;
    int fd_ = -1;
    int lockFd_ = -1;
    // Device and inode of fd_, to notice cheaply that the path was replaced.
    // Atomic: getIndex reads them on threads that hold only a shared lock.
    std::atomic<unsigned long long> dev_{0}, ino_{0};
    unsigned long pos_ = 0;
    unsigned long formatVersion_;
    std::string name_;
    bool readOnly_ = false;
    std::string readOnlyReason_;

    std::mutex readMutex_;
    std::condition_variable readersLeft_;
    int readers_ = 0;          // readers inside, over every thread of the handle
    bool readHeld_ = false;    // READ held shared on fd_
    bool draining_ = false;    // new readers wait until the ones inside left
    bool keeping_ = false;     // registered with the keeper
    std::chrono::steady_clock::time_point lastRead_{};
};

}  // namespace ombrel
