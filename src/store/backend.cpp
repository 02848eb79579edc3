#include "store/backend.h"

#include <exception>

#include <atomic>

#include "store/file.h"
#include "store/index.h"

namespace ombrel {

thread_local AuthBackend* _guard_locked_backend = nullptr;
thread_local AuthBackend::LockMode _guard_locked_mode = AuthBackend::Shared;

namespace {
std::atomic<AuthBackend::ClusterBackendFactory> clusterFactory{nullptr};
}

void AuthBackend::setClusterBackendFactory(ClusterBackendFactory factory) { clusterFactory.store(factory); }

AuthBackend::AuthBackend(int storageType, const std::string& storageOptions, const std::string& domainName)
    : storageType(storageType), storageOptions(storageOptions), domainName(domainName) {
    createBackend();
}

AuthBackend::AuthBackend(const AuthBackend& other)
    : storageType(other.storageType), storageOptions(other.storageOptions), domainName(other.domainName) {
    createBackend();
}

AuthBackend::~AuthBackend() {
    // A cluster handle's index describes its own in-memory image only.
    if (storageType == STORAGE_CLUSTER && backend) dropIndex(indexKey());
}

void AuthBackend::createBackend() {
    switch (storageType) {
        case STORAGE_FILE:
            backend = std::make_unique<File>(storageOptions.c_str(), 1, domainName.c_str());
            return;
        case STORAGE_CLUSTER: {
            auto factory = clusterFactory.load();
            if (!factory) throw AuthBackendError("cluster storage backend is not available in this program");
            backend.reset(factory(domainName, 1, storageOptions));
            return;
        }
        default:
            throw AuthBackendError("unkown file backend");
    }
}

void AuthBackend::read(unsigned char* data, unsigned long length) {
    std::lock_guard io(ioMutex);
    backend->read(data, length);
}
void AuthBackend::write(const unsigned char* data, unsigned long length) {
    std::lock_guard io(ioMutex);
    backend->write(data, length);
}
void AuthBackend::setPos(unsigned long position) {
    std::lock_guard io(ioMutex);
    backend->setPos(position);
}
unsigned long AuthBackend::getPos() {
    std::lock_guard io(ioMutex);
    return backend->getPos();
}
unsigned long AuthBackend::end() {
    std::lock_guard io(ioMutex);
    return backend->end();
}
std::uint64_t AuthBackend::getRevesion() {
    std::lock_guard io(ioMutex);
    return backend->getRevesion();
}
void AuthBackend::newRevesion() {
    std::lock_guard io(ioMutex);
    backend->newRevesion();
}
void AuthBackend::vacuum() {
    std::lock_guard io(ioMutex);
    backend->vacuum();
}
void AuthBackend::purge() {
    std::lock_guard io(ioMutex);
    backend->purge();
}
void AuthBackend::flushSync() { backend->flushSync(); }
bool AuthBackend::clusterDataExists() const { return backend->clusterDataExists(); }

void AuthBackend::readAt(std::uint64_t position, unsigned char* data, unsigned long length) {
    std::lock_guard io(ioMutex);
    backend->setPos(static_cast<unsigned long>(position));
    backend->read(data, length);
}

void AuthBackend::writeAt(std::uint64_t position, const unsigned char* data, unsigned long length) {
    std::lock_guard io(ioMutex);
    backend->setPos(static_cast<unsigned long>(position));
    backend->write(data, length);
}

std::uint64_t AuthBackend::size() {
    std::lock_guard io(ioMutex);
    return backend->end();
}

void AuthBackend::lock() {
    backend->prefetch();
    rwLock.lock();
    try {
        backend->lock();
    } catch (...) {
        rwLock.unlock();
        throw;
    }
}

void AuthBackend::unlock() {
    const std::uint64_t before = backend->getRevesion();
    const unsigned long sizeBefore = backend->end();
    try {
        if (storageType == STORAGE_CLUSTER) {
            // The cluster backend marks a commit by raising the revision once
            // more as it publishes; the records are what the index was just
            // updated to, so keep it current instead of rebuilding it.
            const std::uint64_t before = getRevesion();
            backend->unlock();
            const std::uint64_t after = getRevesion();
            if (after == before + 1) getIndex()->noteRevisionRaised(before, after);
        } else {
            backend->unlock();
        }
    } catch (...) {
        rwLock.unlock();
        throw;
    }
    // Publishing a commit may raise the revision once without touching a
    // record (the cluster backend does); the index need not be rebuilt then.
    const std::uint64_t after = backend->getRevesion();
    if (after != before && backend->end() == sizeBefore) getIndex()->followRevision(before, after);
    rwLock.unlock();
}

void AuthBackend::lock_shared() {
    backend->prefetch();
    rwLock.lock_shared();
    if (storageType != STORAGE_FILE) return;
    try {
        // Keeps a compaction in another process (or through another handle)
        // from rewriting the file while this handle reads it.
        static_cast<File*>(backend.get())->lockShared();
    } catch (...) {
        rwLock.unlock_shared();
        throw;
    }
}

void AuthBackend::unlock_shared() {
    if (storageType == STORAGE_FILE) static_cast<File*>(backend.get())->unlockShared();
    rwLock.unlock_shared();
}

AuthBackend::Guard::Guard(AuthBackend& backend, LockMode mode)
    : backend(backend), mode(mode), uncaught(std::uncaught_exceptions()) {
    if (_guard_locked_backend == &backend) {
        if (mode == Exclusive && _guard_locked_mode == Shared) {
            backend.unlock_shared();
            try {
                backend.lock();
            } catch (...) {
                // Give the outer guard back the shared lock it will release.
                backend.lock_shared();
                throw;
            }
            _guard_locked_mode = Exclusive;
            upgraded = true;
        }
        return;
    }
    if (mode == Shared)
        backend.lock_shared();
    else
        backend.lock();
    _guard_locked_backend = &backend;
    _guard_locked_mode = mode;
    owns = true;
}

AuthBackend::Guard::~Guard() noexcept(false) {
    try {
        if (upgraded) {
            try {
                backend.unlock();
            } catch (...) {
                // The outer guard still releases a shared lock.
                backend.lock_shared();
                _guard_locked_mode = Shared;
                throw;
            }
            backend.lock_shared();
            _guard_locked_mode = Shared;
        } else if (owns) {
            if (mode == Shared)
                backend.unlock_shared();
            else
                backend.unlock();
            _guard_locked_backend = nullptr;
        }
    } catch (...) {
        // The in-process lock is released above. A failed commit (the
        // cluster backend could not store it) reaches the caller, unless
        // this guard ends while another exception unwinds.
        if (owns) _guard_locked_backend = nullptr;
        if (std::uncaught_exceptions() == uncaught) throw;
    }
}

void AuthBackend::vacuum(unsigned long& sizeBefore, unsigned long& sizeAfter) {
    Guard guard(*this, Exclusive);
    sizeBefore = end();
    vacuum();
    sizeAfter = end();
}

std::string AuthBackend::indexKey() const {
    if (storageType == STORAGE_FILE) {
        auto [device, inode] = static_cast<const File*>(backend.get())->fileId();
        return "file:" + std::to_string(device) + ":" + std::to_string(inode);
    }
    std::string key = "storage" + std::to_string(storageType) + ":";
    key += domainName;
    key += '\0';
    key += storageOptions;
    key += '\0';
    key += std::to_string(reinterpret_cast<std::uintptr_t>(backend.get()));
    return key;
}

RecordIndex* AuthBackend::getIndex() { return ombrel::getIndex(indexKey()); }

void vacuumRecords(AuthBackend& backend) {
    AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
    backend.vacuum();
}

}  // namespace ombrel
