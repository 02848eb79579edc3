#pragma once
// The locks that keep readers of a database file and its compaction apart,
// across processes.
//
// They are open-file-description locks (fcntl F_OFD_*) on three bytes of the
// database file far beyond any image (the format's size limit is 2 GiB), so
// they never touch the data and need no file of their own: a reader that may
// only read the database can take its lock. Like flock, they belong to one
// open descriptor (every handle on the file has its own) and the kernel drops
// them when the holder dies.
//
//   JOURNAL  held exclusive by whoever owns the compaction journal (a running
//            compaction, or a writer finishing one that was killed), from
//            before the journal is made until it is removed.
//   GATE     held exclusive by that owner from the moment it wants readers
//            out until it is done; readers that see it closed wait, so a
//            stream of readers cannot keep a compaction out.
//   READ     held shared by readers while they read; exclusive by the owner
//            while it copies the compacted image over the database.
//
// The writer lock (the flock on the lock file beside the database) is a
// separate matter: a compaction holds it throughout, so no writer interleaves.

#include <chrono>
#include <string>

namespace ombrel::image_lock {

enum Byte { JOURNAL = 0, GATE = 1, READ = 2 };

// Non-blocking attempts; false when another descriptor holds a conflicting
// lock (or the descriptor does not allow the kind of lock).
bool tryShared(int fd, Byte byte);
bool tryExclusive(int fd, Byte byte);
// Releases what this descriptor holds on the byte (nothing held is fine).
void release(int fd, Byte byte);
// Releases every one of the three bytes.
void releaseAll(int fd);
// Whether another descriptor holds the byte exclusive.
bool heldExclusiveElsewhere(int fd, Byte byte);

// A reader's wait for the READ lock: while the gate is closed or the lock is
// taken exclusive, polls (1 ms pauses growing to 10 ms) until `deadline`;
// false when the deadline passed.
bool waitShared(int fd, std::chrono::steady_clock::time_point deadline);
// The owner's wait for READ exclusive once the gate is closed; false when the
// deadline passed.
bool waitExclusive(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace ombrel::image_lock
