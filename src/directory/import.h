#pragma once
// Import — appends the field records of a JSON document made by Export to a
// database, without looking for existing copies (importing twice doubles the
// records). Holds an Exclusive guard for the run, raises the revision once
// when anything was appended, and calls flushSync() at the end.
//
// Throws AuthBackendError "import: invalid JSON!" for a null document and
// "import: missing or invalid 'records' array!" when "records" is absent or
// not an array; entries lacking "ruid", "type", "storage" or "fieldname", or
// of type 0, are skipped. The document stays owned by the caller.

#include <json-c/json.h>

#include "ombrel_export.h"
#include "store/backend.h"

namespace ombrel {

class OMBREL_API Import {
public:
    // Returns the number of records appended.
    static int fromJson(AuthBackend& backend, json_object* document);
};

}  // namespace ombrel
