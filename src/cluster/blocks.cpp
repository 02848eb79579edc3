#include "cluster/blocks.h"

#include <cstring>
#include <ctime>

#include "platform/wirelay/crypto/sha256.h"
#include "session/session_data.h"

namespace ombrel {

std::unordered_map<uuid::uuid, std::uint64_t, uuid::hash> g_sgidCache;
std::mutex g_sgidCacheMtx;

namespace {

// Little-endian writer onto a growing byte vector.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) {
        auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    void id(const uuid::uuid& u) { bytes(u.bytes(), uuid::uuid::SIZE); }

private:
    std::vector<std::uint8_t>& out_;
};

// Bounds-checked little-endian reader; every read first asks have().
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in, std::size_t pos = 0) : in_(in), pos_(pos) {}
    bool have(std::size_t n) const { return pos_ <= in_.size() && in_.size() - pos_ >= n; }
    std::size_t pos() const { return pos_; }
    std::uint8_t u8() { return in_[pos_++]; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{in_[pos_ + i]} << (8 * i);
        pos_ += 4;
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
        pos_ += 8;
        return static_cast<std::int64_t>(v);
    }
    uuid::uuid id() {
        uuid::uuid u(in_.data() + pos_);
        pos_ += uuid::uuid::SIZE;
        return u;
    }
    const std::uint8_t* take(std::size_t n) {
        const std::uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_;
};

std::uint64_t firstEightBigEndian(const std::vector<std::uint8_t>& digest) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return v;
}

}  // namespace

std::vector<std::uint8_t> SessionBlock::serialize(const SessionData& session) {
    return serialize(session, static_cast<std::int64_t>(std::time(nullptr)));
}

std::vector<std::uint8_t> SessionBlock::serialize(const SessionData& session, std::int64_t written) {
    uuid::uuid sid, uid, did;
    session.getSid(sid);
    session.getUid(uid);
    session.getDid(did);
    std::vector<uuid::uuid> members;
    session.getMembers(members);
    std::vector<std::pair<uuid::uuid, bool>> results;
    session.getGPOResults(results);
    const char* name = session.getUsername();
    const std::size_t nameLength = std::strlen(name);  // up to the first NUL

    std::vector<std::uint8_t> out;
    out.reserve(SESB_EMPTY_SIZE + SESB_MEMBER_SIZE * members.size() + nameLength + SESB_RESULT_SIZE * results.size());
    Writer w(out);
    w.bytes(SESSION_MAGIC, sizeof SESSION_MAGIC);
    w.id(sid);
    w.id(uid);
    w.id(did);
    w.i32(static_cast<std::int32_t>(members.size()));
    for (const auto& m : members) w.id(m);
    w.u32(static_cast<std::uint32_t>(nameLength));
    w.bytes(name, nameLength);
    w.i32(static_cast<std::int32_t>(results.size()));
    for (const auto& [gpo, value] : results) {
        w.id(gpo);
        w.u8(value ? 1 : 0);
    }
    w.i64(written);
    return out;
}

bool SessionBlock::deserialize(std::span<const std::uint8_t> block, uuid::uuid& sid, uuid::uuid& uid, uuid::uuid& did,
                               std::vector<uuid::uuid>& members, std::string& username,
                               std::vector<std::pair<uuid::uuid, bool>>& gpoResults, std::int64_t& written) {
    written = 0;
    if (block.size() < SESB_MIN_SIZE || std::memcmp(block.data(), SESSION_MAGIC, sizeof SESSION_MAGIC) != 0)
        return false;
    Reader r(block, SESB_OFF_SID);
    sid = r.id();
    uid = r.id();
    did = r.id();
    const std::int32_t memberCount = r.i32();
    members.clear();
    for (std::int32_t i = 0; i < memberCount; ++i) {
        if (!r.have(SESB_MEMBER_SIZE)) return false;
        members.push_back(r.id());
    }
    if (!r.have(4)) return false;
    const std::uint32_t nameLength = r.u32();
    if (!r.have(nameLength)) return false;
    const auto* name = r.take(nameLength);
    username.assign(reinterpret_cast<const char*>(name), nameLength);
    gpoResults.clear();
    if (r.have(4)) {
        const std::int32_t resultCount = r.i32();
        for (std::int32_t i = 0; i < resultCount; ++i) {
            if (!r.have(SESB_RESULT_SIZE)) return false;
            uuid::uuid gpo = r.id();
            gpoResults.emplace_back(gpo, r.u8() != 0);
        }
        if (r.have(SESB_TIME_SIZE)) written = r.i64();
    }
    return true;
}

std::vector<std::uint8_t> DataOpBlock::serialize(OpType op, const std::string& name, uuid::uuid id, int recordType,
                                                 const AuthData* record) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u8(op);
    w.u32(static_cast<std::uint32_t>(name.size()));
    w.bytes(name.data(), name.size());
    w.id(id);
    w.i32(recordType);
    std::vector<const AuthData::Record*> fields;
    if (op != DATAOP_NO_FIELDS && record != nullptr) {
        for (const AuthData* node = record; node != nullptr; node = node->next())
            if (!node->empty()) fields.push_back(&node->record());
    }
    w.u32(static_cast<std::uint32_t>(fields.size()));
    for (const AuthData::Record* f : fields) {
        static_assert(sizeof f->name == DATAOP_ENTRY_NAME_SIZE);
        w.bytes(f->name, DATAOP_ENTRY_NAME_SIZE);
        w.i32(f->dataType);
        const auto length = static_cast<std::uint32_t>(f->size);  // the low 32 bits
        w.u32(length);
        if (length > 0) w.bytes(f->data, length);
    }
    return out;
}

bool DataOpBlock::deserialize(std::span<const std::uint8_t> block, OpType& op, std::string& name, uuid::uuid& id,
                              int& recordType, std::vector<AuthData::Record>& fields) {
    if (block.size() <= 4) return false;
    Reader r(block);
    op = r.u8();
    const std::uint32_t nameLength = r.u32();
    if (!r.have(nameLength)) return false;
    const auto* text = r.take(nameLength);
    name.assign(reinterpret_cast<const char*>(text), nameLength);
    if (!r.have(DATAOP_ID_SIZE)) return false;
    id = r.id();
    if (!r.have(4)) return false;
    recordType = r.i32();
    if (!r.have(4)) return false;
    const std::uint32_t count = r.u32();
    freeRecords(fields);
    // A refused entry releases what was already copied, so nothing leaks.
    auto refuse = [&fields] {
        freeRecords(fields);
        return false;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!r.have(DATAOP_ENTRY_FIXED_SIZE)) return refuse();
        AuthData::Record rec{};
        rec.marker = DATAOP_RECORD_MARKER;
        std::memcpy(rec.uuid, id.bytes(), sizeof rec.uuid);
        rec.recordType = recordType;
        std::memcpy(rec.name, r.take(DATAOP_ENTRY_NAME_SIZE), sizeof rec.name);
        rec.name[sizeof rec.name - 1] = '\0';
        rec.dataType = r.i32();
        const std::uint32_t length = r.u32();
        if (!r.have(length)) return refuse();
        rec.size = length;
        rec.data = new unsigned char[std::size_t{length} + 1];
        std::memcpy(rec.data, r.take(length), length);
        rec.data[length] = 0;
        rec.reserved = 0;
        fields.push_back(rec);
    }
    return true;
}

void DataOpBlock::freeRecords(std::vector<AuthData::Record>& fields) {
    for (auto& f : fields) delete[] f.data;
    fields.clear();
}

std::uint64_t dataOpGroupId(std::span<const std::uint8_t> block) {
    return firstEightBigEndian(wirelay::sha256_hash(block));
}

std::uint64_t sidGroupId(const uuid::uuid& sid) {
    {
        std::lock_guard lock(g_sgidCacheMtx);
        auto it = g_sgidCache.find(sid);
        if (it != g_sgidCache.end()) return it->second;
    }
    std::uint8_t input[1 + uuid::uuid::SIZE];
    input[0] = SESSION_GROUP_PREFIX;
    std::memcpy(input + 1, sid.bytes(), uuid::uuid::SIZE);
    const std::uint64_t value = firstEightBigEndian(wirelay::sha256_hash(input));
    std::lock_guard lock(g_sgidCacheMtx);
    return g_sgidCache.emplace(sid, value).first->second;
}

}  // namespace ombrel
