#pragma once
// stripefold::piece_assembly — pieces a server receives in parts over
// several connections at once (PUT_PART), put together before they are
// stored.
//
// Each part arrives in a buffer of its own that grows as its bytes come (so
// an announced size alone never makes the node allocate), and is added
// once it is whole. A part outside its piece, overlapping a part added
// before, or naming another size for the piece is refused. The part that
// completes the piece gets the whole piece, to store as a PUT of it would
// be stored, fence check included. A piece whose parts stop coming is
// dropped after `timeout` without a part added; while the parts held take
// more than `max_bytes` in all, further parts are refused (their writer
// then sends the piece whole). Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/stripefold/block_store.h"

namespace stripefold {

class piece_assembly {
public:
    using clock = std::chrono::steady_clock;
    struct key {
        std::uint8_t selector = 0;
        std::uint64_t group = 0;
        std::uint32_t index = 0;
        std::uint64_t version = 0;
        bool operator<(const key& o) const {
            return std::tie(selector, group, index, version) < std::tie(o.selector, o.group, o.index, o.version);
        }
    };
    enum class outcome {
        refused,   // *why says why; nothing changed
        held,      // added; the piece still misses parts
        complete,  // added, and the piece is whole: in *whole
    };

    piece_assembly(std::chrono::milliseconds timeout, std::size_t max_bytes);

    // Adds `part`, bytes [offset, offset + part.size()) of the piece `of`
    // of `size` bytes. Takes part's buffer and leaves another one in its
    // place (any size, any content), as block_store::put_taking does.
    outcome add(const key& of, std::size_t size, std::size_t offset, bytes& part, clock::time_point now,
                bytes* whole, std::string* why);
    // A buffer for later pieces (what the store left after keeping one).
    void give_back(bytes&& spare);

    std::size_t pieces() const;

private:
    struct assembling {
        std::size_t size = 0;
        std::map<std::size_t, bytes> parts;  // by offset
        std::size_t landed = 0;
        clock::time_point touched;
    };
    void drop_stale(clock::time_point now);
    bytes take_spare();

    const std::chrono::milliseconds timeout_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::map<key, assembling> pieces_;
    std::size_t bytes_ = 0;      // bytes of the parts held
    std::vector<bytes> spares_;  // buffers reused for parts and whole pieces
};

}  // namespace stripefold
