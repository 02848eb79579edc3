#pragma once
// wirelay::aes128 / wirelay::aes256 — AES with a fixed key, over OpenSSL EVP.
//
// An object holds a copy of its key (wiped on destruction) and nothing else;
// it is cheap to construct, copyable, and may be used from any number of
// threads at once. The OpenSSL cipher contexts live per thread inside the
// implementation and are re-keyed on every call, so no call allocates once a
// thread has warmed up.
//
// Operations:
//  - encrypt(block): plain AES of one 16-byte block (ECB of one block).
//  - encryptBlocks(in, out): the same for a run of whole blocks;
//    encryptIterated: repeated block encryption of a state.
//  - encryptCTS / decryptCTS(data, iv): AES-CBC with ciphertext stealing in
//    the CS3 arrangement (RFC 3962: the last two blocks are swapped; exactly
//    one block equals plain CBC). Input of at least 16 bytes; output has the
//    input's length.
//
// Throws NetException for a key of the wrong length, an IV that is not
// 16 bytes, CTS input shorter than one block, misaligned block runs, and any
// failure reported by OpenSSL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wirelay {

inline constexpr std::size_t AES_BLOCK_SIZE = 16;
using aes_block = std::array<std::uint8_t, AES_BLOCK_SIZE>;

class aes {
public:
    aes(const aes& other);
    aes& operator=(const aes& other);
    ~aes();

    std::size_t keySize() const { return keyLen_; }

    // The calling thread's cipher contexts keep the schedule of the last key
    // they ran with; this loads an all-zero key into each one used since the
    // last call. Hosts call it when a unit of work ends (the KDC after each
    // request), as doing it after every operation would double the key
    // setups. Never throws.
    static void forget_thread_keys() noexcept;

    aes_block encrypt(std::span<const std::uint8_t, AES_BLOCK_SIZE> block) const;
    // in.size() must equal out.size() and be a multiple of 16; in and out may
    // be the same buffer.
    void encryptBlocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
    // Feedback over whole blocks with one key setup: rounds times, state is
    // replaced by its block-wise encryption and appended to out
    // (out.size() == rounds * state.size()). This is the chain of the
    // Kerberos DK construction, run for several constants at once.
    void encryptIterated(std::span<std::uint8_t> state, std::size_t rounds, std::span<std::uint8_t> out) const;

    std::vector<std::uint8_t> encryptCTS(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> iv) const;
    std::vector<std::uint8_t> decryptCTS(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> iv) const;
    // Forms that write into the caller's buffer (out.size() == data.size();
    // out may be data itself, but must not partly overlap it).
    void encryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                    std::span<std::uint8_t> out) const;
    void decryptCTS(std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                    std::span<std::uint8_t> out) const;

protected:
    aes(std::span<const std::uint8_t> key, std::size_t requiredLen, const char* name);

private:
    void cts(bool enc, std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
             std::span<std::uint8_t> out) const;

    std::uint8_t key_[32];
    std::size_t keyLen_;
};

// Calls aes::forget_thread_keys() when it goes, for the scope of one unit
// of work.
struct forget_thread_keys_on_exit {
    forget_thread_keys_on_exit() = default;
    forget_thread_keys_on_exit(const forget_thread_keys_on_exit&) = delete;
    forget_thread_keys_on_exit& operator=(const forget_thread_keys_on_exit&) = delete;
    ~forget_thread_keys_on_exit() { aes::forget_thread_keys(); }
};

class aes128 : public aes {
public:
    static constexpr std::size_t KEY_SIZE = 16;
    explicit aes128(std::span<const std::uint8_t> key) : aes(key, KEY_SIZE, "aes128") {}
};

class aes256 : public aes {
public:
    static constexpr std::size_t KEY_SIZE = 32;
    explicit aes256(std::span<const std::uint8_t> key) : aes(key, KEY_SIZE, "aes256") {}
};

}  // namespace wirelay
