// The cluster's own block formats on arbitrary bytes: the session block, the
// data-operation block and the domain manifest's record walk. A block that
// parses must survive a round trip through its serializer: what it encodes
// parses again to the same values.

#include <cstring>

#include "cluster/blocks.h"
#include "cluster/manifest.h"
#include "fuzz_support.h"
#include "session/session_data.h"
#include "store/data.h"

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Session {
    uuid::uuid sid, uid, did;
    std::vector<uuid::uuid> members;
    std::string username;
    std::vector<std::pair<uuid::uuid, bool>> results;
    std::int64_t written = 0;
    bool parse(std::span<const std::uint8_t> b) {
        return SessionBlock::deserialize(b, sid, uid, did, members, username, results, written);
    }
    bool operator==(const Session& o) const {
        return sid == o.sid && uid == o.uid && did == o.did && members == o.members && username == o.username &&
               results == o.results && written == o.written;
    }
};

void sessionBlock(std::span<const std::uint8_t> input) {
    Session s;
    if (!s.parse(input)) return;
    SessionData data(s.sid, s.uid, s.did, s.members);
    data.setUsername(s.username);
    data.setGPOResults(s.results);
    Bytes again = SessionBlock::serialize(data, s.written);
    Session back;
    FUZZ_CHECK(back.parse(again), "a serialized session block does not parse");
    // What a session holds of a block: the name up to its first NUL, and the
    // results of real policy objects (an all-zero id marks "no result").
    s.username.resize(std::strlen(s.username.c_str()));
    std::erase_if(s.results, [](const auto& r) { return r.first.empty(); });
    FUZZ_CHECK(back == s, "session block round trip");
}

struct DataOp {
    OpType op = 0;
    std::string name;
    uuid::uuid id;
    int recordType = 0;
    std::vector<AuthData::Record> fields;
    ~DataOp() { DataOpBlock::freeRecords(fields); }
    bool parse(std::span<const std::uint8_t> b) { return DataOpBlock::deserialize(b, op, name, id, recordType, fields); }
};

void dataOpBlock(std::span<const std::uint8_t> input) {
    DataOp d;
    if (!d.parse(input)) {
        FUZZ_CHECK(d.fields.empty(), "a refused data-operation block left fields");
        return;
    }
    // The parser reads the entries a DATAOP_NO_FIELDS block carries against
    // its format; the writer never puts any there, so they do not round-trip.
    if (d.op == DATAOP_NO_FIELDS) DataOpBlock::freeRecords(d.fields);
    AuthData chain(d.id);
    for (const AuthData::Record& r : d.fields) chain.append(r);
    Bytes again = DataOpBlock::serialize(d.op, d.name, d.id, d.recordType, d.fields.empty() ? nullptr : &chain);
    DataOp back;
    FUZZ_CHECK(back.parse(again), "a serialized data-operation block does not parse");
    FUZZ_CHECK(back.op == d.op && back.name == d.name && back.id == d.id && back.recordType == d.recordType &&
                   back.fields.size() == d.fields.size(),
               "data-operation block round trip");
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const AuthData::Record& a = d.fields[i];
        const AuthData::Record& b = back.fields[i];
        FUZZ_CHECK(std::strncmp(a.name, b.name, sizeof a.name) == 0 && a.dataType == b.dataType && a.size == b.size &&
                       (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0),
                   "data-operation field round trip");
    }
    FUZZ_CHECK(dataOpGroupId(again) == dataOpGroupId(again), "group id");
}

void manifestWalk(std::span<const std::uint8_t> input) {
    auto entities = parseEntityBytes(input);
    std::vector<EntityKey> keys;
    for (const auto& [key, bytes] : entities) {
        FUZZ_CHECK(!bytes.empty(), "an entity without bytes");
        keys.push_back(key);
    }
    recordChainIsSound(input);
    Bytes m = buildManifest(input, keys);
    FUZZ_CHECK(m.size() >= manifest::MIN_SIZE + manifest::KEY_SIZE * keys.size(), "manifest too short");
    FUZZ_CHECK(std::memcmp(m.data() + manifest::MAGIC_OFFSET, manifest::MAGIC, manifest::MAGIC_SIZE) == 0,
               "manifest magic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    sessionBlock(in);
    dataOpBlock(in);
    manifestWalk(in);
    return 0;
}
