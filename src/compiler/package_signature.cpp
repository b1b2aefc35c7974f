// Package signatures: the digest of an image with its signature field
// zeroed, the signed message, the EdDSA check, and the signer policy with
// its log lines.
#include "compiler/package_signature.h"

#include <cstring>

#include "compiler/package_reader.h"
#include "compiler/trusted_keys.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/crypto.h"

namespace kestro {
namespace {

// Decides from its signature whether a package image may load. CheckPackageSigner asks
// VerifyPackageSignature for a status, then turns that status into log lines and a 1 or 0. The
// verifier separates unsigned from stripped headers, rebuilds the signed message from the image,
// checks it, and looks the key up among the trusted ones. Key and signature come from the parsed
// header but the digest from the image, so both must belong to the same package. The
// require-signed option changes the outcome for unsigned and untrusted packages alone.
bool AllZero(const uint8_t* bytes, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; i++) any |= bytes[i];
  return any == 0;
}

// Printed just for refusals caused by the require-signed option.
const char kSignHint[] = "  Sign it with a trusted key, or drop --require-signed.\n";

// The 50-byte message a signature covers: the context, its NUL and the
// SHA-256 of the image with the 64 signature bytes taken as zeros.
void PackageSignedMessage(const uint8_t* image, uint64_t size, uint8_t message[PACKAGE_SIGNED_MESSAGE_BYTES]) {
  static const uint8_t zero_signature[HEADER_SIGNATURE_END - HEADER_SIGNATURE_OFFSET] = {};
  Sha256Context ctx;
  Sha256Init(&ctx);
  // Hashes bytes 0 to 115, then 64 zeros, then byte 180 onward. The algorithm byte at 82 and the
  // key at 84 are thus part of what is signed.
  Sha256Update(&ctx, image, HEADER_SIGNATURE_OFFSET);
  Sha256Update(&ctx, zero_signature, sizeof zero_signature);
  // The subtraction would wrap for an image under 180 bytes; the caller refuses sizes under 192
  // first.
  Sha256Update(&ctx, image + HEADER_SIGNATURE_END, size - HEADER_SIGNATURE_END);
  std::memcpy(message, PACKAGE_SIGNATURE_CONTEXT, sizeof PACKAGE_SIGNATURE_CONTEXT);  // with its NUL
  // The context with its NUL takes 18 bytes, so the digest fills bytes 18 to 49.
  Sha256Final(&ctx, message + sizeof PACKAGE_SIGNATURE_CONTEXT);
}

}  // namespace

SignatureStatus VerifyPackageSignature(const uint8_t* image, uint64_t size, const BytecodeHeader* header,
                                       char* hex_out, char* label_out) {
  // Cleared before any return, so the caller has valid empty strings whatever the status.
  if (label_out) label_out[0] = '\0';
  if (hex_out) hex_out[0] = '\0';
  if (header->sig_alg == SIG_ALG_NONE) {
    return AllZero(header->signer_key, 32) && AllZero(header->signature, 64) ? SIGNATURE_UNSIGNED
                                                                              : SIGNATURE_STRIPPED;
  }
  if (size < BYTECODE_HEADER_SIZE) return SIGNATURE_INVALID;
  if (header->sig_alg != SIG_ALG_EDDSA) return SIGNATURE_UNSUPPORTED;
  uint8_t message[PACKAGE_SIGNED_MESSAGE_BYTES];
  PackageSignedMessage(image, size, message);
  // Zero means the signature matches. The key is named and looked up after this, so an unverified
  // key is not reported as a signer.
  if (crypto_eddsa_check(header->signature, header->signer_key, message, sizeof message) != 0)
    return SIGNATURE_INVALID;
  if (hex_out) std::memcpy(hex_out, Sha256Hex(header->signer_key), 65);
  return IsTrustedSigner(header->signer_key, label_out) ? SIGNATURE_TRUSTED : SIGNATURE_UNTRUSTED;
}

int CheckPackageSigner(const uint8_t* image, uint64_t size, const BytecodeHeader* header) {
  char hex[65];
  char label[TRUSTED_KEY_LABEL_BYTES];
  const SignatureStatus status = VerifyPackageSignature(image, size, header, hex, label);
  const bool require_signed = (g_vm_options->word & VM_OPTION_REQUIRE_SIGNED) != 0;
  switch (status) {
    case SIGNATURE_UNSIGNED:
      if (!require_signed) return 1;
      LogError("Package is unsigned\n");
      LogError("%s", kSignHint);
      return 0;
    case SIGNATURE_UNTRUSTED:
      if (!require_signed) {
        LogDetail("Package signature valid (untrusted signer %s)\n", hex);
        return 1;
      }
      LogError("Package signed by untrusted key %s\n", hex);
      LogError("%s", kSignHint);
      return 0;
    case SIGNATURE_TRUSTED:
      LogDetail("Package signature trusted: %s (%s)\n", label[0] ? label : "unnamed", hex);
      return 1;
    case SIGNATURE_INVALID:
      LogError("Package signature is INVALID - file may be tampered or corrupt\n");
      return 0;
    case SIGNATURE_STRIPPED:
      LogError(
          "Package signature was STRIPPED - sig_alg is cleared but the public key and signature are still "
          "present\n");
      return 0;
    case SIGNATURE_UNSUPPORTED:
      LogError("Package uses an unsupported signature scheme (sig_alg=%u) - recompile and re-sign with this "
               "toolchain\n",
               static_cast<unsigned>(header->sig_alg));
      return 0;
  }
  // Reached for a status outside the enum, which is refused.
  return 0;
}

}  // namespace kestro
