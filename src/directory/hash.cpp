#include "directory/hash.h"

#include "directory/sha512.h"

namespace ombrel {

HashApi::~HashApi() = default;

void Hash::hash(std::string input, std::string& output) {
    sha512 digest;
    digest.hash(std::move(input), output);
}

}  // namespace ombrel
