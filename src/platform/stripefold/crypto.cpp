/*
 * Computes HMAC-SHA256 over a list of parts and runs AES-256-GCM for one direction of a frame
 * stream. A gcm_direction keeps one keyed OpenSSL context for its lifetime, and each frame loads a
 * fresh nonce built from the label and the frame counter. A frame passes through begin, updates
 * and finish in that order; seal and open wrap those steps. The counter moves only in a successful
 * finish, so both ends stay in step only if frames are opened in the order they were sealed.
 */
#include "platform/stripefold/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/stripefold/frame_format.h"
#include "platform/wirelay/net_exception.h"

namespace stripefold::crypto {

using wirelay::NetException;

digest hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    digest out{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    bool ok = ctx != nullptr;
    if (ok) {
        // A writable array, since the OSSL_PARAM constructor takes a non-const char pointer;
        // length 0 makes it measure the string itself.
        char digest_name[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
        static const std::uint8_t empty = 0;
        // OpenSSL reads a null key pointer as "keep the earlier key", so an empty key is passed as
        // a valid pointer with length 0.
        ok = EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1;
        for (auto p : parts)
            if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
        std::size_t len = 0;
        if (ok) ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    }
    // Reached on success and failure alike, before the throw; both free functions accept null.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) throw NetException("stripefold: HMAC-SHA256 failed");
    return out;
}

namespace {
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// EVP takes int lengths; large frames go through in slices.
constexpr std::size_t EVP_SLICE = std::size_t{1} << 30;
}  // namespace

gcm_direction::gcm_direction(std::span<const std::uint8_t, 32> key, std::uint32_t label) : label_(label) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Direction -1 leaves encrypt or decrypt undecided; the begin steps choose it later and add
    // the nonce, while the key is set up just once here.
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, -1) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_CIPHER_CTX_free(ctx);
        throw NetException("stripefold: AES-256-GCM unavailable");
    }
    ctx_ = ctx;
}

gcm_direction::~gcm_direction() { EVP_CIPHER_CTX_free(as_ctx(ctx_)); }

// Writes 12 bytes, low byte first. Label 0x01020304 with counter 1 gives 04 03 02 01, then 01 and
// seven zero bytes.
void gcm_direction::nonce(std::uint8_t* out) const {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(label_ >> (8 * i));
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
}

void gcm_direction::seal_begin(std::span<const std::uint8_t> aad) {
    auto* ctx = as_ctx(ctx_);
    std::uint8_t iv[wire::GCM_NONCE_SIZE];
    nonce(iv);
    int len = 0;
    // Null cipher and key keep those set by the constructor; only the nonce changes.
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1;
    // A null output pointer marks the input as additional data: covered by the tag but not
    // encrypted.
    if (ok) ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (!ok) throw NetException("stripefold: sealing a frame failed");
}

void gcm_direction::seal_update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    auto* ctx = as_ctx(ctx_);
    // An input of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no call.
    for (std::size_t off = 0; off < in.size(); off += EVP_SLICE) {
        int n = static_cast<int>(std::min(EVP_SLICE, in.size() - off));
        int len = 0;
        if (EVP_EncryptUpdate(ctx, out, &len, in.data() + off, n) != 1)
            throw NetException("stripefold: sealing a frame failed");
        out += len;
    }
}

void gcm_direction::seal_finish(std::uint8_t* tag) {
    auto* ctx = as_ctx(ctx_);
    std::uint8_t fin[16];
    int len = 0;
    // GCM has no padding, so the final call must yield no bytes.
    bool ok = EVP_EncryptFinal_ex(ctx, fin, &len) == 1 && len == 0;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(wire::GCM_TAG_SIZE), tag) == 1;
    if (!ok) throw NetException("stripefold: sealing a frame failed");
    ++counter_;
}

void gcm_direction::seal(std::span<const std::uint8_t> aad, std::span<const std::span<const std::uint8_t>> in,
                         std::uint8_t* out, std::uint8_t* tag) {
    seal_begin(aad);
    for (auto part : in) {
        seal_update(part, out);
        // seal_update advances only its own copy of the pointer.
        out += part.size();
    }
    seal_finish(tag);
}

bool gcm_direction::open(std::span<const std::uint8_t> aad, std::span<std::uint8_t> data, const std::uint8_t* tag) {
    const std::span<std::uint8_t> one[] = {data};
    return open(aad, one, tag);
}

bool gcm_direction::open(std::span<const std::uint8_t> aad, std::span<const std::span<std::uint8_t>> data,
                         const std::uint8_t* tag) {
    try {
        open_begin(aad);
        for (auto part : data) open_update(part);
    } catch (const NetException&) {
        // A failure in the earlier steps is reported like a bad tag. Buffers may already be
        // overwritten by then.
        return false;
    }
    return open_finish(tag);
}

void gcm_direction::open_begin(std::span<const std::uint8_t> aad) {
    auto* ctx = as_ctx(ctx_);
    std::uint8_t iv[wire::GCM_NONCE_SIZE];
    nonce(iv);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1;
    if (ok) ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (!ok) throw NetException("stripefold: opening a sealed frame failed");
}

void gcm_direction::open_update(std::span<std::uint8_t> data) {
    auto* ctx = as_ctx(ctx_);
    std::uint8_t* p = data.data();
    for (std::size_t off = 0; off < data.size(); off += EVP_SLICE) {
        int n = static_cast<int>(std::min(EVP_SLICE, data.size() - off));
        int len = 0;
        if (EVP_DecryptUpdate(ctx, p + off, &len, p + off, n) != 1 || len != n)
            throw NetException("stripefold: opening a sealed frame failed");
    }
}

bool gcm_direction::open_finish(const std::uint8_t* tag) {
    auto* ctx = as_ctx(ctx_);
    std::uint8_t t[wire::GCM_TAG_SIZE];
    // The control call takes a non-const pointer, hence the copy.
    std::memcpy(t, tag, sizeof t);
    int len = 0;
    // The expected tag must be set before the final call, which does the comparison.
    bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof t), t) == 1;
    std::uint8_t fin[16];
    if (ok) ok = EVP_DecryptFinal_ex(ctx, fin, &len) == 1;
    if (!ok) return false;
    // Skipped on a mismatch, so the next open_begin uses the same frame number again.
    ++counter_;
    return true;
}

}  // namespace stripefold::crypto
