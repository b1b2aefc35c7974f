// The TLS layer: client connections (TLS 1.2 at least, server-name
// indication, peers verified by default), server connections over accepted
// sockets with a PKCS#12 identity, and the process-wide table of live TLS
// handles named by 1-based ids. The Stream module's TLS entries, the HTTP
// client and the VM's I/O slots use it; everything but the client
// handshake of ConnectTlsAsync runs on the VM thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace kestro {

// One TLS connection over a TCP socket the layer owns.
struct TlsConnection;
// One live TLS stream: its connection, a read-ahead buffer for peeking and
// its own last read error.
struct TlsHandle;

// The client parameters. connect_ms below 1 means a plain blocking
// connect; io_ms below 1 means no socket timeouts; a null sni means host.
struct TlsConnectRequest {
  const char* host;
  uint32_t port;
  uint32_t insecure;
  int32_t connect_ms;
  int32_t io_ms;
  const char* sni;
};

// The server parameters of AcceptTlsConnection.
struct TlsAcceptOptions {
  const char* pkcs12_file;
  const char* password;
  const char* cert_file;
  const char* key_file;
  uint32_t handshake_ms;
  uint32_t require_client_cert;
};

// A TCP socket to host:port (any address family), connected within
// connect_ms per address, with receive and send timeouts of io_ms; -1 on
// failure. The socket is blocking and close-on-exec.
int TcpConnectWithTimeout(const char* host, uint32_t port, int32_t connect_ms, int32_t io_ms);

// Connects and completes a client handshake; null on failure with a
// one-line message in error_text (capacity error_capacity).
TlsConnection* TlsClientHandshake(const TlsConnectRequest& request, char* error_text, size_t error_capacity);
// Reads from a connection: count, 0 at orderly close, -2 when it would
// block, -1 on error.
int64_t TlsConnectionRead(TlsConnection* connection, uint8_t* buffer, size_t n);
// Writes all n bytes unless the peer fails: count written, -1 on error.
int64_t TlsConnectionWrite(TlsConnection* connection, const uint8_t* buffer, size_t n);
// Shuts the connection down, closes its socket and frees it.
void CloseTlsConnection(TlsConnection* connection);

// The handle table.
TlsHandle* GetTlsHandle(uint32_t id);
int GetTlsSocketFd(const TlsHandle* handle);
uint64_t TlsPendingBytes(const TlsHandle* handle);
int64_t TlsRead(TlsHandle* handle, uint8_t* buffer, uint64_t n);
int64_t TlsWrite(TlsHandle* handle, const uint8_t* buffer, uint64_t n);
int TlsPeekByte(TlsHandle* handle);
// What an I/O slot on the handle waits for: `events` (POLLIN for a read,
// POLLOUT for a write) and the direction the handle's last read or write
// that would block needs (a read may need to write, a write to read).
short TlsWaitEvents(const TlsHandle* handle, short events);
// The table's slot count (0 until the first registration).
uint32_t TlsHandleTableSize();
// CloseTlsHandle(id) is declared in core/layer_services.h.

// Client and server connections registered in the table: id, 0 on failure.
uint32_t ConnectTls(const char* host, uint32_t port, uint32_t insecure, int32_t timeout_ms, const char* sni);
uint32_t AcceptTlsConnection(int socket_fd, const TlsAcceptOptions& options);
// The last connect or accept error, or null when there is none.
const char* GetTlsLastError();
// The peer certificate of a handle: an object {sha256: 64 lower-case hex
// digits of its DER bytes, subject: its summary}, or nil.
Value GetTlsPeerCertificate(uint32_t id);

}  // namespace kestro
