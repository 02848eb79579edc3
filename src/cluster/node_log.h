#pragma once
// One diagnostic line of the cluster layer, through the process's diagnostics
// sink (standard error unless the host installed another).

#include <string>

#include "platform/diag/diag.h"

namespace ombrel::cluster_detail {

inline void logLine(const std::string& line) { diag::emit("cluster", line); }

// The text of the exception being handled (inside a catch block).
inline std::string currentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace ombrel::cluster_detail
