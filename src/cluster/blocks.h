#pragma once
// The byte formats the cluster itself stores in the block store besides the
// record-store data: the session block (one per session, store 1) and the
// data-operation block (one replicated change of one object, store 0), and
// the group id a session's block lives under. Every reader and writer of
// these formats uses the constants below.
//
// All integers are little-endian; a UUID is its 16 raw bytes.
//
// Session block, exactly 72 + 16M + U + 17G bytes:
//   offset            size  field
//   0                 4     magic "SESB"
//   4                 16    session id
//   20                16    user id
//   36                16    domain id
//   52                4     member count M (signed 32-bit)
//   56                16M   member group ids
//   56+16M            4     user-name length U (unsigned 32-bit)
//   60+16M            U     user-name bytes (no terminator)
//   60+16M+U          4     policy-result count G (signed 32-bit)
//   64+16M+U          17G   policy id (16) + value byte (1 true, 0 false)
//   64+16M+U+17G      8     write time, seconds since 1970 UTC (signed 64-bit)
// Older blocks end after the user name (no results, no time) or after the
// results (no time); both still parse.
//
// Data-operation block:
//   0      1    operation code
//   1      4    name length L
//   5      L    name bytes
//   5+L    16   record id
//   21+L   4    record type (signed 32-bit)
//   25+L   4    field count F
//   29+L   ...  F entries: field name (255 bytes, NUL-padded), data type
//               (signed 32-bit), data length D (unsigned 32-bit), D bytes
// Operation code DATAOP_NO_FIELDS always carries F = 0.
//
// The parsers never read past the end of their input and answer malformed
// input with false; a refused parse may leave out-parameters partly filled.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"
#include "store/data.h"

namespace ombrel {

class SessionData;

// ---- session block ----
inline constexpr char SESSION_MAGIC[4] = {'S', 'E', 'S', 'B'};
inline constexpr std::size_t SESB_OFF_MAGIC = 0;
inline constexpr std::size_t SESB_OFF_SID = 4;
inline constexpr std::size_t SESB_OFF_UID = 20;
inline constexpr std::size_t SESB_OFF_DID = 36;
inline constexpr std::size_t SESB_OFF_MEMBER_COUNT = 52;
inline constexpr std::size_t SESB_OFF_MEMBERS = 56;
inline constexpr std::size_t SESB_MIN_SIZE = 60;      // shortest block that can parse (M = 0, U = 0)
inline constexpr std::size_t SESB_EMPTY_SIZE = 72;    // M = 0, U = 0, G = 0, with the time
inline constexpr std::size_t SESB_MEMBER_SIZE = 16;
inline constexpr std::size_t SESB_RESULT_SIZE = 17;
inline constexpr std::size_t SESB_TIME_SIZE = 8;

// ---- data-operation block ----
using OpType = std::uint8_t;
inline constexpr OpType DATAOP_NO_FIELDS = 3;         // carries no field entries
inline constexpr std::size_t DATAOP_OFF_CODE = 0;
inline constexpr std::size_t DATAOP_OFF_NAME_LENGTH = 1;
inline constexpr std::size_t DATAOP_OFF_NAME = 5;     // + 0: name bytes
inline constexpr std::size_t DATAOP_ID_SIZE = 16;
inline constexpr std::size_t DATAOP_ENTRY_NAME_SIZE = 255;
inline constexpr std::size_t DATAOP_ENTRY_FIXED_SIZE = DATAOP_ENTRY_NAME_SIZE + 4 + 4;  // 263
inline constexpr std::int32_t DATAOP_RECORD_MARKER = 254;

// Prefix byte of the digest input of a session's group id.
inline constexpr std::uint8_t SESSION_GROUP_PREFIX = 0xFF;

class OMBREL_API SessionBlock {
public:
    // The block of a session; its write time is the wall clock now.
    static std::vector<std::uint8_t> serialize(const SessionData& session);
    // The same with a given write time (seconds since 1970 UTC).
    static std::vector<std::uint8_t> serialize(const SessionData& session, std::int64_t written);
    // Parses a block. `written` is set to 0 first and stays 0 for a block
    // without a time.
    static bool deserialize(std::span<const std::uint8_t> block, uuid::uuid& sid, uuid::uuid& uid, uuid::uuid& did,
                            std::vector<uuid::uuid>& members, std::string& username,
                            std::vector<std::pair<uuid::uuid, bool>>& gpoResults, std::int64_t& written);
};

class OMBREL_API DataOpBlock {
public:
    // `record` (may be null) is one object's chain; its records become the
    // field entries in chain order. Code DATAOP_NO_FIELDS writes none.
    static std::vector<std::uint8_t> serialize(OpType op, const std::string& name, uuid::uuid id, int recordType,
                                               const AuthData* record);
    // Parses a block. Every appended record's `data` is a new[] copy of its
    // bytes (one spare NUL byte after them) owned by the caller: release them
    // with freeRecords. `fields` is emptied first and left empty when the
    // block is refused.
    static bool deserialize(std::span<const std::uint8_t> block, OpType& op, std::string& name, uuid::uuid& id,
                            int& recordType, std::vector<AuthData::Record>& fields);
    // delete[]s every record's data and empties the vector.
    static void freeRecords(std::vector<AuthData::Record>& fields);
};

// The group id of a data-operation block: the first 8 bytes (big-endian) of
// the SHA-256 of the whole block.
OMBREL_API std::uint64_t dataOpGroupId(std::span<const std::uint8_t> block);

// The group id of a session's block: the first 8 bytes (big-endian) of the
// SHA-256 of 0xFF followed by the 16 id bytes. Cached in g_sgidCache.
OMBREL_API std::uint64_t sidGroupId(const uuid::uuid& sid);

// Session id -> group id, filled by sidGroupId and never emptied while the
// process runs. Guarded by g_sgidCacheMtx; nothing else is locked while it
// is held.
OMBREL_API extern std::unordered_map<uuid::uuid, std::uint64_t, uuid::hash> g_sgidCache;
OMBREL_API extern std::mutex g_sgidCacheMtx;

}  // namespace ombrel
