#include "store/index.h"

#include <algorithm>
#include <cstring>

#include "store/backend.h"
#include "store/image_format.h"
#include "store/scanner.h"

namespace ombrel {

std::unordered_map<std::string, std::unique_ptr<RecordIndex>> g_indexMap;
std::mutex g_indexMapMutex;

RecordIndex* getIndex(const std::string& key) {
    std::lock_guard lock(g_indexMapMutex);
    auto& slot = g_indexMap[key];
    if (!slot) slot = std::make_unique<RecordIndex>();
    return slot.get();
}

void dropIndex(const std::string& key) {
    std::lock_guard lock(g_indexMapMutex);
    g_indexMap.erase(key);
}

namespace {

using schema::MAX_INDEXED_NAME;

bool isNameRecord(int recordType, const unsigned char* uuidBytes, std::string_view fieldName) {
    if (recordType < 1 || recordType > image::RECORD_TYPE_MAX) return false;
    if (uuid::uuid(uuidBytes).empty()) return false;
    return fieldName == image::nameField(recordType);
}

// The name text of a name record with `size` data bytes, when it gives a
// name entry: the bytes up to the first NUL (or all of them).
std::optional<std::string> nameText(const unsigned char* data, std::uint64_t size) {
    if (size < 1 || size > MAX_INDEXED_NAME) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(data);
    return std::string(text, strnlen(text, static_cast<std::size_t>(size)));
}

std::string_view headerName(const unsigned char* header) {
    const char* n = reinterpret_cast<const char*>(header + image::RECORD_NAME_OFFSET);
    return std::string_view(n, strnlen(n, image::RECORD_NAME_SIZE));
}

}  // namespace

std::size_t RecordIndex::NameKeyHash::operator()(const NameKey& key) const {
    auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.recordType));
    return t ^ (0x9e3779b9ULL + (t << 6) + (t >> 2) + std::hash<std::string>{}(key.name));
}

std::size_t RecordIndex::UuidTypeKeyHash::operator()(const UuidTypeKey& key) const {
    std::uint64_t h = uuid::foldBytes(key.id.bytes());
    auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.recordType));
    return h ^ (0x9e3779b9ULL + (h << 6) + (h >> 2) + t);
}

RecordIndex::RecordIndex() = default;

void RecordIndex::build(AuthBackend& db) {
    std::lock_guard lock(mutex_);
    buildLocked(db);
}

void RecordIndex::noteRevisionRaised(std::uint64_t before, std::uint64_t after) {
    std::lock_guard lock(mutex_);
    if (valid_ && revision_ == before) revision_ = after;
}

void RecordIndex::ensureCurrent(AuthBackend& db) {
    std::lock_guard lock(mutex_);
    if (!valid_ || revision_ != db.getRevesion()) buildLocked(db);
}

std::uint64_t RecordIndex::prepare(AuthBackend& db, std::uint64_t& completeEnd) {
    std::lock_guard lock(mutex_);
    // An image shorter than what was indexed was cut behind our back.
    if (!valid_ || revision_ != db.getRevesion() || db.size() < completeEnd_) buildLocked(db);
    completeEnd = completeEnd_;
    return revision_;
}

void RecordIndex::clearMaps() {
    names_.clear();
    holders_.clear();
    uuids_.clear();
    byType_.clear();
    objects_.clear();
    nameRecordCount_.clear();
}

void RecordIndex::setUuidEntry(const uuid::uuid& id, int recordType, std::uint64_t position) {
    auto [it, inserted] = uuids_.try_emplace({id, recordType}, UuidEntry{position, 0});
    if (!inserted) {
        it->second.position = position;
        return;
    }
    auto& list = byType_[recordType];
    it->second.slot = static_cast<std::uint32_t>(list.size());
    list.push_back(id);
}

void RecordIndex::eraseUuidEntry(const uuid::uuid& id, int recordType) {
    auto it = uuids_.find({id, recordType});
    if (it == uuids_.end()) return;
    auto& list = byType_[recordType];
    std::uint32_t slot = it->second.slot;
    if (slot + 1 != list.size()) {
        list[slot] = list.back();
        uuids_.at({list[slot], recordType}).slot = slot;
    }
    list.pop_back();
    uuids_.erase(it);
}

void RecordIndex::buildLocked(AuthBackend& db) {
    clearMaps();
    // The revision is read before the scan: a change made during the scan
    // then shows as a newer revision and causes another rebuild.
    std::uint64_t revision = db.getRevesion();
    RecordScanner scan(db, db.size());
    while (scan.next()) {
        int type = scan.recordType();
        if (type == image::RECORD_ERASED) continue;
        uuid::uuid id(scan.uuid());
        objects_[id].push_back({scan.position(), scan.dataSize(), type, internName(scan.name())});
        if (!isNameRecord(type, scan.uuid(), scan.name())) continue;
        setUuidEntry(id, type, scan.position());
        if (auto text = nameText(scan.data(), scan.dataSize())) {
            NameKey key{type, std::move(*text)};
            ++nameRecordCount_[key];
            addHolder(key, id);
            names_[std::move(key)] = id;
        }
    }
    completeEnd_ = scan.scanEnd();
    revision_ = revision;
    valid_ = true;
}

std::uint32_t RecordIndex::internName(std::string_view name) {
    auto it = fieldIds_.find(std::string(name));
    if (it != fieldIds_.end()) return it->second;
    auto id = static_cast<std::uint32_t>(fieldNames_.size());
    fieldNames_.emplace_back(name);
    fieldIds_.emplace(std::string(name), id);
    return id;
}

std::string RecordIndex::fieldName(std::uint32_t nameId) const {
    std::lock_guard lock(mutex_);
    return fieldNames_.at(nameId);
}

void RecordIndex::addEntry(const uuid::uuid& id, int recordType, const char* name, unsigned long position) {
    std::lock_guard lock(mutex_);
    setUuidEntry(id, recordType, position);
    if (name) {
        addHolder({recordType, name}, id);
        names_[{recordType, name}] = id;
    }
}

void RecordIndex::removeEntry(const uuid::uuid& id, int recordType) {
    std::lock_guard lock(mutex_);
    eraseUuidEntry(id, recordType);
    for (auto it = names_.begin(); it != names_.end(); ++it) {
        if (it->first.recordType == recordType && it->second == id) {
            names_.erase(it);
            break;
        }
    }
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->first.recordType == recordType) it->second.drop(id);
        it = it->second.list.empty() ? holders_.erase(it) : std::next(it);
    }
}

namespace {
constexpr std::size_t SLOT_MAP_FROM = 8;
}

std::pair<uuid::uuid, std::uint32_t>* RecordIndex::Holders::find(const uuid::uuid& id) {
    if (!slot.empty()) {
        auto it = slot.find(id);
        return it == slot.end() ? nullptr : &list[it->second];
    }
    for (auto& h : list)
        if (h.first == id) return &h;
    return nullptr;
}

void RecordIndex::Holders::reslot() {
    slot.clear();
    if (list.size() < SLOT_MAP_FROM) return;
    for (std::size_t i = 0; i < list.size(); ++i) slot[list[i].first] = i;
}

void RecordIndex::Holders::add(const uuid::uuid& id) {
    if (auto* h = find(id)) {
        ++h->second;
        return;
    }
    list.emplace_back(id, 1);
    if (!slot.empty())
        slot[id] = list.size() - 1;
    else if (list.size() >= SLOT_MAP_FROM)
        reslot();
}

void RecordIndex::Holders::remove(const uuid::uuid& id) {
    auto* h = find(id);
    if (!h || --h->second > 0) return;
    const std::size_t at = static_cast<std::size_t>(h - list.data());
    list[at] = list.back();
    list.pop_back();
    if (slot.empty()) return;
    slot.erase(id);
    if (at < list.size()) slot[list[at].first] = at;
}

void RecordIndex::Holders::drop(const uuid::uuid& id) {
    if (!find(id)) return;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& h) { return h.first == id; }), list.end());
    reslot();
}

void RecordIndex::addHolder(const NameKey& key, const uuid::uuid& id) { holders_[key].add(id); }

void RecordIndex::removeHolder(const NameKey& key, const uuid::uuid& id) {
    auto it = holders_.find(key);
    if (it == holders_.end()) return;
    it->second.remove(id);
    if (it->second.list.empty()) holders_.erase(it);
}

void RecordIndex::findAllByName(int recordType, const std::string& name, std::vector<uuid::uuid>& out) const {
    std::lock_guard lock(mutex_);
    auto it = holders_.find({recordType, name});
    if (it == holders_.end()) return;
    for (const auto& [holder, count] : it->second.list) out.push_back(holder);
}

bool RecordIndex::findByName(int recordType, const char* /*field*/, const std::string& name, uuid::uuid& out) {
    std::lock_guard lock(mutex_);
    auto it = names_.find({recordType, name});
    if (it == names_.end()) return false;
    out = it->second;
    return true;
}

bool RecordIndex::findByUuid(int recordType, const uuid::uuid& id) const {
    std::lock_guard lock(mutex_);
    return uuids_.count({id, recordType}) != 0;
}

unsigned long RecordIndex::findOffset(const uuid::uuid& id, int recordType) const {
    std::lock_guard lock(mutex_);
    auto it = uuids_.find({id, recordType});
    return it == uuids_.end() ? 0 : static_cast<unsigned long>(it->second.position);
}

void RecordIndex::listByType(int recordType, std::vector<uuid::uuid>& out) const {
    std::lock_guard lock(mutex_);
    auto it = byType_.find(recordType);
    if (it == byType_.end()) return;
    out.insert(out.end(), it->second.begin(), it->second.end());
}

void RecordIndex::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
}

bool RecordIndex::valid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void RecordIndex::followRevision(std::uint64_t before, std::uint64_t after) {
    std::lock_guard lock(mutex_);
    if (valid_ && revision_ == before && after == before + 1) revision_ = after;
}

std::uint64_t RecordIndex::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

std::vector<RecordIndex::Location> RecordIndex::locations(const uuid::uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(id);
    return it == objects_.end() ? std::vector<Location>{} : it->second;
}

void RecordIndex::Changes::appended(const unsigned char* header, std::uint64_t position, const unsigned char* data) {
    Appended a{std::vector<unsigned char>(header, header + image::RECORD_HEADER_SIZE), position, std::nullopt};
    int type = image::loadI32(header + image::RECORD_TYPE_OFFSET);
    if (isNameRecord(type, header + image::RECORD_UUID_OFFSET, headerName(header)))
        a.nameText = nameText(data, image::loadU64(header + image::RECORD_SIZE_OFFSET));
    order.push_back({true, appends.size()});
    appends.push_back(std::move(a));
}

void RecordIndex::Changes::erased(const uuid::uuid& id, std::uint64_t position, std::optional<std::string> text) {
    order.push_back({false, erases.size()});
    erases.push_back({id, position, std::move(text)});
}

void RecordIndex::commit(AuthBackend& db, std::uint64_t before, const Changes& changes, std::uint64_t newEnd) {
    std::lock_guard lock(mutex_);
    bool current = valid_ && revision_ == before;
    db.newRevesion();
    if (!current) {
        valid_ = false;
        return;
    }
    for (const auto& change : changes.order) {
        if (change.isAppend)
            applyAppend(changes.appends[change.index]);
        else
            applyErase(changes.erases[change.index]);
    }
    std::uint64_t after = db.getRevesion();
    if (after != before + 1) valid_ = false;
    revision_ = after;
    completeEnd_ = newEnd;
}

void RecordIndex::applyAppend(const Changes::Appended& a) {
    const unsigned char* h = a.header.data();
    int type = image::loadI32(h + image::RECORD_TYPE_OFFSET);
    if (type == image::RECORD_ERASED) return;
    uuid::uuid id(h + image::RECORD_UUID_OFFSET);
    std::string_view name = headerName(h);
    objects_[id].push_back({a.position, image::loadU64(h + image::RECORD_SIZE_OFFSET), type, internName(name)});
    if (!isNameRecord(type, h + image::RECORD_UUID_OFFSET, name)) return;
    setUuidEntry(id, type, a.position);
    if (a.nameText) {
        NameKey key{type, *a.nameText};
        ++nameRecordCount_[key];
        addHolder(key, id);
        names_[std::move(key)] = id;
    }
}

void RecordIndex::applyErase(const Changes::Erased& e) {
    auto obj = objects_.find(e.id);
    if (obj == objects_.end()) return;
    auto& locs = obj->second;
    auto loc = std::find_if(locs.begin(), locs.end(), [&](const Location& l) { return l.position == e.position; });
    if (loc == locs.end()) return;
    int type = loc->recordType;
    const std::string& field = fieldNames_[loc->nameId];
    bool nameRecord = isNameRecord(type, e.id.bytes(), field);
    locs.erase(loc);
    if (locs.empty()) objects_.erase(obj);
    if (!nameRecord) return;
    refreshNamePosition(e.id, type);
    if (!e.nameText) return;
    NameKey key{type, *e.nameText};
    auto count = nameRecordCount_.find(key);
    std::uint32_t left = 0;
    if (count != nameRecordCount_.end()) {
        left = count->second ? count->second - 1 : 0;
        if (left == 0)
            nameRecordCount_.erase(count);
        else
            count->second = left;
    }
    removeHolder(key, e.id);
    auto named = names_.find(key);
    if (named == names_.end() || !(named->second == e.id)) return;
    if (left == 0) {
        names_.erase(named);
    } else if (auto h = holders_.find(key); type == image::RECORD_SERVICE && h != holders_.end()) {
        // Services share names across hosts: any remaining holder will do.
        named->second = h->second.list.front().first;
    } else {
        valid_ = false;  // another record carries this name: let a rebuild decide which one is last
    }
}

void RecordIndex::refreshNamePosition(const uuid::uuid& id, int recordType) {
    auto obj = objects_.find(id);
    const char* field = image::nameField(recordType);
    if (obj != objects_.end()) {
        for (auto it = obj->second.rbegin(); it != obj->second.rend(); ++it) {
            if (it->recordType == recordType && fieldNames_[it->nameId] == field) {
                setUuidEntry(id, recordType, it->position);
                return;
            }
        }
    }
    eraseUuidEntry(id, recordType);
}

}  // namespace ombrel
