#pragma once
// AuthBackendError — the one error type of the record store and everything
// built on it: a runtime error carrying a fixed message text.

#include <stdexcept>
#include <string>

#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API AuthBackendError : public std::runtime_error {
public:
    explicit AuthBackendError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ombrel
