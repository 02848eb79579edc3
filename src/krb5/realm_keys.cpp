// Realm key sets in service records krbtgt/TARGET.

#include "krb5/realm_keys.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "directory/fields.h"
#include "directory/service.h"
#include "krb5/crypto.h"
#include "krb5/hex_key.h"
#include "platform/wirelay/crypto/secure.h"
#include "store/backend.h"
#include "store/error.h"
#include "store/image_format.h"
#include "platform/uuid/uuid.h"

namespace ombrel {

// ---- KeySet --------------------------------------------------------------------

KeySet::KeySet(std::vector<KeyVersion> versions) : versions_(std::move(versions)) {}

KeySet& KeySet::operator=(const KeySet& other) {
    if (this != &other) {
        wipe();
        versions_ = other.versions_;
    }
    return *this;
}

KeySet& KeySet::operator=(KeySet&& other) noexcept {
    if (this != &other) {
        wipe();
        versions_ = std::move(other.versions_);
    }
    return *this;
}

KeySet::~KeySet() { wipe(); }

void KeySet::wipe() {
    for (KeyVersion& v : versions_) wirelay::secure_zero(v.key);
    versions_.clear();
}

std::vector<const KeyVersion*> KeySet::candidates(std::int32_t kvno, std::int64_t now) const {
    std::vector<const KeyVersion*> out;
    auto usable = [now](const KeyVersion& v) { return v.until == 0 || now <= v.until; };
    for (const KeyVersion& v : versions_)
        if (v.kvno == kvno && usable(v)) out.push_back(&v);
    for (const KeyVersion& v : versions_)
        if (v.kvno != kvno && usable(v)) out.push_back(&v);
    return out;
}

namespace realmkeys {

namespace {

constexpr int TYPE = image::RECORD_SERVICE;

std::string hexEncode(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Exactly KEY_SIZE bytes as 2 x KEY_SIZE hex digits, or throw.
std::vector<std::uint8_t> keyFromHex(const std::string& text, const std::string& what) {
    bool digitsOnly = std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (text.size() != 2 * KEY_SIZE || !digitsOnly)
        throw std::runtime_error(what + ": a key is not " + std::to_string(2 * KEY_SIZE) + " hex digits");
    return hexDecode(text);
}

std::int64_t parseNumber(const std::string& text, const std::string& what) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error(what + ": \"" + text + "\" is not a number");
    return std::stoll(text);
}

std::optional<std::string> optionalText(ServiceData& s, const char* field) {
    AuthData::Record* slot = nullptr;
    try {
        return std::string(fields::text(s, TYPE, slot, field));
    } catch (const AuthBackendError&) {
        return std::nullopt;
    }
}

KeySet decode(ServiceData& s, const std::string& target) {
    const std::string what = "the key record krbtgt/" + target;
    std::optional<std::string> current = optionalText(s, schema::KRBKEY);
    if (!current) throw std::runtime_error(what + " has no key");
    AuthData::Record* slot = nullptr;
    std::int32_t kvno = 0;
    try {
        kvno = fields::intValue(s, TYPE, slot, KVNO_FIELD);
    } catch (const AuthBackendError&) {
        throw std::runtime_error(what + " has no key version number");
    }
    if (kvno < 1) throw std::runtime_error(what + " has key version number " + std::to_string(kvno));
    std::vector<KeyVersion> versions;
    versions.push_back(KeyVersion{kvno, keyFromHex(*current, what), 0});
    for (KeyVersion& v : parseOlder(optionalText(s, OLD_KEYS_FIELD).value_or("")))
        if (v.kvno != kvno) versions.push_back(std::move(v));
    return KeySet(std::move(versions));
}

// Fills a chain with the key set's fields.
void encode(ServiceData& s, const KeySet& keys) {
    AuthData::Record* kvnoSlot = nullptr;
    AuthData::Record* oldSlot = nullptr;
    s.setKrbKey(hexEncode(keys.current().key));
    fields::setInt(s, TYPE, kvnoSlot, KVNO_FIELD, keys.current().kvno);
    std::vector<KeyVersion> older(keys.versions().begin() + 1, keys.versions().end());
    std::string text = encodeOlder(older);
    fields::setText(s, TYPE, oldSlot, OLD_KEYS_FIELD, text);
    for (KeyVersion& v : older) wirelay::secure_zero(v.key);
    wirelay::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

KeyVersion freshVersion(std::int32_t kvno) {
    return KeyVersion{kvno, Krb5Crypto::randomBytes(KEY_SIZE), 0};
}

}  // namespace

std::string encodeOlder(const std::vector<KeyVersion>& older) {
    std::string out;
    for (const KeyVersion& v : older) {
        if (!out.empty()) out += ';';
        out += std::to_string(v.kvno) + ":" + hexEncode(v.key) + ":" + std::to_string(v.until);
    }
    return out;
}

std::vector<KeyVersion> parseOlder(const std::string& text) {
    std::vector<KeyVersion> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) throw std::runtime_error("older key entry without KVNO:KEY:UNTIL");
        KeyVersion v;
        v.kvno = static_cast<std::int32_t>(parseNumber(entry.substr(0, first), "older key version"));
        v.key = keyFromHex(entry.substr(first + 1, second - first - 1), "older key");
        v.until = parseNumber(entry.substr(second + 1), "older key end");
        if (v.kvno < 1 || v.kvno > 0x7fffffff || v.until == 0) throw std::runtime_error("older key entry out of range");
        out.push_back(std::move(v));
    }
    return out;
}

KeySet ephemeral() { return KeySet({freshVersion(1)}); }

std::optional<KeySet> read(AuthBackend& db, const std::string& target) {
    AuthBackend::Guard guard(db, AuthBackend::Shared);
    uuid::uuid id;
    if (!ServiceManager::findByNameAndHost(db, SERVICE_NAME, target, id)) return std::nullopt;
    ServiceData s(id);
    unsigned long position = 0;
    ServiceManager::info(db, s, position);
    return decode(s, target);
}

KeySet readOrCreate(AuthBackend& db, const std::string& target) {
    if (std::optional<KeySet> stored = read(db, target)) return std::move(*stored);
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    // Another process may have stored it since the shared read.
    if (std::optional<KeySet> stored = read(db, target)) return std::move(*stored);
    KeySet keys({freshVersion(1)});
    ServiceData s(uuid::uuid::generate());
    s.setServiceName(SERVICE_NAME);
    s.setHostName(target.c_str());
    s.setClientId(SERVICE_NAME);
    s.setSecret("");
    encode(s, keys);
    ServiceManager::create(db, &s);
    return keys;
}

KeySet rotate(AuthBackend& db, const std::string& target, std::int64_t now, std::int64_t keepSeconds) {
    AuthBackend::Guard guard(db, AuthBackend::Exclusive);
    uuid::uuid id;
    if (!ServiceManager::findByNameAndHost(db, SERVICE_NAME, target, id)) return readOrCreate(db, target);
    ServiceData stored(id);
    unsigned long position = 0;
    ServiceManager::info(db, stored, position);
    KeySet old = decode(stored, target);

    std::int32_t highest = 0;
    for (const KeyVersion& v : old.versions()) highest = std::max(highest, v.kvno);
    if (highest == 0x7fffffff) throw std::runtime_error("the key record krbtgt/" + target + " is at the last version");
    std::vector<KeyVersion> versions{freshVersion(highest + 1)};
    KeyVersion previous = old.current();
    previous.until = now + std::max<std::int64_t>(keepSeconds, 0);
    versions.push_back(previous);
    for (std::size_t i = 1; i < old.versions().size(); ++i)
        if (old.versions()[i].until >= now) versions.push_back(old.versions()[i]);
    wirelay::secure_zero(previous.key);
    KeySet keys(std::move(versions));

    ServiceData edit(id);
    encode(edit, keys);
    ServiceManager::edit(db, edit);
    return keys;
}

}  // namespace realmkeys

}  // namespace ombrel
