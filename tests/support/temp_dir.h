#pragma once
// A directory under $TMPDIR (or /tmp) that exists for the life of the object
// and is removed with everything in it afterwards.

#include <string>

namespace ombrel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Reads a whole file into a string; an unreadable file gives "".
std::string readFile(const std::string& path);
// Replaces a file's content.
void writeFile(const std::string& path, const std::string& content);
// Size of a file in bytes, -1 when it does not exist.
long fileSize(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace ombrel::test
