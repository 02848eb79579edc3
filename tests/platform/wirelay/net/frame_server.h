#pragma once
// A small framed request/reply service on the event loop, for the transport
// tests: each message is a 4-byte big-endian length and that many bytes,
// handled one per RequestEvent call the way the KDC does it. Payloads:
//   "echo:<text>"  reply <text>
//   "big:<n>"      reply n bytes of a known pattern (patternByte)
//   "bye"          reply "bye", then close after the reply is written
//   "drop"         return -1 (close at once, no reply)
//   "throw"        throw from the callback
//   "meet:<k>"     wait until k connections are inside "meet" at the same
//                  time (at most 10 s), reply "met" or "alone"
//   "hook"         reply what onHook returns
// A frame longer than maxFrame is answered "too big" and the connection is
// closed after that reply.
//
// FrameServer runs the service on 127.0.0.1 with a port the kernel picks,
// with the loop on its own thread; the destructor stops and joins it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wirelay/net/con.h"
#include "platform/wirelay/net/event.h"
#include "platform/wirelay/net/eventapi.h"
#include "platform/wirelay/net/tcp.h"

namespace wirelay::test {

inline char patternByte(std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xFF); }

class FrameService : public eventapi {
public:
    std::size_t maxFrame = 1 << 20;
    std::function<std::string()> onHook;

    int RequestEvent(con& c, int handle, unsigned long buffered) override;
    int ResponseEvent(con& c, int handle, unsigned long written) override;
    int ConnectEvent(con& c, int handle, unsigned long id) override;
    int DisconnectEvent(con& c, int handle, unsigned long id) override;
    void CreateConnection(std::shared_ptr<con>& out) override;

    // Waits (at most `limit`) until the counts reach n; true when they did.
    bool waitForConnects(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitForDisconnects(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until every con the service handed out has been freed.
    bool waitForAllFreed(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::size_t connects() const;
    std::size_t disconnects() const;
    // How often DisconnectEvent ran for connection `id`.
    int disconnectsOf(unsigned long id) const;
    std::vector<unsigned long> connectedIds() const;

    std::atomic<long> requests{0};
    std::atomic<long> overlaps{0};        // callbacks of one connection that ran at once
    std::atomic<long> bytesAcknowledged{0};

private:
    std::string handle(con& c, std::string_view payload, int& result);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned long> connected_;
    std::map<unsigned long, int> disconnected_;
    std::size_t disconnectTotal_ = 0;
    std::vector<std::weak_ptr<con>> made_;
    int meeting_ = 0;
};

// A loop whose connections are made by the service, as the KDC's loop does.
class ServiceEvent : public event {
public:
    ServiceEvent(FrameService& service, std::vector<socket*> listeners, int tickMs)
        : event(std::move(listeners), tickMs), service_(service) {}
    ~ServiceEvent() override { stop(); }
    void CreateConnection(std::shared_ptr<con>& out) override { service_.CreateConnection(out); }

private:
    FrameService& service_;
};

struct ServerOptions {
    int maxConnections = 0;
    unsigned long threads = 2;
    long idleMs = event::DEFAULT_IDLE_TIMEOUT_MS;
    long quietMs = 0;
    int tickMs = 20;
    int maxPerAddress = 0;
    bool evict = false;
};

class FrameServer {
public:
    explicit FrameServer(ServerOptions options = {});
    ~FrameServer();

    int port() const { return port_; }
    FrameService& service() { return service_; }
    ServiceEvent& loop() { return loop_; }
    // Stops the loop and waits for runEventloop to return.
    void stop();

private:
    tcp listener_;
    FrameService service_;
    ServiceEvent loop_;
    std::thread thread_;
    int port_ = 0;
};

// Client helpers over wirelay::tcp.
std::string frame(std::string_view payload);
std::unique_ptr<tcp> connectTo(int port, long ioTimeoutMs = 20000);
void sendAll(tcp& s, std::string_view bytes);
std::string readExactly(tcp& s, std::size_t n);  // throws when the stream ends first
std::string readFrame(tcp& s);
std::string request(tcp& s, std::string_view payload);  // send one frame, read one
// True when the server has closed the connection: end of stream or a reset
// (reading throws on a time-out, which is a test failure).
bool serverClosed(tcp& s);

}  // namespace wirelay::test
