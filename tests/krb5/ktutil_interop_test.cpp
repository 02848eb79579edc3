// string2key against MIT Kerberos: ktutil derives keys for the same password
// and salt and writes them into a keytab, which is read back here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hex.h"
#include "krb5/crypto.h"
#include "support/temp_dir.h"

using namespace ombrel;
using namespace krb5_test;

namespace {

struct KeytabEntry {
    std::string principal;  // components joined by "/", then "@" realm
    std::uint32_t kvno = 0;
    int enctype = 0;
    std::vector<std::uint8_t> key;
};

// MIT keytab version 0x502: big-endian; records of a signed 32-bit length
// (negative: a hole to skip), each entry = principal, timestamp, 8-bit kvno,
// enctype, key, and an optional 32-bit kvno that overrides the 8-bit one.
class KeytabReader {
public:
    explicit KeytabReader(std::string bytes) : b_(std::move(bytes)) {}

    bool read(std::vector<KeytabEntry>& out) {
        if (b_.size() < 2 || b_[0] != 0x05 || b_[1] != 0x02) return false;
        pos_ = 2;
        while (pos_ < b_.size()) {
            std::uint32_t raw = 0;
            if (!u32(raw)) return false;
            const auto len = static_cast<std::int32_t>(raw);
            if (len < 0) {
                if (!skip(static_cast<std::size_t>(-static_cast<std::int64_t>(len)))) return false;
                continue;
            }
            if (len == 0 || static_cast<std::size_t>(len) > b_.size() - pos_) return false;
            const std::size_t end = pos_ + static_cast<std::size_t>(len);
            KeytabEntry e;
            std::uint16_t count = 0, enctype = 0, keyLen = 0;
            std::string realm, component;
            std::uint32_t nameType = 0, timestamp = 0;
            std::uint8_t kvno8 = 0;
            if (!u16(count) || !text(realm)) return false;
            for (std::uint16_t i = 0; i < count; ++i) {
                if (!text(component)) return false;
                e.principal += (i ? "/" : "") + component;
            }
            e.principal += "@" + realm;
            if (!u32(nameType) || !u32(timestamp) || !u8(kvno8) || !u16(enctype) || !u16(keyLen)) return false;
            if (keyLen > end - pos_) return false;
            e.key.assign(b_.begin() + pos_, b_.begin() + pos_ + keyLen);
            pos_ += keyLen;
            e.kvno = kvno8;
            e.enctype = enctype;
            std::uint32_t kvno32 = 0;
            if (end - pos_ >= 4 && u32(kvno32) && kvno32 != 0) e.kvno = kvno32;
            pos_ = end;
            out.push_back(std::move(e));
        }
        return true;
    }

private:
    bool need(std::size_t n) const { return n <= b_.size() - pos_; }
    bool skip(std::size_t n) {
        if (!need(n)) return false;
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        if (!need(1)) return false;
        v = static_cast<std::uint8_t>(b_[pos_++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (!need(2)) return false;
        v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b_[pos_]) << 8) | static_cast<std::uint8_t>(b_[pos_ + 1]));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (!need(4)) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_++]);
        return true;
    }
    bool text(std::string& s) {
        std::uint16_t n = 0;
        if (!u16(n) || !need(n)) return false;
        s.assign(b_, pos_, n);
        pos_ += n;
        return true;
    }

    std::string b_;
    std::size_t pos_ = 0;
};

const char* KTUTIL = "/usr/bin/ktutil";

struct Case {
    std::string principal;
    std::string password;
    std::string salt;  // what our code derives with
    bool explicitSalt;  // pass -s salt to ktutil; otherwise ktutil uses its default salt
};

}  // namespace

TEST(Krb5KtutilInterop, String2KeyMatchesMitKeysForEveryAesType) {
    if (access(KTUTIL, X_OK) != 0) GTEST_SKIP() << "MIT ktutil (package krb5-user) is not installed";
    const Case cases[] = {
        {"alice@EXAMPLE.COM", "password", "EXAMPLE.COMalice", true},
        {"bob@OMBREL.TEST", "correct horse battery staple", "OMBREL.TESTbob", false},
        // A service with the salt this system's KDC advertises ("/" kept).
        {"host/web.ombrel.test@OMBREL.TEST", "s3cr\xc3\xa9t-\xe2\x82\xac", "OMBREL.TESThost/web.ombrel.test", true},
        // MIT's default salt for a two-component name joins them without "/".
        {"HTTP/www@OMBREL.TEST", "x", "OMBREL.TESTHTTPwww", false},
    };
    const std::pair<const char*, Krb5EncType> types[] = {
        {"aes128-cts-hmac-sha1-96", Krb5EncType::AES128_CTS_HMAC_SHA1_96},
        {"aes256-cts-hmac-sha1-96", Krb5EncType::AES256_CTS_HMAC_SHA1_96},
        {"aes128-cts-hmac-sha256-128", Krb5EncType::AES128_CTS_HMAC_SHA256_128},
        {"aes256-cts-hmac-sha384-192", Krb5EncType::AES256_CTS_HMAC_SHA384_192},
    };

    ombrel::test::TempDir dir;
    const std::string keytab = dir.file("test.keytab");
    std::string script;
    for (const auto& c : cases)
        for (const auto& [name, e] : types) {
            script += "addent -password -p " + c.principal + " -k 3 -e " + name;
            if (c.explicitSalt) script += " -s " + c.salt;
            script += "\n" + c.password + "\n";
        }
    script += "wkt " + keytab + "\nquit\n";
    ombrel::test::writeFile(dir.file("script"), script);
    const std::string command = std::string(KTUTIL) + " < " + dir.file("script") + " > " + dir.file("log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ombrel::test::readFile(dir.file("log"));

    std::vector<KeytabEntry> entries;
    ASSERT_TRUE(KeytabReader(ombrel::test::readFile(keytab)).read(entries)) << "unreadable keytab";
    ASSERT_EQ(entries.size(), std::size(cases) * std::size(types));
    std::size_t i = 0;
    for (const auto& c : cases)
        for (const auto& [name, e] : types) {
            const auto& entry = entries[i++];
            EXPECT_EQ(entry.principal, c.principal);
            EXPECT_EQ(entry.kvno, 3u);
            ASSERT_EQ(entry.enctype, static_cast<int>(e)) << c.principal << " " << name;
            EXPECT_EQ(toHex(Krb5Crypto::string2key(c.password, c.salt, e)), toHex(entry.key))
                << c.principal << " " << name;
        }
}
