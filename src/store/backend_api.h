#pragma once
// AuthBackendApi — where a database image lives (a local file, the cluster).
//
// Positions are byte offsets into the image. Implementations have no internal
// lock: the owning AuthBackend serialises use of its backend. Every failure is
// thrown as AuthBackendError. The virtual slots are kept in this order.

#include <cstdint>

#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API AuthBackendApi {
public:
    // Writes exactly `length` bytes at the current position and moves past
    // them; writing beyond the end extends the image (a gap reads as zeros).
    virtual void write(const unsigned char* data, unsigned long length) = 0;
    // Reads exactly `length` bytes at the current position and moves past
    // them; fewer available bytes are an error.
    virtual void read(unsigned char* data, unsigned long length) = 0;
    // Brings the image up to date; called before every lock acquisition,
    // shared or exclusive, with no lock held.
    virtual void prefetch() {}
    // The exclusive lock shared by every process that opens the image.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Positions beyond the end are allowed.
    virtual void setPos(unsigned long position) = 0;
    virtual unsigned long getPos() = 0;
    // The size of the image; callers set the position again afterwards.
    virtual unsigned long end() = 0;
    // The header's revision (0 for an image shorter than the header); the
    // position is unchanged afterwards.
    virtual std::uint64_t getRevesion() = 0;
    // Adds one to the header's revision; no-op on a short image; the
    // position is unchanged afterwards.
    virtual void newRevesion() = 0;
    // Compacts the image; the caller holds the exclusive lock.
    virtual void vacuum() = 0;
    // Removes the stored image and everything kept beside it.
    virtual void purge() = 0;
    // Returns once every change so far is visible to other users.
    virtual void flushSync() {}
    // Whether an image already existed in the shared store at opening.
    virtual bool clusterDataExists() const { return false; }
    virtual ~AuthBackendApi() = default;
};

}  // namespace ombrel
