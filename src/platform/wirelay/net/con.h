#pragma once
// wirelay::con — one accepted connection as its callbacks see it.
//
// Holds the eventapi that serves the connection (not owned; it must outlive
// the connection, which in practice means outlive the event loop), a receive
// buffer the loop fills and the callbacks consume, and a send buffer the
// callbacks fill and the loop writes out. The loop owns the con through a
// shared pointer from CreateConnection and lets it go once DisconnectEvent has
// returned; code may derive from con to keep its own per-connection state.
//
// The buffers and the close requests are for the connection's own callbacks
// (which the loop serialises); nothing here may be touched from elsewhere
// while the loop runs. A close request takes effect when the callback that
// made it returns:
//   closeAfterSend()  read no further requests; once the send buffer is
//                     written out, end the connection (the peer sees the whole
//                     reply, then the end of the stream)
//   close()           end the connection at once, dropping pending output

#include <atomic>
#include <string>

#include "platform/wirelay/net/condata.h"

namespace wirelay {

class eventapi;
class event;

class con {
public:
    enum class CloseMode { None, AfterSend, Now };

    explicit con(eventapi* api);
    virtual ~con();
    con(const con&) = delete;
    con& operator=(const con&) = delete;

    eventapi* api() const noexcept { return api_; }
    condata<char>& recvBuffer() noexcept { return recv_; }
    condata<char>& sendBuffer() noexcept { return send_; }

    void closeAfterSend() noexcept;
    void close() noexcept;
    CloseMode closeMode() const noexcept { return closeMode_.load(std::memory_order_relaxed); }

    // Set by the loop when the connection is accepted: its number within the
    // loop (from 1), its descriptor, and the peer's address as "host:port".
    unsigned long id() const noexcept { return id_; }
    int handle() const noexcept { return handle_; }
    const std::string& peer() const noexcept { return peer_; }

private:
    friend class event;

    eventapi* api_;
    condata<char> recv_;
    condata<char> send_;
    std::atomic<CloseMode> closeMode_{CloseMode::None};
    unsigned long id_ = 0;
    int handle_ = -1;
    std::string peer_;
};

}  // namespace wirelay
