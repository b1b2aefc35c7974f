// OpenSSL, loaded when a program first needs TLS: libssl.so.3 and
// libcrypto.so.3 are opened once (thread-safely: client handshakes also run
// on I/O workers) and the functions the TLS layer calls are resolved into
// one table. Programs that never touch TLS never pay the dynamic loader for
// the two libraries. The OpenSSL headers stay the build-time interface:
// each pointer has the type of the real declaration.
//
// Only exported functions are listed. The header macros and inline
// functions are called through what they expand to: SSL_CTX_set_mode,
// SSL_CTX_set_read_ahead, SSL_CTX_set_min_proto_version and
// SSL_CTX_add1_chain_cert over SSL_CTX_ctrl; SSL_set_tlsext_host_name over
// SSL_ctrl; the BIO retry macros over BIO_set_flags / BIO_clear_flags;
// sk_X509_* over OPENSSL_sk_*; OPENSSL_free over CRYPTO_free.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>

namespace kestro {

// The functions of libssl.
#define KESTRO_OPENSSL_SSL_FUNCTIONS(X) \
  X(TLS_client_method)                  \
  X(TLS_server_method)                  \
  X(SSL_CTX_new)                        \
  X(SSL_CTX_free)                       \
  X(SSL_CTX_ctrl)                       \
  X(SSL_CTX_set_options)                \
  X(SSL_CTX_set_default_verify_paths)   \
  X(SSL_CTX_set_verify)                 \
  X(SSL_CTX_use_certificate)            \
  X(SSL_CTX_use_PrivateKey)             \
  X(SSL_CTX_check_private_key)          \
  X(SSL_new)                            \
  X(SSL_free)                           \
  X(SSL_ctrl)                           \
  X(SSL_set_bio)                        \
  X(SSL_set_verify)                     \
  X(SSL_get0_param)                     \
  X(SSL_set_hostflags)                  \
  X(SSL_set1_host)                      \
  X(SSL_connect)                        \
  X(SSL_accept)                         \
  X(SSL_get_error)                      \
  X(SSL_get_verify_result)              \
  X(SSL_read_ex)                        \
  X(SSL_write_ex)                       \
  X(SSL_pending)                        \
  X(SSL_is_init_finished)               \
  X(SSL_shutdown)                       \
  X(SSL_get0_peer_certificate)

// The functions of libcrypto.
#define KESTRO_OPENSSL_CRYPTO_FUNCTIONS(X) \
  X(ERR_clear_error)                       \
  X(ERR_peek_last_error)                   \
  X(CRYPTO_free)                           \
  X(BIO_new)                               \
  X(BIO_get_data)                          \
  X(BIO_set_data)                          \
  X(BIO_set_init)                          \
  X(BIO_set_flags)                         \
  X(BIO_clear_flags)                       \
  X(BIO_get_new_index)                     \
  X(BIO_meth_new)                          \
  X(BIO_meth_set_write)                    \
  X(BIO_meth_set_read)                     \
  X(BIO_meth_set_ctrl)                     \
  X(X509_VERIFY_PARAM_set1_ip_asc)         \
  X(X509_free)                             \
  X(i2d_X509)                              \
  X(X509_get_subject_name)                 \
  X(X509_NAME_get_text_by_NID)             \
  X(X509_NAME_oneline)                     \
  X(EVP_PKEY_free)                         \
  X(OPENSSL_sk_num)                        \
  X(OPENSSL_sk_value)                      \
  X(OPENSSL_sk_pop_free)                   \
  X(OSSL_PROVIDER_try_load)                \
  X(d2i_PKCS12)                            \
  X(PKCS12_free)                           \
  X(PKCS12_mac_present)                    \
  X(PKCS12_verify_mac)                     \
  X(PKCS12_parse)

struct OpenSslApi {
#define KESTRO_OPENSSL_POINTER(name) decltype(&::name) name;
  KESTRO_OPENSSL_SSL_FUNCTIONS(KESTRO_OPENSSL_POINTER)
  KESTRO_OPENSSL_CRYPTO_FUNCTIONS(KESTRO_OPENSSL_POINTER)
#undef KESTRO_OPENSSL_POINTER
};

// The table, filled by the first successful LoadOpenSsl. Read it only after
// LoadOpenSsl has returned true on this thread, or on a connection made
// after that.
extern OpenSslApi g_openssl;

// Loads the libraries the first time (later calls only read the outcome):
// true when every function resolved.
bool LoadOpenSsl();
// Why LoadOpenSsl failed: "TLS is not available: " and the loader's text.
// Empty while it has not failed.
const char* OpenSslError();

// The loading itself, from the named libraries into *api: true, or false
// with the one-line reason in error (capacity bytes) and *api untouched.
// The libraries stay loaded after a success.
bool LoadOpenSslApi(const char* ssl_library, const char* crypto_library, OpenSslApi* api, char* error, size_t capacity);

}  // namespace kestro
