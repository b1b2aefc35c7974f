// The HTTP client: one synchronous HTTP/1.1 GET over plain TCP or TLS, with
// redirects and chunked bodies, run on the calling thread. Remote module
// imports fetch packages with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro {

// The longest URL HttpGet takes, plus one; the largest response it holds,
// plus one.
inline constexpr size_t HTTP_URL_LIMIT = 2048;
inline constexpr size_t HTTP_RESPONSE_LIMIT = 67108864;

// Fetches url (http:// or https://, verified) and gives the body in a
// malloc buffer the caller frees, its length in *out_length; or null with a
// one-line reason in error_text (truncated to error_capacity), which is
// left untouched on success.
uint8_t* HttpGet(const char* url, size_t* out_length, char* error_text, size_t error_capacity);

// The value of the first header line of the NUL-terminated, CR LF separated
// header block whose name matches (case ignored), blanks and tabs trimmed,
// in a malloc copy; null when there is none.
char* FindHttpHeader(const char* headers, const char* name);

// The decoded body of a chunked transfer in a malloc buffer (its length in
// *out_length), or null for a bad encoding. Trailers are not read.
uint8_t* DecodeChunkedBody(const uint8_t* data, size_t length, size_t* out_length);

}  // namespace kestro
