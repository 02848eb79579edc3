#include "frame_server.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/wirelay/net_exception.h"

namespace wirelay::test {

namespace {

// A con that notices two callbacks of its own connection running at once.
struct TestCon : con {
    explicit TestCon(eventapi* api) : con(api) {}
    std::atomic<int> inside{0};
};

struct Inside {
    Inside(con& c, FrameService& s) : tc(static_cast<TestCon&>(c)) {
        if (tc.inside.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    }
    ~Inside() { tc.inside.fetch_sub(1); }
    TestCon& tc;
};

void appendFrame(condata<char>& out, std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.append(prefix, 4);
    out.append(payload.data(), payload.size());
}

}  // namespace

int FrameService::RequestEvent(con& c, int, unsigned long buffered) {
    Inside guard(c, *this);
    condata<char>& in = c.recvBuffer();
    if (in.size() != buffered) throw std::logic_error("RequestEvent: buffered count does not match the buffer");
    if (in.size() < 4) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.begin());
    const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                              (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (len > maxFrame) {
        appendFrame(c.sendBuffer(), "too big");
        c.closeAfterSend();
        return 0;
    }
    if (in.size() < std::size_t{len} + 4) return 0;
    requests.fetch_add(1);
    int result = 0;
    std::string reply = handle(c, std::string_view(in.begin() + 4, len), result);
    if (result < 0) return result;
    appendFrame(c.sendBuffer(), reply);
    in.consume(std::size_t{len} + 4);
    return 0;
}

std::string FrameService::handle(con& c, std::string_view payload, int& result) {
    if (payload.substr(0, 5) == "echo:") return std::string(payload.substr(5));
    if (payload.substr(0, 4) == "big:") {
        const std::size_t n = std::stoul(std::string(payload.substr(4)));
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = patternByte(i);
        return out;
    }
    if (payload == "bye") {
        c.closeAfterSend();
        return "bye";
    }
    if (payload == "drop") {
        result = -1;
        return {};
    }
    if (payload == "hook") return onHook ? onHook() : "no hook";
    if (payload == "throw") throw std::runtime_error("the test asked for it");
    if (payload.substr(0, 5) == "meet:") {
        const int k = std::stoi(std::string(payload.substr(5)));
        std::unique_lock<std::mutex> lock(mutex_);
        ++meeting_;
        changed_.notify_all();
        bool met = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return meeting_ >= k; });
        return met ? "met" : "alone";
    }
    return "unknown";
}

int FrameService::ResponseEvent(con& c, int, unsigned long written) {
    Inside guard(c, *this);
    bytesAcknowledged.fetch_add(static_cast<long>(written));
    return 0;
}

int FrameService::ConnectEvent(con& c, int handle, unsigned long id) {
    Inside guard(c, *this);
    if (id != c.id() || handle != c.handle() || handle < 0) throw std::logic_error("ConnectEvent: wrong identity");
    std::lock_guard<std::mutex> lock(mutex_);
    connected_.push_back(id);
    changed_.notify_all();
    return 0;
}

int FrameService::DisconnectEvent(con& c, int, unsigned long id) {
    Inside guard(c, *this);
    std::lock_guard<std::mutex> lock(mutex_);
    ++disconnected_[id];
    ++disconnectTotal_;
    changed_.notify_all();
    return 0;
}

void FrameService::CreateConnection(std::shared_ptr<con>& out) {
    auto c = std::make_shared<TestCon>(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        made_.push_back(c);
    }
    out = std::move(c);
}

bool FrameService::waitForConnects(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connected_.size() >= n; });
}

bool FrameService::waitForDisconnects(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return disconnectTotal_ >= n; });
}

bool FrameService::waitForAllFreed(std::chrono::milliseconds limit) {
    // The loop lets a con go a moment after DisconnectEvent, once the
    // completions still holding the connection have run; poll for it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (std::all_of(made_.begin(), made_.end(), [](const auto& w) { return w.expired(); })) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t FrameService::connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_.size();
}

std::size_t FrameService::disconnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnectTotal_;
}

int FrameService::disconnectsOf(unsigned long id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = disconnected_.find(id);
    return it == disconnected_.end() ? 0 : it->second;
}

std::vector<unsigned long> FrameService::connectedIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

FrameServer::FrameServer(ServerOptions options)
    : listener_("127.0.0.1", 0, options.maxConnections, 0),
      loop_(service_, {&listener_}, options.tickMs) {
    listener_.open();
    listener_.bind();
    listener_.listen();
    port_ = listener_.localPort();
    loop_.setIdleTimeout(options.idleMs);
    loop_.setQuietTimeout(options.quietMs);
    loop_.setMaxConnectionsPerAddress(options.maxPerAddress);
    loop_.setEvictAtLimit(options.evict);
    thread_ = std::thread([this, threads = options.threads] { loop_.runEventloop(threads); });
}

FrameServer::~FrameServer() { stop(); }

void FrameServer::stop() {
    loop_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(payload);
    return out;
}

std::unique_ptr<tcp> connectTo(int port, long ioTimeoutMs) {
    auto s = std::make_unique<tcp>();
    s->setTimeouts(20000, ioTimeoutMs);
    s->connect("127.0.0.1", port, false);
    return s;
}

void sendAll(tcp& s, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        long n = s.sendData(buffer(bytes.size() - sent, false, bytes.data() + sent), 0);
        if (n <= 0) throw NetException("sendAll: nothing sent");
        sent += static_cast<std::size_t>(n);
    }
}

std::string readExactly(tcp& s, std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        buffer b(std::min<std::size_t>(n - out.size(), 65536));
        long got = s.recvData(b, 0);
        if (got <= 0) throw NetException("readExactly: stream ended after " + std::to_string(out.size()) + " bytes");
        out.append(b.data(), static_cast<std::size_t>(got));
    }
    return out;
}

std::string readFrame(tcp& s) {
    const std::string prefix = readExactly(s, 4);
    const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
                            std::size_t{p[3]};
    return readExactly(s, len);
}

std::string request(tcp& s, std::string_view payload) {
    sendAll(s, frame(payload));
    return readFrame(s);
}

bool serverClosed(tcp& s) {
    buffer b(4096);
    try {
        for (;;) {
            long n = s.recvData(b, 0);
            if (n == 0) return true;
            // Bytes still in flight before the end are skipped.
        }
    } catch (const NetException& e) {
        const std::string what = e.what();
        if (what.find("timed out") != std::string::npos) throw;
        return true;  // reset by the server
    }
}

}  // namespace wirelay::test
