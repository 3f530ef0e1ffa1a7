#pragma once
// A private key (EC or RSA) for certificate signing requests (OpenSSL 3.0).
//
//     ocpp::x509::PrivateKey key(ocpp::x509::PrivateKey::Type::EC, "prime256v1");
//     key.save("/data/ocpp/cp.key", passphrase);      // 0600, written through a temporary file
//
// The key file is created with mode 0600 under a unique temporary name in the target's directory
// and renamed over the target, so a link planted at the target is replaced and never followed,
// and no other user can read the key at any moment. The key text is never logged.

#include <string>

namespace ocpp::x509 {

class PrivateKey {
public:
    enum class Type { EC, RSA };

    // A new key: EC on the named curve ("prime256v1", "secp384r1"), or RSA of `param` bits.
    PrivateKey(Type type, std::string const& curveName);
    PrivateKey(Type type, unsigned int rsaBits);
    // From PEM text, encrypted with `passphrase` when given.
    PrivateKey(std::string const& pem, std::string const& passphrase);
    PrivateKey(PrivateKey const&) = delete;
    PrivateKey& operator=(PrivateKey const&) = delete;
    ~PrivateKey();

    bool isValid() const { return m_key != nullptr; }
    // PKCS#8 PEM, AES-256 encrypted with `passphrase` when it is not empty.
    std::string privatePem(std::string const& passphrase = "") const;
    std::string publicPem() const;
    // See the header comment; false when it cannot be written (nothing is left behind).
    bool save(std::string const& path, std::string const& passphrase = "") const;

    void* native() const { return m_key; } // EVP_PKEY

private:
    void* m_key = nullptr;
};

} // namespace ocpp::x509
