#include "ocpp/x509/certificate_request.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "log/logger.h"

namespace ocpp::x509 {

CertificateRequest::CertificateRequest(Subject const& subject, PrivateKey const& key, Sha2::Type digest)
{
    if (!key.isValid()) {
        return;
    }
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_NAME_new();
    if (req == nullptr || name == nullptr) {
        X509_REQ_free(req);
        X509_NAME_free(name);
        return;
    }
    std::pair<char const*, std::string const*> const fields[] = {
        {"C", &subject.country},           {"ST", &subject.state},
        {"L", &subject.location},          {"O", &subject.organization},
        {"OU", &subject.organizationUnit}, {"CN", &subject.commonName},
        {"emailAddress", &subject.emailAddress},
    };
    for (auto const& f : fields) {
        if (f.second->empty()) {
            continue;
        }
        if (X509_NAME_add_entry_by_txt(name, f.first, MBSTRING_UTF8,
                                       reinterpret_cast<unsigned char const*>(f.second->c_str()), -1, -1, 0) != 1) {
            // countryName holds two letters only, for example.
            LOG_WARN("[ocpp] CSR subject field {} \"{}\" is not allowed there; left out", f.first, *f.second);
            ERR_clear_error();
        }
    }
    EVP_MD const* md = digest == Sha2::Type::SHA512 ? EVP_sha512() : digest == Sha2::Type::SHA384 ? EVP_sha384() : EVP_sha256();
    EVP_PKEY* pkey = static_cast<EVP_PKEY*>(key.native());
    bool ok = X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, name) == 1 &&
              X509_REQ_set_pubkey(req, pkey) == 1 && X509_REQ_sign(req, pkey, md) > 0;
    if (ok) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio != nullptr && PEM_write_bio_X509_REQ(bio, req) == 1) {
            char* data = nullptr;
            long const length = BIO_get_mem_data(bio, &data);
            m_pem.assign(data, static_cast<std::size_t>(length > 0 ? length : 0));
        }
        BIO_free(bio);
    }
    X509_NAME_free(name);
    X509_REQ_free(req);
    ERR_clear_error();
}

} // namespace ocpp::x509
