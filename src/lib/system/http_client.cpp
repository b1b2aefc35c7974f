// HttpGet: the URL checks, the connection (TCP or TLS), the request, the
// whole response read into one doubling buffer, redirects (at most 5, never
// from https to http) and the body (Content-Length cut, chunked decoding).
// Everything it reports goes into the caller's error text; nothing is
// logged or raised.
#include "lib/system/http_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

// One pass of the loop in HttpGet serves one URL: ParseUrl splits it, a Connection is opened, the
// request is sent, and ReadResponse collects bytes until the peer closes. Status and headers are
// then read in place from that same buffer. A redirect builds a new URL and starts another pass,
// while a 200 goes to TakeBody, which copies the body out so that the response can be freed. A
// step that fails makes the whole call return null, with the reason in the caller's buffer, and no
// state is kept between calls.
constexpr size_t kHostLimit = 512;
constexpr size_t kPathLimit = 1536;
// Holds the largest request: a path of 1535 bytes, a host with port of 517 and 77 bytes of fixed
// text come to 2129.
constexpr size_t kRequestBytes = 2304;
constexpr size_t kFirstBuffer = 65536;
constexpr int kMaxRedirects = 5;
constexpr int32_t kTimeoutMs = 30000;
// Equals HTTP_RESPONSE_LIMIT, since a chunk cannot be larger than the response that carries it.
constexpr uint64_t kChunkLimit = 0x4000000;

// A URL split for use: the host goes to the connect call and the Host line, the path to the
// request line. Both are NUL-terminated, so their usable length is one less than the array size.
struct HttpUrl {
  bool https;
  uint32_t port;
  char host[kHostLimit];
  char path[kPathLimit];
};

// The attribute makes the compiler check the arguments against the format, as printf calls are
// checked.
void Fail(char* error, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Fail(char* error, size_t capacity, const char* format, ...) {
  // A caller that wants no reason may pass null or a capacity of 0. Otherwise vsnprintf cuts a
  // long message and still terminates it.
  if (!error || capacity == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, capacity, format, args);
  va_end(args);
}

// A host or path byte that would break the request line or a header.
bool HasBadByte(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Rejects control bytes, the space and DEL. A space would split the request line and a CR or
    // LF would end it early. Bytes from 0x80 up pass, which is why the comparison is made on
    // unsigned values.
    if (c < 0x21 || c == 0x7F) return true;
  }
  return false;
}

bool ParseUrl(const char* url, HttpUrl* out) {
  size_t skip;
  if (strncasecmp(url, "https://", 8) == 0) {
    out->https = true;
    skip = 8;
  } else if (strncasecmp(url, "http://", 7) == 0) {
    out->https = false;
    skip = 7;
  } else {
    return false;
  }
  const char* authority = url + skip;
  const char* slash = std::strchr(authority, '/');
  const size_t authority_length = slash ? static_cast<size_t>(slash - authority) : std::strlen(authority);
  // The search stops at the end of the authority, so a colon in the path is not taken for a port.
  const char* colon = static_cast<const char*>(std::memchr(authority, ':', authority_length));
  const size_t host_length = colon ? static_cast<size_t>(colon - authority) : authority_length;
  out->port = out->https ? 443 : 80;
  if (colon) {
    // The whole rest of the authority is the decimal port.
    const char* digits = colon + 1;
    const char* end = authority + authority_length;
    if (digits == end) return false;
    uint32_t port = 0;
    for (const char* p = digits; p < end; p++) {
      if (*p < '0' || *p > '9') return false;
      port = port * 10 + static_cast<uint32_t>(*p - '0');
      // Tested after each digit, so the value never exceeds 655359 before it is refused and cannot
      // overflow.
      if (port > 65535) return false;
    }
    if (port < 1) return false;
    out->port = port;
  }
  if (host_length == 0 || host_length >= kHostLimit || HasBadByte(authority, host_length)) return false;
  std::memcpy(out->host, authority, host_length);
  out->host[host_length] = '\0';
  // A URL without a path asks for the root, because the request line needs a path.
  const char* path = slash ? slash : "/";
  const size_t path_length = std::strlen(path);
  if (path_length >= kPathLimit || HasBadByte(path, path_length)) return false;
  // The extra byte copies the terminating NUL.
  std::memcpy(out->path, path, path_length + 1);
  return true;
}

// One open connection: a plain socket or a TLS connection.
struct Connection {
  // Stays -1 for a TLS connection, which is reached through tls alone.
  int fd;
  TlsConnection* tls;
};

// Releases whichever of the two handles is in use and resets both, so a second call does nothing.
void Close(Connection* c) {
  if (c->tls) CloseTlsConnection(c->tls);
  else if (c->fd >= 0) close(c->fd);
  c->tls = nullptr;
  c->fd = -1;
}

// True once the whole buffer has been handed over. A plain socket may take part of it per call, so
// the loop moves on by the count sent; a TLS write must report the full count in one call.
bool SendAll(Connection* c, const char* bytes, size_t n) {
  if (c->tls) return TlsConnectionWrite(c->tls, reinterpret_cast<const uint8_t*>(bytes), n) == static_cast<int64_t>(n);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // could end the process.
    const ssize_t sent = send(c->fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Count read, 0 at the end of the response, -1 on failure (a socket
// timeout included).
int64_t Receive(Connection* c, uint8_t* buffer, size_t n) {
  if (c->tls) {
    const int64_t got = TlsConnectionRead(c->tls, buffer, n);
    // Folds the negative results of the TLS layer into the single failure value that callers test.
    return got >= 0 ? got : -1;
  }
  for (;;) {
    const ssize_t got = recv(c->fd, buffer, n, 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

// The whole response until the peer closes, in a malloc buffer that
// doubles from 64 KiB; null after reporting why.
uint8_t* ReadResponse(Connection* c, const HttpUrl& url, size_t* length, char* error, size_t capacity) {
  // Doubling from 64 KiB reaches the 64 MiB limit after ten steps. Between steps fill never
  // exceeds room.
  size_t room = kFirstBuffer;
  size_t fill = 0;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(room));
  if (!buffer) {
    Fail(error, capacity, "out of memory");
    return nullptr;
  }
  for (;;) {
    // Growing first keeps the space passed to Receive above zero. A read of zero bytes would
    // return 0 and look like the end of the response.
    if (fill == room) {
      if (room >= HTTP_RESPONSE_LIMIT) {
        Fail(error, capacity, "response larger than %u bytes", static_cast<unsigned>(HTTP_RESPONSE_LIMIT));
        break;
      }
      const size_t grown_room = room * 2 < HTTP_RESPONSE_LIMIT ? room * 2 : HTTP_RESPONSE_LIMIT;
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer, grown_room));
      // A failed realloc leaves the old buffer allocated, so the loop is left through the common
      // free below.
      if (!grown) {
        Fail(error, capacity, "out of memory");
        break;
      }
      buffer = grown;
      room = grown_room;
    }
    const int64_t got = Receive(c, buffer + fill, room - fill);
    // The peer's close is the only end mark here. Whether the body is complete is checked later,
    // against Content-Length or the chunk sizes.
    if (got == 0) {
      *length = fill;
      return buffer;
    }
    if (got < 0) {
      Fail(error, capacity, "recv failed (%s:%d)", url.host, static_cast<int>(url.port));
      break;
    }
    fill += static_cast<size_t>(got);
  }
  std::free(buffer);
  return nullptr;
}

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The URL a redirect's Location leads to, written into next; false after
// reporting why it cannot be followed.
bool RedirectTarget(const HttpUrl& url, int status, const char* location, char* next, char* error,
                    size_t capacity) {
  const char* scheme = url.https ? "https" : "http";
  int n;
  // The order of the tests matters: "//" has to be tried before the single slash, which would
  // match it too. A target of any other form, such as "page.html" or an empty one, is refused.
  if (StartsWith(location, "https://")) {
    n = std::snprintf(next, HTTP_URL_LIMIT, "%s", location);
  } else if (StartsWith(location, "http://")) {
    if (url.https) {
      Fail(error, capacity, "refusing https->http downgrade redirect (status %d)", status);
      return false;
    }
    n = std::snprintf(next, HTTP_URL_LIMIT, "%s", location);
  } else if (StartsWith(location, "//")) {
    // A network-path reference: another authority under the same scheme.
    n = std::snprintf(next, HTTP_URL_LIMIT, "%s:%s", scheme, location);
  } else if (location[0] == '/') {
    n = std::snprintf(next, HTTP_URL_LIMIT, "%s://%s:%d%s", scheme, url.host, static_cast<int>(url.port), location);
  } else {
    n = -1;
  }
  // snprintf returns the length it wanted to write, so a result at or above the limit means the
  // URL was cut. It is refused instead of fetching another address.
  if (n < 0 || static_cast<size_t>(n) >= HTTP_URL_LIMIT) {
    Fail(error, capacity, "unsupported redirect target (status %d)", status);
    return false;
  }
  return true;
}

// The final body of a 200 response (body points into the response and
// has `length` bytes), in a new buffer; null after reporting why.
uint8_t* TakeBody(const char* headers, const uint8_t* body, size_t length, const HttpUrl& url, size_t* out_length,
                  char* error, size_t capacity) {
  // Chunked encoding is looked at first and overrides Content-Length. Other transfer encodings
  // fall through to the length check.
  if (char* encoding = FindHttpHeader(headers, "Transfer-Encoding")) {
    const bool chunked = strcasestr(encoding, "chunked") != nullptr;
    std::free(encoding);
    if (chunked) {
      uint8_t* decoded = DecodeChunkedBody(body, length, out_length);
      if (!decoded) Fail(error, capacity, "bad chunked encoding (%s)", url.host);
      return decoded;
    }
  }
  if (char* declared = FindHttpHeader(headers, "Content-Length")) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(declared, &end, 10);
    // Requires a full decimal number without overflow. A header that fails this, or a negative
    // one, is ignored and the body runs to the close.
    const bool number = end != declared && *end == '\0' && errno == 0;
    std::free(declared);
    if (number && n >= 0) {
      // With 80 bytes received, a declared 50 cuts the body to 50, while a declared 100 reports a
      // truncated response.
      if (static_cast<unsigned long long>(n) < length) {
        length = static_cast<size_t>(n);
      } else if (static_cast<unsigned long long>(n) > length) {
        Fail(error, capacity, "truncated response: %zu of %lld bytes (%s)", length, n, url.host);
        return nullptr;
      }
    }
  }
  // malloc(0) may return null, which would read as out of memory for an empty body.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!copy) {
    Fail(error, capacity, "out of memory");
    return nullptr;
  }
  std::memcpy(copy, body, length);
  *out_length = length;
  return copy;
}

// The -1 for other bytes is what ends a chunk size, be it at a CR or at the ";" of an extension.
int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Walks the block line by line and returns at the first match. The status line is passed over like
// a header that does not match.
char* FindHttpHeader(const char* headers, const char* name) {
  if (!headers || !name) return nullptr;
  const size_t name_length = std::strlen(name);
  for (const char* line = headers; *line;) {
    const char* end = std::strstr(line, "\r\n");
    const size_t line_length = end ? static_cast<size_t>(end - line) : std::strlen(line);
    // The length test comes first so that the colon is looked up inside the line. The colon keeps
    // a name from matching a longer one that starts with it.
    if (line_length > name_length && strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
      const char* from = line + name_length + 1;
      const char* to = line + line_length;
      while (from < to && (*from == ' ' || *from == '\t')) from++;
      while (to > from && (to[-1] == ' ' || to[-1] == '\t')) to--;
      const size_t n = static_cast<size_t>(to - from);
      char* value = static_cast<char*>(std::malloc(n + 1));
      if (!value) return nullptr;
      std::memcpy(value, from, n);
      value[n] = '\0';
      return value;
    }
    // The last line has no CR LF after it, because HttpGet puts its NUL there.
    if (!end) break;
    line = end + 2;
  }
  return nullptr;
}

// Each round reads a hexadecimal size, skips to the line's end and copies that many bytes. For
// "4", "Wiki" and "0", each followed by CR LF, the result is "Wiki" with a length of 4. On failure
// *out_length is not written.
uint8_t* DecodeChunkedBody(const uint8_t* data, size_t length, size_t* out_length) {
  // The decoded bytes are a subset of the input, so its size is enough.
  uint8_t* out = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!out) return nullptr;
  size_t at = 0;
  size_t total = 0;
  for (;;) {
    uint64_t size = 0;
    size_t digits = 0;
    for (;; at++, digits++) {
      if (at >= length) goto bad;
      const int d = HexDigit(data[at]);
      if (d < 0) break;
      // Checked at every digit, so a long run of digits cannot wrap round.
      size = size * 16 + static_cast<uint64_t>(d);
      if (size > kChunkLimit) goto bad;
    }
    // A size line without a digit is an error, not a size of 0, which would end the body early.
    if (digits == 0) goto bad;
    {
      // Going straight to the LF skips the CR and a chunk extension. The index then stands at most
      // at length, so the subtraction below cannot wrap.
      const void* lf = std::memchr(data + at, '\n', length - at);
      if (!lf) goto bad;
      at = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1;
    }
    if (size == 0) break;
    if (size > length - at) goto bad;
    std::memcpy(out + total, data + at, size);
    total += size;
    at += size;
    // The line end after the data is skipped when present and not required.
    if (at < length && data[at] == '\r') at++;
    if (at < length && data[at] == '\n') at++;
  }
  *out_length = total;
  return out;
bad:
  std::free(out);
  return nullptr;
}

uint8_t* HttpGet(const char* url_text, size_t* out_length, char* error, size_t capacity) {
  // The limit counts the NUL, so an accepted text fits into current.
  if (!url_text || std::strlen(url_text) >= HTTP_URL_LIMIT) {
    Fail(error, capacity, "invalid URL");
    return nullptr;
  }
  char current[HTTP_URL_LIMIT];
  std::memcpy(current, url_text, std::strlen(url_text) + 1);
  HttpUrl url;
  // The counter has no step here; it goes up only when a redirect is taken.
  for (int redirects = 0;;) {
    if (!ParseUrl(current, &url)) {
      Fail(error, capacity, "invalid URL '%s'", current);
      return nullptr;
    }
    Connection c{-1, nullptr};
    if (url.https) {
      const TlsConnectRequest request{url.host, url.port, 0, kTimeoutMs, kTimeoutMs, nullptr};
      char reason[256] = "";
      c.tls = TlsClientHandshake(request, reason, sizeof reason);
      if (!c.tls) {
        Fail(error, capacity, "%s (%s:%d)", reason, url.host, static_cast<int>(url.port));
        return nullptr;
      }
    } else {
      c.fd = TcpConnectWithTimeout(url.host, url.port, kTimeoutMs, kTimeoutMs);
      if (c.fd < 0) {
        Fail(error, capacity, "tcp connect failed (%s:%d)", url.host, static_cast<int>(url.port));
        return nullptr;
      }
    }
    // The Host line names the port unless it is the scheme's default.
    char host[kHostLimit + 8];
    if (url.port == (url.https ? 443u : 80u)) std::snprintf(host, sizeof host, "%s", url.host);
    else std::snprintf(host, sizeof host, "%s:%u", url.host, url.port);
    char request[kRequestBytes];
    // "Connection: close" is essential, since ReadResponse waits for the close. On a connection
    // kept open it would run into the receive timeout.
    const int request_length = std::snprintf(request, sizeof request,
                                             "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: kestro\r\nAccept: "
                                             "*/*\r\nConnection: close\r\n\r\n",
                                             url.path, host);
    // A length at or above the buffer size means a cut request, which must not be sent.
    if (request_length < 1 || static_cast<size_t>(request_length) >= sizeof request ||
        !SendAll(&c, request, static_cast<size_t>(request_length))) {
      Close(&c);
      Fail(error, capacity, "send failed (%s:%d)", url.host, static_cast<int>(url.port));
      return nullptr;
    }
    size_t fill = 0;
    uint8_t* response = ReadResponse(&c, url, &fill, error, capacity);
    // Closed before the result is tested, so both outcomes release the connection.
    Close(&c);
    if (!response) return nullptr;
    // A search by length, because the response is not NUL-terminated and may hold zero bytes.
    uint8_t* header_end = static_cast<uint8_t*>(memmem(response, fill, "\r\n\r\n", 4));
    if (!header_end) {
      std::free(response);
      Fail(error, capacity, "malformed HTTP response (%s)", url.host);
      return nullptr;
    }
    // The header block ends at its last line's CR, which becomes its NUL.
    *header_end = '\0';
    const char* headers = reinterpret_cast<const char*>(response);
    const uint8_t* body = header_end + 4;
    const size_t body_length = fill - static_cast<size_t>(body - response);
    int status = 0;
    if (std::sscanf(headers, "HTTP/%*d.%*d %d", &status) != 1) {
      std::free(response);
      Fail(error, capacity, "malformed status line (%s)", url.host);
      return nullptr;
    }
    if (status >= 300 && status <= 399) {
      // The value is a separate copy, so the response it came from can be freed at once.
      char* location = FindHttpHeader(headers, "Location");
      std::free(response);
      if (!location) {
        Fail(error, capacity, "redirect (%d) without Location", status);
        return nullptr;
      }
      char next[HTTP_URL_LIMIT];
      const bool followed = RedirectTarget(url, status, location, next, error, capacity);
      std::free(location);
      if (!followed) return nullptr;
      // Five redirects are followed and the sixth fails, which makes six requests at most.
      if (++redirects > kMaxRedirects) {
        Fail(error, capacity, "too many redirects (max %d)", kMaxRedirects);
        return nullptr;
      }
      std::memcpy(current, next, std::strlen(next) + 1);
      continue;
    }
    // Other success codes, such as 204, count as failures too.
    if (status != 200) {
      std::free(response);
      Fail(error, capacity, "HTTP status %d (%s%s)", status, url.host, url.path);
      return nullptr;
    }
    uint8_t* result = TakeBody(headers, body, body_length, url, out_length, error, capacity);
    std::free(response);
    return result;
  }
}

}  // namespace kestro
