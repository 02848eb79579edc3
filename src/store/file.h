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
// Compaction writes the compacted image to a temporary file beside the
// database and renames it over the database, so a crash leaves either the old
// or the new image. Handles that still hold the replaced file notice it (the
// path names another inode) and reopen the path before their next lock.

#include <chrono>
#include <cstdint>
#include <string>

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
    void setPos(unsigned long position) override;
    unsigned long getPos() override;
    unsigned long end() override;
    std::uint64_t getRevesion() override;
    void newRevesion() override;
    void vacuum() override;
    void purge() override;

    // How long lock() waits for another holder before it fails with
    // "database is locked by another process" (process-wide; 30 s unless set).
    static void setLockWait(std::chrono::milliseconds wait);
    static std::chrono::milliseconds lockWait();

    const std::string& path() const { return path_; }
    const std::string& lockPath() const { return lockPath_; }

private:
    // Reopens the path when it names another file than fd_ (a compaction
    // elsewhere replaced it); returns the path's status when it could be read.
    bool reopenIfReplaced(struct stat* named);
    void rememberInode();

    std::string path_;
    std::string lockPath_;
    int fd_ = -1;
    int lockFd_ = -1;
    // Device and inode of fd_, to notice cheaply that the path was replaced.
    unsigned long long dev_ = 0, ino_ = 0;
    unsigned long pos_ = 0;
    unsigned long formatVersion_;
    std::string name_;
};

}  // namespace ombrel
