#include "ocpp/x509/private_key.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ocpp/helpers/replace_file.h"

namespace ocpp::x509 {

namespace {

EVP_PKEY* k(void* p) { return static_cast<EVP_PKEY*>(p); }

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

} // namespace

PrivateKey::PrivateKey(Type type, std::string const& curveName)
{
    if (type == Type::EC) {
        m_key = EVP_EC_gen(curveName.c_str());
    } else {
        m_key = EVP_RSA_gen(4096);
    }
    ERR_clear_error();
}

PrivateKey::PrivateKey(Type type, unsigned int rsaBits)
{
    if (type == Type::RSA && rsaBits >= 2048 && rsaBits <= 16384) {
        m_key = EVP_RSA_gen(rsaBits);
    } else if (type == Type::EC) {
        m_key = EVP_EC_gen("prime256v1");
    }
    ERR_clear_error();
}

PrivateKey::PrivateKey(std::string const& pem, std::string const& passphrase)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
        m_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                        passphrase.empty() ? nullptr : const_cast<char*>(passphrase.c_str()));
        BIO_free(bio);
    }
    ERR_clear_error();
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(k(m_key)); }

std::string PrivateKey::privatePem(std::string const& passphrase) const
{
    if (m_key == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    EVP_CIPHER const* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    int const ok = PEM_write_bio_PKCS8PrivateKey(
        bio, k(m_key), cipher, passphrase.empty() ? nullptr : const_cast<char*>(passphrase.data()),
        static_cast<int>(passphrase.size()), nullptr, nullptr);
    std::string out = ok == 1 ? bioText(bio) : std::string();
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

std::string PrivateKey::publicPem() const
{
    if (m_key == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    std::string out = PEM_write_bio_PUBKEY(bio, k(m_key)) == 1 ? bioText(bio) : std::string();
    BIO_free(bio);
    return out;
}

bool PrivateKey::save(std::string const& path, std::string const& passphrase) const
{
    std::string const text = privatePem(passphrase);
    return !text.empty() && ocpp::helpers::replaceFile(path, text, S_IRUSR | S_IWUSR);
}

} // namespace ocpp::x509
