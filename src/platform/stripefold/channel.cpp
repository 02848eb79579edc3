#include "platform/stripefold/channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/stripefold/frame_format.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::NetException;

namespace {

void put_length(std::uint8_t* out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::uint32_t get_length(const std::uint8_t* in) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{in[i]} << (8 * i);
    return n;
}

}  // namespace

channel::channel(net::fd_handle fd) : fd_(std::move(fd)) {}
channel::~channel() = default;

void channel::shutdown() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void channel::seal_with(std::span<const std::uint8_t, 32> send_key, std::uint32_t send_label,
                        std::span<const std::uint8_t, 32> recv_key, std::uint32_t recv_label) {
    send_ = std::make_unique<crypto::gcm_direction>(send_key, send_label);
    recv_ = std::make_unique<crypto::gcm_direction>(recv_key, recv_label);
}

void channel::send(std::span<const std::span<const std::uint8_t>> parts, std::chrono::milliseconds timeout) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total > wire::MAX_FRAME_BODY) throw NetException("stripefold: frame too large to send");
    const auto deadline = net::deadline_after(timeout);
    std::uint8_t len[wire::FRAME_LENGTH_SIZE];
    if (send_) {
        put_length(len, total + wire::GCM_TAG_SIZE);
        scratch_.resize(total + wire::GCM_TAG_SIZE);
        send_->seal(len, parts, scratch_.data(), scratch_.data() + total);
        iovec iov[2] = {{len, sizeof len}, {scratch_.data(), scratch_.size()}};
        net::write_all(fd_.get(), iov, 2, deadline);
        if (scratch_.capacity() > (std::size_t{4} << 20)) std::vector<std::uint8_t>().swap(scratch_);
        return;
    }
    put_length(len, total);
    std::vector<iovec> iov;
    iov.reserve(parts.size() + 1);
    iov.push_back({len, sizeof len});
    for (auto p : parts)
        if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    net::write_all(fd_.get(), iov.data(), static_cast<int>(iov.size()), deadline);
}

bool channel::receive(std::vector<std::uint8_t>& body, std::size_t max_body, net::clock::time_point idle_deadline,
                      std::chrono::milliseconds io_timeout) {
    std::uint8_t len[wire::FRAME_LENGTH_SIZE];
    std::size_t got = net::read_some(fd_.get(), len, sizeof len, idle_deadline);
    if (got == 0) return false;
    const auto deadline = net::deadline_after(io_timeout);
    net::read_exact(fd_.get(), len + got, sizeof len - got, deadline);
    const std::size_t n = get_length(len);
    const std::size_t overhead = recv_ ? wire::GCM_TAG_SIZE : 0;
    if (n < overhead || n - overhead > max_body)
        throw NetException("stripefold: frame of " + std::to_string(n) + " bytes exceeds the limit");
    // Grow the buffer as bytes arrive, so an announced length alone cannot
    // make the receiver allocate it.
    body.clear();
    std::size_t have = 0;
    while (have < n) {
        std::size_t want = std::min(n, std::max<std::size_t>(have * 2, std::size_t{1} << 20));
        body.resize(want);
        while (have < want) {
            std::size_t r = net::read_some(fd_.get(), body.data() + have, want - have, deadline);
            if (r == 0) throw NetException("stripefold: connection closed inside a frame");
            have += r;
        }
    }
    body.resize(n);
    if (recv_) {
        std::span<std::uint8_t> data(body.data(), n - wire::GCM_TAG_SIZE);
        if (!recv_->open(len, data, body.data() + data.size()))
            throw NetException("stripefold: sealed frame failed authentication");
        body.resize(data.size());
    }
    return true;
}

std::vector<std::uint8_t> channel::frame_bytes(std::span<const std::uint8_t> body) {
    const std::size_t overhead = send_ ? wire::GCM_TAG_SIZE : 0;
    std::vector<std::uint8_t> out(wire::FRAME_LENGTH_SIZE + body.size() + overhead);
    std::uint8_t len[wire::FRAME_LENGTH_SIZE];
    put_length(len, body.size() + overhead);
    std::memcpy(out.data(), len, sizeof len);
    if (send_) {
        std::span<const std::uint8_t> one[1] = {body};
        send_->seal(len, one, out.data() + sizeof len, out.data() + sizeof len + body.size());
    } else if (!body.empty()) {
        std::memcpy(out.data() + sizeof len, body.data(), body.size());
    }
    return out;
}

void channel::send_raw(std::span<const std::uint8_t> wire_bytes, std::chrono::milliseconds timeout) {
    iovec iov{const_cast<std::uint8_t*>(wire_bytes.data()), wire_bytes.size()};
    net::write_all(fd_.get(), &iov, 1, net::deadline_after(timeout));
}

}  // namespace stripefold
