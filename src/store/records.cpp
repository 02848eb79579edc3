// The record operations of AuthBackend: loading, creating, editing and
// deleting objects as field records in the image.
//
// With the record index current (the common case), each operation touches
// only the records of its own object; the index is updated in place after the
// write. Writers also seal a torn tail left by a crashed writer before they
// append, so the new records are never swallowed by an incomplete record.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/diag/diag.h"
#include "store/backend.h"
#include "store/data.h"
#include "store/file.h"
#include "store/image_format.h"
#include "store/index.h"
#include "store/scanner.h"

namespace ombrel {

namespace {

using Location = RecordIndex::Location;

// The header bytes of a chain node as they go into the image.
void imageHeader(const AuthData::Record& r, unsigned char* out) {
    std::memcpy(out, &r, image::RECORD_HEADER_SIZE);
    std::memset(out + image::RECORD_DATA_REF_OFFSET, 0, 8);
}

void appendNode(std::vector<unsigned char>& buffer, const AuthData::Record& r) {
    std::size_t at = buffer.size();
    buffer.resize(at + image::RECORD_HEADER_SIZE + r.size);
    imageHeader(r, buffer.data() + at);
    if (r.size && r.data) std::memcpy(buffer.data() + at + image::RECORD_HEADER_SIZE, r.data, r.size);
}

bool headerMatches(const unsigned char* h, const uuid::uuid& id, int recordType, std::uint64_t size) {
    return id == h + image::RECORD_UUID_OFFSET && image::loadI32(h + image::RECORD_TYPE_OFFSET) == recordType &&
           image::loadU64(h + image::RECORD_SIZE_OFFSET) == size;
}

std::string_view nodeName(const AuthData::Record& r) { return std::string_view(r.name, strnlen(r.name, sizeof r.name)); }

// Reads the given records (header and data) of one object, coalescing
// neighbours into one read. Returns false when a header does not match what
// the index said.
bool readLocations(AuthBackend& db, const uuid::uuid& id, const std::vector<Location>& locs,
                   std::vector<std::vector<unsigned char>>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < locs.size()) {
        std::size_t j = i + 1;
        std::uint64_t spanStart = locs[i].position;
        std::uint64_t spanEnd = spanStart + image::RECORD_HEADER_SIZE + locs[i].size;
        while (j < locs.size() && locs[j].position >= spanEnd && locs[j].position - spanEnd <= 4096 &&
               locs[j].position + image::RECORD_HEADER_SIZE + locs[j].size - spanStart <= (1u << 20)) {
            spanEnd = locs[j].position + image::RECORD_HEADER_SIZE + locs[j].size;
            ++j;
        }
        std::vector<unsigned char> span(static_cast<std::size_t>(spanEnd - spanStart));
        db.readAt(spanStart, span.data(), static_cast<unsigned long>(span.size()));
        for (std::size_t k = i; k < j; ++k) {
            const unsigned char* rec = span.data() + (locs[k].position - spanStart);
            if (!headerMatches(rec, id, locs[k].recordType, locs[k].size)) return false;
            out.emplace_back(rec, rec + image::RECORD_HEADER_SIZE + locs[k].size);
        }
        i = j;
    }
    return true;
}

void appendStored(AuthData& chain, const unsigned char* rec) {
    AuthData::Record r;
    std::memcpy(&r, rec, sizeof r);
    r.data = const_cast<unsigned char*>(rec + image::RECORD_HEADER_SIZE);
    chain.append(r);
}

// Where the next record goes: the end of the image, after sealing a torn tail
// (an incomplete record a crashed writer left) as an erased record, so that
// what is appended next is never read as part of it. The caller holds the
// writer lock, so no append is in flight.
std::uint64_t appendPosition(AuthBackend& db, std::uint64_t completeEnd) {
    std::uint64_t end = db.size();
    if (completeEnd >= end) return end;
    std::uint64_t torn = end - completeEnd;
    std::uint64_t fillerData = torn > image::RECORD_HEADER_SIZE ? torn - image::RECORD_HEADER_SIZE : 0;
    std::vector<unsigned char> filler(static_cast<std::size_t>(image::RECORD_HEADER_SIZE + fillerData), 0);
    image::storeI32(filler.data(), image::MARKER);
    image::storeU64(filler.data() + image::RECORD_SIZE_OFFSET, fillerData);
    db.writeAt(completeEnd, filler.data(), static_cast<unsigned long>(filler.size()));
    diag::emit("store", "AuthBackend: sealed an incomplete record of " + std::to_string(torn) +
                            " bytes at position " + std::to_string(completeEnd));
    return completeEnd + filler.size();
}

// Erases a record in place: UUID, types and name zeroed, size kept, data
// overwritten with zeros. `header` is the record's current header.
void eraseAt(AuthBackend& db, std::uint64_t position, const unsigned char* header) {
    std::uint64_t size = image::loadU64(header + image::RECORD_SIZE_OFFSET);
    std::vector<unsigned char> erased(static_cast<std::size_t>(image::RECORD_HEADER_SIZE + size), 0);
    std::memcpy(erased.data(), header, image::RECORD_HEADER_SIZE);
    image::storeI32(erased.data(), image::MARKER);
    std::memset(erased.data() + image::RECORD_UUID_OFFSET, 0, image::RECORD_ERASE_END - image::RECORD_UUID_OFFSET);
    db.writeAt(position, erased.data(), static_cast<unsigned long>(erased.size()));
}

// The name text a record contributes to the index, when it is a name record.
std::optional<std::string> indexedNameText(const unsigned char* rec) {
    int type = image::loadI32(rec + image::RECORD_TYPE_OFFSET);
    const char* field = image::nameField(type);
    std::uint64_t size = image::loadU64(rec + image::RECORD_SIZE_OFFSET);
    if (!field || uuid::uuid(rec + image::RECORD_UUID_OFFSET).empty()) return std::nullopt;
    const char* name = reinterpret_cast<const char*>(rec + image::RECORD_NAME_OFFSET);
    if (std::string_view(name, strnlen(name, image::RECORD_NAME_SIZE)) != field) return std::nullopt;
    if (size < 1 || size > schema::MAX_INDEXED_NAME) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(rec + image::RECORD_HEADER_SIZE);
    return std::string(text, strnlen(text, static_cast<std::size_t>(size)));
}

// Reads the full record (header and data) at a position.
std::vector<unsigned char> readRecord(AuthBackend& db, const Location& loc) {
    std::vector<unsigned char> rec(static_cast<std::size_t>(image::RECORD_HEADER_SIZE + loc.size));
    db.readAt(loc.position, rec.data(), static_cast<unsigned long>(rec.size()));
    return rec;
}

}  // namespace

std::uint64_t AuthBackend::prepareAppend() {
    Guard guard(*this, Exclusive);
    std::uint64_t completeEnd = 0;
    getIndex()->prepare(*this, completeEnd);
    return appendPosition(*this, completeEnd);
}

bool AuthBackend::getRecord(AuthData& chain, int recordType) {
    Guard guard(*this, Shared);
    const uuid::uuid id = chain.id();
    if (recordType != image::RECORD_ERASED) {
        RecordIndex* index = getIndex();
        index->ensureCurrent(*this);
        std::vector<Location> locs = index->locations(id);
        std::erase_if(locs, [&](const Location& l) { return l.recordType != recordType; });
        std::vector<std::vector<unsigned char>> records;
        if (readLocations(*this, id, locs, records)) {
            for (const auto& rec : records) appendStored(chain, rec.data());
            return !records.empty();
        }
        index->invalidate();  // out of step (a concurrent change elsewhere): scan instead
    }
    bool found = false;
    RecordScanner scan(*this, size());
    while (scan.next()) {
        if (scan.recordType() != recordType || !(id == scan.uuid())) continue;
        AuthData::Record r;
        std::memcpy(&r, scan.header(), sizeof r);
        r.data = const_cast<unsigned char*>(scan.data());
        chain.append(r);
        found = true;
    }
    return found;
}

void AuthBackend::createRecord(AuthData& chain, int recordType) {
    Guard guard(*this, Exclusive);
    RecordIndex* index = getIndex();
    std::uint64_t completeEnd = 0;
    std::uint64_t revision = index->prepare(*this, completeEnd);
    RecordIndex::Changes changes;
    std::uint64_t position = appendPosition(*this, completeEnd);

    std::vector<unsigned char> buffer;
    std::vector<std::size_t> offsets;
    for (AuthData* node = &chain; node; node = node->next()) {
        node->record().recordType = recordType;
        offsets.push_back(buffer.size());
        appendNode(buffer, node->record());
    }
    writeAt(position, buffer.data(), static_cast<unsigned long>(buffer.size()));
    for (std::size_t off : offsets)
        changes.appended(buffer.data() + off, position + off, buffer.data() + off + image::RECORD_HEADER_SIZE);
    index->commit(*this, revision, changes, position + buffer.size());
}

bool AuthBackend::editRecord(AuthData& chain, int recordType) {
    Guard guard(*this, Exclusive);
    RecordIndex* index = getIndex();
    std::uint64_t completeEnd = 0;
    std::uint64_t revision = index->prepare(*this, completeEnd);
    const uuid::uuid headId = chain.id();

    AuthData stored(headId);
    getRecord(stored, recordType);

    // A field can occur twice in a chain loaded from an image where an edit
    // was interrupted after appending its new value: readers use the first
    // copy, so only the first copy of each (UUID, name) in the chain counts.
    // Writing the later, stale copy too would undo the value set on the first.
    std::vector<const AuthData::Record*> fresh, changed, seen;
    for (AuthData* node = &chain; node; node = node->next()) {
        const AuthData::Record& r = node->record();
        if (r.size == 0) continue;
        bool repeated = false;
        for (const auto* earlier : seen)
            if (std::memcmp(earlier->uuid, r.uuid, 16) == 0 && std::strncmp(earlier->name, r.name, sizeof r.name) == 0)
                repeated = true;
        if (repeated) continue;
        seen.push_back(&r);
        const AuthData::Record* match = nullptr;
        for (AuthData* s = &stored; s && !match; s = s->next()) {
            const AuthData::Record& sr = s->record();
            if ((sr.data || sr.size) && std::memcmp(sr.uuid, r.uuid, 16) == 0 &&
                std::strncmp(sr.name, r.name, sizeof r.name) == 0)
                match = &sr;
        }
        if (!match)
            fresh.push_back(&r);
        else if (match->size != r.size || (r.size && std::memcmp(match->data, r.data, r.size) != 0))
            changed.push_back(&r);
    }
    if (fresh.empty() && changed.empty()) return false;

    // The object's live records, all types, kept in step with this edit: each
    // changed field's scan sees what the image holds when that scan starts.
    struct Live {
        Location loc;
        std::string name;
    };
    std::vector<Live> live;
    for (const Location& l : index->locations(headId)) live.push_back({l, index->fieldName(l.nameId)});

    RecordIndex::Changes changes;
    std::uint64_t end = appendPosition(*this, completeEnd);
    auto noteLive = [&](const AuthData::Record& r, std::uint64_t at) {
        if (headId == r.uuid && r.recordType != image::RECORD_ERASED)
            live.push_back({{at, r.size, r.recordType, 0}, std::string(nodeName(r))});
    };
    auto append = [&](const AuthData::Record& r) {
        std::vector<unsigned char> buffer;
        appendNode(buffer, r);
        writeAt(end, buffer.data(), static_cast<unsigned long>(buffer.size()));
        changes.appended(buffer.data(), end, buffer.data() + image::RECORD_HEADER_SIZE);
        noteLive(r, end);
        end += buffer.size();
    };

    if (!fresh.empty()) {
        std::vector<unsigned char> buffer;
        std::vector<std::size_t> offsets;
        for (const auto* r : fresh) {
            offsets.push_back(buffer.size());
            appendNode(buffer, *r);
        }
        writeAt(end, buffer.data(), static_cast<unsigned long>(buffer.size()));
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            std::size_t off = offsets[k];
            changes.appended(buffer.data() + off, end + off, buffer.data() + off + image::RECORD_HEADER_SIZE);
            noteLive(*fresh[k], end + off);
        }
        end += buffer.size();
    }

    for (const auto* r : changed) {
        const std::uint64_t scanLimit = end;
        std::string_view name = nodeName(*r);
        // Matching on UUID and name whatever the record type, as an edit
        // replaces every live copy of the field.
        std::vector<std::size_t> hits;
        for (std::size_t i = 0; i < live.size(); ++i)
            if (live[i].loc.position < scanLimit && live[i].loc.recordType != image::RECORD_ERASED &&
                live[i].name == name)
                hits.push_back(i);
        std::vector<std::vector<unsigned char>> olds;
        for (std::size_t i : hits) {
            std::vector<unsigned char> old = readRecord(*this, live[i].loc);
            if (!headerMatches(old.data(), headId, live[i].loc.recordType, live[i].loc.size) ||
                std::string_view(reinterpret_cast<const char*>(old.data() + image::RECORD_NAME_OFFSET),
                                 strnlen(reinterpret_cast<const char*>(old.data() + image::RECORD_NAME_OFFSET),
                                         image::RECORD_NAME_SIZE)) != name) {
                index->invalidate();
                throw AuthBackendError("editRecord: record index out of step with the image");
            }
            olds.push_back(std::move(old));
        }
        if (hits.empty()) continue;
        // The new value once, then the old copies erased from the last in
        // the image to the first: readers take a field's first copy, so
        // whenever this stops they see either the value before the edit (its
        // first copy still stands) or the new one, never a stale later copy.
        append(*r);
        std::vector<std::size_t> order(hits.size());
        for (std::size_t h = 0; h < order.size(); ++h) order[h] = h;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return live[hits[a]].loc.position > live[hits[b]].loc.position;
        });
        for (std::size_t h : order) {
            eraseAt(*this, live[hits[h]].loc.position, olds[h].data());
            changes.erased(headId, live[hits[h]].loc.position, indexedNameText(olds[h].data()));
        }
        for (auto it = hits.rbegin(); it != hits.rend(); ++it) live.erase(live.begin() + *it);
    }
    index->commit(*this, revision, changes, end);
    return true;
}

void AuthBackend::delRecord(const uuid::uuid& id, int recordType) {
    if (id.empty()) throw AuthBackendError("user info uid required!");
    Guard guard(*this, Exclusive);
    RecordIndex* index = getIndex();
    std::uint64_t completeEnd = 0;
    std::uint64_t revision = index->prepare(*this, completeEnd);
    RecordIndex::Changes changes;
    for (const Location& l : index->locations(id)) {
        if (l.recordType != recordType) continue;
        std::vector<unsigned char> rec = readRecord(*this, l);
        if (!headerMatches(rec.data(), id, recordType, l.size)) {
            index->invalidate();
            throw AuthBackendError("delRecord: record index out of step with the image");
        }
        // Each erased record's size is reported as a line of its own on
        // standard output (the default sink), which callers read.
        diag::emit("store", std::to_string(l.size), diag::Stream::Out);
        eraseAt(*this, l.position, rec.data());
        changes.erased(id, l.position, indexedNameText(rec.data()));
    }
    index->commit(*this, revision, changes, completeEnd);
}

void AuthBackend::cutBack(std::uint64_t size) {
    Guard guard(*this, Exclusive);
    const std::uint64_t end = this->size();
    if (end <= size) return;
    if (storageType == STORAGE_FILE) {
        static_cast<File*>(getBackend())->truncate(size);
    } else {
        // Without truncation: one erased record covering the appended bytes
        // (at least one record header long, as appends are whole records).
        unsigned char filler[image::RECORD_HEADER_SIZE] = {};
        image::storeI32(filler, image::MARKER);
        image::storeU64(filler + image::RECORD_SIZE_OFFSET, end - size - image::RECORD_HEADER_SIZE);
        writeAt(size, filler, sizeof filler);
    }
    newRevesion();
    getIndex()->invalidate();
}

void AuthBackend::beginAppends() {
    if (storageType == STORAGE_FILE) static_cast<File*>(getBackend())->beginAppends();
}

void AuthBackend::endAppends() {
    if (storageType == STORAGE_FILE) static_cast<File*>(getBackend())->endAppends();
}

namespace {

// Erases in place every record of `id` the index lists and `select` picks,
// after `matches` confirms the stored header still says what the index does.
// One index commit for all of them; false when nothing was erased.
template <class Select, class Matches>
bool eraseIndexedRecords(AuthBackend& db, const uuid::uuid& id, const char* who, Select select, Matches matches) {
    if (id.empty()) throw AuthBackendError("user info uid required!");
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    RecordIndex* index = db.getIndex();
    std::uint64_t completeEnd = 0;
    std::uint64_t revision = index->prepare(db, completeEnd);
    RecordIndex::Changes changes;
    for (const Location& l : index->locations(id)) {
        if (!select(*index, l)) continue;
        std::vector<unsigned char> rec = readRecord(db, l);
        if (!matches(rec.data(), l)) {
            index->invalidate();
            throw AuthBackendError(std::string(who) + ": record index out of step with the image");
        }
        eraseAt(db, l.position, rec.data());
        changes.erased(id, l.position, indexedNameText(rec.data()));
    }
    if (changes.empty()) return false;
    index->commit(db, revision, changes, completeEnd);
    return true;
}

}  // namespace

bool AuthBackend::eraseRecordsBefore(const uuid::uuid& id, int recordType, std::uint64_t limit) {
    return eraseIndexedRecords(
        *this, id, "eraseRecordsBefore",
        [&](const RecordIndex&, const Location& l) { return l.recordType == recordType && l.position < limit; },
        [&](const unsigned char* rec, const Location& l) { return headerMatches(rec, id, recordType, l.size); });
}

bool AuthBackend::eraseField(const uuid::uuid& id, const char* name) {
    const std::string_view field(name ? name : "");
    return eraseIndexedRecords(
        *this, id, "eraseField",
        [&](const RecordIndex& index, const Location& l) { return l.size != 0 && index.fieldName(l.nameId) == field; },
        [&](const unsigned char* rec, const Location& l) {
            const char* stored = reinterpret_cast<const char*>(rec + image::RECORD_NAME_OFFSET);
            return headerMatches(rec, id, l.recordType, l.size) &&
                   std::string_view(stored, strnlen(stored, image::RECORD_NAME_SIZE)) == field;
        });
}

int AuthBackend::searchValue(const char* field, const char* value) {
    Guard guard(*this, Shared);
    std::uint64_t end = size();
    RecordScanner scan(*this, end);
    std::string_view wanted(value ? value : "");
    while (scan.next()) {
        if (scan.name() != field) continue;
        const char* text = reinterpret_cast<const char*>(scan.data());
        if (std::string_view(text, strnlen(text, static_cast<std::size_t>(scan.dataSize()))) == wanted)
            return static_cast<int>(scan.position());
    }
    return static_cast<int>(std::max(end, scan.scanEnd()));
}

}  // namespace ombrel
