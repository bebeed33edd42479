// The stand-in's certificate authority, made at run time with OpenSSL.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "standin.h"

namespace quillmorne::standin {
namespace {

// One deleter with an overload per OpenSSL type, so a single alias can own them all. unique_ptr
// skips the deleter for null, so a failed allocation can be wrapped first and checked afterwards.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test authority: ") + what);
}

Owned<EVP_PKEY> make_key() {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0)
        fail("key set-up");
    // Key generation allocates the key when given a null pointer; the returned Owned then takes it
    // over.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) fail("key generation");
    return Owned<EVP_PKEY>(key);
}

// OpenSSL parses the textual value against the subject and issuer in ctx, which is where "hash"
// and "keyid" find their keys. X509_add_ext stores a copy, so ext still has to be freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension");
}

// A null issuer gives a self-signed CA, any other a server certificate for the loopback address.
// Pass issuer and issuer_key both null or both from the same authority: the issuer name comes from
// one and the signature from the other.
Owned<X509> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    Owned<X509> cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
    // With the top bit clear the serial fits in 16 DER bytes; a first byte of 0xFF becomes 0x7F,
    // where otherwise a zero byte would be put in front.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        // The number is a raw pointer and fail throws, so it is freed first; BN_free accepts null.
        BN_free(bn);
        fail("serial");
    }
    BN_free(bn);
    // Valid from an hour ago until two days from now, which leaves room for a clock that runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quillmorne stand-in"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate names itself as issuer, so its subject must be complete by this
    // point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) fail("issuer");
    if (issuer == nullptr) {
        add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken over the certificate's public key, which therefore has to be set
        // earlier.
        add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
        // Copies the issuer's subject key identifier, the one added in the CA branch; "always"
        // turns a missing one into an error.
        add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        fail("signature");
    return cert;
}

template <typename Write>
std::string to_pem(Write write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) fail("PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to the BIO's own buffer, so the text is copied before bio is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestAuthority make_test_authority() {
    Owned<EVP_PKEY> ca_key = make_key();
    Owned<X509> ca =
        make_cert(ca_key.get(), "quillmorne stand-in test authority", nullptr, nullptr);
    Owned<EVP_PKEY> server_key = make_key();
    Owned<X509> server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    TestAuthority out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    out.server_cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
    out.server_key_pem = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
    });
    return out;
}

}  // namespace quillmorne::standin
