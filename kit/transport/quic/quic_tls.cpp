/*
 * Loads the host's certificate and key into GnuTLS and sets up the TLS 1.3 session that ngtcp2
 * drives for a connection. startServer and startClient differ in where the credentials come from
 * and meet in start(), which configures the session in a fixed sequence. A step that fails returns
 * false and leaves what was already created to the destructor.
 */
#include "kit/transport/quic/quic_tls.hpp"

#include <string_view>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace velmor::transport::quic {

namespace {

// Removes every TLS version from the default set, then adds back 1.3, the one QUIC uses. QUIC also
// rules out the middlebox compatibility mode.
constexpr std::string_view kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// After the ClientHello was read: without a protocol both sides speak, the handshake ends here with
// no_application_protocol rather than completing and being torn down afterwards.
int requireProtocol(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
    // Acts only once the message has been processed, when the protocol choice is known; returning
    // 0 lets the handshake go on.
    if (when != GNUTLS_HOOK_POST) return 0;
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size == 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

}  // namespace

QuicServerCredentials::~QuicServerCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
}

std::shared_ptr<const QuicServerCredentials> makeQuicServerCredentials(std::span<const std::uint8_t> certificateDER,
                                                                      std::span<const std::uint8_t> privateKeyX963) {
    // The key is 97 bytes: the 0x04 mark of an uncompressed point, then X, Y and the private
    // scalar at 32 bytes each, hence the offsets 1, 33 and 65 below. The size is tested first, so
    // an empty span is never indexed.
    if (privateKeyX963.size() != 97 || privateKeyX963[0] != 0x04 || certificateDER.empty()) return nullptr;
    auto creds = std::make_shared<QuicServerCredentials>();
    if (gnutls_certificate_allocate_credentials(&creds->cred) != 0) {
        creds->cred = nullptr;
        return nullptr;
    }

    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    bool ok = false;
    if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_privkey_init(&key) == 0) {
        gnutls_datum_t der{const_cast<unsigned char*>(certificateDER.data()),
                           static_cast<unsigned>(certificateDER.size())};
        gnutls_datum_t x{const_cast<unsigned char*>(privateKeyX963.data() + 1), 32};
        gnutls_datum_t y{const_cast<unsigned char*>(privateKeyX963.data() + 33), 32};
        gnutls_datum_t k{const_cast<unsigned char*>(privateKeyX963.data() + 65), 32};
        ok = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) == 0 &&
             gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &k) == 0 &&
             gnutls_certificate_set_x509_key(creds->cred, &crt, 1, key) == 0;
    }
    // The credentials hold their own copies, so both handles are released on success and failure
    // alike. A handle that was never created is still null.
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    if (!ok) return nullptr;
    return creds;
}

QuicTlsSession::~QuicTlsSession() {
    // The session goes before the credentials, because it only points to them.
    if (session_) gnutls_deinit(session_);
    if (clientCred_) gnutls_certificate_free_credentials(clientCred_);
}

bool QuicTlsSession::start(unsigned flags, gnutls_certificate_credentials_t cred, const std::string& alpn,
                           ngtcp2_crypto_conn_ref* ref) {
    // QUIC does not use the EndOfEarlyData message, so the flag turns it off for both roles.
    if (gnutls_init(&session_, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        session_ = nullptr;
        return false;
    }
    const bool server = (flags & GNUTLS_SERVER) != 0;
    if ((server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                : ngtcp2_crypto_gnutls_configure_client_session(session_)) != 0) {
        return false;
    }
    if (gnutls_priority_set_direct(session_, std::string(kPriority).c_str(), nullptr) != 0) return false;
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
    // An empty alpn sets no protocol. On a server the hook installed below would then refuse every
    // handshake.
    if (!alpn.empty()) {
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned>(alpn.size())};
        if (gnutls_alpn_set_protocols(session_, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    }
    if (server) {
        gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           &requireProtocol);
    }
    // Only the pointer is stored, and connRefOf reads it back, so ref must outlive the session.
    gnutls_session_set_ptr(session_, ref);
    return true;
}

bool QuicTlsSession::startServer(const QuicServerCredentials& credentials, const std::string& alpn,
                                 ngtcp2_crypto_conn_ref* ref) {
    // The session borrows these credentials, so the caller must keep them alive as long as it.
    return start(GNUTLS_SERVER, credentials.cred, alpn, ref);
}

bool QuicTlsSession::startClient(const std::string& alpn, Verify verify, ngtcp2_crypto_conn_ref* ref) {
    if (gnutls_certificate_allocate_credentials(&clientCred_) != 0) {
        clientCred_ = nullptr;
        return false;
    }
    // GnuTLS accepts the certificate when verify returns 0 and ends the handshake on any other
    // value.
    gnutls_certificate_set_verify_function(clientCred_, verify);
    return start(GNUTLS_CLIENT, clientCred_, alpn, ref);
}

std::string QuicTlsSession::selectedAlpn() const {
    gnutls_datum_t p{};
    // Empty before a start and when no protocol was agreed.
    if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace velmor::transport::quic
