#pragma once
// stripefold::auth_store — the client ids and shared secrets a server accepts.
// Thread-safe; add_client may be called while a server uses the store.
// Secrets stay in memory only and are never logged or sent.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel_export.h"

namespace stripefold {

class OMBREL_API auth_store {
public:
    auth_store() = default;
    // Wipes every secret it holds.
    ~auth_store();

    // Registers (or replaces) a client. An empty id is refused with
    // std::invalid_argument, as is an id longer than 255 bytes.
    void add_client(const std::string& id, std::span<const std::uint8_t> secret);
    void add_client(const std::string& id, std::string_view secret);
    void remove_client(const std::string& id);

    // The secret of a registered client.
    std::optional<std::vector<std::uint8_t>> secret(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> clients_;
};

}  // namespace stripefold
