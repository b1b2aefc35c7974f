// What the TLS layer's own files share over OpenSSL: the connection record,
// the socket BIO, the handshake driver with its deadline, the table that
// turns OpenSSL failures into the numeric statuses of the error texts, and
// the layer's last-error text. Only the layer's own files (and its tests)
// include this header.
#pragma once

#include "platform/openssl_api.h"

#include <cstddef>
#include <cstdint>

#include "lib/system/tls_layer.h"

namespace kestro {

struct TlsConnection {
  SSL* ssl;
  int socket;
  // The socket's peer ended the stream (a receive gave 0 bytes): the BIO
  // reports end of file from then on.
  bool eof;
  // Being closed: the close_notify is sent only if the socket takes it at
  // once, so that a close never waits on a peer that stopped reading.
  bool closing;
};

// The settings every context of the layer shares: close without
// close_notify read as end of data, no read-ahead, partial writes from a
// buffer that may move between retries.
void ConfigureTlsContext(SSL_CTX* ctx);

// A connection over the socket with a fresh SSL of ctx, its BIO reading and
// writing the socket (send without SIGPIPE); null with the error text in
// *reason when it cannot be made (the socket is left open).
TlsConnection* NewTlsConnection(SSL_CTX* ctx, int socket_fd, const char** reason);
// Frees the SSL and the record; closes the socket when it is 0 or more.
// Sends no close notify (CloseTlsConnection does).
void FreeTlsConnection(TlsConnection* connection);

enum HandshakeOutcome { HANDSHAKE_DONE, HANDSHAKE_TIMED_OUT, HANDSHAKE_FAILED };
// Runs the client (connect) or server (accept) handshake on the socket,
// made non-blocking meanwhile and waited on with poll, until it completes,
// fails (*status filled) or the monotonic clock reaches deadline_ms. The
// socket's flags are restored afterwards.
HandshakeOutcome RunTlsHandshake(TlsConnection* connection, bool server, double deadline_ms, int* status);

// The status number a failed handshake, read or write reports (the table
// in tls_layer.cpp): a negative code in the -98xx family, chosen from the
// peer's certificate verification result and OpenSSL's error queue.
int TlsFailureStatus(const TlsConnection* connection);

// One SSL_read (read_into set) or SSL_write of up to n bytes: the count; 0
// when a read meets the end of data; TLS_WOULD_BLOCK when OpenSSL needs the
// socket first (*wants, when given, says POLLIN or POLLOUT); -1 on an error
// or for n = 0, with errno set as SetErrnoFromSsl does.
inline constexpr int64_t TLS_WOULD_BLOCK = -2;
int64_t ConnectionStep(TlsConnection* connection, uint8_t* read_into, const uint8_t* write_from, size_t n,
                       short* wants);

// Sets errno after a failed SSL_read/SSL_write of result code `error`
// (SSL_get_error): EAGAIN for a retry, the socket's own errno when the
// socket failed, EPROTO for a protocol failure.
void SetErrnoFromSsl(int error);

// The process-wide last connect or accept error (VM thread).
void ClearTlsLastError();
void SetTlsLastError(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* TlsLastErrorBuffer();
inline constexpr size_t TLS_ERROR_CAPACITY = 256;

// Puts a connection in the handle table: its id, or 0 (the connection
// closed) when the table cannot hold it.
uint32_t RegisterTlsHandle(TlsConnection* connection);
// The connection of a handle, or null.
TlsConnection* TlsHandleConnection(const TlsHandle* handle);

}  // namespace kestro
