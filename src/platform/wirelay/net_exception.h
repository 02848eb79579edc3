#pragma once
// wirelay::NetException — the error type of the networking and crypto layer.
// Callers catch it before standard exceptions; what() gives the message.

#include <stdexcept>
#include <string>

#include "ombrel_export.h"

namespace wirelay {

class OMBREL_API NetException : public std::runtime_error {
public:
    explicit NetException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace wirelay
