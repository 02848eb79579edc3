#pragma once
// The block-store wire protocol: frames, handshake and request layouts.
// Shared by the server and the client; all integers are little-endian.
//
// Frame: u32 body length, then the body. The body length never exceeds
// MAX_FRAME_BODY (HANDSHAKE_MAX_BODY before the handshake is done); a larger
// announcement closes the connection before anything is allocated.
//
// Sealed frame (after an authenticated handshake): the body is the AES-256-GCM
// ciphertext of the plain body followed by its 16-byte tag. The additional
// data is the 4 length bytes; the 12-byte nonce is the 4-byte direction label
// (NONCE_CLIENT_TO_SERVER or NONCE_SERVER_TO_CLIENT) followed by the 64-bit
// count of frames sent before it in that direction. The nonce is implicit, so
// a replayed, dropped, reordered or altered frame fails authentication and
// the connection is closed.
//
// Handshake (always plain frames):
//  1. server -> client greeting: "SFLD", protocol (1 byte), flags (bit 0:
//     authentication required), server nonce (32 bytes).
//  2. client -> server hello: protocol (1), id length (u16), id bytes, client
//     nonce (32), then, when the id is not empty, the client proof (32).
//  3. server -> client answer: status (1); when the channel is sealed the
//     server proof (32) follows, otherwise on refusal an error text.
// Proofs and keys are HMAC-SHA256 under the shared secret of the message
// label || server nonce || client nonce || id; the labels are below. The
// secret itself never crosses the wire, and both nonces are fresh per
// connection, so nothing recorded from one connection is valid on another.
//
// Request body: kind (1), store selector (1), payload. Reply body: status
// (1), payload; for an error status the payload is a message text.
//
//   kind     request payload                       reply payload (STATUS_OK)
//   PUT      group u64, index u32, version u64,    stored u8 (PUT_SUPERSEDED: a
//            fence key u64, fence u64, piece       newer version already held;
//            bytes (rest of the body)              PUT_STORED; PUT_FENCED: the
//                                                  fence is older than this
//                                                  node's, nothing changed, and
//                                                  the lowest number the node
//                                                  admits follows as u64)
//   GET      group u64                             count u32, per piece: index
//                                                  u32, version u64, tombstone u8,
//                                                  length u32, bytes
//   VERSION  group u64                             version u64 (0: none)
//   REMOVE   group u64, version u64, fence key     stored u8 (as for PUT)
//            u64, fence u64
//   PURGE    group u64, version u64                (nothing)
//   LIST     (nothing)                             count u32, per piece: group
//                                                  u64, index u32, version u64,
//                                                  tombstone u8
//   STATUS   (nothing)                             known u32, online u32 (the
//                                                  peer-status callback),
//                                                  maintenance u8, name (u16+bytes),
//                                                  site (u16+bytes), boot id u64,
//                                                  node-list digest u64 (0: none)
//   COMPACT  (nothing)                             compacted u8
//   LOCK     name (u16 + bytes), holder (16),      granted u8, fence u64 (the
//            ttl in milliseconds u32, lowest       name's number on this node);
//            fence u64, node-list digest u64       an error when the digests
//            (optional; 0: not checked)            differ
//   UNLOCK   name (u16 + bytes), holder (16)       released u8
//   LEASES   (nothing)                             count u32, per live grant:
//                                                  name (u16 + bytes), holder
//                                                  (16), ms left u32, fence u64
//   HEADS    group u64, head bytes u32, first-     count u32, per piece: index
//            piece bytes u32                       u32, version u64, tombstone u8,
//                                                  size u32 (whole piece), length
//                                                  u32, its first `length` bytes
//            (GET cut short: piece 0 keeps its first `first-piece bytes`, every
//            other piece its first `head bytes`; a prefix read needs only those)
//   RANGE    group u64, offset u32, length u32     count u32, per piece: index
//                                                  u32, version u64, tombstone u8,
//                                                  size u32 (whole piece), length
//                                                  u32, its bytes from `offset`
//            (GET of one stretch of every piece: a large object is read as
//            several stretches over several connections at once)
//   PUT_PART group u64, index u32, version u64,    stored u8: PUT_HELD while
//            piece size u32, offset u32, fence     the piece still misses
//            key u64, fence u64, the part's bytes  parts; for the part that
//            (rest of the body)                    completes it, as for PUT
//            (a large piece sent as several parts over several connections at
//            once; the node puts the parts together in place and stores the
//            piece as one PUT once every byte has come, under the fence of the
//            part that completes it; it refuses a part outside the piece or
//            overlapping a part received, and drops a piece whose parts stop
//            coming for its I/O time-out; a refused part's writer sends the
//            piece whole)
//
// Fence key 0 means an unfenced write. A fenced write is refused by a node
// that granted the lease under a higher number or accepted a write of the
// group under one; see lease_table.h. The boot id is drawn at random when a
// server starts, so a client tells a restarted node from one that stayed up;
// the node-list digest (client.h, node_list_digest) tells a node configured
// with another list of nodes.

#include <cstddef>
#include <cstdint>

namespace stripefold::wire {

inline constexpr std::size_t FRAME_LENGTH_SIZE = 4;
inline constexpr std::size_t MAX_PIECE_BYTES = std::size_t{256} << 20;
inline constexpr std::size_t MAX_FRAME_BODY = MAX_PIECE_BYTES + 64;
inline constexpr std::size_t HANDSHAKE_MAX_BODY = 1024;

inline constexpr std::uint8_t GREETING_MAGIC[4] = {'S', 'F', 'L', 'D'};
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::uint8_t FLAG_AUTH_REQUIRED = 0x01;
inline constexpr std::size_t NONCE_SIZE = 32;
inline constexpr std::size_t PROOF_SIZE = 32;
inline constexpr std::size_t GREETING_SIZE = 4 + 1 + 1 + NONCE_SIZE;
inline constexpr std::size_t MAX_CLIENT_ID = 255;

inline constexpr char LABEL_CLIENT_PROOF[] = "stripefold client proof";
inline constexpr char LABEL_SERVER_PROOF[] = "stripefold server proof";
inline constexpr char LABEL_KEY_C2S[] = "stripefold key c2s";
inline constexpr char LABEL_KEY_S2C[] = "stripefold key s2c";

inline constexpr std::size_t GCM_KEY_SIZE = 32;
inline constexpr std::size_t GCM_TAG_SIZE = 16;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::uint32_t NONCE_CLIENT_TO_SERVER = 0x43325331;  // "1S2C"
inline constexpr std::uint32_t NONCE_SERVER_TO_CLIENT = 0x53324331;  // "1C2S"

inline constexpr std::size_t REQUEST_HEADER_SIZE = 2;  // kind, store selector
inline constexpr std::size_t PUT_FIXED_SIZE = 8 + 4 + 8 + 8 + 8;
inline constexpr std::uint8_t PUT_SUPERSEDED = 0;
inline constexpr std::uint8_t PUT_STORED = 1;
inline constexpr std::uint8_t PUT_FENCED = 2;
inline constexpr std::uint8_t PUT_HELD = 3;
// A PUT_PART's fields before its fence token: as long as a PUT's fixed
// fields, so a node reads the fixed fields of both alike.
inline constexpr std::size_t PUT_PART_HEAD_SIZE = 8 + 4 + 8 + 4 + 4 + 8;
inline constexpr std::size_t LEASE_HOLDER_SIZE = 16;
inline constexpr std::size_t MAX_LEASE_NAME = 255;

enum class kind : std::uint8_t {
    put = 1,
    get = 2,
    version = 3,
    remove = 4,
    purge = 5,
    list = 6,
    status = 7,
    compact = 8,
    lock = 9,
    unlock = 10,
    leases = 11,
    heads = 12,
    range = 13,
    put_part = 14,
};

// What a node answers (bad_request) to a kind it does not know; a node of
// an earlier release answers a RANGE or a PUT_PART so.
inline constexpr char UNKNOWN_KIND_TEXT[] = "unknown request kind";

// A RANGE reply with one piece: its fixed fields before the piece's bytes
// (status, count, index, version, tombstone, size, length).
inline constexpr std::size_t RANGE_REPLY_FIXED = 1 + 4 + 4 + 8 + 1 + 4 + 4;

enum class status : std::uint8_t {
    ok = 0,
    bad_request = 1,   // malformed payload or unknown kind
    no_such_store = 2, // store selector not registered
    denied = 3,        // handshake refused
    failed = 4,        // the store failed; message follows
};

}  // namespace stripefold::wire
