// Package signatures: the check of a package's EdDSA signature (BLAKE2b-512
// flavour) over a SHA-256 digest of the whole file with the signature field
// zeroed, and the signer policy that decides, from the result and the
// require-signed option, whether the package loads. VM thread only.
#pragma once

#include <cstdint>

namespace kestro {

struct BytecodeHeader;

enum SignatureStatus : int32_t {
  SIGNATURE_UNSIGNED = 0,     // sig_alg 0, key and signature all zero
  SIGNATURE_UNTRUSTED = 1,    // valid, by a key that is not trusted
  SIGNATURE_TRUSTED = 2,      // valid, by a trusted key
  SIGNATURE_INVALID = 3,      // does not verify, or a signed image under 192 bytes
  SIGNATURE_STRIPPED = 4,     // sig_alg 0 with key or signature bytes left
  SIGNATURE_UNSUPPORTED = 5,  // sig_alg other than 0 and 2
};

inline constexpr uint8_t SIG_ALG_NONE = 0;
inline constexpr uint8_t SIG_ALG_EDDSA = 2;
// The context text that starts every signed message; signing tools use the
// same text.
inline constexpr char PACKAGE_SIGNATURE_CONTEXT[] = "kestro.ksc.sig.v1";
// Context, one NUL, the 32-byte digest.
inline constexpr uint32_t PACKAGE_SIGNED_MESSAGE_BYTES = sizeof(PACKAGE_SIGNATURE_CONTEXT) + 32;
static_assert(PACKAGE_SIGNED_MESSAGE_BYTES == 50);

// Checks the signature of an image whose header is parsed. For a valid
// signature writes the signer key as 64 lower-case hex digits into hex_out
// (65 bytes, or null) and, when trusted, its label into label_out (64
// bytes, or null; always cleared first).
SignatureStatus VerifyPackageSignature(const uint8_t* image, uint64_t size, const BytecodeHeader* header,
                                       char* hex_out, char* label_out);

// Verifies the signature and applies the signer policy, logging what the
// policy says. 1 when the package may load, 0 when it is refused.
int CheckPackageSigner(const uint8_t* image, uint64_t size, const BytecodeHeader* header);

}  // namespace kestro
