#pragma once
// The opening exchange of a block-store connection (frame_format.h):
// greeting, hello with the HMAC challenge-response, answer, then sealing.
//
// With credentials the client always authenticates and insists on a sealed
// channel, also towards a server that does not demand it (so a forged
// "no authentication" greeting cannot strip the protection), and checks the
// server's own proof. Without credentials it connects only to servers that
// do not require authentication.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ombrel_export.h"
#include "platform/stripefold/channel.h"

namespace stripefold {

class auth_store;

// A client's cluster credential: an id and its secret (both may be empty,
// meaning no authentication).
struct OMBREL_API credentials {
    std::string id;
    std::vector<std::uint8_t> secret;
    bool empty() const { return id.empty(); }
};

// Client side. Throws wirelay::NetException naming `peer` when the server
// refuses, fails its own proof, or speaks another protocol.
void client_handshake(channel& ch, const credentials& cred, const std::string& peer,
                      std::chrono::milliseconds timeout);

struct handshake_outcome {
    bool accepted = false;
    std::string client_id;  // empty for an unauthenticated client
    std::string refusal;    // why it was refused, for the server's log line
};

// Server side; `auth` may be null when no client is registered. I/O errors
// throw wirelay::NetException; a refusal is answered on the wire and
// reported in the outcome.
handshake_outcome server_handshake(channel& ch, const auth_store* auth, bool require_auth,
                                   std::chrono::milliseconds timeout);

}  // namespace stripefold
