#pragma once
// wirelay::secret_bytes — a byte vector for key material that wipes its bytes
// when it is destroyed or given a new value by assignment.
//
// It is a std::vector<std::uint8_t>, so it binds wherever a vector is taken
// by reference or as a span and code that reads a key needs no change. What
// it does not cover: a copy made into a plain vector is the copier's to wipe,
// and growing it through the vector's own members (push_back, resize,
// assign) may release an old buffer unwiped, so a secret is sized once.
// Header-only (the wipe is explicit_bzero, which the compiler may not drop),
// so it can sit in public headers.

#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace wirelay {

class secret_bytes : public std::vector<std::uint8_t> {
public:
    using base = std::vector<std::uint8_t>;
    using base::base;

    secret_bytes() = default;
    secret_bytes(const base& other) : base(other) {}
    secret_bytes(base&& other) noexcept : base(std::move(other)) {}
    secret_bytes(const secret_bytes& other) : base(other) {}
    secret_bytes(secret_bytes&& other) noexcept : base(std::move(other)) {}
    ~secret_bytes() { wipe(); }

    secret_bytes& operator=(const base& other) {
        if (static_cast<const base*>(this) != &other) {
            wipe();
            base::operator=(other);
        }
        return *this;
    }
    secret_bytes& operator=(base&& other) noexcept {
        if (static_cast<const base*>(this) != &other) {
            wipe();
            base::operator=(std::move(other));
        }
        return *this;
    }
    secret_bytes& operator=(std::initializer_list<std::uint8_t> bytes) {
        wipe();
        base::operator=(bytes);
        return *this;
    }
    secret_bytes& operator=(const secret_bytes& other) { return *this = static_cast<const base&>(other); }
    secret_bytes& operator=(secret_bytes&& other) noexcept { return *this = static_cast<base&&>(other); }

    // Zeros the bytes in place; the size stays.
    void wipe() noexcept {
        if (!empty()) explicit_bzero(data(), size());
    }
};

}  // namespace wirelay
