// A user's password set with the plain password at hand: the KDC then takes
// the standard key (and advertises its salt), never a stale one, and falls
// back to the digest-derived key exactly as for users without standard keys.

#include <gtest/gtest.h>

#include <json-c/json.h>

#include "directory/export.h"
#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/import.h"
#include "kdc_fixture.h"
#include "krb5/hex_key.h"
#include "krb5/der.h"
#include "krb5/user_password.h"

namespace kdc_test {
namespace {

const std::string REALM = "EXAMPLE.TEST";

class UserPasswords : public KdcTest {
protected:
    void SetUp() override {
        db = &addDomain("example.test");
        UserData u(uuid::uuid::generate());
        u.setUserName("alice");
        u.setPwHash(pwhash("first"));  // as an older database holds her
        User::create(*db, &u);
        alice = u.id();
        startKdcQuietly();
    }

    bool works(const std::string& name, const Bytes& key) {
        return asExchange(REALM, principal(name), key, clock).rep.has_value();
    }
    static Bytes standard(const std::string& password, const std::string& salt = REALM + "alice") {
        return Krb5Crypto::string2key(password, salt, AES256);
    }
    static Bytes digestKey(const std::string& password) {
        return Krb5Crypto::string2key(pwhash(password), REALM + "alice", AES256);
    }
    UserData load(const uuid::uuid& id) {
        UserData u(id);
        unsigned long position = 280;
        User::info(*db, u, position);
        return u;
    }
    // The salt of the ETYPE-INFO2 entry of a request without padata.
    std::string advertisedSalt(const std::string& name) {
        Reply r = send(asRequest(REALM, principal(name)));
        EXPECT_EQ(r.code(), 25);
        Bytes info;
        if (r.error)
            walkPaData(r.error->eData, [&](std::int32_t type, std::span<const std::uint8_t> v) {
                if (type == 19) info.assign(v.begin(), v.end());
            });
        for (const char* salt : {"EXAMPLE.TESTalice", "EXAMPLE.TESTbob", "OLD.REALMalice"})
            if (info == Asn1Der::encodeEtypeInfo2(AES256, salt)) return salt;
        return "?";
    }

    AuthBackend* db = nullptr;
    uuid::uuid alice;
};

TEST_F(UserPasswords, SettingThePasswordMakesStandardKeysTheKdcUses) {
    ASSERT_TRUE(works("alice", digestKey("first")));
    EXPECT_FALSE(works("alice", standard("first")));

    EXPECT_TRUE(UserPassword::set(*db, alice, "second", REALM));
    EXPECT_TRUE(works("alice", standard("second")));
    EXPECT_FALSE(works("alice", digestKey("second")));
    EXPECT_FALSE(works("alice", digestKey("first")));
    EXPECT_FALSE(works("alice", standard("first")));
    EXPECT_EQ(advertisedSalt("alice"), "EXAMPLE.TESTalice");

    UserData u = load(alice);
    EXPECT_EQ(u.getPwHash(), pwhash("second"));
    const UserKeyInfo info = UserPassword::describe(u);
    EXPECT_EQ(info.kind, UserKeyKind::Standard);
    EXPECT_FALSE(info.staleStandardKeys);
    // One key per supported enctype, each string-to-key of the password.
    std::vector<std::int32_t> supported;
    for (Krb5EncType e : Krb5Crypto::supportedEnctypes()) supported.push_back(static_cast<std::int32_t>(e));
    EXPECT_EQ(info.enctypes, supported);
    auto keys = StandardKeys::decode(u.getStdKeys());
    ASSERT_TRUE(keys);
    for (Krb5EncType e : Krb5Crypto::supportedEnctypes()) {
        ASSERT_NE(keys->find(static_cast<std::int32_t>(e)), nullptr);
        EXPECT_EQ(keys->find(static_cast<std::int32_t>(e))->key, Krb5Crypto::string2key("second", REALM + "alice", e));
    }
}

// "pwhash" changed by the plain setter (no password, so no new keys): the
// old standard key stops working and the new digest's key counts.
TEST_F(UserPasswords, ADigestOnlyChangeMakesTheStandardKeysStale) {
    UserPassword::set(*db, alice, "second", REALM);
    ASSERT_TRUE(works("alice", standard("second")));

    UserData change(alice);
    change.setPwHash(pwhash("third"));
    unsigned long position = 280;
    ASSERT_TRUE(User::edit(*db, change, position));

    EXPECT_FALSE(works("alice", standard("second")));
    EXPECT_FALSE(works("alice", digestKey("second")));
    EXPECT_TRUE(works("alice", digestKey("third")));
    UserData u = load(alice);
    const UserKeyInfo info = UserPassword::describe(u);
    EXPECT_EQ(info.kind, UserKeyKind::Digest);
    EXPECT_TRUE(info.staleStandardKeys);
}

TEST_F(UserPasswords, UnreadableStandardKeysAreIgnored) {
    for (const std::string& junk : {std::string("v1;garbage"), "v1;" + pwhash("first") + ";00;18:zz"}) {
        UserData change(alice);
        change.setStdKeys(junk);
        unsigned long position = 280;
        User::edit(*db, change, position);
        EXPECT_TRUE(works("alice", digestKey("first"))) << junk;
    }
}

// A key set by hand would outlive the password: setting one erases it.
TEST_F(UserPasswords, SettingThePasswordReplacesAStoredKrbkey) {
    const std::string hex(64, '7');
    UserData change(alice);
    change.setKrbKey(hex);
    unsigned long position = 280;
    User::edit(*db, change, position);
    ASSERT_TRUE(works("alice", hexDecode(hex)));
    UserData before = load(alice);
    EXPECT_EQ(UserPassword::describe(before).kind, UserKeyKind::StoredKey);

    UserPassword::set(*db, alice, "second", REALM);
    EXPECT_FALSE(works("alice", hexDecode(hex)));
    EXPECT_TRUE(works("alice", standard("second")));
}

// The realm setting: off, new passwords make no keys and earlier keys go;
// its allowed groups flip it per user, as in sessions.
TEST_F(UserPasswords, TheRealmSettingTurnsStandardKeysOff) {
    UserPassword::set(*db, alice, "second", REALM);
    EXPECT_TRUE(UserPassword::standardKeysFor(*db, uuid::uuid()));
    UserPassword::setStandardKeysDefault(*db, false);
    EXPECT_FALSE(UserPassword::standardKeysFor(*db, alice));

    EXPECT_FALSE(UserPassword::set(*db, alice, "third", REALM));
    EXPECT_TRUE(works("alice", digestKey("third")));
    EXPECT_FALSE(works("alice", standard("third")));
    UserData u = load(alice);
    EXPECT_FALSE(UserPassword::describe(u).staleStandardKeys) << "the old keys were erased";

    GroupData modern(uuid::uuid::generate());
    modern.setName("modern");
    modern.addMember(alice);
    Group::create(*db, &modern);
    GpoData flip(uuid::uuid::parse(UserPassword::STANDARD_KEYS_GPO));
    flip.setAllowed({modern.id()});
    Gpo::edit(*db, flip);
    EXPECT_TRUE(UserPassword::standardKeysFor(*db, alice));
    EXPECT_FALSE(UserPassword::standardKeysFor(*db, uuid::uuid()));
    EXPECT_TRUE(UserPassword::set(*db, alice, "fourth", REALM));
    EXPECT_TRUE(works("alice", standard("fourth")));

    UserPassword::setStandardKeysDefault(*db, true);
    EXPECT_TRUE(UserPassword::standardKeysFor(*db, uuid::uuid()));
}

// Standard keys keep the salt they were made with; the KDC advertises it, so
// stock clients derive the same key even when realm or name differ now.
TEST_F(UserPasswords, TheStoredSaltIsTheOneAdvertised) {
    EXPECT_EQ(advertisedSalt("alice"), "EXAMPLE.TESTalice");  // digest-derived
    UserPassword::set(*db, alice, "second", "OLD.REALM");
    EXPECT_EQ(advertisedSalt("alice"), "OLD.REALMalice");
    EXPECT_TRUE(works("alice", standard("second", "OLD.REALMalice")));
    // Without a realm the database's name is used, upper-cased.
    UserPassword::set(*db, alice, "third");
    EXPECT_EQ(advertisedSalt("alice"), "EXAMPLE.TESTalice");
    EXPECT_TRUE(works("alice", standard("third")));
}

TEST_F(UserPasswords, ExportAndImportCarryTheKeys) {
    UserPassword::set(*db, alice, "second", REALM);
    json_object* doc = Export::toJson(*db);
    ASSERT_NE(doc, nullptr);
    std::string text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN);
    EXPECT_NE(text.find("\"fieldname\":\"stdkeys\""), std::string::npos);

    AuthBackend& copy = addDomain("copy.test");
    EXPECT_GT(Import::fromJson(copy, doc), 0);
    json_object_put(doc);
    startKdcQuietly();
    EXPECT_TRUE(asExchange("COPY.TEST", principal("alice"), standard("second"), clock).rep.has_value());
}

TEST_F(UserPasswords, RefusedArguments) {
    EXPECT_THROW(UserPassword::set(*db, uuid::uuid(), "pw", REALM), AuthBackendError);
    EXPECT_THROW(UserPassword::set(*db, uuid::uuid::generate(), "pw", REALM), AuthBackendError);
    UserData nameless(uuid::uuid::generate());
    EXPECT_THROW(UserPassword::fill(nameless, "pw", REALM, true), AuthBackendError);
    UserData fresh(uuid::uuid::generate());
    fresh.setUserName("bob");
    UserPassword::fill(fresh, "pw", REALM, false);
    EXPECT_EQ(UserPassword::describe(fresh).kind, UserKeyKind::Digest);
}

}  // namespace
}  // namespace kdc_test
