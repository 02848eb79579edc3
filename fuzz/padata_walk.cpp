// The pre-authentication walk over a request's padata, on arbitrary bytes,
// and what the exchanges do with the values it hands out: PA-ENC-TIMESTAMP
// (type 2) is read as EncryptedData and PA-TGS-REQ (type 1) as an AP-REQ.
// Every value must lie inside the input; the walk must never throw.

#include "fuzz_support.h"
#include "krb5/der.h"
#include "krb5/messages.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> padata(data, size);
    std::size_t visits = 0;
    bool readable = false;
    try {
        readable = walkPaData(padata, [&](std::int32_t type, std::span<const std::uint8_t> value) {
            ++visits;
            if (!value.empty())
                FUZZ_CHECK(value.data() >= data && value.data() + value.size() <= data + size,
                           "padata value outside the input");
            if (type == 2) {
                Krb5EncType etype = Krb5EncType::AES256_CTS_HMAC_SHA1_96;
                std::uint32_t kvno = 0;
                std::vector<std::uint8_t> cipher;
                Asn1Der::parseEncryptedData(value.data(), value.size(), etype, kvno, cipher);
            } else if (type == 1) {
                Krb5ApReq ap;
                std::size_t consumed = 0;
                if (ap.deserialize(value.data(), value.size(), consumed)) {
                    Krb5Authenticator auth;
                    auth.deserialize(ap.authCipher.data(), ap.authCipher.size(), consumed);
                }
            }
        });
    } catch (...) {
        FUZZ_CHECK(false, "walkPaData threw");
    }
    if (!readable) FUZZ_CHECK(visits == 0, "visits on unreadable padata");
    return 0;
}
