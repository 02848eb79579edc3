#pragma once
// stripefold::pieces_short_error — what client::find() and read_prefix()
// throw when nodes hold pieces of the group but fewer than k of any one
// version arrived: pieces out of reach, or a store whose pieces have not all
// landed yet (the first version of a group has no older one to fall back on
// meanwhile). A wirelay::NetException like the client's other failures.

#include "platform/wirelay/net_exception.h"

namespace stripefold {

class pieces_short_error : public wirelay::NetException {
public:
    using wirelay::NetException::NetException;
};

}  // namespace stripefold
