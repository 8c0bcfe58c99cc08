/*
 * Provides P-256 ECDSA keys, signing and verification on top of OpenSSL's EVP interface. Key bytes
 * pass through importKey, which builds an EVP_PKEY and validates it before a P256PublicKey or
 * P256SigningKey can hold it; the public point of a generated key is sent the same way. A signing
 * key carries its public half as a ready P256PublicKey. Signatures are raw r||s outside and DER
 * inside, because EVP reads and writes ECDSA signatures as DER. Public-key parsing and
 * verification report failure as an empty optional or false, signing-key operations by throwing
 * P256Error.
 */
#include "kit/protocol/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace velmor::protocol {

namespace {

// These deleters let unique_ptr own the OpenSSL objects, so an early return or a throw releases
// whatever has been built so far.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Overwrites the number before freeing it, because BnPtr holds private scalars as well as public
// coordinates.
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

constexpr const char* curveName = "prime256v1";
constexpr std::size_t coordinateBytes = 32;

// EVP calls want a non-null pointer even for empty input.
const unsigned char* dataOrEmpty(std::span<const std::uint8_t> bytes) {
    // Static, so the address stays valid after the return. Callers still pass the real size, 0, so
    // this byte does not become part of the message.
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// Builds an EC key from the public point and, when given, the private scalar, then validates it:
// the point must be on the curve, and with a scalar, the scalar in range and matching the point.
PkeyPtr importKey(std::span<const std::uint8_t> publicX963, const BIGNUM* scalar) {
    // The builder only refers to the pushed values until OSSL_PARAM_BLD_to_param copies them, so
    // the public bytes and the scalar must stay alive up to that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // A size of 0 tells the builder to measure the curve name with strlen.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicX963.data(),
                                         publicX963.size()) != 1) {
        return nullptr;
    }
    if (scalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    // The selection has to match what was pushed: a key pair when there is a scalar, otherwise the
    // public half alone.
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return nullptr;
    PkeyPtr key(raw);

    // The import context was made from an algorithm name and has no key, so the checks need a
    // second context bound to the new key.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The quick check (not infinity, coordinates in range, on the curve) is complete for P-256, whose
    // cofactor is 1: every point on the curve lies in the prime-order group.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    if (scalar != nullptr) {
        // The import accepts a scalar that does not belong to the point; only the pairwise check catches it.
        if (EVP_PKEY_private_check(check.get()) != 1 || EVP_PKEY_pairwise_check(check.get()) != 1) {
            return nullptr;
        }
    }
    return key;
}

[[noreturn]] void throwInvalidKey() { throw P256Error(P256Error::Kind::invalidKey, "not a P-256 private key"); }
[[noreturn]] void throwSigningFailed() { throw P256Error(P256Error::Kind::signingFailed, "P-256 signing failed"); }

// The size test comes first, so bytes[0] is not read from an empty span. A 33-byte compressed
// point fails here as well.
bool isUncompressedForm(std::span<const std::uint8_t> bytes) {
    return bytes.size() == P256::publicKeyX963Bytes && bytes[0] == 0x04;
}

// The uncompressed public point of a key, read coordinate by coordinate so that the key's point
// format setting does not matter.
std::optional<P256PublicKeyBytes> publicPointOf(EVP_PKEY* key) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which the caller then
    // owns. Each one goes into a BnPtr at once, so x is released if reading y fails.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1) return std::nullopt;
    BnPtr xp(x);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) return std::nullopt;
    BnPtr yp(y);
    // Layout: 0x04 at index 0, X at 1 to 32, Y at 33 to 64.
    P256PublicKeyBytes out{};
    out[0] = 0x04;
    // Padding to the full width keeps leading zeros: a coordinate that needs only 31 bytes is
    // written as one zero byte and those 31. Without it Y could start at the wrong index.
    if (BN_bn2binpad(x, out.data() + 1, coordinateBytes) != static_cast<int>(coordinateBytes) ||
        BN_bn2binpad(y, out.data() + 1 + coordinateBytes, coordinateBytes) != static_cast<int>(coordinateBytes)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

P256Error::P256Error(Kind kind, const std::string& what) : support::Error(what), kind_(kind) {}

// Keeps OpenSSL types out of the header. Keys hold this through a shared_ptr to const, but that
// const does not reach through the inner unique_ptr, so get() still yields the non-const EVP_PKEY*
// that OpenSSL takes.
class P256PublicKey::Impl {
public:
    explicit Impl(PkeyPtr key) : key(std::move(key)) {}
    PkeyPtr key;
};

class P256SigningKey::Impl {
public:
    explicit Impl(PkeyPtr key) : key(std::move(key)) {}
    PkeyPtr key;
};

// The encoded bytes are kept beside the OpenSSL key, so x963() and operator== work on the array
// alone. A point has one uncompressed encoding, so equal bytes mean equal keys.
P256PublicKey::P256PublicKey(std::shared_ptr<const Impl> impl, const P256PublicKeyBytes& x963)
    : impl_(std::move(impl)), x963_(x963) {}

// The form test must precede the copy, which relies on the input being exactly 65 bytes to fit the
// array.
std::optional<P256PublicKey> P256PublicKey::fromX963(std::span<const std::uint8_t> bytes) {
    if (!isUncompressedForm(bytes)) return std::nullopt;
    PkeyPtr key = importKey(bytes, nullptr);
    if (!key) return std::nullopt;
    P256PublicKeyBytes copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return P256PublicKey(std::make_shared<const Impl>(std::move(key)), copy);
}

// Does the full import and discards the key, so it costs as much as fromX963; call that directly
// when the key is needed afterwards.
bool P256PublicKey::isValidX963(std::span<const std::uint8_t> bytes) {
    return fromX963(bytes).has_value();
}

bool P256PublicKey::isValidSignature(std::span<const std::uint8_t> signature,
                                     std::span<const std::uint8_t> message) const {
    // With the size fixed at 64, r is bytes 0 to 31 and s is bytes 32 to 63, and both reads below
    // stay within the span.
    if (signature.size() != P256::rawSignatureBytes) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(signature.data(), coordinateBytes, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + coordinateBytes, coordinateBytes, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they still
    // belong to this function; BN_free accepts null, so it does not matter which one is missing.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the DER buffer itself, and the caller has to
    // release it with OPENSSL_free. That is a macro, hence the lambda as deleter.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) != 1) {
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors.
    // Comparing with 1 turns both kinds of failure into false; a plain truth test would accept a
    // negative result.
    return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), dataOrEmpty(message),
                            message.size()) == 1;
}

// Imports and validates the key on each call. To check many signatures under one key, hold a
// P256PublicKey instead.
bool p256IsValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> publicKeyX963) {
    const auto key = P256PublicKey::fromX963(publicKeyX963);
    return key && key->isValidSignature(signature, message);
}

P256SigningKey::P256SigningKey(std::shared_ptr<const Impl> impl, P256PublicKey publicKey)
    : impl_(std::move(impl)), public_(std::move(publicKey)) {}

P256SigningKey P256SigningKey::generate() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw P256Error(P256Error::Kind::generationFailed, "P-256 key generation failed");
    // The new key's point is read out and parsed again through fromX963, so public_ is built and
    // validated the same way as for imported keys.
    const auto point = publicPointOf(key.get());
    if (!point) throw P256Error(P256Error::Kind::generationFailed, "P-256 key generation failed");
    auto pub = P256PublicKey::fromX963(*point);
    if (!pub) throw P256Error(P256Error::Kind::generationFailed, "P-256 key generation failed");
    return P256SigningKey(std::make_shared<const Impl>(std::move(key)), std::move(*pub));
}

// Derives the public point from the scalar, then imports both as a pair.
P256SigningKey P256SigningKey::fromRaw(std::span<const std::uint8_t> scalarBytes) {
    if (scalarBytes.size() != P256::rawPrivateKeyBytes) throwInvalidKey();
    BnPtr scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalarBytes.data(), static_cast<int>(scalarBytes.size()), scalar.get()) == nullptr) {
        throwInvalidKey();
    }
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, BnCtxFree> bnctx(BN_CTX_secure_new());
    if (!group || !bnctx) throwInvalidKey();
    // A valid scalar runs from 1 to the group order minus 1. Zero would give the point at
    // infinity, and a value at or above the order would repeat the point of a smaller scalar. The
    // order is borrowed from the group and must not be freed.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) throwInvalidKey();
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    // With the last point and its factor null, this computes scalar times the curve's generator,
    // which is the public point.
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnctx.get()) != 1) {
        throwInvalidKey();
    }
    P256PublicKeyBytes pubBytes{};
    // The return value is the number of bytes written, or 0 on failure, so anything but 65 is
    // refused.
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(), pubBytes.size(),
                           bnctx.get()) != pubBytes.size()) {
        throwInvalidKey();
    }
    PkeyPtr key = importKey(pubBytes, scalar.get());
    auto pub = P256PublicKey::fromX963(pubBytes);
    if (!key || !pub) throwInvalidKey();
    return P256SigningKey(std::make_shared<const Impl>(std::move(key)), std::move(*pub));
}

// Takes the public point from the input instead of deriving it. The range of the scalar and its
// match with the point are therefore left to importKey's private and pairwise checks.
P256SigningKey P256SigningKey::fromX963(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != P256::privateKeyX963Bytes || bytes[0] != 0x04) throwInvalidKey();
    // The 97 bytes split into 65 for the public point and the last 32 for the scalar. The size
    // test above must come first, since first() and subspan() require that length.
    const auto pubBytes = bytes.first(P256::publicKeyX963Bytes);
    const auto scalarBytes = bytes.subspan(P256::publicKeyX963Bytes);
    BnPtr scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalarBytes.data(), static_cast<int>(scalarBytes.size()), scalar.get()) == nullptr) {
        throwInvalidKey();
    }
    PkeyPtr key = importKey(pubBytes, scalar.get());
    auto pub = P256PublicKey::fromX963(pubBytes);
    if (!key || !pub) throwInvalidKey();
    return P256SigningKey(std::make_shared<const Impl>(std::move(key)), std::move(*pub));
}

std::array<std::uint8_t, P256::rawPrivateKeyBytes> P256SigningKey::rawRepresentation() const {
    BIGNUM* scalar = nullptr;
    std::array<std::uint8_t, P256::rawPrivateKeyBytes> out{};
    if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
        throw P256Error(P256Error::Kind::invalidKey, "P-256 private scalar unavailable");
    }
    // From here the extracted scalar is wiped and freed on each way out, including the throw
    // below.
    BnPtr owner(scalar);
    // Pads on the left to 32 bytes: a scalar of 1 comes out as 31 zero bytes and then 0x01, which
    // fromRaw reads back as the same key.
    if (BN_bn2binpad(scalar, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
        throw P256Error(P256Error::Kind::invalidKey, "P-256 private scalar unavailable");
    }
    return out;
}

std::array<std::uint8_t, P256::privateKeyX963Bytes> P256SigningKey::x963Representation() const {
    std::array<std::uint8_t, P256::privateKeyX963Bytes> out{};
    auto scalar = rawRepresentation();
    std::copy(public_.x963().begin(), public_.x963().end(), out.begin());
    std::copy(scalar.begin(), scalar.end(), out.begin() + P256::publicKeyX963Bytes);
    // Wipes the local copy of the scalar. OPENSSL_cleanse is used because a plain memset before
    // the end of scope may be optimised away. The returned array still holds the scalar, so the
    // caller is responsible for it.
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return out;
}

P256Signature P256SigningKey::sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) != 1) {
        throwSigningFailed();
    }
    // The first call, with a null buffer, only reports an upper bound for the DER size. The second
    // call signs and sets length to the size really used, which can be smaller because DER
    // integers vary in length.
    std::size_t length = 0;
    if (EVP_DigestSign(md.get(), nullptr, &length, dataOrEmpty(message), message.size()) != 1) throwSigningFailed();
    std::vector<unsigned char> der(length);
    if (EVP_DigestSign(md.get(), der.data(), &length, dataOrEmpty(message), message.size()) != 1) throwSigningFailed();
    const unsigned char* cursor = der.data();
    // Parsing uses length, not der.size(), since the buffer may be longer than the signature.
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!sig) throwSigningFailed();
    // Both numbers stay owned by sig, so they are not freed here and are valid only while sig
    // lives.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    P256Signature out{};
    // DER drops leading zeros, so each half is padded back to 32 bytes; isValidSignature splits at
    // byte 32 and depends on that.
    if (BN_bn2binpad(r, out.data(), coordinateBytes) != static_cast<int>(coordinateBytes) ||
        BN_bn2binpad(s, out.data() + coordinateBytes, coordinateBytes) != static_cast<int>(coordinateBytes)) {
        throwSigningFailed();
    }
    return out;
}

// Prints only the redacted description, so streaming a key into a log does not reveal the scalar.
std::ostream& operator<<(std::ostream& out, const P256SigningKey& key) {
    return out << key.description();
}

}  // namespace velmor::protocol
