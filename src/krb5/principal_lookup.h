#pragma once
// Which service record answers for a principal NAME[/HOST]: the rule the
// KDC's look-up uses, shared with tools that must find the same record (the
// keytab export). NAME/HOST is the service named NAME whose host is HOST,
// else NAME's host-less service (no host name, or an empty one); a bare NAME
// is only the host-less service.
//
// Takes a Shared guard on `db`; store errors pass out.

#include <optional>
#include <string>

#include "ombrel_export.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

class AuthBackend;

OMBREL_API std::optional<uuid::uuid> findServiceRecord(AuthBackend& db, const std::string& name,
                                                       const std::string& host);

}  // namespace ombrel
