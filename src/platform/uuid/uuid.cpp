#include "platform/uuid/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace uuid {

uuid::uuid() {
    std::memset(bytes_, 0, SIZE);
    render();
}

uuid::uuid(const unsigned char* raw) {
    std::memcpy(bytes_, raw, SIZE);
    render();
}

uuid::uuid(const uuid& other) {
    std::memcpy(bytes_, other.bytes_, SIZE);
    std::memcpy(text_, other.text_, sizeof text_);
}

uuid& uuid::operator=(const uuid& other) {
    if (this != &other) {
        std::memcpy(bytes_, other.bytes_, SIZE);
        std::memcpy(text_, other.text_, sizeof text_);
    }
    return *this;
}

uuid uuid::generate() {
    unsigned char raw[SIZE];
    uuid_generate_random(raw);
    return uuid(raw);
}

uuid uuid::parse(std::string_view text, bool* ok) {
    unsigned char raw[SIZE];
    char buf[37];
    bool good = text.size() == 36;
    if (good) {
        std::memcpy(buf, text.data(), 36);
        buf[36] = '\0';
        good = uuid_parse(buf, raw) == 0;
    }
    if (ok) *ok = good;
    return good ? uuid(raw) : uuid();
}

bool uuid::empty() const {
    for (unsigned char b : bytes_)
        if (b) return false;
    return true;
}

void uuid::clear() {
    std::memset(bytes_, 0, SIZE);
    render();
}

bool uuid::operator==(const uuid& other) const { return std::memcmp(bytes_, other.bytes_, SIZE) == 0; }

bool uuid::operator==(const unsigned char* raw) const { return std::memcmp(bytes_, raw, SIZE) == 0; }

bool uuid::operator<(const uuid& other) const { return std::memcmp(bytes_, other.bytes_, SIZE) < 0; }

void uuid::render() {
    static const char digits[] = "0123456789abcdef";
    char* out = text_;
    for (std::size_t i = 0; i < SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = digits[bytes_[i] >> 4];
        *out++ = digits[bytes_[i] & 15];
    }
    *out = '\0';
}

}  // namespace uuid
