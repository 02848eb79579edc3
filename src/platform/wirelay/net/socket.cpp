#include "platform/wirelay/net/socket.h"

namespace wirelay {

socket::~socket() = default;

}  // namespace wirelay
