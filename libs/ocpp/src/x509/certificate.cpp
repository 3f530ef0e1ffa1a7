#include "ocpp/x509/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "ocpp/types/datetime.h"

namespace ocpp::x509 {

namespace {

// Longest certificate text read [bytes]; OCPP bounds a chain at 10000 characters.
constexpr std::size_t kMaxPemBytes = 64 * 1024;

X509* x(void* p) { return static_cast<X509*>(p); }

std::string nameString(X509_NAME const* name)
{
    if (name == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length > 0 ? length : 0));
    BIO_free(bio);
    return out;
}

std::time_t asnTime(ASN1_TIME const* t)
{
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return 0;
    }
    return timegm(&tm);
}

// True when the text holds nothing but whitespace between PEM certificate blocks.
bool onlyCertificateBlocks(std::string const& pem)
{
    static std::string const kBegin = "-----BEGIN CERTIFICATE-----";
    static std::string const kEnd = "-----END CERTIFICATE-----";
    std::size_t pos = 0;
    bool any = false;
    while (true) {
        while (pos < pem.size() && std::isspace(static_cast<unsigned char>(pem[pos]))) {
            ++pos;
        }
        if (pos >= pem.size()) {
            return any;
        }
        if (pem.compare(pos, kBegin.size(), kBegin) != 0) {
            return false;
        }
        std::size_t const end = pem.find(kEnd, pos);
        if (end == std::string::npos) {
            return false;
        }
        pos = end + kEnd.size();
        any = true;
    }
}

} // namespace

Certificate::Certificate(std::string const& pem) { load(pem); }

Certificate::Certificate(std::filesystem::path const& path)
{
    std::error_code ec;
    auto const size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxPemBytes) {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    load(text.str());
}

Certificate::Certificate(Certificate const& other) : m_pem(other.m_pem), m_chain(other.m_chain)
{
    if (other.m_cert != nullptr) {
        X509_up_ref(x(other.m_cert));
        m_cert = other.m_cert;
    }
}

Certificate& Certificate::operator=(Certificate const& other)
{
    if (this != &other) {
        Certificate copy(other);
        release();
        m_pem = std::move(copy.m_pem);
        m_chain = std::move(copy.m_chain);
        m_cert = copy.m_cert;
        copy.m_cert = nullptr;
    }
    return *this;
}

Certificate::Certificate(Certificate&& other) noexcept
    : m_pem(std::move(other.m_pem)), m_cert(other.m_cert), m_chain(std::move(other.m_chain))
{
    other.m_cert = nullptr;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept
{
    if (this != &other) {
        release();
        m_pem = std::move(other.m_pem);
        m_chain = std::move(other.m_chain);
        m_cert = other.m_cert;
        other.m_cert = nullptr;
    }
    return *this;
}

Certificate::~Certificate() { release(); }

void Certificate::release()
{
    X509_free(x(m_cert));
    m_cert = nullptr;
}

void Certificate::load(std::string const& pem)
{
    if (pem.size() > kMaxPemBytes || !onlyCertificateBlocks(pem)) {
        return;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return;
    }
    std::vector<X509*> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certs.push_back(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    // Every block must have been a certificate.
    std::size_t blocks = 0;
    for (std::size_t pos = pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string::npos;
         pos = pem.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
        ++blocks;
    }
    if (certs.empty() || certs.size() != blocks) {
        for (X509* c : certs) {
            X509_free(c);
        }
        return;
    }
    m_pem = pem;
    m_cert = certs[0];
    for (X509* c : certs) {
        Certificate single;
        if (c != certs[0]) {
            single.m_cert = c;
        } else {
            X509_up_ref(c);
            single.m_cert = c;
        }
        BIO* out = BIO_new(BIO_s_mem());
        if (out != nullptr && PEM_write_bio_X509(out, c) == 1) {
            char* data = nullptr;
            long const length = BIO_get_mem_data(out, &data);
            single.m_pem.assign(data, static_cast<std::size_t>(length > 0 ? length : 0));
        }
        BIO_free(out);
        m_chain.push_back(std::move(single));
    }
}

std::string Certificate::subjectString() const { return m_cert ? nameString(X509_get_subject_name(x(m_cert))) : ""; }

std::string Certificate::issuerString() const { return m_cert ? nameString(X509_get_issuer_name(x(m_cert))) : ""; }

std::string Certificate::commonName() const
{
    if (m_cert == nullptr) {
        return {};
    }
    char buffer[256] = {};
    int const n = X509_NAME_get_text_by_NID(X509_get_subject_name(x(m_cert)), NID_commonName, buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string Certificate::serialNumberHexString() const
{
    if (m_cert == nullptr) {
        return {};
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x(m_cert)), nullptr);
    if (bn == nullptr) {
        return {};
    }
    char* hex = BN_bn2hex(bn);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
    return out;
}

std::time_t Certificate::validityFrom() const { return m_cert ? asnTime(X509_get0_notBefore(x(m_cert))) : 0; }

std::time_t Certificate::validityTo() const { return m_cert ? asnTime(X509_get0_notAfter(x(m_cert))) : 0; }

bool Certificate::isSelfSigned() const
{
    return m_cert != nullptr && (X509_get_extension_flags(x(m_cert)) & EXFLAG_SS) != 0;
}

bool Certificate::isCa() const { return m_cert != nullptr && X509_check_ca(x(m_cert)) > 0; }

std::vector<uint8_t> Certificate::issuerNameDer() const
{
    std::vector<uint8_t> out;
    if (m_cert == nullptr) {
        return out;
    }
    unsigned char* der = nullptr;
    int const length = i2d_X509_NAME(X509_get_issuer_name(x(m_cert)), &der);
    if (length > 0) {
        out.assign(der, der + length);
    }
    OPENSSL_free(der);
    return out;
}

std::vector<uint8_t> Certificate::publicKeyBits() const
{
    std::vector<uint8_t> out;
    if (m_cert == nullptr) {
        return out;
    }
    ASN1_BIT_STRING const* bits = X509_get0_pubkey_bitstr(x(m_cert));
    if (bits != nullptr) {
        out.assign(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
    }
    return out;
}

bool Certificate::verify(std::vector<Certificate> const& trustedRoots) const
{
    if (m_cert == nullptr) {
        return false;
    }
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = store != nullptr && untrusted != nullptr && ctx != nullptr;
    int roots = 0;
    for (auto const& root : trustedRoots) {
        if (ok && root.isValid() && X509_STORE_add_cert(store, x(root.m_cert)) == 1) {
            ++roots;
        }
    }
    for (std::size_t i = 1; ok && i < m_chain.size(); ++i) {
        ok = sk_X509_push(untrusted, x(m_chain[i].m_cert)) > 0;
    }
    ok = ok && roots > 0 && X509_STORE_CTX_init(ctx, store, x(m_cert), untrusted) == 1;
    if (ok) {
        // The process clock, so a test clock applies.
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), ocpp::types::DateTime::now().timestamp());
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

bool Certificate::verifySignature(std::vector<uint8_t> const& data, std::vector<uint8_t> const& signature) const
{
    if (m_cert == nullptr) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(x(m_cert));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool const ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

} // namespace ocpp::x509

namespace ocpp::x509 {

bool Certificate::verifySignature(std::istream& data, std::vector<uint8_t> const& signature) const
{
    if (m_cert == nullptr) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(x(m_cert));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1;
    char buffer[16384];
    while (ok && data) {
        data.read(buffer, sizeof(buffer));
        std::streamsize const n = data.gcount();
        if (n > 0) {
            ok = EVP_DigestVerifyUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
        }
    }
    ok = ok && data.eof() && EVP_DigestVerifyFinal(ctx, signature.data(), signature.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

} // namespace ocpp::x509
