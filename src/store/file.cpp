#include "store/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/error.h"
#include "store/image_format.h"

namespace ombrel {

namespace {

constexpr int LOCK_OPEN_RETRIES = 101;
constexpr auto LOCK_OPEN_PAUSE = std::chrono::microseconds(10000);

std::string errnoText(int err) { return std::strerror(err); }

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

// Removes temporary images a compaction killed midway left beside the
// database. Called under the writer lock, so no compaction is running.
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
    for (;;) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0) break;
        // Create it; O_EXCL tells us whether we or a concurrent opener did.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd_ < 0 && errno == EEXIST) continue;
        if (fd_ < 0) throw AuthBackendError("could not create file: " + path_ + "!");
        unsigned char header[image::HEADER_SIZE];
        image::makeImageHeader(header, name_, formatVersion_);
        if (!pwriteFull(fd_, header, sizeof header, 0)) {
            ::close(fd_);
            fd_ = -1;
            throw AuthBackendError("could not create file: " + path_ + "!");
        }
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 && st.st_size < static_cast<off_t>(image::HEADER_SIZE)) {
        ::close(fd_);
        fd_ = -1;
        throw AuthBackendError("could not open file: " + path_ + ": shorter than a database header!");
    }
    if (st.st_size == 0) {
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

File::~File() {
    if (lockFd_ >= 0) ::close(lockFd_);
    if (fd_ >= 0) ::close(fd_);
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

void File::prefetch() { reopenIfReplaced(); }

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
    int failures = 0;
    for (;;) {
        lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (lockFd_ < 0) {
            if (failures >= LOCK_OPEN_RETRIES) throw AuthBackendError("couldn't open lockfile: too many retries");
            std::this_thread::sleep_for(LOCK_OPEN_PAUSE);
            ++failures;
            continue;
        }
        // 0666 whatever the umask, without touching the process-wide umask
        // (other threads may be creating files). Fails harmlessly on a lock
        // file owned by another user.
        ::fchmod(lockFd_, 0666);
        if (::flock(lockFd_, LOCK_EX) != 0) {
            int err = errno;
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
        break;
    }
    try {
        reopenIfReplaced();
        writeFreshHeaderIfEmpty();
    } catch (...) {
        unlock();
        throw;
    }
}

void File::unlock() {
    if (lockFd_ < 0) return;
    // Remove the path while still holding the lock, so a waiter that gets
    // this inode next sees that it is stale and starts over.
    ::unlink(lockPath_.c_str());
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    lockFd_ = -1;
}

void File::writeFreshHeaderIfEmpty() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size != 0) return;
    unsigned char header[image::HEADER_SIZE];
    image::makeImageHeader(header, name_, formatVersion_);
    if (!pwriteFull(fd_, header, sizeof header, 0)) throw AuthBackendError("could not write file!");
}

void File::reopenIfReplaced() {
    if (fd_ < 0) return;
    struct stat open {}, named {};
    if (::stat(path_.c_str(), &named) != 0 || ::fstat(fd_, &open) != 0 || sameInode(open, named)) return;
    int fresh = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fresh < 0) return;
    // dup2 swaps the descriptor atomically for any other user of fd_.
    ::dup2(fresh, fd_);
    ::close(fresh);
}

void File::vacuum() {
    unsigned char header[image::HEADER_SIZE];
    if (fd_ < 0 || preadFull(fd_, header, sizeof header, 0) != static_cast<long>(sizeof header))
        throw AuthBackendError("vacuum: could not read header!");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw AuthBackendError("vacuum: lseek failed");
    const auto size = static_cast<unsigned long>(st.st_size);

    // The whole image in memory; live records are referred to by offset.
    std::vector<unsigned char> image(size > image::HEADER_SIZE ? size - image::HEADER_SIZE : 0);
    long got = preadFull(fd_, image.data(), image.size(), image::HEADER_SIZE);
    if (got < 0) throw AuthBackendError("could not read file!");
    const unsigned long available = static_cast<unsigned long>(got);

    struct Key {
        std::string bytes;  // uuid, type, name
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::string>{}(k.bytes); }
    };
    std::unordered_map<Key, std::size_t, KeyHash> slotOf;
    std::vector<unsigned long> latest;  // per key, in first-occurrence order: offset of the last live record

    unsigned long off = 0;
    while (off < available) {
        if (available - off < image::RECORD_HEADER_SIZE) break;
        const unsigned char* rec = image.data() + off;
        std::uint64_t dataSize = image::loadU64(rec + image::RECORD_SIZE_OFFSET);
        if (dataSize > available - off - image::RECORD_HEADER_SIZE) break;  // torn: ends the scan
        unsigned long next = off + image::RECORD_HEADER_SIZE + static_cast<unsigned long>(dataSize);
        int type = image::loadI32(rec + image::RECORD_TYPE_OFFSET);
        if (type != image::RECORD_ERASED) {
            const char* name = reinterpret_cast<const char*>(rec + image::RECORD_NAME_OFFSET);
            Key key;
            key.bytes.assign(reinterpret_cast<const char*>(rec + image::RECORD_UUID_OFFSET), image::RECORD_UUID_SIZE);
            key.bytes.append(reinterpret_cast<const char*>(rec + image::RECORD_TYPE_OFFSET), 4);
            key.bytes.append(name, strnlen(name, image::RECORD_NAME_SIZE));
            auto [it, inserted] = slotOf.emplace(std::move(key), latest.size());
            if (inserted)
                latest.push_back(off);
            else
                latest[it->second] = off;
        }
        off = next;
    }

    // Write the compacted image beside the database, then rename it over.
    removeStaleCompactions(path_);
    std::string tmp = path_ + ".vacuum-XXXXXX";
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) throw AuthBackendError("vacuum: failed to write header");
    ::fchmod(out, st.st_mode & 07777);
    if (::geteuid() == 0) (void)::fchown(out, st.st_uid, st.st_gid);
    auto fail = [&](const char* message) {
        ::close(out);
        ::unlink(tmp.c_str());
        throw AuthBackendError(message);
    };

    std::uint64_t revision = image::loadU64(header + image::HEADER_REVISION_OFFSET);
    image::storeU64(header + image::HEADER_REVISION_OFFSET, revision + 1);

    std::vector<unsigned char> buffer;
    buffer.reserve(1 << 20);
    unsigned long written = 0;
    auto flush = [&](const char* message) {
        if (!pwriteFull(out, buffer.data(), buffer.size(), written)) fail(message);
        written += buffer.size();
        buffer.clear();
    };
    buffer.insert(buffer.end(), header, header + sizeof header);
    flush("vacuum: failed to write header");
    for (unsigned long recOff : latest) {
        const unsigned char* rec = image.data() + recOff;
        auto dataSize = static_cast<unsigned long>(image::loadU64(rec + image::RECORD_SIZE_OFFSET));
        std::size_t at = buffer.size();
        buffer.insert(buffer.end(), rec, rec + image::RECORD_HEADER_SIZE + dataSize);
        std::memset(buffer.data() + at + image::RECORD_DATA_REF_OFFSET, 0, 8);
        if (buffer.size() >= (1 << 20)) flush("vacuum: failed to write record");
    }
    flush("vacuum: failed to write record");
    if (::fsync(out) != 0) fail("vacuum: failed to write updated header");
    if (::rename(tmp.c_str(), path_.c_str()) != 0) fail("vacuum: failed to write updated header");
    int dir = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::dup2(out, fd_);
    ::close(out);
}

void File::purge() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    ::unlink(lockPath_.c_str());
}

}  // namespace ombrel
