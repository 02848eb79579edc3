#pragma once
// Import — appends the field records of a JSON document made by Export to a
// database. Holds an Exclusive guard for the run, raises the revision once
// when anything was appended, and calls flushSync() at the end.
//
// An import lands whole or not at all: when it fails or is stopped (its
// progress callback returns false), the image is cut back to where it ended
// before, and the error passes out ("import: interrupted" when stopped).
//
// By default every entry is appended without looking for existing copies
// (importing twice doubles the records). With Existing::Skip, objects the
// database already holds (by UUID and record type, or by name) are left out;
// with Existing::Replace their stored records are erased once the new ones
// are in.
//
// Throws AuthBackendError "import: invalid JSON!" for a null document and
// "import: missing or invalid 'records' array!" when "records" is absent or
// not an array; entries lacking (or holding null for) "ruid", "type",
// "storage" or "fieldname", or of type 0, are skipped. The document stays
// owned by the caller.

#include <json-c/json.h>

#include <cstddef>
#include <functional>

#include "ombrel_export.h"
#include "store/backend.h"

namespace ombrel {

class OMBREL_API Import {
public:
    enum class Existing { Append, Skip, Replace };
    struct Options {
        Existing existing = Existing::Append;
        // Called every few thousand entries with the entries done and their
        // total; returning false stops the import, which then leaves the
        // database as it was.
        std::function<bool(std::size_t done, std::size_t total)> progress;
    };
    struct Result {
        int appended = 0;  // records appended
        int skipped = 0;   // objects left out (Skip)
        int replaced = 0;  // objects whose stored records were replaced (Replace)
    };

    // Returns the number of records appended.
    static int fromJson(AuthBackend& backend, json_object* document);
    static Result fromJson(AuthBackend& backend, json_object* document, const Options& options);
};

}  // namespace ombrel
