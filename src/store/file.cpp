#include "store/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/error.h"
#include "store/image_lock.h"
#include "platform/diag/diag.h"
#include "store/image_format.h"
#include "store/journal.h"
#include "store/compaction.h"
#include "store/scanner.h"

namespace ombrel {

namespace {

constexpr int LOCK_OPEN_RETRIES = 101;
constexpr auto LOCK_OPEN_PAUSE = std::chrono::microseconds(10000);

std::string errnoText(int err) { return std::strerror(err); }

std::string createFailure(const std::string& path, const std::string& reason) {
    return "could not create file: " + path + "! (" + reason + ")";
}

// Full positioned read; returns the number of bytes read (short at end of file)
// or -1 on error.
long preadFull(int fd, unsigned char* data, unsigned long length, unsigned long offset) {
    unsigned long done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<unsigned long>(n);
    }
    return static_cast<long>(done);
}

bool pwriteFull(int fd, const unsigned char* data, unsigned long length, unsigned long offset) {
    unsigned long done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<unsigned long>(n);
    }
    return true;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncDirectoryOf(const std::string& path) {
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Removes temporary images an earlier kind of compaction (write beside, then
// rename) left when it was killed midway. Called under the writer lock.
void removeStaleCompactions(const std::string& path) {
    std::string dirPath = directoryOf(path);
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string prefix = base + ".vacuum-";
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            ::unlink((dirPath + "/" + std::string(name)).c_str());
    }
    ::closedir(dir);
}

}  // namespace

File::File(const char* path, unsigned long formatVersion, const char* name)
    : path_(path), lockPath_(std::string(path) + ".lock"), formatVersion_(formatVersion), name_(name ? name : "") {
    for (int attempt = 0;; ++attempt) {
        fd_ = openPath(O_CLOEXEC);
        if (fd_ >= 0) break;
        int err = errno;
        // Only a missing file is created; anything else that keeps an existing
        // file from being opened (no permission, a directory) is final.
        if (err != ENOENT) throw AuthBackendError(createFailure(path_, errnoText(err)));
        // O_EXCL tells us whether we or a concurrent opener created it.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd_ >= 0) {
            unsigned char header[image::HEADER_SIZE];
            image::makeImageHeader(header, name_, formatVersion_);
            if (!pwriteFull(fd_, header, sizeof header, 0)) {
                int writeErr = errno;
                ::close(fd_);
                fd_ = -1;
                throw AuthBackendError(createFailure(path_, errnoText(writeErr)));
            }
            rememberInode();
            journalPath_ = journal::pathFor(path_);
            markerPath_ = journal::markerPathFor(path_);
            return;
        }
        err = errno;
        if (err != EEXIST) throw AuthBackendError(createFailure(path_, errnoText(err)));
        // The name exists yet could not be opened a moment ago: a concurrent
        // creator made it just now (the next round opens it), or it is a
        // symbolic link to nothing, which O_EXCL never follows.
        struct stat link {}, target {};
        if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path_.c_str(), &target) != 0)
            throw AuthBackendError(createFailure(path_, "a symbolic link to a missing file"));
        if (attempt >= 3) throw AuthBackendError(createFailure(path_, errnoText(ENOENT)));
    }
    rememberInode();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw AuthBackendError(createFailure(path_, errnoText(err)));
    }
    // Refuse anything that is not a database before a byte is written to it:
    // a JSON dump, a keytab or a device given by mistake stays as it was.
    std::string refusal;
    if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else if (st.st_size > 0 && st.st_size < static_cast<off_t>(image::HEADER_SIZE)) {
        refusal = "shorter than a database header";
    } else if (st.st_size > 0) {
        unsigned char header[image::HEADER_SIZE];
        if (preadFull(fd_, header, sizeof header, 0) != static_cast<long>(sizeof header))
            refusal = "its header cannot be read";
        else if (!image::validImageHeader(header, formatVersion_))
            refusal = "no database header";
    }
    if (!refusal.empty()) {
        ::close(fd_);
        fd_ = -1;
        throw AuthBackendError("not an ombrel database: " + path_ + " (" + refusal + ")");
    }
    journalPath_ = journal::pathFor(path_);
    markerPath_ = journal::markerPathFor(path_);
    if (readOnly_ && journalNeedsFinishing()) {
        ::close(fd_);
        fd_ = -1;
        throw AuthBackendError("could not finish the interrupted compaction of " + path_ +
                               ": that needs write access to it (" + readOnlyReason_ + ")");
    }
    if (::access(journalPath_.c_str(), F_OK) != 0 && ::access(markerPath_.c_str(), F_OK) == 0) {
        // A run of appends (an import) is running, or was killed: when the
        // lock is free at once, its holder is gone and lock() cuts the run
        // back; otherwise the next writer does.
        try {
            lockUntil(std::chrono::steady_clock::now());
            unlock();
        } catch (const AuthBackendError&) {
            // Held by the run itself, or not takeable here (read-only).
        }
    } else if (!readOnly_ && ::access(journalPath_.c_str(), F_OK) == 0 &&
               !image_lock::heldExclusiveElsewhere(fd_, image_lock::JOURNAL)) {
        // A compaction was killed (a running one owns its journal and
        // finishes it itself): lock() finishes or discards its journal, so
        // no reader meets a half-copied image.
        try {
            lock();
            unlock();
        } catch (const AuthBackendError& e) {
            ::close(fd_);
            fd_ = -1;
            throw AuthBackendError("could not finish the interrupted compaction of " + path_ + ": " + e.what());
        }
    } else if (st.st_size == 0) {
        // An empty file (for instance one made by `touch`): give it a header
        // under the writer lock, so a concurrent creator is not overwritten.
        try {
            lock();
            unlock();
        } catch (const AuthBackendError&) {
            // Unlockable directory: the next successful lock() writes it.
        }
    }
}

int File::openPath(int flags) {
    int fd = ::open(path_.c_str(), O_RDWR | flags);
    if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) {
        if (fd >= 0) readOnly_ = false;
        return fd;
    }
    // A database this process may only read: reads work, changes are
    // refused by lock() with this reason.
    const int err = errno;
    fd = ::open(path_.c_str(), O_RDONLY | flags);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    readOnly_ = true;
    readOnlyReason_ = "this process may only read it (opening it for writing: " + errnoText(err) + ")";
    return fd;
}

void File::write(const unsigned char* data, unsigned long length) {
    if (length == 0) return;
    if (fd_ < 0 || pos_ + length > image::MAX_IMAGE_SIZE || !pwriteFull(fd_, data, length, pos_))
        throw AuthBackendError("could not write file!");
    pos_ += length;
}

void File::read(unsigned char* data, unsigned long length) {
    if (length == 0) return;
    if (fd_ < 0 || preadFull(fd_, data, length, pos_) != static_cast<long>(length))
        throw AuthBackendError("could not read file!");
    pos_ += length;
}

void File::prefetch() {
    struct stat named {};
    if (fd_ < 0 || ::stat(path_.c_str(), &named) != 0) return;
    if (named.st_dev == dev_ && named.st_ino == ino_) return;
    // Another file took the path: swap the descriptor once no reader of this
    // handle is inside (its READ lock goes with the old descriptor).
    std::lock_guard held(readMutex_);
    if (readers_ > 0) {
        draining_ = true;
        return;
    }
    if (readHeld_) releaseRead();
    reopenIfReplaced(&named);
}

// The keeper: one thread per process that lets idle READ locks go and tells
// busy handles when a compaction elsewhere waits for them. It runs only while
// some handle holds a READ lock.
class File::Keeper {
public:
    static Keeper& get() {
        static Keeper* keeper = [] {
            auto* k = new Keeper();  // never destroyed: the thread may outlive static destruction
            ::pthread_atfork(
                [] {
                    // A child shares every descriptor, and so every READ
                    // lock, with this process: idle ones go now, so none
                    // outlives this process in a child that keeps the
                    // descriptor open (a daemon's fork) and stalls compactions.
                    Keeper& p = get();
                    p.mutex_.lock();
                    std::erase_if(p.files_, [](File* f) { return f->letGoIfIdle(); });
                },
                [] { get().mutex_.unlock(); },
                [] {
                    // The child has no keeper thread; its handles start
                    // afresh. The condition variable may have had the
                    // parent's keeper as a waiter: it starts afresh too.
                    Keeper& c = get();
                    c.mutex_.unlock();
                    new (&c.wake_) std::condition_variable();
                    c.files_.clear();
                    c.running_ = false;
                });
            return k;
        }();
        return *keeper;
    }

    void add(File* file) {
        std::lock_guard held(mutex_);
        files_.push_back(file);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    void remove(File* file) {
        std::lock_guard held(mutex_);
        std::erase(files_, file);
    }

private:
    static constexpr auto TICK = std::chrono::milliseconds(1);

    void run() {
        std::unique_lock held(mutex_);
        for (;;) {
            if (files_.empty()) {
                wake_.wait(held);
                continue;
            }
            wake_.wait_for(held, TICK);
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(files_, [now](File* f) { return !f->keep(now); });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<File*> files_;
    bool running_ = false;
};

File::~File() {
    Keeper::get().remove(this);
    if (lockFd_ >= 0) ::close(lockFd_);
    if (fd_ >= 0) ::close(fd_);
}

namespace {
// How long a handle keeps its READ lock after its last reader left.
constexpr auto READ_LOCK_IDLE = std::chrono::milliseconds(1);
}

bool File::keep(std::chrono::steady_clock::time_point now) {
    std::unique_lock held(readMutex_, std::try_to_lock);
    if (!held.owns_lock()) return true;  // a reader is taking it: look again next time
    if (!readHeld_) {
        keeping_ = false;
        return false;
    }
    const bool wanted = image_lock::heldExclusiveElsewhere(fd_, image_lock::GATE);
    if (readers_ == 0 && (wanted || now - lastRead_ >= READ_LOCK_IDLE)) {
        releaseRead();
        keeping_ = false;
        return false;
    }
    if (wanted) draining_ = true;  // the last reader inside lets it go
    return true;
}

bool File::letGoIfIdle() {
    std::unique_lock held(readMutex_, std::try_to_lock);
    if (!held.owns_lock() || readers_ > 0) return false;
    if (readHeld_) releaseRead();
    keeping_ = false;
    return true;
}

void File::lockShared() {
    std::unique_lock held(readMutex_);
    readersLeft_.wait(held, [this] { return !draining_; });
    if (!readHeld_) acquireRead(held);
    ++readers_;
}

void File::unlockShared() {
    std::lock_guard held(readMutex_);
    if (--readers_ > 0) return;
    lastRead_ = std::chrono::steady_clock::now();
    if (draining_) {
        if (readHeld_) releaseRead();
        draining_ = false;
        readersLeft_.notify_all();
    }
}

void File::releaseRead() {
    image_lock::release(fd_, image_lock::READ);
    readHeld_ = false;
}

void File::dropReadLock() {
    std::lock_guard held(readMutex_);
    if (readHeld_) releaseRead();
}

void File::acquireRead(std::unique_lock<std::mutex>&) {
    const auto deadline = std::chrono::steady_clock::now() + lockWait();
    for (bool finished = false;;) {
        // No reader of this handle is inside and it holds no READ lock, so
        // the descriptor may be swapped for the file the path names now.
        struct stat named {};
        reopenIfReplaced(&named);
        if (fd_ < 0) throw AuthBackendError("could not read file!");
        if (!image_lock::waitShared(fd_, deadline))
            throw AuthBackendError("database is locked by another process (" + path_ + " is being compacted)");
        if (!journalNeedsFinishing()) break;
        // A compaction was killed while it copied its image over the
        // database: finish the copy before reading, as a writer would.
        image_lock::release(fd_, image_lock::READ);
        if (readOnly_ || finished)
            throw AuthBackendError("could not finish the interrupted compaction of " + path_ +
                                   (readOnly_ ? ": that needs write access to it (" + readOnlyReason_ + ")" : ""));
        try {
            lockUntil(deadline);
            unlock();
        } catch (const AuthBackendError& e) {
            throw AuthBackendError("could not finish the interrupted compaction of " + path_ + ": " + e.what());
        }
        finished = true;
    }
    readHeld_ = true;
    if (!keeping_) {
        keeping_ = true;
        Keeper::get().add(this);
    }
}

bool File::journalNeedsFinishing() {
    int journalFd = ::open(journalPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (journalFd < 0) return false;
    // A running compaction owns its journal and has not begun to copy (the
    // caller holds READ); an incomplete journal never touched the database.
    bool needed = false;
    struct stat st {};
    std::uint64_t imageSize = 0;
    if (!image_lock::heldExclusiveElsewhere(fd_, image_lock::JOURNAL) && ::fstat(fd_, &st) == 0)
        needed = journal::complete(journalFd, st, imageSize);
    ::close(journalFd);
    return needed;
}

void File::excludeReaders(std::chrono::steady_clock::time_point deadline) {
    if (!image_lock::tryExclusive(fd_, image_lock::GATE))
        throw AuthBackendError("database is locked by another process (another compaction of " + path_ + ")");
    if (!image_lock::waitExclusive(fd_, deadline)) {
        image_lock::release(fd_, image_lock::GATE);
        throw AuthBackendError("database is locked by another process (readers of " + path_ +
                               " kept the compaction out)");
    }
}

void File::rememberInode() {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

void File::setPos(unsigned long position) {
    if (fd_ < 0) throw AuthBackendError("could not set to pos: " + std::to_string(position) + " on file: " + errnoText(EBADF));
    pos_ = position;
}

unsigned long File::getPos() {
    if (fd_ < 0 || pos_ > image::MAX_IMAGE_SIZE) throw AuthBackendError("could not get position!");
    return pos_;
}

unsigned long File::end() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > image::MAX_IMAGE_SIZE)
        throw AuthBackendError("could not find end!");
    pos_ = static_cast<unsigned long>(st.st_size);
    return pos_;
}

std::uint64_t File::getRevesion() {
    unsigned char header[image::HEADER_SIZE];
    if (fd_ < 0 || preadFull(fd_, header, sizeof header, 0) != static_cast<long>(sizeof header)) return 0;
    return image::loadU64(header + image::HEADER_REVISION_OFFSET);
}

void File::newRevesion() {
    unsigned char header[image::HEADER_SIZE];
    if (fd_ < 0 || preadFull(fd_, header, sizeof header, 0) != static_cast<long>(sizeof header)) return;
    unsigned char revision[8];
    image::storeU64(revision, image::loadU64(header + image::HEADER_REVISION_OFFSET) + 1);
    pwriteFull(fd_, revision, sizeof revision, image::HEADER_REVISION_OFFSET);
}

void File::lock() {
    if (readOnly_) throw AuthBackendError("cannot change " + path_ + ": " + readOnlyReason_);
    // This handle may change the file now: its own READ lock must not
    // outlive the change (a compaction takes READ exclusive itself).
    dropReadLock();
    lockUntil(std::chrono::steady_clock::now() + lockWait());
}

void File::lockUntil(std::chrono::steady_clock::time_point deadline) {
    int failures = 0;
    for (;;) {
        // The lock file takes the database's group and owner/group mode bits,
        // never any for others: whoever may write the database may take its
        // lock, and nobody else can hold it to stall the writers.
        struct stat db {};
        mode_t mode = 0660;
        if (fd_ >= 0 && ::fstat(fd_, &db) == 0) mode = (db.st_mode & 0660) | S_IRUSR | S_IWUSR;
        if (readOnly_) throw AuthBackendError("cannot change " + path_ + ": " + readOnlyReason_);
        lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (lockFd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            throw AuthBackendError("cannot change " + path_ + ": its lock file " + lockPath_ + " cannot be made (" +
                                   errnoText(errno) + "): its directory must be writable");
        if (lockFd_ < 0) {
            if (failures >= LOCK_OPEN_RETRIES) throw AuthBackendError("couldn't open lockfile: too many retries");
            std::this_thread::sleep_for(LOCK_OPEN_PAUSE);
            ++failures;
            continue;
        }
        // flock has no time-out: poll a non-blocking attempt until the
        // deadline, with pauses that grow from 1 ms to 10 ms.
        int err = 0;
        auto pause = std::chrono::microseconds(1000);
        while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK) break;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ::close(lockFd_);
                lockFd_ = -1;
                throw AuthBackendError("database is locked by another process");
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
            err = 0;
        }
        if (err != 0) {
            ::close(lockFd_);
            lockFd_ = -1;
            if (err == ENOLCK || err == EINVAL) throw AuthBackendError("couldn't lock the lockfile: " + errnoText(err));
            ++failures;
            continue;
        }
        // The previous holder removes the lock file before releasing it; if
        // the path is gone or names a newer file, we locked a dead inode.
        struct stat held {}, named {};
        if (::fstat(lockFd_, &held) != 0 || ::lstat(lockPath_.c_str(), &named) != 0 || !sameInode(held, named)) {
            ::close(lockFd_);
            lockFd_ = -1;
            continue;
        }
        // Exact bits whatever the umask, without touching the process-wide
        // umask (other threads may be creating files). Both calls fail
        // harmlessly on a lock file another user made.
        if ((held.st_mode & 07777) != mode) (void)::fchmod(lockFd_, mode);
        if (db.st_gid != held.st_gid && fd_ >= 0) (void)::fchown(lockFd_, static_cast<uid_t>(-1), db.st_gid);
        break;
    }
    // A compaction elsewhere may have replaced the file while we waited, or
    // been killed while copying its journal over the database: finish it
    // before anything reads or writes the image under this lock.
    struct stat named {};
    bool current = reopenIfReplaced(&named);
    if (::access(journalPath_.c_str(), F_OK) == 0) {
        try {
            finishCompaction();
        } catch (...) {
            unlock();
            throw;
        }
        current = ::fstat(fd_, &named) == 0;
    }
    if (::access(markerPath_.c_str(), F_OK) == 0) {
        try {
            undoInterruptedAppends();
        } catch (...) {
            unlock();
            throw;
        }
        current = ::fstat(fd_, &named) == 0;
    }
    if (current && named.st_size == 0) {
        // An empty file (for instance one made by `touch`) gets its header
        // under the lock, so a concurrent creator is never overwritten.
        unsigned char header[image::HEADER_SIZE];
        image::makeImageHeader(header, name_, formatVersion_);
        if (!pwriteFull(fd_, header, sizeof header, 0)) {
            unlock();
            throw AuthBackendError("could not write file!");
        }
    }
}

namespace {
std::atomic<long long> lockWaitMs{30000};
}

void File::setLockWait(std::chrono::milliseconds wait) { lockWaitMs.store(wait.count() < 0 ? 0 : wait.count()); }

std::chrono::milliseconds File::lockWait() { return std::chrono::milliseconds(lockWaitMs.load()); }

void File::unlock() {
    if (lockFd_ < 0) return;
    // Remove the path while still holding the lock, so a waiter that gets
    // this inode next sees that it is stale and starts over.
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);  // releases the lock
    lockFd_ = -1;
}

bool File::reopenIfReplaced(struct stat* named) {
    if (fd_ < 0 || ::stat(path_.c_str(), named) != 0) return false;
    if (named->st_dev == dev_ && named->st_ino == ino_) return true;
    int fresh = openPath(O_CLOEXEC);
    if (fresh < 0) return false;
    // dup2 swaps the descriptor atomically for any other user of fd_.
    ::dup2(fresh, fd_);
    ::close(fresh);
    rememberInode();
    return ::fstat(fd_, named) == 0;
}

void File::vacuum() {
    // Compaction is a change: under the writer lock, which the caller
    // normally holds already.
    const bool ownLock = lockFd_ < 0;
    if (ownLock) lock();
    try {
        compact();
    } catch (...) {
        if (ownLock) unlock();
        throw;
    }
    if (ownLock) unlock();
}

void File::compact() {
    unsigned char header[image::HEADER_SIZE];
    if (fd_ < 0 || preadFull(fd_, header, sizeof header, 0) != static_cast<long>(sizeof header))
        throw AuthBackendError("vacuum: could not read header!");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw AuthBackendError("vacuum: lseek failed");
    const auto size = static_cast<unsigned long>(st.st_size);

    // Pass 1: which records stay (the image is read in large chunks; only the
    // keys stay in memory).
    RecordScanner scan(
        [this](std::uint64_t at, unsigned char* out, std::size_t length) {
            return preadFull(fd_, out, length, at) == static_cast<long>(length);
        },
        size);
    const std::vector<KeptRecord> kept = compactionPlan(scan);
    if (scan.stop() == RecordScanner::Stop::ReadError) throw AuthBackendError("could not read file!");

    // Pass 2: write the compacted image to the journal, sealed by its trailer.
    // Until the trailer is on disk the database itself is untouched. The
    // journal is ours (JOURNAL held) from before it exists until it is gone,
    // so a reader that finds it knows whether its compaction still runs.
    if (!image_lock::tryExclusive(fd_, image_lock::JOURNAL))
        throw AuthBackendError("database is locked by another process (another compaction of " + path_ + ")");
    removeStaleCompactions(path_);
    ::unlink(journalPath_.c_str());  // an incomplete one: lock() finishes complete ones
    const mode_t mode = (st.st_mode & 0660) | S_IRUSR | S_IWUSR;
    int out = ::open(journalPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        const int err = errno;
        image_lock::releaseAll(fd_);
        throw AuthBackendError("vacuum: failed to write header (cannot create " + journalPath_ + ": " +
                               errnoText(err) + ")");
    }
    // Whoever may write the database must be able to finish the copy.
    (void)::fchmod(out, mode);
    (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
    auto fail = [&](const std::string& message) {
        ::close(out);
        ::unlink(journalPath_.c_str());
        image_lock::releaseAll(fd_);
        throw AuthBackendError(message);
    };

    std::uint64_t revision = image::loadU64(header + image::HEADER_REVISION_OFFSET);
    image::storeU64(header + image::HEADER_REVISION_OFFSET, revision + 1);

    journal::Checksum checksum;
    std::vector<unsigned char> buffer;
    buffer.reserve(1 << 20);
    unsigned long written = 0;
    auto flush = [&](const char* message) {
        if (!pwriteFull(out, buffer.data(), buffer.size(), written)) fail(message);
        checksum.update(buffer.data(), buffer.size());
        written += buffer.size();
        buffer.clear();
    };
    buffer.insert(buffer.end(), header, header + sizeof header);
    flush("vacuum: failed to write header");
    // The kept records in key order, data references cleared.
    for (const KeptRecord& k : kept) {
        std::size_t at = buffer.size();
        buffer.resize(at + k.length);
        if (preadFull(fd_, buffer.data() + at, k.length, k.offset) != static_cast<long>(k.length))
            fail("could not read file!");
        std::memset(buffer.data() + at + image::RECORD_DATA_REF_OFFSET, 0, 8);
        if (buffer.size() >= (1 << 20)) {
            flush("vacuum: failed to write record");
            if (progress_) progress_(k.offset, size);
        }
    }
    flush("vacuum: failed to write record");
    journal::Trailer trailer{written, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             checksum.value()};
    unsigned char raw[journal::TRAILER_SIZE];
    journal::encodeTrailer(trailer, raw);
    if (!pwriteFull(out, raw, sizeof raw, written) || ::fsync(out) != 0) fail("vacuum: failed to write record");
    syncDirectoryOf(journalPath_);

    // Pass 3: copy it over the database in place, with every reader out. A
    // crash from here on leaves a complete journal nobody owns, which the
    // next reader or writer copies again before using the image.
    try {
        excludeReaders(std::chrono::steady_clock::now() + lockWait());
    } catch (const AuthBackendError& e) {
        fail(std::string(e.what()) + "; nothing was changed");
    }
    if (!copyJournal(out, written)) {
        ::close(out);
        image_lock::releaseAll(fd_);
        throw AuthBackendError("vacuum: failed to write record data");
    }
    ::close(out);
    ::unlink(journalPath_.c_str());
    syncDirectoryOf(journalPath_);
    image_lock::releaseAll(fd_);
}

bool File::copyJournal(int journalFd, std::uint64_t imageSize) {
    // The body first, the header last: until the new header (with its new
    // revision) is written, the file keeps the old header, so it always
    // begins with a valid one and readers notice the change only when the
    // new image is whole.
    std::vector<unsigned char> chunk(1 << 20);
    for (std::uint64_t at = image::HEADER_SIZE; at < imageSize;) {
        auto want = static_cast<unsigned long>(std::min<std::uint64_t>(chunk.size(), imageSize - at));
        if (preadFull(journalFd, chunk.data(), want, at) != static_cast<long>(want)) return false;
        if (!pwriteFull(fd_, chunk.data(), want, at)) return false;
        at += want;
    }
    if (::ftruncate(fd_, static_cast<off_t>(imageSize)) != 0) return false;
    unsigned char header[image::HEADER_SIZE];
    if (preadFull(journalFd, header, sizeof header, 0) != static_cast<long>(sizeof header)) return false;
    if (!pwriteFull(fd_, header, sizeof header, 0)) return false;
    return ::fsync(fd_) == 0;
}

bool File::finishCompaction() {
    int jfd = ::open(journalPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (jfd < 0) return false;
    // Under the writer lock no compaction runs, so the journal's owner is
    // gone; this handle owns it now, and copies with the readers out.
    if (fd_ < 0 || !image_lock::tryExclusive(fd_, image_lock::JOURNAL)) {
        ::close(jfd);
        throw AuthBackendError("database is locked by another process (another compaction of " + path_ + ")");
    }
    struct stat st {};
    std::uint64_t imageSize = 0;
    bool finished = false;
    if (::fstat(fd_, &st) == 0 && journal::complete(jfd, st, imageSize)) {
        try {
            excludeReaders(std::chrono::steady_clock::now() + lockWait());
        } catch (...) {
            ::close(jfd);
            image_lock::releaseAll(fd_);
            throw;
        }
        if (!copyJournal(jfd, imageSize)) {
            ::close(jfd);
            image_lock::releaseAll(fd_);
            throw AuthBackendError("could not finish the interrupted compaction of " + path_ + " from " + journalPath_);
        }
        finished = true;
        diag::emit("store", "File: finished the interrupted compaction of " + path_);
    }
    // Incomplete (the database was never touched), stale (another file's) or
    // copied now: either way it has served.
    ::close(jfd);
    ::unlink(journalPath_.c_str());
    syncDirectoryOf(journalPath_);
    image_lock::releaseAll(fd_);
    return finished;
}

void File::beginAppends() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw AuthBackendError("could not write file!");
    const journal::AppendMarker marker{static_cast<std::uint64_t>(st.st_size), getRevesion(),
                                       static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    unsigned char raw[journal::MARKER_SIZE];
    journal::encodeMarker(marker, raw);
    const mode_t mode = (st.st_mode & 0660) | S_IRUSR | S_IWUSR;
    ::unlink(markerPath_.c_str());  // stale: the lock is ours
    int out = ::open(markerPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0)
        throw AuthBackendError("could not write file! (cannot create " + markerPath_ + ": " + errnoText(errno) + ")");
    (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
    const bool written = pwriteFull(out, raw, sizeof raw, 0) && ::fsync(out) == 0;
    ::close(out);
    if (!written) {
        ::unlink(markerPath_.c_str());
        throw AuthBackendError("could not write file! (" + markerPath_ + ")");
    }
    syncDirectoryOf(markerPath_);
}

void File::endAppends() {
    if (fd_ < 0 || ::fsync(fd_) != 0) throw AuthBackendError("could not write file!");
    ::unlink(markerPath_.c_str());
    syncDirectoryOf(markerPath_);
}

void File::undoInterruptedAppends() {
    int in = ::open(markerPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return;
    unsigned char raw[journal::MARKER_SIZE + 1];
    const long got = preadFull(in, raw, sizeof raw, 0);
    ::close(in);
    journal::AppendMarker marker;
    struct stat st {};
    // A marker that is torn (killed while writing it: nothing was appended
    // yet) or names another file has nothing to undo here.
    if (got > 0 && journal::decodeMarker(raw, static_cast<std::size_t>(got), marker) && fd_ >= 0 &&
        ::fstat(fd_, &st) == 0 && marker.device == static_cast<std::uint64_t>(st.st_dev) &&
        marker.inode == static_cast<std::uint64_t>(st.st_ino) && marker.size >= image::HEADER_SIZE &&
        static_cast<std::uint64_t>(st.st_size) > marker.size) {
        truncate(static_cast<unsigned long>(marker.size));
        newRevesion();  // readers may have seen the appended records
        if (::fsync(fd_) != 0) throw AuthBackendError("could not write file!");
        diag::emit("store", "File: cut " + path_ + " back to " + std::to_string(marker.size) +
                                " bytes, undoing an interrupted import");
    }
    ::unlink(markerPath_.c_str());
    syncDirectoryOf(markerPath_);
}

void File::truncate(unsigned long size) {
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fsync(fd_) != 0)
        throw AuthBackendError("could not write file!");
}

void File::purge() {
    dropReadLock();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    ::unlink(lockPath_.c_str());
}

}  // namespace ombrel
