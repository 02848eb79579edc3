#include "platform/stripefold/parity_stream.h"

#include <algorithm>

#include "platform/wirelay/net_exception.h"

namespace stripefold {

void parity_stream::compute_to(std::size_t columns) {
    columns = std::min(columns, pieces_.shard_bytes);
    std::size_t from;
    {
        std::lock_guard lock(mutex_);
        from = done_;
    }
    if (columns <= from) return;
    coder_.encode_columns(pieces_, from, columns);
    {
        std::lock_guard lock(mutex_);
        done_ = columns;
    }
    ready_.notify_all();
}

void parity_stream::compute_all() {
    try {
        for (;;) {
            std::size_t from;
            {
                std::lock_guard lock(mutex_);
                from = done_;
            }
            if (from >= pieces_.shard_bytes) return;
            compute_to(from + STRETCH);
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void parity_stream::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    ready_.notify_all();
}

void parity_stream::wait_for(std::size_t columns) {
    columns = std::min(columns, pieces_.shard_bytes);
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_ >= columns || abandoned_; });
    if (done_ < columns) throw wirelay::NetException("stripefold: the parity of this store was not computed");
}

}  // namespace stripefold
