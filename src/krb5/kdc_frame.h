#pragma once
// Framing of Kerberos messages on TCP (RFC 4120 7.2.2): a 4-byte length in
// network byte order, then that many bytes of one message. Requests and
// replies use the same framing. Shared by the KDC's transport and by every
// test or tool that talks to it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ombrel::kdcframe {

inline constexpr std::size_t LENGTH_SIZE = 4;
// Longest request the KDC accepts. A longer frame is answered with
// KRB_ERR_GENERIC and the connection is closed after the reply; Kerberos
// requests are a few kilobytes at most.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 1u << 20;

inline std::uint32_t readLength(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void appendLength(std::vector<std::uint8_t>& out, std::uint32_t length) {
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

// Length prefix followed by the message.
inline std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out;
    out.reserve(LENGTH_SIZE + message.size());
    appendLength(out, static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace ombrel::kdcframe
