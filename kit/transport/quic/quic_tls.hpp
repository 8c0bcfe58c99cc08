#pragma once
// The TLS side of the QUIC engine: the host's certificate and key as GnuTLS holds them, and the TLS 1.3
// session each connection runs inside ngtcp2. Only the engine's own files include this header.

#include <cstdint>
#include <span>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "kit/transport/quic/quic_engine.hpp"

namespace velmor::transport::quic {

class QuicServerCredentials {
public:
    gnutls_certificate_credentials_t cred = nullptr;
    QuicServerCredentials() = default;
    QuicServerCredentials(const QuicServerCredentials&) = delete;
    QuicServerCredentials& operator=(const QuicServerCredentials&) = delete;
    ~QuicServerCredentials();
};

// A connection's TLS session. The session's user pointer is the connection's ngtcp2_crypto_conn_ref, as
// the ngtcp2 glue requires.
class QuicTlsSession {
public:
    QuicTlsSession() = default;
    QuicTlsSession(const QuicTlsSession&) = delete;
    QuicTlsSession& operator=(const QuicTlsSession&) = delete;
    ~QuicTlsSession();

    // Server: presents the credentials and requires `alpn`. A ClientHello without that protocol (none at
    // all, or others only) fails the handshake with the no_application_protocol alert.
    bool startServer(const QuicServerCredentials& credentials, const std::string& alpn,
                     ngtcp2_crypto_conn_ref* ref);
    // Client: offers `alpn` (none when empty) and hands the server's leaf certificate to `verify`, which
    // answers whether to accept it. `verify` runs inside the handshake.
    using Verify = int (*)(gnutls_session_t);
    bool startClient(const std::string& alpn, Verify verify, ngtcp2_crypto_conn_ref* ref);

    gnutls_session_t native() const { return session_; }
    std::string selectedAlpn() const;

private:
    bool start(unsigned flags, gnutls_certificate_credentials_t cred, const std::string& alpn,
               ngtcp2_crypto_conn_ref* ref);
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t clientCred_ = nullptr;
};

// The connection reference a TLS session was started with.
inline ngtcp2_crypto_conn_ref* connRefOf(gnutls_session_t session) {
    return static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
}

}  // namespace velmor::transport::quic
