#pragma once
// One diagnostic line of the cluster layer on standard error, written with a
// single call so lines of different threads do not interleave.

#include <cstdio>
#include <string>

namespace ombrel::cluster_detail {

inline void logLine(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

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
