#pragma once
// wirelay::buffer — a run of bytes handed to tcp::sendData / tcp::recvData.
//
// A buffer either owns its bytes (allocated, or copied from the caller) or is
// a view of caller memory that must outlive it. The size is fixed at
// construction: sendData sends from the first size() bytes, recvData fills at
// most size() bytes and reports how many it wrote.
//
//   buffer(4096)                     owned, 4096 zero bytes (a receive buffer)
//   buffer(n, false, ptr)            view of n bytes at ptr (not owned)
//   buffer(n, true, ptr)             owned copy of n bytes at ptr
//
// A view made from const memory is read-only: recvData refuses it with a
// NetException. Move-only; a moved-from buffer is empty.

#include <cstddef>
#include <memory>

namespace wirelay {

class buffer {
public:
    explicit buffer(std::size_t size);
    buffer(std::size_t size, bool owned, void* data);
    buffer(std::size_t size, bool owned, const void* data);

    buffer(buffer&& other) noexcept;
    buffer& operator=(buffer&& other) noexcept;
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    ~buffer();

    std::size_t size() const noexcept { return size_; }
    bool owned() const noexcept { return storage_ != nullptr; }
    bool writable() const noexcept { return writable_; }
    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }

private:
    std::unique_ptr<char[]> storage_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = true;
};

}  // namespace wirelay
