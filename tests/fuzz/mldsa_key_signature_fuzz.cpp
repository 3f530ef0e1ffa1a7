// Fuzz target of the group-key readers: PKCS#8 and SubjectPublicKeyInfo keys (PEM and DER), the
// strict base64 of signatures and challenges, and ML-DSA-65 signatures from a peer.
//
// Input: one mode byte (0: private key PEM, 1: private key DER, 2: public key PEM, 3: public key
// DER, 4: signature over the rest of a fixed message, 5: base64 text), then the bytes.
//
// Properties: a private key that loads carries the public key its expanded form gives; a public
// key that loads has 1952 bytes; a signature that verifies is well formed; base64 that decodes
// encodes back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mldsa/key_codec.h"
#include "mldsa/mldsa65.h"

namespace {

struct FixedKey {
    std::vector<uint8_t> publicKey = std::vector<uint8_t>(mldsa::kPublicKeyBytes);
    std::vector<uint8_t> privateKey = std::vector<uint8_t>(mldsa::kPrivateKeyBytes);
    FixedKey() {
        uint8_t seed[mldsa::kSeedBytes] = {1, 2, 3};
        if (!mldsa::keyPairFromSeed(seed, publicKey.data(), privateKey.data())) std::abort();
    }
};

FixedKey const& fixedKey() {
    static FixedKey const key;
    return key;
}

void checkPrivate(mldsa::PrivateKey const& key) {
    std::vector<uint8_t> recomputed(mldsa::kPublicKeyBytes);
    if (key.expanded.size() != mldsa::kPrivateKeyBytes || key.publicKey.size() != mldsa::kPublicKeyBytes ||
        !mldsa::publicKeyFromPrivateKey(key.expanded.data(), recomputed.data()) || recomputed != key.publicKey)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    uint8_t const mode = data[0] % 6;
    uint8_t const* body = data + 1;
    std::size_t const length = size - 1;
    std::string_view const text(reinterpret_cast<char const*>(body), length);
    switch (mode) {
    case 0: {
        mldsa::PrivateKey key;
        if (mldsa::readPrivateKeyPem(text, key)) checkPrivate(key);
        break;
    }
    case 1: {
        mldsa::PrivateKey key;
        if (mldsa::readPrivateKeyDer(body, length, key)) checkPrivate(key);
        break;
    }
    case 2:
    case 3: {
        std::vector<uint8_t> publicKey;
        bool const ok = mode == 2 ? mldsa::readPublicKeyPem(text, publicKey)
                                  : mldsa::readPublicKeyDer(body, length, publicKey);
        if (ok && publicKey.size() != mldsa::kPublicKeyBytes) std::abort();
        break;
    }
    case 4: {
        static uint8_t const message[] = {'f', 'u', 'z', 'z'};
        bool const valid = mldsa::verify(fixedKey().publicKey.data(), message, sizeof message, nullptr, 0, body, length);
        if (valid && !mldsa::signatureWellFormed(body, length)) std::abort();
        break;
    }
    default: {
        std::vector<uint8_t> const decoded = mldsa::base64Decode(text);
        if (!decoded.empty() && mldsa::base64Encode(decoded.data(), decoded.size()) != text) std::abort();
        break;
    }
    }
    return 0;
}
