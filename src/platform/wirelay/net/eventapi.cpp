#include "platform/wirelay/net/eventapi.h"

#include "platform/wirelay/net/con.h"

namespace wirelay {

int eventapi::RequestEvent(con&, int, unsigned long) { return 0; }
int eventapi::ResponseEvent(con&, int, unsigned long) { return 0; }
int eventapi::ConnectEvent(con&, int, unsigned long) { return 0; }
int eventapi::DisconnectEvent(con&, int, unsigned long) { return 0; }
void eventapi::CreateConnection(std::shared_ptr<con>& out) { out = std::make_shared<con>(this); }
eventapi::~eventapi() = default;
void eventapi::DatagramEvent(const char*, std::size_t, const std::string&, std::string&) {}

}  // namespace wirelay
