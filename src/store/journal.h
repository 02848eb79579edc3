#pragma once
// The compaction journal of a database file: the compacted image written
// beside the database ("<canonical path>.journal") before it is copied over
// the database in place, so a compaction keeps the file (inode, owner, group,
// mode, links) and a crash at any moment leaves the old or the new image.
//
// Layout: the compacted image bytes, then a 40-byte trailer (little-endian):
//   0  8  magic "OMBJRNL1"
//   8  8  size of the image before the trailer
//  16  8  device of the database file the image belongs to
//  24  8  inode of that file
//  32  8  checksum of the image bytes (Checksum below)
// A journal is complete when the trailer is present, its size matches, it
// names the database file and the checksum holds. Only a complete journal is
// ever copied; an incomplete one means the database was not touched yet.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace ombrel::journal {

constexpr std::size_t TRAILER_SIZE = 40;
constexpr char MAGIC[9] = "OMBJRNL1";

struct Trailer {
    std::uint64_t imageSize = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t checksum = 0;
};

void encodeTrailer(const Trailer& trailer, unsigned char* out);
bool decodeTrailer(const unsigned char* in, Trailer& trailer);

// A 64-bit FNV-1a over 8-byte little-endian words (the tail byte by byte);
// the same bytes fed in any split give the same value.
class Checksum {
public:
    void update(const unsigned char* data, std::size_t length);
    std::uint64_t value() const;

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
    unsigned char pending_[8] = {};
    std::size_t pendingLength_ = 0;
};

// Where the journal of the database at `path` lives: beside the file the path
// resolves to, so every path that reaches the file finds the same journal.
std::string pathFor(const std::string& path);

// Whether the journal open on `fd` is complete for the database file whose
// status is `database`; on true, `imageSize` is the image's length.
bool complete(int fd, const struct stat& database, std::uint64_t& imageSize);

// The append marker of a database file ("<canonical path>.appending"): made
// and synced before a long run of appends (an import) and removed once they
// are synced, so that a run killed midway is cut back by the next writer.
// The run holds the writer lock throughout: a marker found under the lock is
// stale. Layout (little-endian): magic "OMBAPND1", the image size and
// revision before the run, the device and inode of the database file, and a
// Checksum over the 40 bytes before it.
constexpr std::size_t MARKER_SIZE = 48;
constexpr char MARKER_MAGIC[9] = "OMBAPND1";

struct AppendMarker {
    std::uint64_t size = 0;
    std::uint64_t revision = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::string markerPathFor(const std::string& path);
void encodeMarker(const AppendMarker& marker, unsigned char* out);
// False for bytes that are not a whole marker.
bool decodeMarker(const unsigned char* in, std::size_t length, AppendMarker& marker);

}  // namespace ombrel::journal
