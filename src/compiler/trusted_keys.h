// Trusted package signers: the one built-in signer key (a build setting,
// empty by default) and the user's trusted-keys file, named by
// KESTRO_TRUSTED_KEYS or else $HOME/.kestro/trusted_keys: one key of 64 hex
// digits per line with an optional label, '#' comments, at most 256 keys.
// The file is read again for every check. VM thread only.
#pragma once

#include <cstdint>

namespace kestro {

inline constexpr uint32_t TRUSTED_KEYS_MAX = 256;
inline constexpr uint32_t TRUSTED_KEY_LABEL_BYTES = 64;  // NUL included
inline constexpr uint32_t TRUSTED_KEYS_PATH_MAX = 1024;  // exclusive

// 1 when the 32-byte public key is trusted, with its label (empty when it
// has none) in label_out (64 bytes, or null; always cleared first); 0
// otherwise. A missing or unreadable file, a missing HOME or an overlong
// path leave only the built-in signer trusted, silently.
int IsTrustedSigner(const uint8_t key[32], char* label_out);

// The key of one line of a trusted-keys file (NUL-terminated, at most 255
// bytes, line break included or not): 1 with the key and its label (up to
// 63 characters) written, 0 for a comment, blank or malformed line.
int ParseTrustedKeyLine(const char* line, uint8_t key[32], char label[TRUSTED_KEY_LABEL_BYTES]);

// 1 when text holds exactly 64 hex digits (either case), with their bytes
// in key; 0 otherwise.
int DecodeKeyHex(const char* text, uint64_t length, uint8_t key[32]);

}  // namespace kestro
