#pragma once
// The KDC's request log: one line per AS and TGS exchange, in the manner of
// MIT's krb5kdc log:
//
//   2026-12-24T09:00:00Z AS_REQ (2 etypes {18 17}) 192.0.2.7: ISSUE: etypes {rep=18 tkt=18},
//       alice@EXAMPLE.ORG for krbtgt/EXAMPLE.ORG@EXAMPLE.ORG
//   2026-12-24T09:00:01Z TGS_REQ (1 etypes {18}) 192.0.2.7: S_PRINCIPAL_UNKNOWN (7): alice@EXAMPLE.ORG
//       for host/x@EXAMPLE.ORG, Service not found: host/x@EXAMPLE.ORG
//
// (one line each): the time in UTC, the request type, the enctypes asked for,
// the client's address, the outcome — ISSUE with the reply's and the
// ticket's enctypes, or the error's name and code — the client and service
// principals and, for an error, its text. Every piece that comes from
// outside (names, realms, e-text) is escaped with diag::visible, so a request
// cannot forge a line or send terminal escapes. Requests that are not AS or
// TGS requests, or that do not decode, are logged as "KDC_REQ" with what the
// reply says.
//
// Refused requests from one address are folded once they pass
// FOLD_LIMIT lines in a FOLD_WINDOW-second window: the rest of that window
// gives one count line ("... N more refused requests not logged") instead, so
// a flood cannot fill the disk or drown the lines that matter.
//
// Lines go through the diagnostics sink with the source "kdc-request", so
// they reach standard error by default. A RequestLog made for a file or for
// syslog installs a sink that takes those lines and passes every other line
// on to the sink that was in place; the previous sink comes back when it goes.
// Lines are written whole (one write per line, O_APPEND for files).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrel {

inline constexpr const char* REQUEST_LOG_SOURCE = "kdc-request";

// What the exchange learnt that the reply does not show: the client of a
// TGS request (from inside its ticket). Set on the thread that runs the
// exchange; the transport reads and clears it.
struct RequestNote {
    std::string client;
};
RequestNote& currentRequestNote();

// The log line for one exchange (without the time stamp), from the request
// bytes, the reply bytes and the peer's address.
std::string describeExchange(const std::uint8_t* request, std::size_t requestSize, const std::vector<std::uint8_t>& reply,
                             const std::string& peerAddress, const RequestNote& note);

// The peer's address without its port ("[::1]:88" → "::1", "192.0.2.7:5000" → "192.0.2.7").
std::string addressOnly(const std::string& peer);

class RequestLog {
public:
    // "stderr" (the sink in place), "none" (no request lines), "syslog"
    // (LOG_DAEMON, info), or a file path (created 0640, appended to).
    // Throws std::runtime_error when the file cannot be opened.
    explicit RequestLog(const std::string& target);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    static constexpr int FOLD_LIMIT = 100;
    static constexpr std::int64_t FOLD_WINDOW = 10;

    bool enabled() const { return enabled_; }
    // Whether a refused request's line from `address` is written now; false
    // once the address has used up its window (the count line comes later).
    bool admitRefusal(const std::string& address, std::int64_t now);
    // Reopens a log file (after it was rotated away); nothing for the others.
    void reopen();
    // Emits one request line (the time stamp is added here).
    void write(const std::string& line, std::int64_t when) const;

private:
    struct State;
    struct Window {
        std::int64_t start = 0;
        int lines = 0;
        long folded = 0;
    };
    void flushFolded(const std::string& address, Window& w, std::int64_t now);
    bool enabled_ = true;
    std::mutex foldMutex;
    std::unordered_map<std::string, Window> windows;  // under foldMutex
    std::shared_ptr<State> state_;
};

}  // namespace ombrel
