#pragma once
// Published test vectors: RFC 3961 appendix A.1 (n-fold) and RFC 3962
// appendix B (PBKDF2-HMAC-SHA1 and the AES keys derived from it).

#include <cstdint>
#include <string>

namespace krb5_test {

struct NfoldVector {
    std::string input;
    unsigned bits;
    const char* output;
};

inline const NfoldVector NFOLD_VECTORS[] = {
    {"012345", 64, "be072631276b1955"},
    {"password", 56, "78a07b6caf85fa"},
    {"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
    {"password", 168, "59e4a8ca7c0385c3c37b3f6d2000247cb6e6bd5b3e"},
    {"MASSACHVSETTS INSTITVTE OF TECHNOLOGY", 192, "db3b0d8f0b061e603282b308a50841229ad798fab9540c1b"},
    {"Q", 168, "518a54a215a8452a518a54a215a8452a518a54a215"},
    {"ba", 168, "fb25d531ae8974499f52fd92ea9857c4ba24cf297e"},
    {"kerberos", 64, "6b65726265726f73"},
    {"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
    {"kerberos", 168, "8372c236344e5f1550cd0747e15d62ca7a5a3bcea4"},
    {"kerberos", 256, "6b65726265726f737b9b5b2b93132b935c9bdcdad95c9899c4cae4dee6d6cae4"},
};

// One row of RFC 3962 appendix B. The 128-bit PBKDF2 output is the first
// half of the 256-bit one. key128/key256 = DK(PBKDF2 output, "kerberos").
struct S2kVector {
    std::uint32_t iterations;
    std::string password;
    std::string salt;
    const char* pbkdf2_256;
    const char* key128;
    const char* key256;
};

inline const S2kVector S2K_VECTORS[] = {
    {1, "password", "ATHENA.MIT.EDUraeburn",
     "cdedb5281bb2f801565a1122b25635150ad1f7a04bb9f3a333ecc0e2e1f70837",
     "42263c6e89f4fc28b8df68ee09799f15",
     "fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161"},
    {2, "password", "ATHENA.MIT.EDUraeburn",
     "01dbee7f4a9e243e988b62c73cda935da05378b93244ec8f48a99e61ad799d86",
     "c651bf29e2300ac27fa469d693bdda13",
     "a2e16d16b36069c135d5e9d2e25f896102685618b95914b467c67622225824ff"},
    {1200, "password", "ATHENA.MIT.EDUraeburn",
     "5c08eb61fdf71e4e4ec3cf6ba1f5512ba7e52ddbc5e5142f708a31e2e62b1e13",
     "4c01cd46d632d01e6dbe230a01ed642a",
     "55a6ac740ad17b4846941051e1e8b0a7548d93b0ab30a8bc3ff16280382b8c2a"},
    {5, "password", std::string("\x12\x34\x56\x78\x78\x56\x34\x12", 8),
     "d1daa78615f287e6a1c8b120d7062a493f98d203e6be49a6adf4fa574b6e64ee",
     "e9b23d52273747dd5c35cb55be619d8e",
     "97a4e786be20d81a382d5ebc96d5909cabcdadc87ca48f574504159f16c36e31"},
    {1200, std::string(64, 'X'), "pass phrase equals block size",
     "139c30c0966bc32ba55fdbf212530ac9c5ec59f1a452f5cc9ad940fea0598ed1",
     "59d1bb789a828b1aa54ef9c2883f69ed",
     "89adee3608db8bc71f1bfbfe459486b05618b70cbae22092534e56c553ba4b34"},
    {1200, std::string(65, 'X'), "pass phrase exceeds block size",
     "9ccad6d468770cd51b10e6a68721be611a8b4d282601db3b36be9246915ec82a",
     "cb8005dc5f90179a7f02104c0018751d",
     "d78c5c9cb872a8c9dad4697f0bb5b2d21496c82beb2caeda2112fceea057401b"},
    {50, "\xf0\x9d\x84\x9e", "EXAMPLE.COMpianist",
     "6b9cf26d45455a43a5b8bb276a403b39e7fe37a0c41e02c281ff3069e1e94f52",
     "f149c1f2e154a73452d43e7fe62a56e5",
     "4b6d9839f84406df1f09cc166db4b83c571848b784a3d6bdc346589a3e393f9e"},
};

}  // namespace krb5_test
