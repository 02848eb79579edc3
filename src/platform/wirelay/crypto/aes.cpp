#include "platform/wirelay/crypto/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <limits>
#include <string>

#include "platform/wirelay/net_exception.h"

namespace wirelay {
namespace {

// The cipher implementations are fetched once per process; fetching is the
// expensive part of EVP and the fetched objects are immutable and shareable.
struct Ciphers {
    EVP_CIPHER* ecb[2];
    EVP_CIPHER* cts[2];
    Ciphers() {
        ecb[0] = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        ecb[1] = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        cts[0] = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr);
        cts[1] = EVP_CIPHER_fetch(nullptr, "AES-256-CBC-CTS", nullptr);
    }
    ~Ciphers() {
        for (auto* c : ecb) EVP_CIPHER_free(c);
        for (auto* c : cts) EVP_CIPHER_free(c);
    }
};

const Ciphers& ciphers() {
    static const Ciphers c;
    return c;
}

// One context per (mode, key size, direction), created on first use by a
// thread and bound to its cipher then; later calls only load key and IV, which
// keeps the provider context and avoids any allocation.
struct ThreadContexts {
    EVP_CIPHER_CTX* ecb[2] = {nullptr, nullptr};
    EVP_CIPHER_CTX* cts[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};  // [size][enc]
    bool keyed = false;  // some context holds a real key (forget_thread_keys)
    ~ThreadContexts() {
        for (auto* c : ecb) EVP_CIPHER_CTX_free(c);
        for (auto& pair : cts)
            for (auto* c : pair) EVP_CIPHER_CTX_free(c);
    }
};

thread_local ThreadContexts t_contexts;

[[noreturn]] void fail(const std::string& what) { throw NetException(what); }

const OSSL_PARAM* ctsParams() {
    static char mode[] = "CS3";
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 3),
        OSSL_PARAM_END,
    };
    return params;
}

// No padding setting is made: block runs are always whole blocks and only
// encrypted, and an explicit "no padding" flag would make OpenSSL 3.0 resend
// that parameter on every re-key, which more than doubles its cost.
EVP_CIPHER_CTX* boundContext(EVP_CIPHER_CTX*& slot, EVP_CIPHER* cipher, int enc, const OSSL_PARAM* params) {
    if (slot) return slot;
    if (!cipher) fail("aes: cipher not available in OpenSSL");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throw std::bad_alloc();
    if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, params) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        fail("aes: cannot initialise cipher context");
    }
    slot = ctx;
    return ctx;
}

int sizeIndex(std::size_t keyLen) { return keyLen == 16 ? 0 : 1; }

int toInt(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail("aes: input too large");
    return static_cast<int>(n);
}

}  // namespace

aes::aes(std::span<const std::uint8_t> key, std::size_t requiredLen, const char* name) : keyLen_(requiredLen) {
    if (key.size() != requiredLen)
        fail(std::string(name) + ": key must be " + std::to_string(requiredLen) + " bytes, got " +
             std::to_string(key.size()));
    std::memcpy(key_, key.data(), requiredLen);
}

aes::aes(const aes& other) : keyLen_(other.keyLen_) { std::memcpy(key_, other.key_, sizeof key_); }

aes& aes::operator=(const aes& other) {
    if (this != &other) {
        keyLen_ = other.keyLen_;
        std::memcpy(key_, other.key_, sizeof key_);
    }
    return *this;
}

aes::~aes() { OPENSSL_cleanse(key_, sizeof key_); }

void aes::forget_thread_keys() noexcept {
    ThreadContexts& t = t_contexts;
    if (!t.keyed) return;
    static const std::uint8_t zeros[32] = {};
    // A failed re-key leaves nothing better to do; the context is freed
    // (and cleansed by OpenSSL) when the thread ends.
    for (auto* c : t.ecb)
        if (c) EVP_EncryptInit_ex2(c, nullptr, zeros, nullptr, nullptr);
    for (auto& pair : t.cts)
        for (int enc = 0; enc < 2; ++enc)
            if (pair[enc]) EVP_CipherInit_ex2(pair[enc], nullptr, zeros, zeros, enc, nullptr);
    t.keyed = false;
}

aes_block aes::encrypt(std::span<const std::uint8_t, AES_BLOCK_SIZE> block) const {
    aes_block out;
    encryptBlocks(block, out);
    return out;
}

void aes::encryptBlocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    if (in.size() != out.size() || in.size() % AES_BLOCK_SIZE != 0)
        fail("aes: block encryption needs equal buffers of whole 16-byte blocks");
    if (in.empty()) return;
    const int idx = sizeIndex(keyLen_);
    EVP_CIPHER_CTX* ctx = boundContext(t_contexts.ecb[idx], ciphers().ecb[idx], 1, nullptr);
    t_contexts.keyed = true;
    int outLen = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key_, nullptr, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &outLen, in.data(), toInt(in.size())) != 1 ||
        static_cast<std::size_t>(outLen) != in.size())
        fail("aes: block encryption failed");
}

void aes::encryptIterated(std::span<std::uint8_t> state, std::size_t rounds, std::span<std::uint8_t> out) const {
    if (state.size() % AES_BLOCK_SIZE != 0 || out.size() / (state.empty() ? 1 : state.size()) != rounds ||
        out.size() != rounds * state.size())
        fail("aes: iterated encryption needs whole blocks and rounds * state bytes of output");
    if (state.empty() || rounds == 0) return;
    const int idx = sizeIndex(keyLen_);
    EVP_CIPHER_CTX* ctx = boundContext(t_contexts.ecb[idx], ciphers().ecb[idx], 1, nullptr);
    t_contexts.keyed = true;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key_, nullptr, nullptr) != 1) fail("aes: block encryption failed");
    const int n = toInt(state.size());
    for (std::size_t r = 0; r < rounds; ++r) {
        int outLen = 0;
        if (EVP_EncryptUpdate(ctx, state.data(), &outLen, state.data(), n) != 1 || outLen != n)
            fail("aes: block encryption failed");
        std::memcpy(out.data() + r * state.size(), state.data(), state.size());
    }
}

void aes::cts(bool enc, std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
              std::span<std::uint8_t> out) const {
    const char* what = enc ? "aes: CTS encryption" : "aes: CTS decryption";
    if (iv.size() != AES_BLOCK_SIZE) fail(std::string(what) + " needs a 16-byte IV");
    if (data.size() < AES_BLOCK_SIZE) fail(std::string(what) + " needs at least 16 bytes of input");
    if (out.size() != data.size()) fail(std::string(what) + ": output size differs from input size");
    const int idx = sizeIndex(keyLen_);
    EVP_CIPHER_CTX* ctx = boundContext(t_contexts.cts[idx][enc ? 1 : 0], ciphers().cts[idx], enc ? 1 : 0, ctsParams());
    t_contexts.keyed = true;
    int outLen = 0;
    // CTS needs the whole message in one update call; there is no final block.
    if (EVP_CipherInit_ex2(ctx, nullptr, key_, iv.data(), enc ? 1 : 0, ctsParams()) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &outLen, data.data(), toInt(data.size())) != 1 ||
        static_cast<std::size_t>(outLen) != data.size())
        fail(std::string(what) + " failed");
}

std::vector<std::uint8_t> aes::encryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv) const {
    std::vector<std::uint8_t> out(data.size());
    cts(true, data, iv, out);
    return out;
}

std::vector<std::uint8_t> aes::decryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv) const {
    std::vector<std::uint8_t> out(data.size());
    cts(false, data, iv, out);
    return out;
}

void aes::encryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                     std::span<std::uint8_t> out) const {
    cts(true, data, iv, out);
}

void aes::decryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                     std::span<std::uint8_t> out) const {
    cts(false, data, iv, out);
}

}  // namespace wirelay
