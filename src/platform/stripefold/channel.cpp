#include "platform/stripefold/channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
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

namespace {

// Sealed frames larger than this are sealed and written slice by slice
// through a buffer of this size, so sealing never needs a copy of the whole
// frame and the bytes are still in cache when the kernel copies them.
constexpr std::size_t SEAL_SLICE = std::size_t{256} << 10;

}  // namespace

void channel::send(std::span<const std::span<const std::uint8_t>> parts, std::chrono::milliseconds timeout,
                   const send_gate& gate) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total > wire::MAX_FRAME_BODY) throw NetException("stripefold: frame too large to send");
    const auto deadline = net::deadline_after(timeout);
    std::uint8_t len[wire::FRAME_LENGTH_SIZE];
    if (send_) {
        put_length(len, total + wire::GCM_TAG_SIZE);
        if (total <= SEAL_SLICE) {
            if (gate) gate(total);
            scratch_.resize(total + wire::GCM_TAG_SIZE);
            send_->seal(len, parts, scratch_.data(), scratch_.data() + total);
            iovec iov[2] = {{len, sizeof len}, {scratch_.data(), scratch_.size()}};
            net::write_all(fd_.get(), iov, 2, deadline);
            return;
        }
        scratch_.resize(SEAL_SLICE + wire::GCM_TAG_SIZE);
        send_->seal_begin(len);
        bool first = true;
        std::size_t fill = 0, sent = 0;
        auto flush = [&] {
            iovec iov[2] = {{len, sizeof len}, {scratch_.data(), fill}};
            net::write_all(fd_.get(), first ? iov : iov + 1, first ? 2 : 1, deadline);
            first = false;
            fill = 0;
        };
        for (auto p : parts) {
            while (!p.empty()) {
                const std::size_t take = std::min(p.size(), SEAL_SLICE - fill);
                if (gate) gate(sent + take);
                send_->seal_update(p.first(take), scratch_.data() + fill);
                fill += take;
                sent += take;
                p = p.subspan(take);
                if (fill == SEAL_SLICE && sent < total) flush();
            }
        }
        send_->seal_finish(scratch_.data() + fill);
        fill += wire::GCM_TAG_SIZE;
        flush();
        return;
    }
    put_length(len, total);
    if (gate) {
        send_gated(len, parts, total, gate, deadline);
        return;
    }
    iovec small[8];
    std::vector<iovec> many;
    iovec* iov = small;
    if (parts.size() + 1 > std::size(small)) {
        many.resize(parts.size() + 1);
        iov = many.data();
    }
    int count = 0;
    iov[count++] = {len, sizeof len};
    for (auto p : parts)
        if (!p.empty()) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    net::write_all(fd_.get(), iov, count, deadline);
}

void channel::send_gated(const std::uint8_t* len, std::span<const std::span<const std::uint8_t>> parts,
                         std::size_t total, const send_gate& gate, net::clock::time_point deadline) {
    // Plain and gated: written a slice at a time, each once the gate lets
    // it, the length going out with the first.
    iovec iov[2] = {{const_cast<std::uint8_t*>(len), wire::FRAME_LENGTH_SIZE}, {}};
    bool first = true;
    std::size_t sent = 0;
    for (auto p : parts) {
        while (!p.empty()) {
            const std::size_t take = std::min(p.size(), SEAL_SLICE);
            gate(sent + take);
            iov[1] = {const_cast<std::uint8_t*>(p.data()), take};
            net::write_all(fd_.get(), first ? iov : iov + 1, first ? 2 : 1, deadline);
            first = false;
            sent += take;
            p = p.subspan(take);
        }
    }
    if (total == 0) {
        gate(0);
        net::write_all(fd_.get(), iov, 1, deadline);
    }
}

void channel::read_into(std::vector<std::uint8_t>& v, std::size_t count, net::clock::time_point deadline) {
    // The buffer grows as bytes arrive, so an announced length alone cannot
    // make the receiver allocate it; its size up to count is used as it is.
    std::size_t have = 0;
    while (have < count) {
        const std::size_t want = std::min(count, std::max<std::size_t>(have * 2, std::size_t{1} << 20));
        if (v.size() < want) {
            if (v.capacity() < want) {
                // Room for the whole frame and a little more once it is
                // nearly here, so a payload that grows a little from frame
                // to frame finds room in the buffer of the last one.
                const std::size_t room = want == count ? count + count / 16 : want;
                std::vector<std::uint8_t> bigger;
                bigger.reserve(room);
                bigger.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(have));
                v.swap(bigger);
            }
            v.resize(want);
        }
        read_span(std::span<std::uint8_t>(v.data() + have, want - have), deadline);
        have = want;
    }
    v.resize(count);
}

void channel::read_span(std::span<std::uint8_t> to, net::clock::time_point deadline) {
    while (!to.empty()) {
        std::size_t r = net::read_some(fd_.get(), to.data(), to.size(), deadline);
        if (r == 0) throw NetException("stripefold: connection closed inside a frame");
        // Opened while still in cache, and while the peer seals the rest.
        if (recv_) recv_->open_update(to.first(r));
        to = to.subspan(r);
    }
}

bool channel::receive(std::vector<std::uint8_t>& body, std::size_t max_body, net::clock::time_point idle_deadline,
                      std::chrono::milliseconds io_timeout) {
    return receive_frame(body, SIZE_MAX, nullptr, nullptr, max_body, idle_deadline, io_timeout);
}

bool channel::receive(std::vector<std::uint8_t>& head, std::size_t head_max, std::vector<std::uint8_t>& tail,
                      std::size_t max_body, net::clock::time_point idle_deadline,
                      std::chrono::milliseconds io_timeout) {
    return receive_frame(head, head_max, nullptr, &tail, max_body, idle_deadline, io_timeout);
}

bool channel::receive(std::vector<std::uint8_t>& head, std::size_t head_max, const placer& place,
                      std::vector<std::uint8_t>& tail, std::size_t max_body, net::clock::time_point idle_deadline,
                      std::chrono::milliseconds io_timeout) {
    return receive_frame(head, head_max, &place, &tail, max_body, idle_deadline, io_timeout);
}

bool channel::receive_frame(std::vector<std::uint8_t>& head, std::size_t head_max, const placer* place,
                            std::vector<std::uint8_t>* tail, std::size_t max_body,
                            net::clock::time_point idle_deadline, std::chrono::milliseconds io_timeout) {
    std::uint8_t len[wire::FRAME_LENGTH_SIZE];
    std::size_t got = net::read_some(fd_.get(), len, sizeof len, idle_deadline);
    if (got == 0) return false;
    const auto deadline = net::deadline_after(io_timeout);
    net::read_exact(fd_.get(), len + got, sizeof len - got, deadline);
    const std::size_t n = get_length(len);
    const std::size_t overhead = recv_ ? wire::GCM_TAG_SIZE : 0;
    if (n < overhead || n - overhead > max_body)
        throw NetException("stripefold: frame of " + std::to_string(n) + " bytes exceeds the limit");
    const std::size_t data = n - overhead;
    const std::size_t in_head = tail ? std::min(data, head_max) : data;
    if (recv_) recv_->open_begin(len);
    read_into(head, in_head, deadline);
    if (tail) {
        const std::size_t rest = data - in_head;
        std::vector<std::span<std::uint8_t>> spans;
        if (place && rest > 0) spans = (*place)(head, rest);
        std::size_t placed = 0;
        for (auto sp : spans) placed += sp.size();
        if (placed > rest) throw NetException("stripefold: a frame's bytes were placed past its end");
        for (auto sp : spans) read_span(sp, deadline);
        if (!place || rest > placed) read_into(*tail, rest - placed, deadline);
    }
    if (recv_) {
        std::uint8_t tag[wire::GCM_TAG_SIZE];
        net::read_exact(fd_.get(), tag, sizeof tag, deadline);
        if (!recv_->open_finish(tag)) throw NetException("stripefold: sealed frame failed authentication");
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
