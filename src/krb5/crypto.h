#pragma once
// Krb5Crypto — the Kerberos encryption types of this system:
//   17 aes128-cts-hmac-sha1-96, 18 aes256-cts-hmac-sha1-96 (RFC 3961's
//      simplified profile with RFC 3962's parameters), and
//   19 aes128-cts-hmac-sha256-128, 20 aes256-cts-hmac-sha384-192 (RFC 8009).
// supportedEnctypes() is the one list of them, strongest first; every other
// part of the system (negotiation, stored keys, keytabs) takes it from here.
//
// The functions that take no enctype (encrypt, decrypt, checksum,
// verifyChecksum) are the RFC 3962 procedures, the AES variant following the
// key's length. Those that take an enctype first use that enctype's
// procedures: RFC 8009 for 19 and 20, RFC 3962 for every other number.
// string2key follows its enctype argument (RFC 8009 for 19 and 20, with
// their default 32768 iterations and the salt prefixed by the enctype name).
//
// Static functions only; no state; safe from any number of threads.
//
// Keys are 16 or 32 bytes. The AES variant always follows the length of the
// key in hand (16: AES-128, otherwise AES-256), never an enctype label; other
// key lengths are outside the contract and raise wirelay::NetException from
// the AES layer.
//
// Ciphertext of encrypt() for a plaintext of P bytes (P may be 0), P + 28 in
// all: AES-CTS (zero IV) under Ke of confounder(16 random) || plaintext,
// followed by the first 12 bytes of HMAC-SHA1 under Ki of the same bytes.
// Ke, Ki and the checksum key Kc are derived per call with DK(key, usage as
// four big-endian octets || 0xAA / 0x55 / 0x99).
//
// Randomness comes from the kernel's random device (getrandom, then
// /dev/urandom, then a per-octet std::random_device draw). randomBytes,
// randomNonce and generateSessionKey draw afresh on every call; encrypt takes
// its confounders from a small per-thread buffer of the same kernel
// randomness (wiped as used, discarded in a forked child), since one system
// call per message would cost more than the rest of the encryption.
//
// Errors: a ciphertext that does not open under the key (a wrong key, a
// changed octet, a short input) is an ordinary outcome of decrypt(): it
// returns a Decrypted without plaintext whose reason() is exactly one of
//   "Krb5Crypto::decrypt: ciphertext too short"
//   "Krb5Crypto::decrypt: HMAC-SHA1-96 verification failed"
//   "Krb5Crypto::decrypt: decrypted data too short"
//   "Krb5Crypto::decrypt: unusable key length"
//   "Krb5Crypto::decrypt: HMAC-SHA2 verification failed" (19 and 20)
// and never a partial plaintext. verifyChecksum() reports a mismatch as
// false. randomBytes() throws std::system_error only when every random
// source fails. wirelay::NetException from the primitives passes through
// (encrypt and checksum with a key of another length than 16 or 32).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "krb5/messages.h"
#include "krb5/types.h"
#include "ombrel_export.h"

namespace ombrel {

class OMBREL_API Krb5Crypto {
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::size_t CONFOUNDER_SIZE = 16;
    static constexpr std::size_t HMAC_SIZE = 12;  // HMAC-SHA1-96
    static constexpr std::size_t CIPHERTEXT_OVERHEAD = CONFOUNDER_SIZE + HMAC_SIZE;
    static constexpr std::size_t CHECKSUM_SIZE = HMAC_SIZE;
    static constexpr std::uint32_t STRING2KEY_ITERATIONS = 4096;

    // Derived-key selectors appended to the usage number.
    static constexpr std::uint8_t KEY_ENCRYPTION = 0xAA;  // Ke
    static constexpr std::uint8_t KEY_INTEGRITY = 0x55;   // Ki
    static constexpr std::uint8_t KEY_CHECKSUM = 0x99;    // Kc

    // The result of decrypt(): the plaintext, or why there is none. The
    // plaintext (often holding a session key) is wiped when the result goes.
    struct OMBREL_API Decrypted {
        enum class Failure { None, CiphertextTooShort, BadIntegrity, DataTooShort, UnusableKey, BadSha2Integrity };
        Failure failure = Failure::None;
        Bytes plain;

        Decrypted() = default;
        explicit Decrypted(Failure f) : failure(f) {}
        explicit Decrypted(Bytes p);
        Decrypted(const Decrypted&) = default;
        Decrypted(Decrypted&&) noexcept = default;
        Decrypted& operator=(const Decrypted&) = default;
        Decrypted& operator=(Decrypted&&) noexcept = default;
        ~Decrypted();

        bool ok() const { return failure == Failure::None; }
        explicit operator bool() const { return ok(); }
        // "" when ok(), else the fixed text of the failure.
        const char* reason() const;
    };

    Krb5Crypto() = delete;

    // The enctypes this system encrypts, decrypts and makes keys for,
    // strongest first: 20, 18, 19, 17.
    static std::span<const Krb5EncType> supportedEnctypes();
    static bool isSupported(Krb5EncType etype);
    // The keyed checksum type that belongs to the enctype (RFC 3962: 15 and
    // 16; RFC 8009: 19 and 20); 0 for an enctype not supported here.
    static std::int32_t checksumType(Krb5EncType etype);
    // Octets an encryption adds to its plaintext (confounder and MAC).
    static std::size_t ciphertextOverhead(Krb5EncType etype);
    // Octets of the enctype's checksum: 12, or 16 (19) and 24 (20).
    static std::size_t checksumSize(Krb5EncType etype);

    // 32 for types 18 and 20, 16 for every other number.
    static std::size_t keyLength(Krb5EncType etype);
    // Empty: 18. Else the first that the list contains of 18, 17, 20, 19;
    // else the list's first element.
    static Krb5EncType selectEncType(std::span<const Krb5EncType> etypes);

    // RFC 3961 n-fold, sizes in octets. An empty input gives outLen zeros.
    static Bytes nfold(std::span<const std::uint8_t> input, std::size_t outLen);
    // RFC 3961 DK with AES (random-to-key is the identity for AES).
    static Bytes dk(std::span<const std::uint8_t> baseKey, std::span<const std::uint8_t> constant,
                    std::size_t outLen);
    static Bytes pbkdf2HmacSha1(std::string_view password, std::span<const std::uint8_t> salt,
                                std::uint32_t iterations, std::size_t keyLen);
    // RFC 3962 string-to-key with the default 4096 iterations.
    static Bytes string2key(std::string_view password, std::string_view salt, Krb5EncType etype);
    // Ke for the usage: DK(key, usage || 0xAA), keyLength(etype) octets.
    static Bytes deriveKey(std::span<const std::uint8_t> key, Krb5KeyUsage usage, Krb5EncType etype);

    static Krb5SessionKey generateSessionKey(Krb5EncType etype);
    // Random bytes from the kernel's cryptographic random source.
    static Bytes randomBytes(std::size_t count);
    static std::uint32_t randomNonce();  // all 32 bits random

    static Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                         Krb5KeyUsage usage);
    static Decrypted decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext,
                             Krb5KeyUsage usage);

    // The same operations with the procedures of `etype`.
    static Bytes encrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage);
    static Decrypted decrypt(Krb5EncType etype, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> ciphertext, Krb5KeyUsage usage);
    static Bytes checksum(Krb5EncType etype, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                          Krb5KeyUsage usage);
    static bool verifyChecksum(Krb5EncType etype, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data, std::span<const std::uint8_t> expected,
                               Krb5KeyUsage usage);
    // encrypt with a given 16-octet confounder instead of a random one: for
    // reproducing published test vectors only.
    static Bytes encryptWithConfounder(Krb5EncType etype, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> confounder,
                                       std::span<const std::uint8_t> plaintext, Krb5KeyUsage usage);

    // 12-byte hmac-sha1-96-aes checksum under Kc (as long as the key).
    static Bytes checksum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                          Krb5KeyUsage usage);
    // Constant-time; false when expected is not exactly the 12-byte checksum.
    static bool verifyChecksum(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> expected, Krb5KeyUsage usage);
};

}  // namespace ombrel
