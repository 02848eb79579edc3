// The image check: one buffered walk over header and records, collecting
// issues. Both front ends (through a handle, straight from a file) feed the
// same walk through a positioned read function.

#include "store/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/backend.h"
#include "store/image_format.h"
#include "store/file.h"
#include "store/image_lock.h"
#include "store/journal.h"
#include "store/scanner.h"

namespace ombrel {

namespace {

// Reads `length` bytes at `at` into `out`; false when they cannot be read.
using ReadFn = RecordScanner::ReadFn;

using FieldRule = schema::Field;

const FieldRule* ruleFor(int recordType, std::string_view name) { return schema::field(recordType, name); }

using schema::MAX_INDEXED_NAME;

// An empty range counts as zero, so an erased record without data passes.
bool allZero(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Reads 16 bytes. The hyphens go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4
// and 12 digits.
std::string hexUuid(const unsigned char* p) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Names come raw from an image that may be damaged, so control and non-ASCII bytes become '?'; a
// newline would otherwise break the one line per issue of describe(). A 70-byte name comes out as
// its first 64 characters plus "...".
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (s.size() > 64) out += "...";
    return out;
}

// Holds what is needed to compare records with each other during one pass, so a Walker serves one
// image. It writes through a reference, and the ImageCheck must outlive it.
struct Walker {
    explicit Walker(ImageCheck& r) : result(r) {}
    ImageCheck& result;

    // Keys are 20 raw bytes, the 16-byte UUID followed by the 4 type bytes as stored; walk() takes
    // them apart again at offset 16. The fixed length lets fieldsSeen append a name without a
    // separator.
    std::unordered_set<std::string> objects;                  // UUID + type of every live object
    std::unordered_set<std::string> named;                    // ... of those with a name record
    std::unordered_map<std::string, std::uint64_t> objectAt;  // first record of each object
    std::unordered_set<std::string> fieldsSeen;               // UUID + type + field name
    std::unordered_map<std::string, std::string> names;       // type + name text -> UUID of its first holder
    std::unordered_set<std::string> reportedNames;
    // Services are unique by name and host together, and a service's host
    // record may come before or after its name: both are gathered per object
    // (the first copy of each, as readers take it) and compared after the walk.
    struct ServiceName {
        std::optional<std::string> name, host;
        std::uint64_t at = 0;  // position of the name record
    };
    std::unordered_map<std::string, ServiceName> services;

    void damage(std::uint64_t at, std::string text) { result.issues.push_back({at, true, std::move(text)}); }
    void note(std::uint64_t at, std::string text) { result.issues.push_back({at, false, std::move(text)}); }

    // Checks one field value against what the store writes for it.
    void checkValue(std::uint64_t at, int dataType, const FieldRule* rule, std::string_view name,
                    const unsigned char* data, std::uint64_t size) {
        std::string field = "field \"" + printable(name) + "\"";
        // A value of the wrong type ends the check here, because the size rules below belong to
        // the type it should have had.
        if (rule && dataType != rule->dataType) {
            damage(at, field + " has data type " + std::to_string(dataType) + ", expected " +
                           std::to_string(rule->dataType));
            return;
        }
        switch (dataType) {
            case image::DATA_TEXT:
                // The size test comes first: for an empty value, size - 1 would wrap and index far
                // outside the data. The closing NUL is part of the size, so "ab" takes 3 bytes.
                if (size == 0 || data[size - 1] != 0) damage(at, field + ": text without its closing NUL");
                break;
            case image::DATA_INT:
                if (size != 4) damage(at, field + ": int of " + std::to_string(size) + " bytes");
                break;
            case image::DATA_BOOL:
                if (size != 1 || data[0] > 1) damage(at, field + ": bool that is not one byte of 0 or 1");
                break;
            // Among byte values only those whose rule marks a UUID list have a length rule. A list
            // of 40 bytes leaves 40 % 16 = 8 and is damage.
            case image::DATA_BYTES:
                if (rule && rule->uuidList && size % 16 != 0)
                    damage(at, field + ": UUID list of " + std::to_string(size) + " bytes, not a multiple of 16");
                break;
        }
    }

    // Steps through the records until the scanner stops or data cannot be read, turns the reason
    // into an issue, then adds the notes about whole objects. Those come last even after a damaged
    // tail, from the records seen so far.
    void walk(const ReadFn& read, bool headerRead, const unsigned char* header) {
        if (!headerRead) {
            damage(0, "the image header cannot be read");
            return;
        }
        if (image::loadI32(header + image::HEADER_MARKER_OFFSET) != image::MARKER)
            note(0, "image header marker is " + std::to_string(image::loadI32(header)) + ", not 254");
        result.revision = image::loadU64(header + image::HEADER_REVISION_OFFSET);

        const std::uint64_t size = result.size;
        result.completeEnd = image::HEADER_SIZE;
        RecordScanner scan(read, size);
        bool dataUnreadable = false;
        while (scan.next()) {
            // The header pointer fills in for a record without data, so that null can only mean a
            // failed read. checkRecord gets size 0 with it and reads none of it as data.
            const unsigned char* data = scan.dataSize() ? scan.data() : scan.header();
            if (!data) {
                damage(scan.position(), "the record data cannot be read");
                // Remembers that this failure is already reported, so the switch below adds no
                // second issue about an unreadable header. The record stays out of the counts and
                // of completeEnd.
                dataUnreadable = true;
                break;
            }
            ++result.records;
            checkRecord(scan.position(), scan.header(), data, scan.dataSize());
            result.completeEnd = scan.scanEnd();
        }
        // In the two torn cases everything from here to size belongs to the incomplete record:
        // with at = 900 and size = 930, tornBytes becomes 30.
        const std::uint64_t at = scan.scanEnd();
        switch (scan.stop()) {
            case RecordScanner::Stop::TornHeader:
                result.tornBytes = size - at;
                damage(at, "torn tail: an incomplete record header of " + std::to_string(size - at) + " bytes");
                break;
            case RecordScanner::Stop::TornData:
                result.tornBytes = size - at;
                damage(at, "torn tail: a record of " + std::to_string(scan.tornDataSize()) + " data bytes with only " +
                               std::to_string(size - at - image::RECORD_HEADER_SIZE) + " left in the image");
                break;
            case RecordScanner::Stop::ReadError:
                if (!dataUnreadable) damage(at, "the record header cannot be read");
                break;
            default:
                break;
        }
        result.objects = objects.size();
        checkServiceNames();
        // The set has no fixed order, so unnamed objects are sorted by first position, then key,
        // to give a repeatable report.
        std::vector<std::pair<std::uint64_t, std::string>> unnamed;
        for (const std::string& key : objects)
            if (!named.count(key)) unnamed.emplace_back(objectAt[key], key);
        std::sort(unnamed.begin(), unnamed.end());
        for (const auto& [pos, key] : unnamed)
            note(pos, "object " + hexUuid(reinterpret_cast<const unsigned char*>(key.data())) + " of record type " +
                          std::to_string(image::loadI32(reinterpret_cast<const unsigned char*>(key.data()) + 16)) +
                          " has no name field");
        // Notes about whole objects were added after the walk and must move to their positions. A
        // stable sort keeps several issues of one record in the order they were found.
        std::stable_sort(result.issues.begin(), result.issues.end(),
                         [](const ImageIssue& a, const ImageIssue& b) { return a.position < b.position; });
    }

    // Goes through the services by the position of their name record, so the note falls on a later
    // holder and not on the first. Three services "mail" without a host give one note, at the
    // second of them.
    void checkServiceNames() {
        std::vector<const ServiceName*> ordered;
        for (const auto& [key, s] : services)
            if (s.name) ordered.push_back(&s);
        std::sort(ordered.begin(), ordered.end(), [](const ServiceName* a, const ServiceName* b) { return a->at < b->at; });
        std::unordered_set<std::string> held, reported;
        for (const ServiceName* s : ordered) {
            const std::string host = s->host.value_or("");
            // Both texts were cut at their first NUL, so the NUL between them keeps "ab" with host
            // "c" apart from "a" with host "bc". A missing host counts as an empty one.
            const std::string key = *s->name + '\0' + host;
            if (!held.insert(key).second && reported.insert(key).second)
                note(s->at, "name \"" + printable(*s->name) + "\" " +
                                (host.empty() ? std::string("without a host") : "with host \"" + printable(host) + "\"") +
                                " of record type " + std::to_string(image::RECORD_SERVICE) + " is held by two objects");
        }
    }

    // Judges the record by itself first, then files it under its object to find duplicates and
    // shared names. Damage does not stop the later checks, except for an unknown type; an erased
    // record ends early.
    void checkRecord(std::uint64_t at, const unsigned char* rec, const unsigned char* data, std::uint64_t dataSize) {
        const int marker = image::loadI32(rec + image::RECORD_MARKER_OFFSET);
        const int type = image::loadI32(rec + image::RECORD_TYPE_OFFSET);
        const int dataType = image::loadI32(rec + image::RECORD_DATATYPE_OFFSET);
        const unsigned char* uuid = rec + image::RECORD_UUID_OFFSET;
        const char* rawName = reinterpret_cast<const char*>(rec + image::RECORD_NAME_OFFSET);
        // The bound keeps the scan inside the name field when it has no NUL; the view is then
        // RECORD_NAME_SIZE long, which is how the missing NUL is recognised below.
        const std::string_view name(rawName, strnlen(rawName, image::RECORD_NAME_SIZE));

        if (marker != image::MARKER) damage(at, "record marker is " + std::to_string(marker) + ", not 254");
        if (type == image::RECORD_ERASED) {
            ++result.erased;
            // The data is looked at only when this range is zeroed, so an erased record gets at
            // most one of these two issues.
            if (!allZero(rec + image::RECORD_UUID_OFFSET, image::RECORD_ERASE_END - image::RECORD_UUID_OFFSET))
                damage(at, "erased record whose UUID, types or name are not zeroed");
            else if (!allZero(data, static_cast<std::size_t>(dataSize)))
                note(at, "erased record whose data bytes are not all zero");
            return;
        }
        // A record of unknown type still counts as live, but it returns below before it can form
        // an object.
        ++result.live;
        if (type < 0 || type > image::RECORD_TYPE_MAX) {
            damage(at, "record type " + std::to_string(type) + " is unknown");
            return;
        }
        if (allZero(uuid, image::RECORD_UUID_SIZE)) damage(at, "live record with an all-zero UUID");
        if (name.size() == image::RECORD_NAME_SIZE) damage(at, "field name without its closing NUL");
        if (name.empty()) damage(at, "live record with an empty field name");
        if (dataType < image::DATA_TEXT || dataType > image::DATA_BOOL) {
            damage(at, "field \"" + printable(name) + "\" has unknown data type " + std::to_string(dataType));
        } else {
            // An empty name was reported as damage above and gets no second issue for being
            // unknown. Its value is still checked, by data type alone.
            const FieldRule* rule = ruleFor(type, name);
            if (!rule && !name.empty()) note(at, "field \"" + printable(name) + "\" is not known for record type " +
                                                     std::to_string(type));
            checkValue(at, dataType, rule, name, data, dataSize);
        }

        std::string objectKey(reinterpret_cast<const char*>(uuid), image::RECORD_UUID_SIZE);
        objectKey.append(reinterpret_cast<const char*>(rec + image::RECORD_TYPE_OFFSET), 4);
        if (objects.insert(objectKey).second) objectAt[objectKey] = at;
        if (!fieldsSeen.insert(objectKey + std::string(name)).second)
            note(at, "field \"" + printable(name) + "\" of object " + hexUuid(uuid) +
                         " is stored twice (an interrupted edit?); readers use the first copy");

        if (type == image::RECORD_SERVICE && (name == schema::SERVICENAME || name == schema::HOSTNAME)) {
            // Done before the length test, so an object whose name is too long to compare still
            // counts as named.
            if (name == schema::SERVICENAME) named.insert(objectKey);
            if (dataSize < 1 || dataSize > MAX_INDEXED_NAME) return;
            const char* text = reinterpret_cast<const char*>(data);
            ServiceName& s = services[objectKey];
            std::optional<std::string>& slot = name == schema::SERVICENAME ? s.name : s.host;
            if (slot) return;
            slot = std::string(text, strnlen(text, static_cast<std::size_t>(dataSize)));
            if (name == schema::SERVICENAME) s.at = at;
            // Keeps services out of the comparison below, which ignores hosts and would report two
            // services that differ only by host.
            return;
        }
        const char* nameField = image::nameField(type);
        // The pointer is tested first because comparing a string_view with a null pointer is
        // undefined.
        if (nameField && name == nameField) {
            named.insert(objectKey);
            if (dataSize >= 1 && dataSize <= MAX_INDEXED_NAME) {
                const char* text = reinterpret_cast<const char*>(data);
                // The type digits hold no colon, so the first colon is the separator even when the
                // name has one: type 2 and "a:b" give "2:a:b", and the note cuts that back to
                // "a:b".
                std::string nameKey = std::to_string(type) + ":" +
                                      std::string(text, strnlen(text, static_cast<std::size_t>(dataSize)));
                std::string holder(reinterpret_cast<const char*>(uuid), image::RECORD_UUID_SIZE);
                auto [it, inserted] = names.emplace(nameKey, holder);
                // The same holder again means a second copy of the object's own name, which was
                // already noted as a field stored twice.
                if (!inserted && it->second != holder &&
                    reportedNames.insert(nameKey).second)
                    note(at, "name \"" + printable(nameKey.substr(nameKey.find(':') + 1)) + "\" of record type " +
                                 std::to_string(type) + " is held by two objects");
            }
        }
    }
};

}  // namespace

bool ImageCheck::damaged() const { return damageCount() > 0; }

std::size_t ImageCheck::damageCount() const {
    return static_cast<std::size_t>(
        std::count_if(issues.begin(), issues.end(), [](const ImageIssue& i) { return i.damage; }));
}

std::string ImageCheck::describe() const {
    std::string out;
    for (const ImageIssue& i : issues)
        out += (i.damage ? "damage at " : "note at ") + std::to_string(i.position) + ": " + i.text + "\n";
    return out;
}

namespace {

ImageCheck runCheck(std::uint64_t size, const ReadFn& read) {
    ImageCheck result;
    result.size = size;
    Walker w(result);
    if (size < image::HEADER_SIZE) {
        w.damage(0, "image of " + std::to_string(size) + " bytes is shorter than its " +
                        std::to_string(image::HEADER_SIZE) + "-byte header");
        // All bytes count as torn, and completeEnd stays 0 because not even the header is
        // complete.
        result.tornBytes = size;
        return result;
    }
    if (size > image::MAX_IMAGE_SIZE) w.damage(0, "image of " + std::to_string(size) + " bytes exceeds the 2 GiB limit");
    unsigned char header[image::HEADER_SIZE];
    bool headerRead = read(0, header, sizeof header);
    w.walk(read, headerRead, header);
    return result;
}

}  // namespace

ImageCheck checkImage(AuthBackend& db) {
    // Held until the walk is over, so the size taken next stays in step with the reads as far as
    // writers of this process go.
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    const std::uint64_t size = db.size();
    return runCheck(size, [&](std::uint64_t at, unsigned char* out, std::size_t length) {
        db.readAt(at, out, static_cast<unsigned long>(length));
        return true;
    });
}

ImageCheck checkImageFile(const std::string& path) { return checkImageFile(path, nullptr); }

// First settles which descriptor and size stand for the image (the database, a complete journal,
// or the database cut at an append marker), then walks that. Failures on the way are returned as a
// result with one damage issue.
ImageCheck checkImageFile(const std::string& path,
                          const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ImageCheck result;
        result.issues.push_back({0, true, "cannot open " + path + ": " + std::strerror(errno)});
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        ImageCheck result;
        result.issues.push_back({0, true, "cannot read the size of " + path + ": " + std::strerror(errno)});
        return result;
    }
    // A compaction in another process never copies while this holds READ.
    if (!image_lock::waitShared(fd, std::chrono::steady_clock::now() + File::lockWait())) {
        ::close(fd);
        ImageCheck result;
        result.issues.push_back({0, true, "cannot read " + path + ": database is locked by another process (it is being compacted)"});
        return result;
    }
    // A compaction killed while copying its journal leaves the database half
    // copied, and the complete journal is what every opener will see: check
    // that image instead. A running compaction's journal (JOURNAL held) has
    // not touched the database yet.
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::string pending;
    const std::string journalPath = journal::pathFor(path);
    // source and size must describe the same image, so both change together when a complete
    // journal takes over.
    int source = fd;
    int jfd = ::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (jfd >= 0 && image_lock::heldExclusiveElsewhere(fd, image_lock::JOURNAL)) {
        pending = "a compaction is running (" + journalPath + "); this is the image before it";
        ::close(jfd);
        // Marks the journal as closed, so the close at the end skips it.
        jfd = -1;
    } else if (jfd >= 0) {
        std::uint64_t imageSize = 0;
        if (journal::complete(jfd, st, imageSize)) {
            source = jfd;
            size = imageSize;
            pending = "an interrupted compaction is pending in " + journalPath +
                      "; this is its image, which the next writer copies over the database";
        } else {
            pending = "an incomplete compaction journal " + journalPath +
                      " (a compaction was stopped before it touched the database, or one is running); "
                      "the next writer removes it";
        }
    }
    // An import killed midway leaves its append marker: every opener that can
    // take the lock cuts the image back to the recorded size, so check that.
    std::string appending;
    const std::string markerPath = journal::markerPathFor(path);
    if (int mfd = ::open(markerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); mfd >= 0) {
        // One byte more than a marker has, so a longer file gives decodeMarker a length other than
        // MARKER_SIZE.
        unsigned char raw[journal::MARKER_SIZE + 1];
        const ssize_t got = ::pread(mfd, raw, sizeof raw, 0);
        ::close(mfd);
        journal::AppendMarker marker;
        // The marker concerns the database file, so it is not applied once the journal is the
        // source; device and inode tie it to this very file. The recorded size must hold a header
        // and lie below the current size. With 5000 bytes and a marker of 4200, the last 800 bytes
        // are left out.
        if (source == fd && got > 0 && journal::decodeMarker(raw, static_cast<std::size_t>(got), marker) &&
            marker.device == static_cast<std::uint64_t>(st.st_dev) &&
            marker.inode == static_cast<std::uint64_t>(st.st_ino) && marker.size >= image::HEADER_SIZE &&
            marker.size < size) {
            appending = "an import is running or was interrupted (" + markerPath + "): the next writer cuts the " +
                        std::to_string(size - marker.size) + " bytes appended since back to " +
                        std::to_string(marker.size) + " bytes; this is the image before it";
            size = marker.size;
        } else {
            appending = "an import is running or was interrupted (" + markerPath +
                        ") with nothing to undo; the next writer removes the marker";
        }
    }
    ImageCheck result = runCheck(size, [source, &progress, size](std::uint64_t at, unsigned char* out, std::size_t length) {
        // Short reads make no callback. The value passed is where the read starts, not where it
        // ends.
        if (progress && length > 4096) progress(at, size);
        std::size_t done = 0;
        // pread may deliver less than asked: if 8192 bytes are wanted and 5000 arrive, the next
        // call asks for 3192 at at + 5000. An interrupted call is repeated; an early end of file
        // counts as a failure.
        while (done < length) {
            ssize_t n = ::pread(source, out + done, length - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
    // Added after runCheck has sorted the issues; position 0 keeps them in order, and inserting
    // pending last puts it at the very top.
    if (!appending.empty()) result.issues.insert(result.issues.begin(), {0, false, appending});
    if (!pending.empty()) result.issues.insert(result.issues.begin(), {0, false, pending});
    if (jfd >= 0) ::close(jfd);
    ::close(fd);  // releases READ
    return result;
}

}  // namespace ombrel
