// Kerberos codec and crypto costs, with the raw primitives beside them.
//
// The "Raw" rows are the physical floor: one AES-256-CBC pass and one
// HMAC-SHA1 over the same 200 bytes with contexts keyed in advance (what
// `openssl speed -evp aes-256-cbc` / `-evp sha1` measure). Krb5Crypto's
// encrypt+decrypt does that work twice plus four key derivations per call;
// the summary after the table shows the ratio against the 4x bar.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "krb5/crypto.h"
#include "krb5/der.h"
#include "krb5/messages.h"

using namespace ombrel;

namespace {

constexpr std::size_t MESSAGE = 200;
// The argument 16 or 32 that most benchmarks below register is a key length in bytes, and it picks
// KEY128 or KEY256. Encrypt and decrypt are given no encryption type, so the key is all that
// differs between the two rows.
const std::vector<std::uint8_t> KEY256(32, 0x5A);
const std::vector<std::uint8_t> KEY128(16, 0x5A);
const std::vector<std::uint8_t> PLAIN(MESSAGE, 0x42);

void BM_String2Key(benchmark::State& state) {
    // The arguments 17 and 18 are the Kerberos encryption type numbers for AES-128 and AES-256
    // with HMAC-SHA1-96, cast straight to the enum.
    const auto etype = static_cast<Krb5EncType>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Krb5Crypto::string2key("correct horse", "OMBREL.TESTalice", etype));
}
BENCHMARK(BM_String2Key)->Arg(17)->Arg(18)->Unit(benchmark::kMicrosecond);

void BM_Encrypt200(benchmark::State& state) {
    const auto& key = state.range(0) == 32 ? KEY256 : KEY128;
    for (auto _ : state) benchmark::DoNotOptimize(Krb5Crypto::encrypt(key, PLAIN, Krb5KeyUsage::AS_REP_ENC_PART));
}
BENCHMARK(BM_Encrypt200)->Arg(16)->Arg(32);

void BM_Decrypt200(benchmark::State& state) {
    const auto& key = state.range(0) == 32 ? KEY256 : KEY128;
    // Encrypting once before the loop keeps that cost out of the timing. Decryption must name the
    // same key usage, because Kerberos derives the working keys from it and another usage would
    // fail the integrity check.
    const auto c = Krb5Crypto::encrypt(key, PLAIN, Krb5KeyUsage::AS_REP_ENC_PART);
    for (auto _ : state) benchmark::DoNotOptimize(Krb5Crypto::decrypt(key, c, Krb5KeyUsage::AS_REP_ENC_PART));
}
BENCHMARK(BM_Decrypt200)->Arg(16)->Arg(32);

void BM_EncryptDecrypt200(benchmark::State& state) {
    const auto& key = state.range(0) == 32 ? KEY256 : KEY128;
    for (auto _ : state) {
        // Both halves stay inside the timed loop, so one iteration is a full round trip.
        // SummaryReporter finds this row by its printed name, so renaming the function or changing
        // its arguments drops the row from the summary.
        const auto c = Krb5Crypto::encrypt(key, PLAIN, Krb5KeyUsage::AS_REP_ENC_PART);
        benchmark::DoNotOptimize(Krb5Crypto::decrypt(key, c, Krb5KeyUsage::AS_REP_ENC_PART));
    }
}
BENCHMARK(BM_EncryptDecrypt200)->Arg(16)->Arg(32);

// One AES-CBC pass (key schedule done once, only the IV reloaded) plus one
// HMAC-SHA1 (key loaded once, context reset per message) over 200 bytes.
void BM_RawCbcHmac200(benchmark::State& state) {
    const bool big = state.range(0) == 32;
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, big ? "AES-256-CBC" : "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    const std::uint8_t iv[16] = {};
    // This call expands the key. The loop later passes a null cipher and a null key, which keeps
    // the schedule and reloads only the IV.
    EVP_EncryptInit_ex2(cctx, cbc, (big ? KEY256 : KEY128).data(), iv, nullptr);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    // OSSL_PARAM stores a non-const pointer, hence a writable array instead of a literal. The
    // length 4 leaves out the terminating zero.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 4), OSSL_PARAM_END};
    // The MAC key is the first 20 bytes of KEY256 for both AES sizes, so the HMAC share of the
    // work is the same in the two rows.
    EVP_MAC_init(mctx, KEY256.data(), 20, params);
    // CBC padding rounds 200 bytes up to 208, and the 32 spare bytes leave room for that.
    std::uint8_t out[MESSAGE + 32];
    std::uint8_t tag[20];
    for (auto _ : state) {
        int n = 0, m = 0;
        EVP_EncryptInit_ex2(cctx, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(cctx, out, &n, PLAIN.data(), MESSAGE);
        // The update emits the 12 whole blocks, so n is 192. The last 8 bytes plus 8 of padding
        // form the final block, which has to be written at out + n.
        EVP_EncryptFinal_ex(cctx, out + n, &m);
        std::size_t t = 0;
        // A null key makes OpenSSL restart the MAC with the key it already holds. A finished
        // context needs this before it can take the next message.
        EVP_MAC_init(mctx, nullptr, 0, nullptr);
        EVP_MAC_update(mctx, PLAIN.data(), MESSAGE);
        EVP_MAC_final(mctx, tag, &t, sizeof tag);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cctx);
    EVP_CIPHER_free(cbc);
}
BENCHMARK(BM_RawCbcHmac200)->Arg(16)->Arg(32);

void BM_Checksum200(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Krb5Crypto::checksum(KEY256, PLAIN, Krb5KeyUsage::AP_REQ_AUTH_CKSUM));
}
BENCHMARK(BM_Checksum200);

void BM_DeriveKey(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Krb5Crypto::deriveKey(KEY256, Krb5KeyUsage::KDC_REP_TICKET, Krb5EncType::AES256_CTS_HMAC_SHA1_96));
}
BENCHMARK(BM_DeriveKey);

void BM_RandomBytes16(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Krb5Crypto::randomBytes(16));
}
BENCHMARK(BM_RandomBytes16);

Krb5KdcReq asReq() {
    Krb5KdcReq r;
    r.kdcOptions = 0x40810010;
    r.cname = {Krb5PrincipalType::NT_PRINCIPAL, "OMBREL.TEST", "alice", ""};
    r.sname = {Krb5PrincipalType::NT_SRV_INST, "OMBREL.TEST", "krbtgt", "OMBREL.TEST"};
    // Both end times and the encrypted timestamp below count from one fixed base instead of the
    // clock, so these fields encode the same way in every run.
    r.till = 1709208000 + 36000;
    r.rtime = 1709208000 + 604800;
    r.nonce = 0x12345678;
    r.etypes = {Krb5EncType::AES256_CTS_HMAC_SHA1_96, Krb5EncType::AES128_CTS_HMAC_SHA1_96};
    // The pre-authentication data is built from the inside out: the encoded timestamp is
    // encrypted, wrapped as EncryptedData, put in a PA-DATA element of type 2 (encrypted
    // timestamp), and finally enclosed in a sequence. This happens once, so the request benchmark
    // times no encryption.
    const auto ts = Krb5Crypto::encrypt(KEY256, Asn1Der::encodePaEncTimestamp(1709208000, 1234),
                                        Krb5KeyUsage::AS_REQ_PA_ENC_TIMESTAMP);
    const auto pa = Asn1Der::encodePaData(2, Asn1Der::encodeEncryptedData(Krb5EncType::AES256_CTS_HMAC_SHA1_96, 0, ts));
    r.padata = Asn1Der::encodeSequence(pa);
    return r;
}

Krb5KdcRep asRep() {
    Krb5KdcRep r;
    r.cname = {Krb5PrincipalType::NT_PRINCIPAL, "OMBREL.TEST", "alice", ""};
    r.ticket.sname = {Krb5PrincipalType::NT_SRV_INST, "OMBREL.TEST", "krbtgt", "OMBREL.TEST"};
    // Filler bytes stand in for real ciphertext, since the reply benchmark only encodes and parses
    // and never decrypts. Their lengths do matter, as they set the size of the message.
    r.ticket.encCipher.assign(220, 0xA5);
    r.encCipher.assign(240, 0x5A);
    return r;
}

void BM_AsReqEncodeParse(benchmark::State& state) {
    const auto req = asReq();
    state.counters["bytes"] = static_cast<double>(req.serialize().size());
    for (auto _ : state) {
        const auto enc = req.serialize();
        // A fresh target for each pass keeps fields from an earlier parse out of the next one. Its
        // construction and destruction are therefore part of the measured time.
        Krb5KdcReq back;
        std::size_t consumed = 0;
        benchmark::DoNotOptimize(back.deserialize(enc.data(), enc.size(), consumed));
    }
}
BENCHMARK(BM_AsReqEncodeParse);

void BM_AsRepEncodeParse(benchmark::State& state) {
    const auto rep = asRep();
    state.counters["bytes"] = static_cast<double>(rep.serialize().size());
    for (auto _ : state) {
        const auto enc = rep.serialize();
        Krb5KdcRep back;
        std::size_t consumed = 0;
        benchmark::DoNotOptimize(back.deserialize(enc.data(), enc.size(), consumed));
    }
}
BENCHMARK(BM_AsRepEncodeParse);

// Console output plus the per-run times, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void summary() const {
        std::printf("\n%-28s %12s %12s %8s %6s\n", "encrypt+decrypt 200 bytes", "krb5 (ns)", "raw (ns)", "ratio", "bar");
        for (const char* size : {"16", "32"}) {
            const auto k = ns_.find(std::string("BM_EncryptDecrypt200/") + size);
            const auto r = ns_.find(std::string("BM_RawCbcHmac200/") + size);
            // A row is missing when a command-line filter skipped its benchmark. That size is then
            // left out, which also avoids dividing by a time that was never taken.
            if (k == ns_.end() || r == ns_.end()) continue;
            // For example, 6000 ns against 2000 ns gives 3.00 and prints "<= 4". Exactly 4.0 still
            // passes, and "OVER" is only printed: the exit status does not change.
            const double ratio = k->second / r->second;
            std::printf("%-28s %12.0f %12.0f %8.2f %6s\n", (std::string("AES-") + (size[0] == '1' ? "128" : "256")).c_str(),
                        k->second, r->second, ratio, ratio <= 4.0 ? "<= 4" : "OVER");
        }
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever is left afterwards is reported
    // as unrecognized and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The times are collected while the benchmarks run, so the summary has to come after them.
    reporter.summary();
    benchmark::Shutdown();
    return 0;
}
