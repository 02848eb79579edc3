#pragma once
// Export — a whole database as one JSON document, record by record:
//   {"version": 1, "records": [{"ruid", "type", "storage", "fieldname",
//                               "datasize", "data" (base64)}, ...]}
// with one entry per live field record, in image order. Takes a Shared guard
// for the run. The caller owns the returned json-c object (json_object_put).
// Image read failures throw AuthBackendError.

#include <json-c/json.h>

#include <cstdint>
#include <functional>

#include "ombrel_export.h"
#include "store/backend.h"

namespace ombrel {

class OMBREL_API Export {
public:
    static json_object* toJson(AuthBackend& backend);
    // The same, calling `progress(bytes done, image size)` now and then.
    static json_object* toJson(AuthBackend& backend,
                               const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);
};

}  // namespace ombrel
