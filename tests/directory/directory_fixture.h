#pragma once
// A database in a temporary directory for the directory-object tests, plus
// helpers to capture what an operation prints and to read the raw image.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/backend.h"
#include "store/error.h"
#include "store/image_format.h"
#include "support/temp_dir.h"

namespace ombrel::test {

class DirectoryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("directory.db");
    AuthBackend db{0, path, "example.org"};
    unsigned long position = image::HEADER_SIZE;

    static std::string captureStderr(const std::function<void()>& f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    static std::string captureStdout(const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

// The message of the AuthBackendError `f` throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AuthBackendError& e) {
        return e.what();
    }
    return "";
}

}  // namespace ombrel::test
