// fuzz_seeds OUT — writes the seed corpus of every fuzz target to
// OUT/<target>/, each seed a valid input made by our own encoders: Kerberos
// messages from Asn1Der, requests the KDC answers with tickets, export
// documents of a small directory, database images written by the store, and
// stripefold frames, handshakes and requests. Deterministic where the formats
// allow (the KDC seeds use the fuzz target's pinned clock and passwords).

#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cluster/blocks.h"
#include "directory/export.h"
#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/hash.h"
#include "directory/user.h"
#include "fuzz_support.h"
#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/messages.h"
#include "platform/stripefold/frame_format.h"
#include "session/session_data.h"
#include "store/backend.h"
#include "store/index.h"

using namespace ombrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Ticket and timestamp times below are written as offsets from this value: T0 + 36000 is ten hours
// later and T0 + 604800 is seven days later. Moving it shifts them together, but the KDC seeds
// hold good only while it equals the clock that target pins.
constexpr std::int64_t T0 = 1750000000;  // the KDC target's clock
constexpr Krb5EncType AES256 = Krb5EncType::AES256_CTS_HMAC_SHA1_96;

// Set once in main before the first seed is written. While it is empty, dir in seed() would be a
// path relative to the working directory.
std::filesystem::path g_out;

// Creates OUT/target on first use, so callers need no setup. A second seed with the same target
// and name replaces the first, so names must be unique within a target.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::path dir = g_out / target;
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Binary mode keeps the bytes exactly as the encoders made them.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}
// Stores the characters alone, with no terminating NUL, and leaves the writing to the overload
// above.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}
// Puts a mode byte in front of a payload. The stripefold channel target takes its first byte
// modulo 5 as the mode, so prefixed(2, x) makes it run mode 2 on x.
Bytes prefixed(std::uint8_t first, const Bytes& rest) {
    Bytes out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns the output parameter of Hash::hash into a return value, which lets the result be used in
// initialisers such as aliceKey.
std::string pwhash(const std::string& password) {
    std::string out;
    Hash::hash(password, out);
    return out;
}

// Works from the inside out: the DER timestamp is encrypted under the key, the cipher is wrapped
// as EncryptedData, and that becomes the value of a PA-DATA of type 2 (PA-ENC-TIMESTAMP). The
// result is a single element; callers add the outer SEQUENCE themselves.
Bytes timestampPadata(const Bytes& key, std::int64_t when) {
    Bytes cipher = Krb5Crypto::encrypt(key, Asn1Der::encodePaEncTimestamp(when, 123), Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    return Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(AES256, 0, cipher));
}

// Builds one consistent set of Kerberos messages around shared principals and keys. Each method
// returns a fresh value, so a caller can alter its copy, as kdcSeeds does, without changing the
// other seeds.
struct Messages {
    Krb5Principal alice{Krb5PrincipalType::NT_PRINCIPAL, "A.TEST", "alice"};
    Krb5Principal krbtgt{Krb5PrincipalType::NT_SRV_INST, "A.TEST", "krbtgt", "A.TEST"};
    Krb5Principal web{Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "web.a.test"};
    // The key is derived from the password hash, not from the plain password. The salt is the
    // realm followed by the user name, the same string error() announces in its etype info.
    Bytes aliceKey = Krb5Crypto::string2key(pwhash("alice-pw"), "A.TESTalice", AES256);
    // Thirty-two bytes, the key length AES-256 needs. ticketPart() and repPart() carry this key
    // and apReq() encrypts with it, so the three belong together.
    Bytes sessionKey = Bytes(32, 0x5a);

    // The cipher is 64 bytes of filler, not an encrypted ticketPart(). The ticket has a valid
    // outer structure, but its contents cannot be recovered with a key.
    Krb5Ticket ticket() const {
        Krb5Ticket t;
        t.sname = krbtgt;
        t.encCipher = Bytes(64, 0x11);
        return t;
    }
    Krb5EncTicketPart ticketPart() const {
        Krb5EncTicketPart p;
        p.key.keyvalue = sessionKey;
        p.cname = alice;
        p.transited = "";
        p.authtime = T0;
        p.starttime = T0;
        p.endtime = T0 + 36000;
        p.renewTill = T0 + 604800;
        return p;
    }
    Krb5Authenticator authenticator() const {
        Krb5Authenticator a;
        a.cname = alice;
        a.ctime = T0;
        a.cusec = 17;
        a.seqNumber = 99;
        return a;
    }
    // With preauth false the padata stays as Krb5KdcReq initialises it. With true it holds one
    // timestamp made with alice's key at T0, so it depends on the clock and on the password behind
    // aliceKey.
    Krb5KdcReq asReq(bool preauth) const {
        Krb5KdcReq r;
        r.msgType = krb5msg::AS_REQ;
        r.cname = alice;
        r.sname = krbtgt;
        r.kdcOptions = krb5flags::FORWARDABLE | krb5flags::RENEWABLE;
        r.till = T0 + 36000;
        r.rtime = T0 + 604800;
        // repPart() uses the same nonce, because a Kerberos reply has to echo the nonce of its
        // request.
        r.nonce = 42;
        r.etypes = {AES256, Krb5EncType::AES128_CTS_HMAC_SHA1_96};
        if (preauth) r.padata = Asn1Der::encodeSequence(timestampPadata(aliceKey, T0));
        return r;
    }
    // The authenticator is really encrypted, with the key usage for a TGS request, while the
    // ticket beside it is filler. The session key therefore cannot be learned from the ticket.
    Krb5ApReq apReq() const {
        Krb5ApReq ap;
        ap.ticket = ticket();
        ap.authCipher = Krb5Crypto::encrypt(sessionKey, Asn1Der::encodeAuthenticator(authenticator()),
                                            Krb5KeyUsage::TGS_REQ_AUTHENTICATOR);
        return ap;
    }
    Krb5KdcReq tgsReq() const {
        Krb5KdcReq r;
        r.msgType = krb5msg::TGS_REQ;
        r.sname = web;
        // Only the realm is filled in here. The client's name travels in the authenticator inside
        // the AP-REQ.
        r.cname.realm = "A.TEST";
        r.till = T0 + 3600;
        r.nonce = 77;
        r.etypes = {AES256};
        // Type 1 is PA-TGS-REQ, the padata element that carries the AP-REQ in a TGS request.
        r.padata = Asn1Der::encodeSequence(Asn1Der::encodePaData(1, Asn1Der::encodeApReq(apReq())));
        return r;
    }
    Krb5KdcRep rep(bool as) const {
        Krb5KdcRep r;
        r.msgType = as ? krb5msg::AS_REP : krb5msg::TGS_REP;
        r.cname = alice;
        r.ticket = ticket();
        r.encCipher = Bytes(80, 0x22);
        return r;
    }
    Krb5EncKdcRepPart repPart() const {
        Krb5EncKdcRepPart p;
        p.key.keyvalue = sessionKey;
        p.nonce = 42;
        p.flags = krb5flags::INITIAL | krb5flags::PRE_AUTHENT;
        p.authtime = T0;
        p.starttime = T0;
        p.endtime = T0 + 36000;
        p.renewTill = T0 + 604800;
        p.sname = krbtgt;
        return p;
    }
    Krb5Error error() const {
        Krb5Error e;
        e.stime = T0;
        e.errorCode = Krb5ErrorCode::KDC_ERR_PREAUTH_REQUIRED;
        e.sname = krbtgt;
        e.eText = "pre-authentication required";
        // Type 19 is PA-ETYPE-INFO2, which tells a client the encryption type and salt to use.
        // With this salt and the same password hash a client arrives at aliceKey.
        e.eData = Asn1Der::encodeSequence(Asn1Der::encodePaData(19, Asn1Der::encodeEtypeInfo2(AES256, "A.TESTalice")));
        return e;
    }
};

// Writes each message as its own seed, then builds inputs for the primitive decoders from some of
// them and from hand-picked values.
void derSeeds(const Messages& m) {
    std::vector<std::pair<std::string, Bytes>> messages = {
        {"principal", m.alice.serialize()},
        {"principal_two", m.web.serialize()},
        {"encryption_key", Asn1Der::encodeEncryptionKey(m.ticketPart().key)},
        {"encrypted_data", Asn1Der::encodeEncryptedData(AES256, 3, Bytes(40, 0x33))},
        {"ticket", m.ticket().serialize()},
        {"enc_ticket_part", m.ticketPart().serialize()},
        {"authenticator", m.authenticator().serialize()},
        {"as_req", m.asReq(true).serialize()},
        {"tgs_req", m.tgsReq().serialize()},
        {"as_rep", m.rep(true).serialize()},
        {"tgs_rep", m.rep(false).serialize()},
        {"enc_as_rep_part", m.repPart().serialize(true)},
        {"enc_tgs_rep_part", m.repPart().serialize(false)},
        {"ap_req", m.apReq().serialize()},
        {"ap_rep", Krb5ApRep{5, krb5msg::AP_REP, AES256, 0, Bytes(48, 0x44)}.serialize()},
        {"krb_error", m.error().serialize()},
        {"pa_enc_ts", Asn1Der::encodePaEncTimestamp(T0, 5)},
        {"etype_info2", Asn1Der::encodeEtypeInfo2(AES256, "A.TESTalice")},
    };
    for (const auto& [name, bytes] : messages) seed("der_messages", name, bytes);

    // Picks as_req and krb_error by position, so an entry added or moved ahead of them in the list
    // above silently changes this seed.
    seed("der_primitives", "messages", cat({messages[7].second, messages[15].second}));
    // The integers sit on DER length boundaries: -129 is the first negative value to need two
    // content bytes (FF 7F), and 0x80000000 needs a leading zero byte to stay positive, five in
    // all.
    seed("der_primitives", "scalars",
         cat({Asn1Der::encodeInteger(-129), Asn1Der::encodeUInteger(0x80000000u), Asn1Der::encodeGeneralizedTime(T0),
              Asn1Der::encodeBitString(0x40800000u), Asn1Der::encodeOctetString(Bytes{1, 2, 3}),
              Asn1Der::encodeGeneralString("A.TEST")}));
    // Tags 0, 2 and 12 leave gaps, as omitted optional fields do. The 200-byte string is over 127
    // bytes, so its length takes the long form, 81 C8.
    Bytes ctx;
    Asn1Der::encodeContextTag(ctx, 0, Asn1Der::encodeInteger(5));
    Asn1Der::encodeContextTag(ctx, 2, Asn1Der::encodeInteger(7));
    Asn1Der::encodeContextTag(ctx, 12, Asn1Der::encodeOctetString(Bytes(200, 9)));
    seed("der_primitives", "context_tags", Asn1Der::encodeSequence(ctx));
    // A hand-written OCTET STRING header: 04 is the tag, 82 says two length bytes follow, and 01
    // 00 is 256. The resize keeps these four bytes and appends 256 content bytes to match, so the
    // two numbers must change together.
    Bytes longForm{0x04, 0x82, 0x01, 0x00};
    longForm.resize(4 + 256, 0xAB);
    seed("der_primitives", "long_length", longForm);
}

void padataSeeds(const Messages& m) {
    seed("padata_walk", "enc_timestamp", Asn1Der::encodeSequence(timestampPadata(m.aliceKey, T0)));
    seed("padata_walk", "tgs_req", Asn1Der::encodeSequence(Asn1Der::encodePaData(1, Asn1Der::encodeApReq(m.apReq()))));
    // Puts the timestamp between two elements of other types, the last with an empty value, so a
    // walk has to step over entries to reach it.
    seed("padata_walk", "several",
         Asn1Der::encodeSequence(cat({Asn1Der::encodePaData(128, Bytes{0x30, 0x00}), timestampPadata(m.aliceKey, T0),
                                      Asn1Der::encodePaData(149, Bytes{})})));
    // The elements are joined without the outer SEQUENCE that the other seeds here have.
    seed("padata_walk", "bare_contents", cat({timestampPadata(m.aliceKey, T0), Asn1Der::encodePaData(3, Bytes{1})}));
}

void kdcSeeds(const Messages& m) {
    seed("kdc_request", "as_req_preauth", m.asReq(true).serialize());
    seed("kdc_request", "as_req_no_preauth", m.asReq(false).serialize());
    // Starts from a request without a timestamp, since one made with alice's key would not fit
    // another client.
    Krb5KdcReq bob = m.asReq(false);
    bob.cname.name = "bob";
    seed("kdc_request", "as_req_bob", bob.serialize());
    Krb5KdcReq service = m.asReq(false);
    // Replaces the whole principal, because the name type and the second name component change
    // along with the name.
    service.cname = Krb5Principal(Krb5PrincipalType::NT_SRV_HST, "A.TEST", "host", "web.a.test");
    seed("kdc_request", "as_req_service", service.serialize());
    // The ticket inside is the filler from ticket(), not one issued by the KDC.
    seed("kdc_request", "tgs_req_foreign_ticket", m.tgsReq().serialize());
    // Structured modes (see kdc_request.cpp): an AS-REQ with a valid
    // timestamp, and TGS-REQs on the real TGT for the local service, for
    // B.TEST (a referral) and with a tampered ticket.
    seed("kdc_request", "structured_as_valid", Bytes{0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0});
    seed("kdc_request", "structured_as_client", Bytes{0xF0, 0, 6, 1, 5, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x01, 0, 0});
    seed("kdc_request", "structured_tgs_local", Bytes{0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    seed("kdc_request", "structured_tgs_referral", Bytes{0xF1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3});
    seed("kdc_request", "structured_tgs_tampered", Bytes{0xF1, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0x20});
}

// A small directory written by the store itself: users (one with an
// avatar), a group with members, a policy object, an edit and a removal.
void buildDirectory(AuthBackend& db) {
    // Keeps the ids in creation order. Later steps rely on the positions: users[1] is edited and
    // users[2] is removed.
    std::vector<uuid::uuid> users;
    for (int i = 0; i < 3; ++i) {
        UserData u(uuid::uuid::generate());
        u.setUserName("user" + std::to_string(i));
        u.setFirstName("First");
        u.setMail("user" + std::to_string(i) + "@example.test");
        u.setPwHash(pwhash("pw"));
        if (i == 0) u.setAvatar(std::vector<char>(100, 'x'));
        User::create(db, &u);
        users.push_back(u.id());
    }
    GroupData g(uuid::uuid::generate());
    g.setName("staff");
    // All three users join, including the one removed at the end, so the group is written with a
    // member that is later deleted.
    for (const auto& id : users) g.addMember(id);
    Group::create(db, &g);
    GpoData gpo(uuid::uuid::generate());
    gpo.setName("can-login");
    gpo.setDesc("log in");
    gpo.setGpoValue(true);
    // Refers to the group by id, which ties the policy object to a group already created above.
    gpo.setAllowed({g.id()});
    Gpo::create(db, &gpo);
    UserData edit(users[1]);
    // The same object and pos go through info before edit, and the new mail is set between the two
    // calls. Setting it earlier would put it in front of whatever info fills in.
    unsigned long pos = 0;
    User::info(db, edit, pos);
    edit.setMail("changed@example.test");
    User::edit(db, edit, pos);
    User::remove(db, users[2]);
}

// Reads the file as it stands at the moment of the call, even while a store has it open. A file
// that cannot be opened gives an empty vector.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes snapshots of one database file as it grows, so the order of the steps decides what each
// image holds.
void storeSeeds() {
    std::string path = fuzz::scratchFile("seed.db");
    {
        // The inner scope destroys this store before the file is read, leaving an image with no
        // directory entries.
        AuthBackend empty(0, path, "seed");
    }
    seed("record_image", "header_only", fileBytes(path));
    {
        // Opens the same file again, so the directory is added to what the first store left there.
        AuthBackend db(0, path, "seed");
        buildDirectory(db);
        Bytes image = fileBytes(path);
        seed("record_image", "directory", image);
        // Cuts 40 bytes here and 500 below from the end of the copy, as if a write had stopped
        // early. The image must be at least 500 bytes long, or the second range would be invalid.
        Bytes torn(image.begin(), image.end() - 40);
        seed("record_image", "torn_data", torn);
        Bytes tornHeader(image.begin(), image.begin() + static_cast<long>(image.size() - 500));
        seed("record_image", "torn_header", tornHeader);

        json_object* doc = Export::toJson(db);
        // The text belongs to the json-c object, so it is copied into a std::string before
        // json_object_put releases the document.
        seed("json_import", "export", std::string(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY)));
        json_object_put(doc);
        unsigned long before = 0, after = 0;
        // Runs after the other images are taken, because it works on the same file. The two
        // counters are only there to satisfy the call.
        db.vacuum(before, after);
        seed("record_image", "compacted", fileBytes(path));
    }
    seed("json_import", "empty_records", std::string(R"({"version": 1, "records": []})"));
    // Mixes an entry whose ruid is no UUID, one without a datasize, an object with nothing but a
    // type, and a bare number in the records array.
    seed("json_import", "odd_entries",
         std::string(R"({"version": 1, "records": [{"ruid": "not-a-uuid", "type": 3, "storage": 2, "fieldname": "groupmembers", "datasize": 5, "data": "AAECAwQ="}, {"ruid": "6f1c2b1e-1c7a-4d2e-9f0b-3a2b1c0d9e8f", "type": 1, "storage": 1, "fieldname": "username", "data": "Ym9i"}, {"type": 0}, 7]})"));
}

// stripefold: a frame is a u32 little-endian length and the body.
Bytes frame(const Bytes& body) {
    Bytes out;
    // Lowest byte first: a body of 40 bytes gets the prefix 28 00 00 00. The prefix does not count
    // itself.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Appends the low n bytes of v, lowest first: le(out, 5000, 4) adds 88 13 00 00. Higher bytes are
// dropped, and n must not exceed 8, since shifting a 64-bit value by 64 or more is undefined.
void le(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Builds a bare body of kind, store and payload. It has no length, because the seeds below wrap
// the same bodies in two ways: a one-byte count or the four-byte frame prefix.
Bytes request(stripefold::wire::kind k, std::uint8_t store, const Bytes& payload) {
    Bytes out{static_cast<std::uint8_t>(k), store};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Builds the request payloads first, then packs the same list of requests for the server and
// channel targets.
void stripefoldSeeds() {
    using stripefold::wire::kind;
    Bytes put;
    le(put, 7, 8);
    le(put, 0, 4);
    le(put, (std::uint64_t{1} << 24) | 5, 8);
    le(put, 0, 8);  // fence key: unfenced
    le(put, 0, 8);  // fence
    Bytes piece{1, 0, 2, 1, 10, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    put.insert(put.end(), piece.begin(), piece.end());
    // The next payloads grow by copying: the group alone is 8 bytes, with a version 16, and with
    // the two fence values 32. A change to an early one carries into the later ones.
    Bytes group;
    le(group, 7, 8);
    Bytes groupVersion = group;
    le(groupVersion, std::uint64_t{2} << 24, 8);
    Bytes fencedRemove = groupVersion;
    le(fencedRemove, 0x1234, 8);
    le(fencedRemove, 3, 8);
    // The first two bytes are the length of the name, 4, low byte first. They must be changed
    // together with the name.
    Bytes lease{4, 0, 'n', 'a', 'm', 'e'};
    lease.resize(lease.size() + 16, 0x42);
    Bytes lock = lease;
    le(lock, 5000, 4);
    le(lock, 0, 8);  // lowest fence
    Bytes range = group;
    le(range, 3, 4);    // offset
    le(range, 100, 4);  // length
    // The same piece as two parts (PUT_PART): bytes [0, 6) and [6, 13).
    auto part = [&](std::uint32_t offset, std::size_t from, std::size_t n) {
        Bytes out;
        le(out, 7, 8);
        le(out, 0, 4);
        // The low part is 6 where the whole put above has 5, so the parts carry a different
        // version from that put.
        le(out, (std::uint64_t{1} << 24) | 6, 8);
        le(out, piece.size(), 4);
        le(out, offset, 4);
        le(out, 0, 8);  // fence key: unfenced
        le(out, 0, 8);  // fence
        // Requires from + n to stay within the 13 bytes of piece. Both calls below pass the same
        // value for offset and from, so each part declares the place its bytes came from.
        out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                   piece.begin() + static_cast<std::ptrdiff_t>(from + n));
        return out;
    };
    // The position of the list request matters, since it is used below as reqs[4]. The two parts
    // come last with the second half first, so the piece arrives out of order.
    std::vector<Bytes> reqs = {
        request(kind::put, 0, put),          request(kind::get, 0, group),
        request(kind::range, 0, range),
        request(kind::version, 0, group),    request(kind::list, 0, {}),
        request(kind::status, 0, {}),        request(kind::remove, 0, fencedRemove),
        request(kind::purge, 0, groupVersion), request(kind::compact, 1, {}),
        request(kind::lock, 0, lock),        request(kind::unlock, 0, lease),
        request(kind::get, 9, group),
        request(kind::put_part, 0, part(6, 6, 7)), request(kind::put_part, 0, part(0, 0, 6)),
    };
    // Bodies cut by a one-byte length (modes 3 and 4 of the server target,
    // mode 2 of the channel target).
    Bytes cut;
    for (const Bytes& r : reqs) {
        // One byte holds the length, so a request may be at most 255 bytes. The longest here is
        // the seven-byte part: 2 + 44 + 7 = 53.
        cut.push_back(static_cast<std::uint8_t>(r.size()));
        cut.insert(cut.end(), r.begin(), r.end());
    }
    seed("stripefold_server", "sealed_requests", prefixed(3, cut));
    seed("stripefold_server", "plain_requests", prefixed(4, cut));
    Bytes raw;
    for (const Bytes& r : reqs) {
        Bytes f = frame(r);
        raw.insert(raw.end(), f.begin(), f.end());
    }
    seed("stripefold_server", "raw_frames", prefixed(0, raw));
    // The two zero bytes are an empty client id, in the place where helloId below has 6, 0 and the
    // name.
    Bytes hello{stripefold::wire::PROTOCOL_VERSION, 0, 0};
    hello.resize(hello.size() + stripefold::wire::NONCE_SIZE, 0x17);
    seed("stripefold_server", "hello_open", prefixed(1, cat({frame(hello), frame(reqs[4])})));
    Bytes helloId{stripefold::wire::PROTOCOL_VERSION, 6, 0, 'n', 'o', 'd', 'e', '-', 'a'};
    // Nonce and proof are filler, so the proof is not computed from a secret. The id is the one
    // the channel target registers, which makes the proof the part that does not match.
    helloId.resize(helloId.size() + stripefold::wire::NONCE_SIZE + stripefold::wire::PROOF_SIZE, 0x29);
    seed("stripefold_server", "hello_auth", prefixed(2, frame(helloId)));

    seed("stripefold_channel", "plain_frames", prefixed(0, raw));
    // The 40 bytes were never sealed with the target's keys, so the receiving channel should
    // deliver no body from this frame.
    seed("stripefold_channel", "sealed_garbage", prefixed(1, frame(Bytes(40, 1))));
    // Mode 2 reads a 16-bit flip word before the bodies and alters an octet only when its top bit
    // is set. Zero sends the frames through unchanged.
    seed("stripefold_channel", "sealed_bodies", prefixed(2, cat({Bytes{0, 0}, cut})));
    seed("stripefold_channel", "sealed_flipped", prefixed(2, cat({Bytes{0x07, 0x80}, cut})));
    Bytes greeting{'S', 'F', 'L', 'D', stripefold::wire::PROTOCOL_VERSION, stripefold::wire::FLAG_AUTH_REQUIRED};
    // Pads the greeting to its fixed size after the magic, version and flag bytes.
    greeting.resize(stripefold::wire::GREETING_SIZE, 7);
    Bytes answer(1 + stripefold::wire::PROOF_SIZE, 0);
    // The target replays these bytes to a client with credentials and then to one without, so one
    // seed feeds both paths.
    seed("stripefold_channel", "server_side", prefixed(3, cat({frame(greeting), frame(answer)})));
    seed("stripefold_channel", "client_side", prefixed(4, frame(helloId)));
    // Puts a request behind the hello, so a server that accepts the client without an id still has
    // a frame to read.
    seed("stripefold_channel", "client_side_open", prefixed(4, cat({frame(hello), frame(reqs[4])})));
}

void clusterSeeds() {
    // Fresh ids are generated on each run, so the session and user blocks differ from run to run.
    std::vector<uuid::uuid> members{uuid::uuid::generate(), uuid::uuid::generate()};
    SessionData session(uuid::uuid::generate(), uuid::uuid::generate(), uuid::uuid::generate(), members);
    session.setUsername("alice");
    session.setGPOResults({{uuid::uuid::generate(), true}, {uuid::uuid::generate(), false}});
    Bytes block = SessionBlock::serialize(session, T0);
    seed("cluster_blocks", "session_block", block);
    // The same block short of its last eight bytes.
    seed("cluster_blocks", "session_block_without_time", Bytes(block.begin(), block.end() - 8));
    UserData user(uuid::uuid::generate());
    user.setUserName("alice");
    user.setMail("a@example.test");
    seed("cluster_blocks", "dataop_user", DataOpBlock::serialize(1, "a.test", user.id(), 1, &user));
    // Passes a null user together with DATAOP_NO_FIELDS, the counterpart of the seed above, which
    // passes a user to serialise.
    seed("cluster_blocks", "dataop_no_fields", DataOpBlock::serialize(DATAOP_NO_FIELDS, "a.test", user.id(), 1, nullptr));
    std::string path = fuzz::scratchFile("cluster-seed.db");
    {
        // The store is destroyed at the end of this scope, before its file is read as the image.
        AuthBackend db(0, path, "seed");
        buildDirectory(db);
    }
    seed("cluster_blocks", "image", fileBytes(path));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // Has to come before the seed functions, which all write below this path.
    g_out = argv[1];
    // Messages from here on go to stderr, as the closing line does.
    fuzz::silenceStdout();
    // Built once and shared by const reference, so the password hashing and key derivation behind
    // aliceKey run a single time.
    Messages m;
    derSeeds(m);
    padataSeeds(m);
    kdcSeeds(m);
    storeSeeds();
    stripefoldSeeds();
    clusterSeeds();
    std::fprintf(stderr, "fuzz_seeds: wrote the seed corpora under %s\n", argv[1]);
    return 0;
}
