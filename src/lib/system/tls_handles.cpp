// The table of live TLS handles (1-based ids, first free slot reused, 16
// slots at first, doubled when full), the reads, writes and peeks on a
// handle, its close (which first ends the I/O slots armed on it), the
// synchronous client connect, the peer certificate and the layer's last
// error text. VM thread only.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/hash.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/string.h"
#include "lib/data/string_text.h"
#include "lib/system/tls_internal.h"
#include "vm/io.h"

namespace kestro {

struct TlsHandle {
  TlsConnection* connection;
  uint8_t* buffer;  // read-ahead of Peek, absent until the first peek
  uint64_t capacity;
  uint64_t fill;
  uint64_t position;
  // What the last read and the last write that would block wait for:
  // POLLIN or POLLOUT (a read may need to write, a write to read), 0 when
  // they did not block.
  short read_wants;
  short write_wants;
  char error[TLS_ERROR_CAPACITY];
};

namespace {

constexpr uint32_t FIRST_TABLE_SLOTS = 16;
constexpr uint64_t FIRST_PEEK_BUFFER = 16384;

TlsHandle** g_table = nullptr;
uint32_t g_table_size = 0;
char g_last_error[TLS_ERROR_CAPACITY];

// The first empty slot, growing the table when there is none; -1 when it
// cannot grow.
int64_t FreeSlot() {
  for (uint32_t i = 0; i < g_table_size; i++)
    if (!g_table[i]) return i;
  const uint32_t size = g_table_size ? g_table_size * 2 : FIRST_TABLE_SLOTS;
  if (size <= g_table_size) return -1;
  TlsHandle** grown = static_cast<TlsHandle**>(std::realloc(g_table, sizeof(TlsHandle*) * size));
  if (!grown) return -1;
  std::memset(grown + g_table_size, 0, sizeof(TlsHandle*) * (size - g_table_size));
  const uint32_t first = g_table_size;
  g_table = grown;
  g_table_size = size;
  return first;
}

uint64_t Unread(const TlsHandle* h) { return h->fill - h->position; }

}  // namespace

void ClearTlsLastError() { g_last_error[0] = '\0'; }

void SetTlsLastError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_last_error, sizeof g_last_error, format, args);
  va_end(args);
}

char* TlsLastErrorBuffer() { return g_last_error; }

const char* GetTlsLastError() { return g_last_error[0] ? g_last_error : nullptr; }

uint32_t RegisterTlsHandle(TlsConnection* connection) {
  TlsHandle* h = static_cast<TlsHandle*>(std::calloc(1, sizeof(TlsHandle)));
  const int64_t slot = h ? FreeSlot() : -1;
  if (slot < 0) {
    std::free(h);
    CloseTlsConnection(connection);
    return 0;
  }
  h->connection = connection;
  g_table[slot] = h;
  return static_cast<uint32_t>(slot) + 1;
}

uint32_t TlsHandleTableSize() { return g_table_size; }

TlsConnection* TlsHandleConnection(const TlsHandle* handle) { return handle ? handle->connection : nullptr; }

TlsHandle* GetTlsHandle(uint32_t id) {
  if (id < 1 || id > g_table_size) return nullptr;
  return g_table[id - 1];
}

int GetTlsSocketFd(const TlsHandle* handle) { return handle ? handle->connection->socket : -1; }

uint64_t TlsPendingBytes(const TlsHandle* handle) {
  if (!handle) return 0;
  const int held = g_openssl.SSL_pending(handle->connection->ssl);
  return Unread(handle) + (held > 0 ? static_cast<uint64_t>(held) : 0);
}

short TlsWaitEvents(const TlsHandle* handle, short events) {
  if (!handle) return events;
  return static_cast<short>(events | ((events & POLLOUT) ? handle->write_wants : handle->read_wants));
}

int64_t TlsRead(TlsHandle* handle, uint8_t* buffer, uint64_t n) {
  if (!handle || n == 0) return -1;
  if (Unread(handle) > 0) {
    const uint64_t take = n < Unread(handle) ? n : Unread(handle);
    std::memcpy(buffer, handle->buffer + handle->position, take);
    handle->position += take;
    return static_cast<int64_t>(take);
  }
  handle->read_wants = 0;
  return ConnectionStep(handle->connection, buffer, nullptr, n, &handle->read_wants);
}

int64_t TlsWrite(TlsHandle* handle, const uint8_t* buffer, uint64_t n) {
  if (!handle) return -1;
  if (n == 0) return 0;
  handle->write_wants = 0;
  const int64_t w = ConnectionStep(handle->connection, nullptr, buffer, n, &handle->write_wants);
  if (w == TLS_WOULD_BLOCK) {
    errno = EAGAIN;
    return -1;
  }
  return w;
}

int TlsPeekByte(TlsHandle* handle) {
  if (!handle) return -1;
  if (Unread(handle) > 0) return handle->buffer[handle->position];
  handle->fill = handle->position = 0;
  if (handle->capacity == 0) {
    handle->buffer = static_cast<uint8_t*>(std::malloc(FIRST_PEEK_BUFFER));
    if (!handle->buffer) return -1;
    handle->capacity = FIRST_PEEK_BUFFER;
  }
  handle->read_wants = 0;
  const int64_t r = ConnectionStep(handle->connection, handle->buffer, nullptr, handle->capacity, &handle->read_wants);
  if (r > 0) {
    handle->fill = static_cast<uint64_t>(r);
    return handle->buffer[0];
  }
  if (r == 0) return -1;
  std::snprintf(handle->error, sizeof handle->error, "TLS read failed (recv timeout or connection error)");
  return -1;
}

// The handle leaves the table first, so that nothing the ending I/O slots
// run reaches it; then the slots armed on it end with status 2 and nil
// while its socket is still open (they restore its flags), and only then
// does the connection close.
void CloseTlsHandle(uint32_t id) {
  TlsHandle* h = GetTlsHandle(id);
  if (!h) return;
  g_table[id - 1] = nullptr;
  if (IoState* io = CurrentIoState()) {
    for (IoSlot& slot : io->slots) {
      if (!slot.in_use || slot.tls != h) continue;
      slot.status = IO_STATUS_BAD_DESCRIPTOR;
      CompleteIoSlot(&slot, NilValue());
    }
  }
  CloseTlsConnection(h->connection);
  std::free(h->buffer);
  std::free(h);
}

uint32_t ConnectTls(const char* host, uint32_t port, uint32_t insecure, int32_t timeout_ms, const char* sni) {
  ClearTlsLastError();
  const TlsConnectRequest request{host, port, insecure, timeout_ms, timeout_ms, sni && sni[0] ? sni : nullptr};
  TlsConnection* c = TlsClientHandshake(request, g_last_error, sizeof g_last_error);
  if (!c) return 0;
  const uint32_t id = RegisterTlsHandle(c);
  if (id == 0) SetTlsLastError("TLS handle table exhausted");
  return id;
}

Value GetTlsPeerCertificate(uint32_t id) {
  TlsHandle* h = GetTlsHandle(id);
  X509* cert = h ? g_openssl.SSL_get0_peer_certificate(h->connection->ssl) : nullptr;
  if (!cert) return NilValue();
  unsigned char* der = nullptr;
  const int length = g_openssl.i2d_X509(cert, &der);
  if (length <= 0) {
    g_openssl.ERR_clear_error();
    return NilValue();
  }
  uint8_t digest[32];
  Sha256(der, static_cast<uint64_t>(length), digest);
  g_openssl.CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
  // The subject's summary: its common name, else the whole name.
  char subject[TLS_ERROR_CAPACITY] = "";
  const X509_NAME* name = g_openssl.X509_get_subject_name(cert);
  if (name && g_openssl.X509_NAME_get_text_by_NID(name, NID_commonName, subject, sizeof subject) < 0)
    g_openssl.X509_NAME_oneline(name, subject, sizeof subject);
  g_openssl.ERR_clear_error();
  Value object = NewObject();
  if (!IsObject(object)) return object;
  MemberSetByValueKey(object, MakeStringCopy("sha256"), MakeStringCopy(Sha256Hex(digest)));
  MemberSetByValueKey(object, MakeStringCopy("subject"), MakeStringCopy(subject));
  return object;
}

}  // namespace kestro
