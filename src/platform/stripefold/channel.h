#pragma once
// stripefold::channel — one TCP connection carrying length-prefixed frames
// (frame_format.h), plain or, after seal_with, sealed with AES-256-GCM.
//
// Owns the socket. Not thread-safe: one thread uses a channel at a time,
// except shutdown(), which any thread may call to wake a blocked reader.
// Send and receive throw wirelay::NetException on I/O errors, time-outs,
// frames above the size limit and sealed frames that fail authentication;
// after any exception the channel is unusable and must be dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "platform/stripefold/crypto.h"
#include "platform/stripefold/socket_io.h"

namespace stripefold {

class channel {
public:
    explicit channel(net::fd_handle fd);
    ~channel();
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    int fd() const { return fd_.get(); }
    bool sealed() const { return send_ != nullptr; }
    void shutdown();

    // From now on every frame is sealed: outgoing with send_key and the
    // send label, incoming with recv_key and the receive label.
    void seal_with(std::span<const std::uint8_t, 32> send_key, std::uint32_t send_label,
                   std::span<const std::uint8_t, 32> recv_key, std::uint32_t recv_label);

    // Sends one frame whose body is the concatenation of parts. A gate,
    // when given, is called with n before the body's first n bytes are
    // read, n growing from call to call up to the body's size: for a body
    // whose later bytes are still being written by another thread while
    // the first ones travel (the gate waits until they are written).
    using send_gate = std::function<void(std::size_t)>;
    void send(std::span<const std::span<const std::uint8_t>> parts, std::chrono::milliseconds timeout,
              const send_gate& gate = {});
    void send(std::initializer_list<std::span<const std::uint8_t>> parts, std::chrono::milliseconds timeout) {
        send(std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()), timeout);
    }

    // Receives one frame body of at most max_body bytes. Waits for its first
    // byte until idle_deadline (a time-out there throws), then gives the rest
    // io_timeout. Returns false when the peer closed the stream cleanly
    // between frames.
    bool receive(std::vector<std::uint8_t>& body, std::size_t max_body, net::clock::time_point idle_deadline,
                 std::chrono::milliseconds io_timeout);
    // The same, with the body's first min(length, head_max) bytes in head
    // and the rest in tail (so a large payload after a small header lands
    // in a buffer of its own). A buffer is only zero-filled past the size
    // it already has: one passed in again at its size takes a frame of that
    // size without any fill.
    bool receive(std::vector<std::uint8_t>& head, std::size_t head_max, std::vector<std::uint8_t>& tail,
                 std::size_t max_body, net::clock::time_point idle_deadline, std::chrono::milliseconds io_timeout);

    // Where the rest of a frame goes after its head: spans for its first
    // bytes (their sizes adding up to at most `rest`); what they leave lands
    // in the tail buffer.
    using placer = std::function<std::vector<std::span<std::uint8_t>>(const std::vector<std::uint8_t>& head,
                                                                      std::size_t rest)>;
    // receive() with head and tail, asking place() where the bytes after
    // the head go (so a payload lands straight where its reader wants it,
    // with no copy). The tail is only written when place() leaves bytes to
    // it; with no bytes after the head, place() is not asked and the tail
    // keeps its size (and so its memory, for a later frame).
    bool receive(std::vector<std::uint8_t>& head, std::size_t head_max, const placer& place,
                 std::vector<std::uint8_t>& tail, std::size_t max_body, net::clock::time_point idle_deadline,
                 std::chrono::milliseconds io_timeout);

    // The exact bytes send() would write for this body (advancing the send
    // counter when sealed), and a way to put raw bytes on the wire: for
    // tests that replay or alter frames.
    std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> body);
    void send_raw(std::span<const std::uint8_t> wire, std::chrono::milliseconds timeout);

private:
    bool receive_frame(std::vector<std::uint8_t>& head, std::size_t head_max, const placer* place,
                       std::vector<std::uint8_t>* tail, std::size_t max_body, net::clock::time_point idle_deadline,
                       std::chrono::milliseconds io_timeout);
    void send_gated(const std::uint8_t* len, std::span<const std::span<const std::uint8_t>> parts,
                    std::size_t total, const send_gate& gate, net::clock::time_point deadline);
    // Reads exactly into `to`, opening the bytes as they arrive when sealed.
    void read_span(std::span<std::uint8_t> to, net::clock::time_point deadline);
    // Reads count bytes into v (which ends with exactly count bytes),
    // growing it only as bytes arrive, and opens them as they arrive when
    // the channel is sealed.
    void read_into(std::vector<std::uint8_t>& v, std::size_t count, net::clock::time_point deadline);

    net::fd_handle fd_;
    std::unique_ptr<crypto::gcm_direction> send_;
    std::unique_ptr<crypto::gcm_direction> recv_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace stripefold
