#include "platform/wirelay/net/buffer.h"

#include <cstring>
#include <utility>

namespace wirelay {

buffer::buffer(std::size_t size) : storage_(std::make_unique<char[]>(size)), data_(storage_.get()), size_(size) {}

buffer::buffer(std::size_t size, bool owned, void* data) : size_(size) {
    if (owned) {
        storage_ = std::make_unique<char[]>(size);
        if (size != 0) std::memcpy(storage_.get(), data, size);
        data_ = storage_.get();
    } else {
        data_ = static_cast<char*>(data);
    }
}

buffer::buffer(std::size_t size, bool owned, const void* data) : size_(size) {
    if (owned) {
        storage_ = std::make_unique<char[]>(size);
        if (size != 0) std::memcpy(storage_.get(), data, size);
        data_ = storage_.get();
    } else {
        // A read-only view: sendData may read it, recvData refuses it.
        data_ = static_cast<char*>(const_cast<void*>(data));
        writable_ = false;
    }
}

buffer::buffer(buffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, true)) {}

buffer& buffer::operator=(buffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, true);
    return *this;
}

buffer::~buffer() = default;

}  // namespace wirelay
