#include "mldsa/mldsa65.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mldsa {

namespace {

// Parameters of ML-DSA-65.
constexpr int32_t Q = 8380417;
constexpr int N = 256;
constexpr int D = 13;
constexpr int K = 6;
constexpr int L = 5;
constexpr int ETA = 4;
constexpr int TAU = 49;
constexpr int32_t GAMMA1 = 1 << 19;
constexpr int32_t GAMMA2 = (Q - 1) / 32;
constexpr int32_t BETA = TAU * ETA;
constexpr int OMEGA = 55;
constexpr std::size_t CTILDE_BYTES = 48; // λ/4

constexpr std::size_t POLY_ETA_BYTES = 128;   // 4 bits a coefficient
constexpr std::size_t POLY_T0_BYTES = 416;    // 13 bits
constexpr std::size_t POLY_T1_BYTES = 320;    // 10 bits
constexpr std::size_t POLY_Z_BYTES = 640;     // 20 bits
constexpr std::size_t POLY_W1_BYTES = 128;    // 4 bits

constexpr std::size_t SK_S1_OFFSET = 32 + 32 + 64;
constexpr std::size_t SK_S2_OFFSET = SK_S1_OFFSET + L * POLY_ETA_BYTES;
constexpr std::size_t SK_T0_OFFSET = SK_S2_OFFSET + K * POLY_ETA_BYTES;
static_assert(SK_T0_OFFSET + K * POLY_T0_BYTES == kPrivateKeyBytes, "private key layout");
static_assert(32 + K * POLY_T1_BYTES == kPublicKeyBytes, "public key layout");
static_assert(CTILDE_BYTES + L * POLY_Z_BYTES + OMEGA + K == kSignatureBytes, "signature layout");

// Coefficients are kept in [0, q) unless a name says otherwise.
using Poly = std::array<int32_t, N>;
template <int R>
using PolyVec = std::array<Poly, R>;

// ---------------------------------------------------------------------------------------------
// Arithmetic modulo q, without branches.

inline int32_t addq(int32_t a, int32_t b) {
    int32_t r = a + b - Q;
    return r + ((r >> 31) & Q);
}

inline int32_t subq(int32_t a, int32_t b) {
    int32_t r = a - b;
    return r + ((r >> 31) & Q);
}

inline int32_t mulq(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b) % Q);
}

// A value in (-q, q) brought into [0, q).
inline int32_t fromSigned(int32_t a) { return a + ((a >> 31) & Q); }

// The representative of a in (-(q-1)/2, (q-1)/2].
inline int32_t centered(int32_t a) { return a - (((((Q - 1) / 2) - a) >> 31) & Q); }

inline int32_t absValue(int32_t a) {
    int32_t const mask = a >> 31;
    return (a ^ mask) - mask;
}

// All ones when |centered(a)| >= bound, else zero.
inline int32_t atLeastMask(int32_t a, int32_t bound) { return (bound - 1 - absValue(centered(a))) >> 31; }

template <std::size_t R>
bool normAtLeast(std::array<Poly, R> const& v, int32_t bound) {
    int32_t over = 0;
    for (auto const& p : v)
        for (int32_t c : p) over |= atLeastMask(c, bound);
    return over != 0;
}

// ---------------------------------------------------------------------------------------------
// Number-theoretic transform with ζ = 1753, a primitive 512th root of unity modulo q.

struct Zetas {
    int32_t value[N];
    Zetas() {
        for (int k = 0; k < N; ++k) {
            int rev = 0;
            for (int bit = 0; bit < 8; ++bit) rev |= ((k >> bit) & 1) << (7 - bit);
            int32_t z = 1;
            for (int e = 0; e < rev; ++e) z = mulq(z, 1753);
            value[k] = z;
        }
    }
};

Zetas const& zetas() {
    static Zetas const table;
    return table;
}

void ntt(Poly& w) {
    int32_t const* z = zetas().value;
    int m = 0;
    for (int len = 128; len >= 1; len /= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            int32_t const zeta = z[++m];
            for (int j = start; j < start + len; ++j) {
                int32_t const t = mulq(zeta, w[j + len]);
                w[j + len] = subq(w[j], t);
                w[j] = addq(w[j], t);
            }
        }
    }
}

void inverseNtt(Poly& w) {
    int32_t const* z = zetas().value;
    int m = N;
    for (int len = 1; len < N; len *= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            int32_t const zeta = Q - z[--m];
            for (int j = start; j < start + len; ++j) {
                int32_t const t = w[j];
                w[j] = addq(t, w[j + len]);
                w[j + len] = mulq(zeta, subq(t, w[j + len]));
            }
        }
    }
    constexpr int32_t kInverse256 = 8347681;
    for (auto& c : w) c = mulq(c, kInverse256);
}

void pointwise(Poly const& a, Poly const& b, Poly& out) {
    for (int i = 0; i < N; ++i) out[i] = mulq(a[i], b[i]);
}

void pointwiseAdd(Poly const& a, Poly const& b, Poly& acc) {
    for (int i = 0; i < N; ++i) acc[i] = addq(acc[i], mulq(a[i], b[i]));
}

// out = A ∘ v in the transform domain, then back to the normal domain.
template <int R, int C>
void matrixVector(std::array<PolyVec<C>, R> const& a, PolyVec<C> const& v, PolyVec<R>& out) {
    for (int r = 0; r < R; ++r) {
        pointwise(a[r][0], v[0], out[r]);
        for (int c = 1; c < C; ++c) pointwiseAdd(a[r][c], v[c], out[r]);
        inverseNtt(out[r]);
    }
}

// ---------------------------------------------------------------------------------------------
// SHAKE through libcrypto.

struct Part {
    uint8_t const* data;
    std::size_t size;
};

bool shake(EVP_MD const* md, std::initializer_list<Part> parts, uint8_t* out, std::size_t outLength) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (auto const& part : parts)
        if (ok && part.size > 0) ok = EVP_DigestUpdate(ctx, part.data, part.size) == 1;
    if (ok) ok = EVP_DigestFinalXOF(ctx, out, outLength) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool shake128(std::initializer_list<Part> parts, uint8_t* out, std::size_t n) {
    return shake(EVP_shake128(), parts, out, n);
}
bool shake256(std::initializer_list<Part> parts, uint8_t* out, std::size_t n) {
    return shake(EVP_shake256(), parts, out, n);
}

// Wipes a value holding secret material when it leaves scope.
template <typename T>
struct Wiped {
    std::unique_ptr<T> value = std::make_unique<T>();
    ~Wiped() { OPENSSL_cleanse(value.get(), sizeof(T)); }
    T* operator->() { return value.get(); }
    T& operator*() { return *value; }
};

// ---------------------------------------------------------------------------------------------
// Sampling.

// Uniform polynomial in the transform domain from ρ and the two index bytes (SHAKE-128).
bool rejNttPoly(uint8_t const rho[32], uint8_t s, uint8_t r, Poly& a) {
    uint8_t const index[2] = {s, r};
    std::size_t length = 5 * 168;
    for (;;) {
        std::vector<uint8_t> buffer(length);
        if (!shake128({{rho, 32}, {index, 2}}, buffer.data(), length)) return false;
        int j = 0;
        for (std::size_t pos = 0; pos + 3 <= length && j < N; pos += 3) {
            int32_t const value = buffer[pos] | (buffer[pos + 1] << 8) | ((buffer[pos + 2] & 0x7F) << 16);
            if (value < Q) a[j++] = value;
        }
        if (j == N) return true;
        length *= 2; // a longer output of the same stream starts with the bytes already used
    }
}

bool expandA(uint8_t const rho[32], std::array<PolyVec<L>, K>& a) {
    for (int r = 0; r < K; ++r)
        for (int s = 0; s < L; ++s)
            if (!rejNttPoly(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r][s])) return false;
    return true;
}

// Polynomial with coefficients in [-η, η] (SHAKE-256 of ρ' and a 16-bit index).
bool rejBoundedPoly(uint8_t const rhoPrime[64], uint16_t index, Poly& a) {
    uint8_t const suffix[2] = {static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8)};
    std::size_t length = 2 * 136;
    for (;;) {
        SecretBytes buffer(length);
        if (!shake256({{rhoPrime, 64}, {suffix, 2}}, buffer.data(), length)) return false;
        int j = 0;
        for (std::size_t pos = 0; pos < length && j < N; ++pos) {
            int32_t const z0 = buffer.data()[pos] & 0x0F;
            int32_t const z1 = buffer.data()[pos] >> 4;
            if (z0 < 9) a[j++] = fromSigned(ETA - z0);
            if (z1 < 9 && j < N) a[j++] = fromSigned(ETA - z1);
        }
        if (j == N) return true;
        length *= 2;
    }
}

bool expandS(uint8_t const rhoPrime[64], PolyVec<L>& s1, PolyVec<K>& s2) {
    for (int r = 0; r < L; ++r)
        if (!rejBoundedPoly(rhoPrime, static_cast<uint16_t>(r), s1[r])) return false;
    for (int r = 0; r < K; ++r)
        if (!rejBoundedPoly(rhoPrime, static_cast<uint16_t>(r + L), s2[r])) return false;
    return true;
}

// The masking vector: coefficients in [-γ1 + 1, γ1], 20 bits each from SHAKE-256.
bool expandMask(uint8_t const rhoSecond[64], uint16_t kappa, PolyVec<L>& y) {
    uint8_t buffer[POLY_Z_BYTES];
    for (int r = 0; r < L; ++r) {
        uint16_t const index = static_cast<uint16_t>(kappa + r);
        uint8_t const suffix[2] = {static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8)};
        if (!shake256({{rhoSecond, 64}, {suffix, 2}}, buffer, sizeof buffer)) return false;
        for (int i = 0; i < N; i += 2) {
            uint8_t const* b = buffer + 5 * (i / 2);
            int32_t const v0 = b[0] | (b[1] << 8) | ((b[2] & 0x0F) << 16);
            int32_t const v1 = (b[2] >> 4) | (b[3] << 4) | (b[4] << 12);
            y[r][i] = fromSigned(GAMMA1 - v0);
            y[r][i + 1] = fromSigned(GAMMA1 - v1);
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

// The challenge polynomial: τ coefficients ±1 placed by SHAKE-256 of c̃. c̃ is public.
bool sampleInBall(uint8_t const ctilde[CTILDE_BYTES], Poly& c) {
    std::size_t length = 2 * 136;
    for (;;) {
        std::vector<uint8_t> buffer(length);
        if (!shake256({{ctilde, CTILDE_BYTES}}, buffer.data(), length)) return false;
        uint64_t signs = 0;
        for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buffer[i]) << (8 * i);
        c.fill(0);
        std::size_t pos = 8;
        bool complete = true;
        for (int i = N - TAU; i < N; ++i) {
            int j;
            do {
                if (pos >= length) {
                    complete = false;
                    break;
                }
                j = buffer[pos++];
            } while (j > i);
            if (!complete) break;
            c[i] = c[j];
            c[j] = (signs & 1) ? Q - 1 : 1;
            signs >>= 1;
        }
        if (complete) return true;
        length *= 2;
    }
}

// ---------------------------------------------------------------------------------------------
// Rounding.

// t = t1·2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
inline void power2Round(int32_t r, int32_t& r1, int32_t& r0) {
    int32_t low = r & ((1 << D) - 1);
    low -= (((1 << (D - 1)) - low) >> 31) & (1 << D);
    r0 = low;
    r1 = (r - low) >> D;
}

// r = r1·2γ2 + r0 with r0 in (-γ2, γ2], and the wrap at q - 1 folded into r1 = 0.
inline void decompose(int32_t r, int32_t& r1, int32_t& r0) {
    int32_t low = r % (2 * GAMMA2);
    low -= ((GAMMA2 - low) >> 31) & (2 * GAMMA2);
    int32_t high = (r - low) / (2 * GAMMA2);
    int32_t const wrap = ((high ^ 16) - 1) >> 31; // all ones when high == 16
    high &= ~wrap;
    low += wrap;
    r1 = high;
    r0 = low;
}

inline int32_t highBits(int32_t r) {
    int32_t r1, r0;
    decompose(r, r1, r0);
    return r1;
}

inline int32_t useHint(int32_t h, int32_t r) {
    int32_t r1, r0;
    decompose(r, r1, r0);
    if (h == 0) return r1;
    return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// ---------------------------------------------------------------------------------------------
// Bit packing (little-endian bit order, as the standard's BitsToBytes).

void packBits(int32_t const* values, int count, int bits, uint8_t* out) {
    uint64_t acc = 0;
    int filled = 0;
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        acc |= static_cast<uint64_t>(static_cast<uint32_t>(values[i])) << filled;
        filled += bits;
        while (filled >= 8) {
            out[pos++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            filled -= 8;
        }
    }
    if (filled > 0) out[pos] = static_cast<uint8_t>(acc);
}

void unpackBits(uint8_t const* in, int count, int bits, int32_t* values) {
    uint64_t acc = 0;
    int filled = 0;
    std::size_t pos = 0;
    uint64_t const mask = (uint64_t{1} << bits) - 1;
    for (int i = 0; i < count; ++i) {
        while (filled < bits) {
            acc |= static_cast<uint64_t>(in[pos++]) << filled;
            filled += 8;
        }
        values[i] = static_cast<int32_t>(acc & mask);
        acc >>= bits;
        filled -= bits;
    }
}

// BitPack(w, a, b): each coefficient as b - w in the given width.
void packOffset(Poly const& p, int32_t b, int bits, uint8_t* out) {
    int32_t values[N];
    for (int i = 0; i < N; ++i) values[i] = b - centered(p[i]);
    packBits(values, N, bits, out);
    OPENSSL_cleanse(values, sizeof values);
}

// BitUnpack; returns all ones in the mask when a coefficient lies above a + b.
int32_t unpackOffset(uint8_t const* in, int32_t a, int32_t b, int bits, Poly& p) {
    int32_t values[N];
    unpackBits(in, N, bits, values);
    int32_t bad = 0;
    for (int i = 0; i < N; ++i) {
        bad |= (a + b - values[i]) >> 31;
        p[i] = fromSigned(b - values[i]);
    }
    OPENSSL_cleanse(values, sizeof values);
    return bad;
}

void packW1(PolyVec<K> const& w1, uint8_t* out) {
    for (int r = 0; r < K; ++r) packBits(w1[r].data(), N, 4, out + r * POLY_W1_BYTES);
}

void packPublicKey(uint8_t const rho[32], PolyVec<K> const& t1, uint8_t* pk) {
    std::memcpy(pk, rho, 32);
    for (int r = 0; r < K; ++r) packBits(t1[r].data(), N, 10, pk + 32 + r * POLY_T1_BYTES);
}

void unpackPublicKey(uint8_t const* pk, uint8_t rho[32], PolyVec<K>& t1) {
    std::memcpy(rho, pk, 32);
    for (int r = 0; r < K; ++r) unpackBits(pk + 32 + r * POLY_T1_BYTES, N, 10, t1[r].data());
}

struct SecretKeyParts {
    uint8_t rho[32];
    uint8_t key[32];
    uint8_t tr[64];
    PolyVec<L> s1;
    PolyVec<K> s2;
    PolyVec<K> t0;
};

void packPrivateKey(SecretKeyParts const& sk, uint8_t* out) {
    std::memcpy(out, sk.rho, 32);
    std::memcpy(out + 32, sk.key, 32);
    std::memcpy(out + 64, sk.tr, 64);
    for (int r = 0; r < L; ++r) packOffset(sk.s1[r], ETA, 4, out + SK_S1_OFFSET + r * POLY_ETA_BYTES);
    for (int r = 0; r < K; ++r) packOffset(sk.s2[r], ETA, 4, out + SK_S2_OFFSET + r * POLY_ETA_BYTES);
    for (int r = 0; r < K; ++r)
        packOffset(sk.t0[r], 1 << (D - 1), 13, out + SK_T0_OFFSET + r * POLY_T0_BYTES);
}

// False when an s1 or s2 coefficient lies outside [-η, η] (t0 fills its 13 bits whatever they are).
bool unpackPrivateKey(uint8_t const* in, SecretKeyParts& sk) {
    std::memcpy(sk.rho, in, 32);
    std::memcpy(sk.key, in + 32, 32);
    std::memcpy(sk.tr, in + 64, 64);
    int32_t bad = 0;
    for (int r = 0; r < L; ++r) bad |= unpackOffset(in + SK_S1_OFFSET + r * POLY_ETA_BYTES, ETA, ETA, 4, sk.s1[r]);
    for (int r = 0; r < K; ++r) bad |= unpackOffset(in + SK_S2_OFFSET + r * POLY_ETA_BYTES, ETA, ETA, 4, sk.s2[r]);
    for (int r = 0; r < K; ++r)
        bad |= unpackOffset(in + SK_T0_OFFSET + r * POLY_T0_BYTES, (1 << (D - 1)) - 1, 1 << (D - 1), 13, sk.t0[r]);
    return bad == 0;
}

void packSignature(uint8_t const ctilde[CTILDE_BYTES], PolyVec<L> const& z, PolyVec<K> const& h, uint8_t* out) {
    std::memcpy(out, ctilde, CTILDE_BYTES);
    for (int r = 0; r < L; ++r) packOffset(z[r], GAMMA1, 20, out + CTILDE_BYTES + r * POLY_Z_BYTES);
    uint8_t* hints = out + CTILDE_BYTES + L * POLY_Z_BYTES;
    std::memset(hints, 0, OMEGA + K);
    int index = 0;
    for (int r = 0; r < K; ++r) {
        for (int j = 0; j < N; ++j)
            if (h[r][j] != 0) hints[index++] = static_cast<uint8_t>(j);
        hints[OMEGA + r] = static_cast<uint8_t>(index);
    }
}

// False on a malformed hint encoding: counts not increasing or above ω, positions not strictly
// increasing within a polynomial, or unused positions not zero.
bool unpackSignature(uint8_t const* in, uint8_t ctilde[CTILDE_BYTES], PolyVec<L>& z, PolyVec<K>& h) {
    std::memcpy(ctilde, in, CTILDE_BYTES);
    for (int r = 0; r < L; ++r) unpackOffset(in + CTILDE_BYTES + r * POLY_Z_BYTES, GAMMA1 - 1, GAMMA1, 20, z[r]);
    uint8_t const* hints = in + CTILDE_BYTES + L * POLY_Z_BYTES;
    int index = 0;
    for (int r = 0; r < K; ++r) {
        h[r].fill(0);
        int const end = hints[OMEGA + r];
        if (end < index || end > OMEGA) return false;
        int const first = index;
        while (index < end) {
            if (index > first && hints[index - 1] >= hints[index]) return false;
            h[r][hints[index]] = 1;
            ++index;
        }
    }
    for (int i = index; i < OMEGA; ++i)
        if (hints[i] != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------

struct KeyGenWork {
    uint8_t expanded[128];
    std::array<PolyVec<L>, K> a;
    SecretKeyParts sk;
    PolyVec<L> s1Hat;
    PolyVec<K> t;
    PolyVec<K> t1;
};

// From ρ, s1, s2 (in sk): t = A·s1 + s2, split into t1 (returned) and t0 (into sk).
bool computeT(KeyGenWork& w) {
    if (!expandA(w.sk.rho, w.a)) return false;
    w.s1Hat = w.sk.s1;
    for (auto& p : w.s1Hat) ntt(p);
    matrixVector<K, L>(w.a, w.s1Hat, w.t);
    for (int r = 0; r < K; ++r)
        for (int i = 0; i < N; ++i) {
            int32_t const t = addq(w.t[r][i], w.sk.s2[r][i]);
            int32_t t1, t0;
            power2Round(t, t1, t0);
            w.t1[r][i] = t1;
            w.sk.t0[r][i] = fromSigned(t0);
        }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

SecretBytes::SecretBytes(std::size_t size) : m_bytes(size, 0) {}
SecretBytes::SecretBytes(uint8_t const* data, std::size_t size) : m_bytes(data, data + size) {}
SecretBytes::SecretBytes(SecretBytes const& other) : m_bytes(other.m_bytes) {}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
SecretBytes& SecretBytes::operator=(SecretBytes const& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}
SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::assign(uint8_t const* data, std::size_t size) {
    clear();
    m_bytes.assign(data, data + size);
}

void SecretBytes::clear() {
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    // Replace the storage so no wiped capacity lingers behind a smaller size.
    std::vector<uint8_t>().swap(m_bytes);
}

bool constantTimeEqual(uint8_t const* a, std::size_t aLength, uint8_t const* b, std::size_t bLength) {
    if (aLength != bLength) return false;
    return aLength == 0 || CRYPTO_memcmp(a, b, aLength) == 0;
}

bool keyPairFromSeed(uint8_t const seed[kSeedBytes], uint8_t publicKey[kPublicKeyBytes],
                     uint8_t privateKey[kPrivateKeyBytes]) {
    Wiped<KeyGenWork> w;
    uint8_t const dims[2] = {K, L};
    if (!shake256({{seed, kSeedBytes}, {dims, 2}}, w->expanded, sizeof w->expanded)) return false;
    std::memcpy(w->sk.rho, w->expanded, 32);
    uint8_t const* rhoPrime = w->expanded + 32;
    std::memcpy(w->sk.key, w->expanded + 96, 32);
    if (!expandS(rhoPrime, w->sk.s1, w->sk.s2)) return false;
    if (!computeT(*w)) return false;
    packPublicKey(w->sk.rho, w->t1, publicKey);
    if (!shake256({{publicKey, kPublicKeyBytes}}, w->sk.tr, 64)) return false;
    packPrivateKey(w->sk, privateKey);
    return true;
}

bool generateKeyPair(uint8_t seed[kSeedBytes], uint8_t publicKey[kPublicKeyBytes], uint8_t privateKey[kPrivateKeyBytes]) {
    if (RAND_priv_bytes(seed, kSeedBytes) != 1) return false;
    return keyPairFromSeed(seed, publicKey, privateKey);
}

bool publicKeyFromPrivateKey(uint8_t const privateKey[kPrivateKeyBytes], uint8_t publicKey[kPublicKeyBytes]) {
    Wiped<KeyGenWork> w;
    if (!unpackPrivateKey(privateKey, w->sk)) return false;
    PolyVec<K> const t0 = w->sk.t0;
    if (!computeT(*w)) return false;
    // The stored t0 must be the one the key's own s1 and s2 give.
    int32_t differ = 0;
    for (int r = 0; r < K; ++r)
        for (int i = 0; i < N; ++i) differ |= t0[r][i] ^ w->sk.t0[r][i];
    uint8_t pk[kPublicKeyBytes];
    packPublicKey(w->sk.rho, w->t1, pk);
    uint8_t tr[64];
    if (!shake256({{pk, kPublicKeyBytes}}, tr, 64)) return false;
    if (differ != 0 || !constantTimeEqual(tr, 64, w->sk.tr, 64)) return false;
    std::memcpy(publicKey, pk, kPublicKeyBytes);
    return true;
}

namespace {

struct SignWork {
    SecretKeyParts sk;
    std::array<PolyVec<L>, K> a;
    PolyVec<L> s1Hat;
    PolyVec<K> s2Hat;
    PolyVec<K> t0Hat;
    uint8_t mu[64];
    uint8_t rhoSecond[64];
    uint8_t rnd[kRandomBytes];
    PolyVec<L> y;
    PolyVec<L> yHat;
    PolyVec<K> w;
    PolyVec<K> w1;
    uint8_t w1Packed[K * POLY_W1_BYTES];
    uint8_t ctilde[CTILDE_BYTES];
    Poly c;
    PolyVec<L> z;
    PolyVec<K> cs2;
    PolyVec<K> ct0;
    PolyVec<K> r0;
    PolyVec<K> h;
};

} // namespace

bool sign(uint8_t const privateKey[kPrivateKeyBytes], uint8_t const* message, std::size_t messageLength,
          uint8_t const* context, std::size_t contextLength, uint8_t const* randomness, bool deterministic,
          uint8_t signature[kSignatureBytes]) {
    std::memset(signature, 0, kSignatureBytes);
    if (contextLength > kMaxContextBytes || (contextLength > 0 && context == nullptr) ||
        (messageLength > 0 && message == nullptr))
        return false;
    Wiped<SignWork> w;
    if (!unpackPrivateKey(privateKey, w->sk)) return false;
    if (deterministic)
        std::memset(w->rnd, 0, sizeof w->rnd);
    else if (randomness != nullptr)
        std::memcpy(w->rnd, randomness, sizeof w->rnd);
    else if (RAND_priv_bytes(w->rnd, sizeof w->rnd) != 1)
        return false;

    if (!expandA(w->sk.rho, w->a)) return false;
    w->s1Hat = w->sk.s1;
    for (auto& p : w->s1Hat) ntt(p);
    w->s2Hat = w->sk.s2;
    for (auto& p : w->s2Hat) ntt(p);
    w->t0Hat = w->sk.t0;
    for (auto& p : w->t0Hat) ntt(p);

    // μ = H(tr ‖ M′) with M′ = 0 ‖ |ctx| ‖ ctx ‖ M.
    uint8_t const prefix[2] = {0, static_cast<uint8_t>(contextLength)};
    if (!shake256({{w->sk.tr, 64}, {prefix, 2}, {context, contextLength}, {message, messageLength}}, w->mu, 64))
        return false;
    if (!shake256({{w->sk.key, 32}, {w->rnd, kRandomBytes}, {w->mu, 64}}, w->rhoSecond, 64)) return false;

    // Each attempt draws a fresh mask; about five attempts on average, and the loop ends with
    // overwhelming probability long before the counter could wrap.
    for (uint32_t kappa = 0; kappa <= 0xFFFF - L; kappa += L) {
        if (!expandMask(w->rhoSecond, static_cast<uint16_t>(kappa), w->y)) return false;
        w->yHat = w->y;
        for (auto& p : w->yHat) ntt(p);
        matrixVector<K, L>(w->a, w->yHat, w->w);
        for (int r = 0; r < K; ++r)
            for (int i = 0; i < N; ++i) w->w1[r][i] = highBits(w->w[r][i]);
        packW1(w->w1, w->w1Packed);
        if (!shake256({{w->mu, 64}, {w->w1Packed, sizeof w->w1Packed}}, w->ctilde, CTILDE_BYTES)) return false;
        if (!sampleInBall(w->ctilde, w->c)) return false;
        ntt(w->c);

        for (int r = 0; r < L; ++r) {
            Poly cs1;
            pointwise(w->c, w->s1Hat[r], cs1);
            inverseNtt(cs1);
            for (int i = 0; i < N; ++i) w->z[r][i] = addq(w->y[r][i], cs1[i]);
            OPENSSL_cleanse(cs1.data(), sizeof cs1);
        }
        for (int r = 0; r < K; ++r) {
            pointwise(w->c, w->s2Hat[r], w->cs2[r]);
            inverseNtt(w->cs2[r]);
            for (int i = 0; i < N; ++i) {
                int32_t r1, r0;
                decompose(subq(w->w[r][i], w->cs2[r][i]), r1, r0);
                w->r0[r][i] = fromSigned(r0);
            }
        }
        if (normAtLeast(w->z, GAMMA1 - BETA) || normAtLeast(w->r0, GAMMA2 - BETA)) continue;

        for (int r = 0; r < K; ++r) {
            pointwise(w->c, w->t0Hat[r], w->ct0[r]);
            inverseNtt(w->ct0[r]);
        }
        if (normAtLeast(w->ct0, GAMMA2)) continue;
        // h = MakeHint(-ct0, w - cs2 + ct0): does adding -ct0 change the high bits?
        int32_t ones = 0;
        for (int r = 0; r < K; ++r)
            for (int i = 0; i < N; ++i) {
                int32_t const shifted = subq(w->w[r][i], w->cs2[r][i]);
                int32_t const base = addq(shifted, w->ct0[r][i]);
                uint32_t const differ = static_cast<uint32_t>(highBits(base) ^ highBits(shifted));
                int32_t const bit = static_cast<int32_t>((differ | (0u - differ)) >> 31);
                w->h[r][i] = bit;
                ones += bit;
            }
        if (ones > OMEGA) continue;
        packSignature(w->ctilde, w->z, w->h, signature);
        return true;
    }
    return false;
}

namespace {

struct VerifyWork {
    uint8_t rho[32];
    PolyVec<K> t1;
    uint8_t ctilde[CTILDE_BYTES];
    PolyVec<L> z;
    PolyVec<K> h;
    std::array<PolyVec<L>, K> a;
    uint8_t tr[64];
    uint8_t mu[64];
    Poly c;
    PolyVec<K> w;
    uint8_t w1Packed[K * POLY_W1_BYTES];
    uint8_t ctildeCheck[CTILDE_BYTES];
};

} // namespace

bool verify(uint8_t const publicKey[kPublicKeyBytes], uint8_t const* message, std::size_t messageLength,
            uint8_t const* context, std::size_t contextLength, uint8_t const* signature,
            std::size_t signatureLength) {
    if (publicKey == nullptr || signature == nullptr || signatureLength != kSignatureBytes ||
        contextLength > kMaxContextBytes || (contextLength > 0 && context == nullptr) ||
        (messageLength > 0 && message == nullptr))
        return false;
    auto w = std::make_unique<VerifyWork>();
    unpackPublicKey(publicKey, w->rho, w->t1);
    if (!unpackSignature(signature, w->ctilde, w->z, w->h)) return false;
    if (normAtLeast(w->z, GAMMA1 - BETA)) return false;
    if (!expandA(w->rho, w->a)) return false;
    if (!shake256({{publicKey, kPublicKeyBytes}}, w->tr, 64)) return false;
    uint8_t const prefix[2] = {0, static_cast<uint8_t>(contextLength)};
    if (!shake256({{w->tr, 64}, {prefix, 2}, {context, contextLength}, {message, messageLength}}, w->mu, 64))
        return false;
    if (!sampleInBall(w->ctilde, w->c)) return false;
    ntt(w->c);
    for (auto& p : w->z) ntt(p);
    matrixVector<K, L>(w->a, w->z, w->w); // A·z, already back in the normal domain
    for (int r = 0; r < K; ++r) {
        Poly ct1;
        for (int i = 0; i < N; ++i) ct1[i] = w->t1[r][i] << D; // t1·2^d < q
        ntt(ct1);
        pointwise(w->c, ct1, ct1);
        inverseNtt(ct1);
        for (int i = 0; i < N; ++i) w->w[r][i] = useHint(w->h[r][i], subq(w->w[r][i], ct1[i]));
    }
    packW1(w->w, w->w1Packed);
    if (!shake256({{w->mu, 64}, {w->w1Packed, sizeof w->w1Packed}}, w->ctildeCheck, CTILDE_BYTES)) return false;
    return std::memcmp(w->ctilde, w->ctildeCheck, CTILDE_BYTES) == 0;
}

bool signatureWellFormed(uint8_t const* signature, std::size_t signatureLength) {
    if (signature == nullptr || signatureLength != kSignatureBytes) return false;
    auto w = std::make_unique<VerifyWork>();
    return unpackSignature(signature, w->ctilde, w->z, w->h) && !normAtLeast(w->z, GAMMA1 - BETA);
}

bool selfTest() {
    // Key pair of a fixed seed, a deterministic signature, its verification, and the rejection
    // of the same signature over another message.
    uint8_t seed[kSeedBytes];
    for (std::size_t i = 0; i < kSeedBytes; ++i) seed[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> pk(kPublicKeyBytes), sig(kSignatureBytes);
    SecretBytes sk(kPrivateKeyBytes);
    static uint8_t const message[] = {'s', 'e', 'l', 'f', '-', 't', 'e', 's', 't'};
    if (!keyPairFromSeed(seed, pk.data(), sk.data())) return false;
    if (!sign(sk.data(), message, sizeof message, nullptr, 0, nullptr, true, sig.data())) return false;
    if (!verify(pk.data(), message, sizeof message, nullptr, 0, sig.data(), sig.size())) return false;
    return !verify(pk.data(), message, sizeof message - 1, nullptr, 0, sig.data(), sig.size());
}

} // namespace mldsa
