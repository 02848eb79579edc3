#pragma once
// wirelay::condata<T> — one direction of a connection's byte stream.
//
// A growable run of elements kept contiguous from begin() to end(), in the
// order they arrived. Callbacks read the front, append at the back and drop a
// consumed prefix with consume(n), which moves the remaining elements down to
// the start, so begin() always points at the oldest unconsumed element and a
// frame can be parsed in place.
//
// The event loop also writes into it directly: prepare(n) makes room for n
// more elements behind end() and returns a pointer to that room; commit(k)
// (k <= n) makes k of them part of the contents.
//
// Not thread-safe: a connection's buffers are touched only by that
// connection's callbacks, which the event loop never runs at the same time.
// Pointers from begin()/end()/prepare() stay valid until the next call that
// changes the contents or the capacity.
//
// consume() and commit() throw std::out_of_range when asked to go past the
// contents (or the prepared room); allocation failure throws std::bad_alloc.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace wirelay {

template <typename T>
class condata {
    static_assert(std::is_trivially_copyable_v<T>, "condata holds plain bytes");

public:
    // A buffer whose capacity has grown past this is given back when it
    // empties, so one large frame does not pin memory for the connection's life.
    static constexpr std::size_t KEEP_CAPACITY = 64 * 1024;

    condata() = default;
    condata(const condata& other) { append(other.begin(), other.size()); }
    condata& operator=(const condata& other) {
        if (this != &other) {
            clear();
            append(other.begin(), other.size());
        }
        return *this;
    }
    condata(condata&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = other.capacity_ = 0;
    }
    condata& operator=(condata&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = other.capacity_ = 0;
        return *this;
    }

    T* begin() noexcept { return data_.get(); }
    const T* begin() const noexcept { return data_.get(); }
    T* end() noexcept { return data_.get() + size_; }
    const T* end() const noexcept { return data_.get() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Appends n elements copied from data (which may not point into this buffer).
    void append(const T* data, std::size_t n) {
        if (n == 0) return;
        T* room = prepare(n);
        std::memcpy(room, data, n * sizeof(T));
        size_ += n;
    }

    // Drops the first n elements and moves the rest down to the start.
    void consume(std::size_t n) {
        if (n > size_) throw std::out_of_range("condata::consume: past the end of the buffer");
        if (n == size_) {
            clear();
            return;
        }
        std::memmove(data_.get(), data_.get() + n, (size_ - n) * sizeof(T));
        size_ -= n;
    }

    void clear() noexcept {
        size_ = 0;
        if (capacity_ > KEEP_CAPACITY) {
            data_.reset();
            capacity_ = 0;
        }
    }

    // Room for at least n more elements behind end(); contents unchanged.
    T* prepare(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_.get() + size_;
    }

    // Makes n prepared elements part of the contents.
    void commit(std::size_t n) {
        if (n > capacity_ - size_) throw std::out_of_range("condata::commit: more than was prepared");
        size_ += n;
    }

    void reserve(std::size_t n) {
        if (n > capacity_) grow(n - size_);
    }

private:
    void grow(std::size_t extra) {
        if (extra > max_size() - size_) throw std::bad_alloc();
        std::size_t wanted = size_ + extra;
        std::size_t next = std::max<std::size_t>(capacity_ < max_size() / 2 ? capacity_ * 2 : wanted, 256);
        next = std::max(next, wanted);
        auto fresh = std::make_unique_for_overwrite<T[]>(next);
        if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(T));
        data_ = std::move(fresh);
        capacity_ = next;
    }
    static constexpr std::size_t max_size() noexcept { return static_cast<std::size_t>(-1) / sizeof(T) / 2; }

    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace wirelay
