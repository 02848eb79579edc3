#include "krb5/kdc_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "krb5/der.h"
#include "krb5/messages.h"
#include "platform/diag/diag.h"

namespace ombrel {

namespace {

const char* errorName(int code) {
    switch (code) {
        case 3: return "BAD_PVNO";
        case 6: return "C_PRINCIPAL_UNKNOWN";
        case 7: return "S_PRINCIPAL_UNKNOWN";
        case 12: return "POLICY";
        case 13: return "BADOPTION";
        case 14: return "ETYPE_NOSUPP";
        case 18: return "CLIENT_REVOKED";
        case 24: return "PREAUTH_FAILED";
        case 25: return "PREAUTH_REQUIRED";
        case 27: return "MUST_USE_USER2USER";
        case 31: return "BAD_INTEGRITY";
        case 32: return "TKT_EXPIRED";
        case 33: return "TKT_NYV";
        case 34: return "REPEAT";
        case 37: return "SKEW";
        case 41: return "MODIFIED";
        case 50: return "INAPP_CKSUM";
        case 52: return "RESPONSE_TOO_BIG";
        case 60: return "GENERIC";
        default: return "ERROR";
    }
}

std::string principalText(const Krb5Principal& p) {
    if (p.name.empty() && p.realm.empty()) return "<unknown>";
    return diag::visible(p.toString());
}

std::string etypeList(const std::vector<Krb5EncType>& etypes) {
    std::string out = "(" + std::to_string(etypes.size()) + " etypes {";
    for (std::size_t i = 0; i < etypes.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<int>(etypes[i]));
    }
    return out + "})";
}

std::string utcStamp(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

RequestNote& currentRequestNote() {
    thread_local RequestNote note;
    return note;
}

std::string addressOnly(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        const std::size_t close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string describeExchange(const std::uint8_t* request, std::size_t requestSize, const std::vector<std::uint8_t>& reply,
                             const std::string& peerAddress, const RequestNote& note) {
    Krb5KdcReq req;
    const bool parsed = requestSize >= 2 && Asn1Der::parseKdcReq(request, requestSize, req);
    std::string kind = "KDC_REQ";
    if (parsed && request[0] == Asn1Der::TAG_AS_REQ) kind = "AS_REQ";
    if (parsed && request[0] == Asn1Der::TAG_TGS_REQ) kind = "TGS_REQ";
    std::string line = kind;
    if (parsed) line += " " + etypeList(req.etypes);
    line += " " + diag::visible(peerAddress) + ": ";

    // The client: the request names it for AS; for TGS it comes from the
    // ticket (the exchange's note) or the reply.
    Krb5Principal client;
    if (parsed && kind == "AS_REQ") {
        client = req.cname;
        client.realm = req.sname.realm;
    }
    Krb5Principal service = parsed ? req.sname : Krb5Principal();

    std::string outcome;
    std::string tail;
    if (!reply.empty() && reply[0] == Asn1Der::TAG_KRB_ERROR) {
        Krb5Error err;
        if (Asn1Der::parseKrbError(reply.data(), reply.size(), err)) {
            const int code = static_cast<int>(err.errorCode);
            outcome = std::string(errorName(code)) + " (" + std::to_string(code) + ")";
            if (!err.eText.empty()) tail = ", " + diag::visible(err.eText);
        } else {
            outcome = "ERROR";
        }
    } else {
        Krb5KdcRep rep;
        if (Asn1Der::parseKdcRep(reply.data(), reply.size(), rep)) {
            outcome = "ISSUE: etypes {rep=" + std::to_string(static_cast<int>(rep.encEtype)) +
                      " tkt=" + std::to_string(static_cast<int>(rep.ticket.encEtype)) + "}";
            client = rep.cname;
            service = rep.ticket.sname;
        } else {
            outcome = "UNREADABLE_REPLY";
        }
    }
    std::string clientText = principalText(client);
    if (kind == "TGS_REQ" && client.name.empty()) clientText = note.client.empty() ? "<unknown>" : diag::visible(note.client);
    line += outcome + ", " + clientText + " for " + principalText(service) + tail;
    return line;
}

// ---- RequestLog -----------------------------------------------------------------

struct RequestLog::State {
    enum class Kind { Sink, File, Syslog } kind = Kind::Sink;
    std::string path;
    std::mutex mutex;  // guards fd against reopen
    int fd = -1;
    diag::Sink previous;
    bool installed = false;

    void deliver(std::string_view text) {
        if (kind == Kind::Syslog) {
            ::syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
            return;
        }
        std::string line(text);
        line += '\n';
        std::lock_guard lock(mutex);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
        }
    }
};

RequestLog::RequestLog(const std::string& target) : state_(std::make_shared<State>()) {
    if (target == "none") {
        enabled_ = false;
        return;
    }
    if (target.empty() || target == "stderr") return;
    if (target == "syslog") {
        state_->kind = State::Kind::Syslog;
        ::openlog("ombrel-kdc", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    } else {
        state_->kind = State::Kind::File;
        state_->path = target;
        state_->fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
        if (state_->fd < 0)
            throw std::runtime_error("cannot open the request log " + target + ": " + std::strerror(errno));
    }
    state_->previous = diag::currentSink();
    std::weak_ptr<State> weak = state_;
    diag::Sink previous = state_->previous;
    diag::setSink([weak, previous](const diag::Line& line) {
        if (line.source == REQUEST_LOG_SOURCE) {
            if (auto state = weak.lock()) state->deliver(line.text);
            return;
        }
        if (previous)
            previous(line);
        else
            diag::writeDefault(line);
    });
    state_->installed = true;
}

RequestLog::~RequestLog() {
    if (state_->installed) diag::setSink(state_->previous);
    if (state_->fd >= 0) ::close(state_->fd);
    if (state_->kind == State::Kind::Syslog) ::closelog();
}

void RequestLog::reopen() {
    if (state_->kind != State::Kind::File) return;
    int fd = ::open(state_->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        diag::emit("kdc", "KDC: cannot reopen the request log " + state_->path + ": " + std::strerror(errno));
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = fd;
}

void RequestLog::flushFolded(const std::string& address, Window& w, std::int64_t now) {
    if (w.folded > 0)
        write("KDC_REQ " + diag::visible(address) + ": " + std::to_string(w.folded) +
                  " more refused requests not logged in " + std::to_string(FOLD_WINDOW) + " s",
              now);
    w = Window{now, 0, 0};
}

bool RequestLog::admitRefusal(const std::string& address, std::int64_t now) {
    std::lock_guard lock(foldMutex);
    if (windows.size() > 10000) {
        // Forget quiet addresses (their folded counts are written first).
        for (auto it = windows.begin(); it != windows.end();) {
            if (now - it->second.start >= FOLD_WINDOW) {
                flushFolded(it->first, it->second, now);
                it = windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    Window& w = windows[address];
    if (w.start == 0 || now - w.start >= FOLD_WINDOW || now < w.start) flushFolded(address, w, now);
    if (w.lines < FOLD_LIMIT) {
        ++w.lines;
        return true;
    }
    ++w.folded;
    return false;
}

void RequestLog::write(const std::string& line, std::int64_t when) const {
    if (!enabled_) return;
    diag::emit(REQUEST_LOG_SOURCE, utcStamp(when) + " " + line);
}

}  // namespace ombrel
