// Krb5KDC's transport: the event loop's callbacks (KdcEvent forwards each to
// its KDC), framing on TCP, datagrams on UDP, dispatch of one message, the
// request log line, and KRB-ERROR replies.

#include <exception>
#include <utility>

#include "krb5/der.h"
#include "krb5/kdc.h"
#include "krb5/kdc_errors.h"
#include "krb5/kdc_frame.h"
#include "krb5/kdc_log.h"
#include "platform/wirelay/crypto/aes.h"

namespace ombrel {

namespace {
void appendFramed(wirelay::con& c, const std::vector<std::uint8_t>& reply) {
    std::vector<std::uint8_t> out = kdcframe::frame(reply);
    c.sendBuffer().append(reinterpret_cast<const char*>(out.data()), out.size());
}
}  // namespace

// ---- KdcEvent ----------------------------------------------------------------

KdcEvent::KdcEvent(std::vector<wirelay::socket*> listeners, int tickMs) : wirelay::event(std::move(listeners), tickMs) {}

int KdcEvent::RequestEvent(wirelay::con& c, int handle, unsigned long buffered) {
    return kdc->RequestEvent(c, handle, buffered);
}
int KdcEvent::ResponseEvent(wirelay::con& c, int handle, unsigned long written) {
    return kdc->ResponseEvent(c, handle, written);
}
int KdcEvent::ConnectEvent(wirelay::con& c, int handle, unsigned long id) { return kdc->ConnectEvent(c, handle, id); }
int KdcEvent::DisconnectEvent(wirelay::con& c, int handle, unsigned long id) {
    return kdc->DisconnectEvent(c, handle, id);
}
void KdcEvent::CreateConnection(std::shared_ptr<wirelay::con>& out) { kdc->CreateConnection(out); }

KdcEvent::~KdcEvent() = default;

void KdcEvent::DatagramEvent(const char* data, std::size_t size, const std::string& peer, std::string& reply) {
    kdc->DatagramEvent(data, size, peer, reply);
}

// ---- Krb5KDC: connections --------------------------------------------------

int Krb5KDC::ResponseEvent(wirelay::con&, int, unsigned long) { return 0; }
int Krb5KDC::ConnectEvent(wirelay::con&, int, unsigned long) { return 0; }
int Krb5KDC::DisconnectEvent(wirelay::con&, int, unsigned long) { return 0; }

// Connections are served through the event loop, whose callbacks forward to
// this KDC; before a loop exists (a host driving the KDC by hand) the KDC
// serves them itself.
void Krb5KDC::CreateConnection(std::shared_ptr<wirelay::con>& out) {
    wirelay::eventapi* api = eventLoop ? static_cast<wirelay::eventapi*>(eventLoop.get()) : this;
    out = std::make_shared<wirelay::con>(api);
}

// ---- Krb5KDC: framing, dispatch and errors ------------------------------------

int Krb5KDC::RequestEvent(wirelay::con& c, int, unsigned long) {
    wirelay::condata<char>& in = c.recvBuffer();
    if (in.size() < kdcframe::LENGTH_SIZE) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.begin());
    const std::uint32_t length = kdcframe::readLength(bytes);

    if (length > kdcframe::MAX_FRAME_SIZE) {
        std::shared_lock table(tableMutex);
        // Refuse at once rather than buffer the rest; the connection ends
        // after the reply.
        appendFramed(c, buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::FRAME_TOO_LARGE,
                                           defaultErrorRealm(), kdctext::KRBTGT, ""));
        in.clear();
        c.closeAfterSend();
        return 0;
    }
    const std::size_t total = kdcframe::LENGTH_SIZE + static_cast<std::size_t>(length);
    if (in.size() < total) return 0;

    const Bytes reply = answer(bytes + kdcframe::LENGTH_SIZE, length, c.peer(), Transport::stream);
    appendFramed(c, reply);
    in.consume(total);
    return 0;
}

namespace {

// How long a copy of a request under way waits for its reply on TCP before
// it is answered on its own.
constexpr std::chrono::seconds COPY_WAIT{5};

}  // namespace

Krb5KDC::Bytes Krb5KDC::answer(const std::uint8_t* data, std::size_t len, const std::string& peer,
                               Transport transport) {
    auto turn = inFlight.enter(std::span<const std::uint8_t>(data, len));
    if (!turn.first()) {
        if (transport == Transport::datagram) return {};
        if (auto reply = turn.waitForFirst(COPY_WAIT)) return *reply;
    }
    RequestNote& note = currentRequestNote();
    note.client.clear();
    Bytes reply;
    std::shared_lock table(tableMutex);
    try {
        reply = handleStandardRequest(data, len);
    } catch (const std::exception& e) {
        reply = buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, e.what(), defaultErrorRealm(), kdctext::KRBTGT, "");
    }
    turn.publish(reply);
    if (requestLog && requestLog->enabled()) {
        try {
            const std::string address = addressOnly(peer);
            const bool refused = reply.empty() || reply[0] == Asn1Der::TAG_KRB_ERROR;
            if (!refused || requestLog->admitRefusal(address, now()))
                requestLog->write(describeExchange(data, len, reply, address, note), now());
        } catch (const std::exception&) {
            // A line that cannot be built (out of memory) never costs the reply.
        }
    }
    return reply;
}

void Krb5KDC::DatagramEvent(const char* data, std::size_t size, const std::string& peer, std::string& out) {
    out.clear();  // nothing is sent unless an answer is made
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Only what looks like a KDC request gets an answer on UDP: anything
    // else could draw replies to a forged sender address.
    if (size < 2 || (bytes[0] != Asn1Der::TAG_AS_REQ && bytes[0] != Asn1Der::TAG_TGS_REQ)) return;
    Bytes reply = answer(bytes, size, peer, Transport::datagram);
    if (reply.empty()) return;  // a copy of a request under way: its reply comes from there
    // A ticket (a reply only pre-authenticated requests draw) may be as long
    // as a datagram allows; an error, which anyone can draw with a forged
    // sender address, may not be much longer than the request itself.
    const bool issued = !reply.empty() && reply[0] != Asn1Der::TAG_KRB_ERROR;
    const std::size_t limit = issued ? UDP_MAX_REPLY : std::min<std::size_t>(UDP_MAX_REPLY, UDP_ERROR_FACTOR * size);
    if (reply.size() > limit) {
        std::shared_lock table(tableMutex);
        reply = buildStandardError(Krb5ErrorCode::KRB_ERR_RESPONSE_TOO_BIG, "", defaultErrorRealm(), kdctext::KRBTGT,
                                   "");
        if (!issued && reply.size() > limit) return;  // not even that
    }
    out.assign(reinterpret_cast<const char*>(reply.data()), reply.size());
}

Krb5KDC::Bytes Krb5KDC::handleStandardRequest(const std::uint8_t* data, std::size_t len) {
    // No ticket, realm or client key stays loaded in this thread's ciphers.
    const wirelay::forget_thread_keys_on_exit forgetKeys;
    if (len < 2)
        return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::MESSAGE_TOO_SHORT, defaultErrorRealm(),
                                  kdctext::KRBTGT, "");
    if (data[0] == Asn1Der::TAG_AS_REQ) return handleStandardAsReq(data, len);
    if (data[0] == Asn1Der::TAG_TGS_REQ) return handleStandardTgsReq(data, len);
    return buildStandardError(Krb5ErrorCode::KRB_ERR_GENERIC, kdctext::UNKNOWN_MESSAGE_TYPE, defaultErrorRealm(),
                              kdctext::KRBTGT, "");
}

Krb5KDC::Bytes Krb5KDC::buildStandardError(Krb5ErrorCode code, const std::string& eText, const std::string& realm,
                                           const std::string& serviceName, const std::string& serviceInstance,
                                           const Bytes& eData) {
    Krb5Error error;
    error.pvno = 5;
    error.msgType = krb5msg::KRB_ERROR;
    error.stime = now();
    error.susec = 0;
    error.errorCode = code;
    error.sname = Krb5Principal(Krb5PrincipalType::NT_SRV_INST, realm, serviceName, serviceInstance);
    error.eText = eText;
    error.eData = eData;
    return Asn1Der::encodeKrbError(error);
}

}  // namespace ombrel
