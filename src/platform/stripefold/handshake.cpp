#include "platform/stripefold/handshake.h"

#include <cstring>
#include <string_view>

#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/frame_format.h"
#include "platform/wirelay/bytes.h"
#include "platform/wirelay/crypto/secure.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold {

using wirelay::byte_reader;
using wirelay::byte_writer;
using wirelay::NetException;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The proofs and channel keys of one handshake; wiped when released (the
// channel keeps its own cipher contexts).
struct session_keys {
    crypto::digest client_proof{};
    crypto::digest server_proof{};
    crypto::digest c2s{};
    crypto::digest s2c{};
    session_keys() = default;
    session_keys(const crypto::digest& a, const crypto::digest& b, const crypto::digest& c, const crypto::digest& d)
        : client_proof(a), server_proof(b), c2s(c), s2c(d) {}
    session_keys(const session_keys&) = default;
    session_keys& operator=(const session_keys&) = default;
    ~session_keys() {
        for (auto* k : {&client_proof, &server_proof, &c2s, &s2c}) wirelay::secure_zero(*k);
    }
};

// A copy of a secret that is wiped when released.
struct wiped_bytes {
    std::vector<std::uint8_t> bytes;
    ~wiped_bytes() { wirelay::secure_zero(bytes); }
};

session_keys derive(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> server_nonce,
                    std::span<const std::uint8_t> client_nonce, const std::string& id) {
    const std::uint8_t id_len = static_cast<std::uint8_t>(id.size());
    auto mac = [&](const char* label) {
        return crypto::hmac_sha256(secret, {as_bytes(label), server_nonce, client_nonce,
                                            std::span<const std::uint8_t>(&id_len, 1), as_bytes(id)});
    };
    return {mac(wire::LABEL_CLIENT_PROOF), mac(wire::LABEL_SERVER_PROOF), mac(wire::LABEL_KEY_C2S),
            mac(wire::LABEL_KEY_S2C)};
}

// A client id as it may appear in a log line: printable ASCII only.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

void client_handshake(channel& ch, const credentials& cred, const std::string& peer,
                      std::chrono::milliseconds timeout) {
    if (cred.id.size() > wire::MAX_CLIENT_ID) throw NetException("stripefold: client id longer than 255 bytes");
    std::vector<std::uint8_t> greeting;
    if (!ch.receive(greeting, wire::HANDSHAKE_MAX_BODY, net::deadline_after(timeout), timeout))
        throw NetException("stripefold: node " + peer + " closed the connection before greeting");
    if (greeting.size() != wire::GREETING_SIZE || std::memcmp(greeting.data(), wire::GREETING_MAGIC, 4) != 0 ||
        greeting[4] != wire::PROTOCOL_VERSION)
        throw NetException("stripefold: node " + peer + " does not speak the block-store protocol");
    const bool auth_required = (greeting[5] & wire::FLAG_AUTH_REQUIRED) != 0;
    std::span<const std::uint8_t> server_nonce(greeting.data() + 6, wire::NONCE_SIZE);

    std::uint8_t client_nonce[wire::NONCE_SIZE];
    wirelay::random_bytes(client_nonce);
    std::vector<std::uint8_t> hello;
    byte_writer w(hello);
    w.u8(wire::PROTOCOL_VERSION);
    w.short_text(cred.id);
    w.raw(client_nonce, sizeof client_nonce);
    session_keys keys{};
    if (!cred.empty()) {
        keys = derive(cred.secret, server_nonce, client_nonce, cred.id);
        w.raw(keys.client_proof);
    }
    ch.send({hello}, timeout);

    std::vector<std::uint8_t> answer;
    if (!ch.receive(answer, wire::HANDSHAKE_MAX_BODY, net::deadline_after(timeout), timeout) || answer.empty())
        throw NetException("stripefold: node " + peer + " closed the connection during authentication");
    if (static_cast<wire::status>(answer[0]) != wire::status::ok) {
        std::string why(answer.begin() + 1, answer.end());
        if (cred.empty() && auth_required)
            throw NetException("stripefold: node " + peer + " requires authentication and no credentials are set");
        throw NetException("stripefold: node " + peer + " refused the connection: " + printable(why));
    }
    if (cred.empty()) return;
    if (answer.size() != 1 + wire::PROOF_SIZE ||
        !wirelay::constant_time_equal(std::span(answer).subspan(1), keys.server_proof))
        throw NetException("stripefold: node " + peer + " failed to prove the shared secret");
    ch.seal_with(keys.c2s, wire::NONCE_CLIENT_TO_SERVER, keys.s2c, wire::NONCE_SERVER_TO_CLIENT);
}

handshake_outcome server_handshake(channel& ch, const auth_store* auth, bool require_auth,
                                   std::chrono::milliseconds timeout) {
    std::uint8_t server_nonce[wire::NONCE_SIZE];
    wirelay::random_bytes(server_nonce);
    std::vector<std::uint8_t> greeting;
    byte_writer gw(greeting);
    gw.raw(wire::GREETING_MAGIC, 4);
    gw.u8(wire::PROTOCOL_VERSION);
    gw.u8(require_auth ? wire::FLAG_AUTH_REQUIRED : 0);
    gw.raw(server_nonce, sizeof server_nonce);
    ch.send({greeting}, timeout);

    handshake_outcome out;
    auto refuse = [&](std::string why, std::string_view told) {
        std::vector<std::uint8_t> answer(1 + told.size());
        answer[0] = static_cast<std::uint8_t>(wire::status::denied);
        if (!told.empty()) std::memcpy(answer.data() + 1, told.data(), told.size());
        try {
            ch.send({answer}, timeout);
        } catch (const NetException&) {
            // The peer is gone or stalled: it misses the reason, and the
            // refusal below is recorded (and logged by the server) anyway.
        }
        out.refusal = std::move(why);
        return out;
    };

    std::vector<std::uint8_t> hello;
    if (!ch.receive(hello, wire::HANDSHAKE_MAX_BODY, net::deadline_after(timeout), timeout))
        return refuse("closed before authenticating", "");
    std::string id;
    std::span<const std::uint8_t> client_nonce, proof;
    try {
        byte_reader r(hello);
        if (r.u8() != wire::PROTOCOL_VERSION) return refuse("unsupported protocol version", "unsupported protocol");
        id = r.short_text();
        client_nonce = r.raw(wire::NONCE_SIZE);
        if (!id.empty()) proof = r.raw(wire::PROOF_SIZE);
        if (!r.done() || id.size() > wire::MAX_CLIENT_ID) return refuse("malformed hello", "malformed hello");
    } catch (const std::out_of_range&) {
        return refuse("malformed hello", "malformed hello");
    }

    if (id.empty()) {
        if (require_auth) return refuse("no credentials presented", "authentication required");
        std::uint8_t ok = static_cast<std::uint8_t>(wire::status::ok);
        ch.send({std::span<const std::uint8_t>(&ok, 1)}, timeout);
        out.accepted = true;
        return out;
    }

    // An unknown id is checked against a dummy secret, so the answer takes
    // the same path and time as a wrong secret.
    auto secret = auth ? auth->secret(id) : std::nullopt;
    const bool known = secret.has_value();
    wiped_bytes key{known ? std::move(*secret) : std::vector<std::uint8_t>(32, 0)};
    if (secret) wirelay::secure_zero(*secret);
    session_keys keys = derive(key.bytes, server_nonce, client_nonce, id);
    const bool good = wirelay::constant_time_equal(proof, keys.client_proof) && known;
    if (!good) return refuse("authentication failed for client '" + printable(id) + "'", "authentication failed");

    std::vector<std::uint8_t> answer(1 + keys.server_proof.size());
    answer[0] = static_cast<std::uint8_t>(wire::status::ok);
    std::memcpy(answer.data() + 1, keys.server_proof.data(), keys.server_proof.size());
    ch.send({answer}, timeout);
    ch.seal_with(keys.s2c, wire::NONCE_SERVER_TO_CLIENT, keys.c2s, wire::NONCE_CLIENT_TO_SERVER);
    out.accepted = true;
    out.client_id = id;
    return out;
}

}  // namespace stripefold
