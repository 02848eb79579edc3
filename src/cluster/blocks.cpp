#include "cluster/blocks.h"

#include <cstring>
#include <ctime>

#include "platform/wirelay/bytes.h"
#include "platform/wirelay/crypto/sha256.h"
#include "session/session_data.h"

namespace ombrel {

std::unordered_map<uuid::uuid, std::uint64_t, uuid::hash> g_sgidCache;
std::mutex g_sgidCacheMtx;

namespace {

using wirelay::byte_reader;
using wirelay::byte_writer;

void putId(byte_writer& w, const uuid::uuid& u) { w.raw(u.bytes(), uuid::uuid::SIZE); }
uuid::uuid takeId(byte_reader& r) { return uuid::uuid(r.raw(uuid::uuid::SIZE).data()); }
std::int32_t takeI32(byte_reader& r) { return static_cast<std::int32_t>(r.u32()); }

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
    byte_writer w(out);
    w.raw(SESSION_MAGIC, sizeof SESSION_MAGIC);
    putId(w, sid);
    putId(w, uid);
    putId(w, did);
    w.u32(static_cast<std::uint32_t>(members.size()));
    for (const auto& m : members) putId(w, m);
    w.u32(static_cast<std::uint32_t>(nameLength));
    w.raw(name, nameLength);
    w.u32(static_cast<std::uint32_t>(results.size()));
    for (const auto& [gpo, value] : results) {
        putId(w, gpo);
        w.u8(value ? 1 : 0);
    }
    w.u64(static_cast<std::uint64_t>(written));
    return out;
}

bool SessionBlock::deserialize(std::span<const std::uint8_t> block, uuid::uuid& sid, uuid::uuid& uid, uuid::uuid& did,
                               std::vector<uuid::uuid>& members, std::string& username,
                               std::vector<std::pair<uuid::uuid, bool>>& gpoResults, std::int64_t& written) {
    written = 0;
    if (block.size() < SESB_MIN_SIZE || std::memcmp(block.data(), SESSION_MAGIC, sizeof SESSION_MAGIC) != 0)
        return false;
    // Every read below is asked for with have() first (the fixed part by
    // the size test above), so a short block is refused, never thrown on.
    byte_reader r(block.subspan(SESB_OFF_SID));
    sid = takeId(r);
    uid = takeId(r);
    did = takeId(r);
    const std::int32_t memberCount = takeI32(r);
    members.clear();
    for (std::int32_t i = 0; i < memberCount; ++i) {
        if (!r.have(SESB_MEMBER_SIZE)) return false;
        members.push_back(takeId(r));
    }
    if (!r.have(4)) return false;
    const std::uint32_t nameLength = r.u32();
    if (!r.have(nameLength)) return false;
    const auto name = r.raw(nameLength);
    username.assign(reinterpret_cast<const char*>(name.data()), name.size());
    gpoResults.clear();
    if (r.have(4)) {
        const std::int32_t resultCount = takeI32(r);
        for (std::int32_t i = 0; i < resultCount; ++i) {
            if (!r.have(SESB_RESULT_SIZE)) return false;
            uuid::uuid gpo = takeId(r);
            gpoResults.emplace_back(gpo, r.u8() != 0);
        }
        if (r.have(SESB_TIME_SIZE)) written = static_cast<std::int64_t>(r.u64());
    }
    return true;
}

std::vector<std::uint8_t> DataOpBlock::serialize(OpType op, const std::string& name, uuid::uuid id, int recordType,
                                                 const AuthData* record) {
    std::vector<std::uint8_t> out;
    byte_writer w(out);
    w.u8(op);
    w.u32(static_cast<std::uint32_t>(name.size()));
    w.raw(name.data(), name.size());
    putId(w, id);
    w.u32(static_cast<std::uint32_t>(recordType));
    std::vector<const AuthData::Record*> fields;
    if (op != DATAOP_NO_FIELDS && record != nullptr) {
        for (const AuthData* node = record; node != nullptr; node = node->next())
            if (!node->empty()) fields.push_back(&node->record());
    }
    w.u32(static_cast<std::uint32_t>(fields.size()));
    for (const AuthData::Record* f : fields) {
        static_assert(sizeof f->name == DATAOP_ENTRY_NAME_SIZE);
        w.raw(f->name, DATAOP_ENTRY_NAME_SIZE);
        w.u32(static_cast<std::uint32_t>(f->dataType));
        const auto length = static_cast<std::uint32_t>(f->size);  // the low 32 bits
        w.u32(length);
        if (length > 0) w.raw(f->data, length);
    }
    return out;
}

bool DataOpBlock::deserialize(std::span<const std::uint8_t> block, OpType& op, std::string& name, uuid::uuid& id,
                              int& recordType, std::vector<AuthData::Record>& fields) {
    if (block.size() <= 4) return false;
    // As above: each read is asked for with have() first.
    byte_reader r(block);
    op = r.u8();
    const std::uint32_t nameLength = r.u32();
    if (!r.have(nameLength)) return false;
    const auto text = r.raw(nameLength);
    name.assign(reinterpret_cast<const char*>(text.data()), text.size());
    if (!r.have(DATAOP_ID_SIZE)) return false;
    id = takeId(r);
    if (!r.have(4)) return false;
    recordType = takeI32(r);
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
        std::memcpy(rec.name, r.raw(DATAOP_ENTRY_NAME_SIZE).data(), sizeof rec.name);
        rec.name[sizeof rec.name - 1] = '\0';
        rec.dataType = takeI32(r);
        const std::uint32_t length = r.u32();
        if (!r.have(length)) return refuse();
        rec.size = length;
        rec.data = new unsigned char[std::size_t{length} + 1];
        std::memcpy(rec.data, r.raw(length).data(), length);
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
    return wirelay::first_u64_be(wirelay::sha256_hash(block));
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
    const std::uint64_t value = wirelay::first_u64_be(wirelay::sha256_hash(input));
    std::lock_guard lock(g_sgidCacheMtx);
    return g_sgidCache.emplace(sid, value).first->second;
}

}  // namespace ombrel
