#include "platform/stripefold/auth_store.h"

#include "platform/wirelay/crypto/secure.h"

#include <stdexcept>

#include "platform/stripefold/frame_format.h"

namespace stripefold {

void auth_store::add_client(const std::string& id, std::span<const std::uint8_t> secret) {
    if (id.empty()) throw std::invalid_argument("stripefold: client id must not be empty");
    if (id.size() > wire::MAX_CLIENT_ID) throw std::invalid_argument("stripefold: client id longer than 255 bytes");
    std::lock_guard lock(mutex_);
    auto& held = clients_[id];
    wirelay::secure_zero(held);
    held.assign(secret.begin(), secret.end());
}

void auth_store::add_client(const std::string& id, std::string_view secret) {
    add_client(id, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

void auth_store::remove_client(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    wirelay::secure_zero(it->second);
    clients_.erase(it);
}

auth_store::~auth_store() {
    for (auto& [id, secret] : clients_) wirelay::secure_zero(secret);
}

std::optional<std::vector<std::uint8_t>> auth_store::secret(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return std::nullopt;
    return it->second;
}

}  // namespace stripefold
