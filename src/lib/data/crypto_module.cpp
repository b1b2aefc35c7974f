// The Crypto module: its table of 13 entries in bytecode order and the
// entries. Keys, nonces and tags are checked for their exact sizes before
// anything is computed; every secret the module decodes or derives lives
// in its own stack buffers and is wiped before the entry returns; tags,
// MACs and keys are compared without an early exit.
#include "lib/data/crypto_module.h"

#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "lib/data/hash_module.h"
#include "platform/crypto.h"

namespace kestro {

namespace {

// Arguments are read as byte views by ReadByteInput or decoded from hexadecimal into stack arrays,
// passed through a crypto_ primitive or a digest context, and returned as hexadecimal strings,
// byte blocks, bools or small result objects. Bad arguments mostly raise an error and give nil,
// while a wrong tag or signature is an ordinary false result. The mutable state shared by the
// entries is this function pointer, through which nonces, seeds and secret keys are drawn. It has
// no lock, so installing a source and drawing from it belong on one thread. The tables at the end
// expose the functions by index.
CryptoRandomSource g_random_source = RandomBytes;

// Reads the pointer at each call, so a source installed by SetCryptoRandomSource takes effect from
// the next draw.
void DrawRandom(void* buffer, uint64_t n) { g_random_source(buffer, n); }

// The size caps stay below 2^32, so the later narrowing to uint32_t in NewByteBlock and in the
// Argon2 inputs loses nothing. Encrypt and Decrypt accept exactly 268435456 bytes and refuse one
// more.
constexpr int64_t kMaxEncrypt = 0x10000000;      // 256 MiB
constexpr int64_t kMaxRandomBytes = 0x4000000;   // 64 MiB
constexpr uint64_t kMaxHmacInput = 0x40000000;   // 1 GiB
constexpr uint64_t kMaxSignedInput = 0x10000000;  // messages, passwords, salts
constexpr int64_t kMaxArgon2Passes = 1024;
// Argon2 needs at least 8 blocks of 1 KiB per lane, and CryptoArgon2 runs one lane.
constexpr uint32_t kMinArgon2Memory = 8;
constexpr uint32_t kMaxArgon2Memory = 1048576;    // KiB: 1 GiB

const char kInputKind[] = "Crypto input must be a string or block";

// A string or block argument as bytes; false with error 3 naming the kind.
bool CryptoInput(Value v, ByteInput* in) {
  if (ReadByteInput(v, in)) return true;
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, kInputKind, v);
  return false;
}

// The bytes of a key or nonce of exactly n bytes: a string of that length
// or a block of n one-byte elements. Null for anything else.
const uint8_t* FixedBytes(Value v, uint64_t n) {
  // A string counts by its raw length, so the 64 hexadecimal digits of a 32-byte key do not pass
  // here. A block of 8 four-byte elements also spans 32 bytes but is turned down by its element
  // size. The pointer looks into the value's own storage and must not outlive it.
  ByteInput in;
  if (!ReadByteInput(v, &in) || in.element_size != 1 || in.size != n) return nullptr;
  return in.data;
}

// Raises error 3 and gives nil: the common refusal.
Value Refuse() {
  RaiseError(ERR_INVALID_ARGUMENTS);
  return NilValue();
}

// A new one-byte-element block of n bytes; nil with OutOfMemory raised.
Value NewByteBlock(uint64_t n) {
  Value b = NewBlock(static_cast<uint32_t>(n), 1);
  // Failure is a plain 0, which the callers detect by simple negation. The error is already raised
  // by then, so they just clean up and return nil.
  if (!IsBlock(b)) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return 0;
  }
  return b;
}

// Stores a member of a result object under its static key, taking over the
// value's reference.
void Put(Value object, const char* name, Value value) { MemberSet(object, HashName(name), value); }

// A {PublicKey, SecretKey} result of two hexadecimal texts.
Value KeyPairResult(const uint8_t* public_key, uint64_t public_size, const uint8_t* secret_key,
                    uint64_t secret_size) {
  // The object is made before the two strings, so when this fails there is no other reference to
  // give back.
  Value object = NewObject();
  if (!IsObject(object)) return NilValue();
  Put(object, "PublicKey", HexStringValue(public_key, public_size));
  Put(object, "SecretKey", HexStringValue(secret_key, secret_size));
  return object;
}

// ---- Authenticated encryption ------------------------------------------------

Value CryptoEncrypt(Value* args, int32_t argc) {
  if (argc != 3 || !IsInt(args[1])) return Refuse();
  const int64_t n = ValueToInt(args[1]);
  if (n < 0 || n > kMaxEncrypt) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return NilValue();
  }
  const uint8_t* key = FixedBytes(args[2], 32);
  ByteInput plain;
  // plain.size is in bytes whatever the element size: a block of 4 four-byte elements offers 16
  // bytes, and with n = 10 the first 10 are encrypted. The comparison keeps crypto_aead_lock
  // inside the buffer. n cannot be negative here, so the cast is exact.
  if (!key || !ReadByteInput(args[0], &plain) || plain.size < static_cast<uint64_t>(n)) return Refuse();

  Value cipher = NewByteBlock(static_cast<uint64_t>(n));
  if (!cipher) return NilValue();
  // From here until the object takes them over, a failure has to release the blocks already made,
  // since nothing else owns them.
  Value nonce = NewByteBlock(24);
  if (!nonce) {
    ReleaseValue(cipher);
    return NilValue();
  }
  uint8_t* nonce_bytes = BlockData(AsObject(nonce));
  // A new nonce is drawn for each call and handed back with the result, because Decrypt needs the
  // same 24 bytes. Using one nonce twice under the same key would break both secrecy and
  // authentication.
  DrawRandom(nonce_bytes, 24);
  uint8_t tag[16];
  // No additional data is bound in (null, 0). CryptoDecrypt passes the same, and tags would stop
  // matching if one side alone changed.
  crypto_aead_lock(BlockData(AsObject(cipher)), tag, key, nonce_bytes, nullptr, 0, plain.data,
                   static_cast<size_t>(n));

  Value object = NewObject();
  if (!IsObject(object)) {
    ReleaseValue(cipher);
    ReleaseValue(nonce);
    return NilValue();
  }
  Put(object, "Ok", MakeBool(1));
  // Put hands the references of cipher and nonce to the object, so they must not be released after
  // this.
  Put(object, "Cipher", cipher);
  Put(object, "Nonce", nonce);
  Put(object, "Tag", HexStringValue(tag, 16));
  return object;
}

Value CryptoDecrypt(Value* args, int32_t argc) {
  if (argc != 5 || !IsInt(args[1]) || !IsString(args[4])) return Refuse();
  const int64_t n = ValueToInt(args[1]);
  if (n < 0 || n > kMaxEncrypt) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  const uint8_t* key = FixedBytes(args[2], 32);
  const uint8_t* nonce = FixedBytes(args[3], 24);
  ByteInput cipher;
  // Unlike the plaintext of Encrypt, the ciphertext must have one-byte elements. It may be longer
  // than n; the surplus is ignored and does not enter the tag check.
  if (!key || !nonce || !ReadByteInput(args[0], &cipher) || cipher.element_size != 1 ||
      cipher.size < static_cast<uint64_t>(n))
    return Refuse();
  uint8_t tag[16];
  if (!HexDecodeExact(args[4], tag, 16)) return Refuse();

  Value plain = NewByteBlock(static_cast<uint64_t>(n));
  if (!plain) return NilValue();
  // crypto_aead_unlock checks the tag before decrypting and returns 0 on a match. A mismatch
  // raises no error: the script gets an object with Ok false, so it has to look at Ok before it
  // uses Plain.
  const bool ok = crypto_aead_unlock(BlockData(AsObject(plain)), tag, key, nonce, nullptr, 0, cipher.data,
                                     static_cast<size_t>(n)) == 0;
  Value object = NewObject();
  if (!IsObject(object)) {
    ReleaseValue(plain);
    return NilValue();
  }
  Put(object, "Ok", MakeBool(ok));
  Put(object, "Plain", plain);
  return object;
}

Value CryptoRandomBytes(Value* args, int32_t argc) {
  if (argc != 1 || !IsInt(args[0])) return Refuse();
  const int64_t n = ValueToInt(args[0]);
  // A count of 0 is refused here, whereas Encrypt and Decrypt let it through their range check.
  if (n < 1 || n > kMaxRandomBytes) return Refuse();
  Value block = NewByteBlock(static_cast<uint64_t>(n));
  if (!block) return NilValue();
  DrawRandom(BlockData(AsObject(block)), static_cast<uint64_t>(n));
  return block;
}

// ---- HMAC (RFC 2104), streaming over the message -------------------------------

template <class Ctx, uint32_t BlockSize, uint32_t DigestSize, void (*Init)(Ctx*),
          void (*Update)(Ctx*, const void*, uint64_t), void (*Final)(Ctx*, uint8_t*)>
Value HmacEntry(Value* args, int32_t) {
  ByteInput key, message;
  if (!CryptoInput(args[0], &key) || !CryptoInput(args[1], &message)) return NilValue();
  if (key.size > kMaxHmacInput || message.size > kMaxHmacInput) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  Ctx ctx;
  // Holds the key extended with zeros to one block. A longer key is replaced by its digest: with
  // SHA-256 a 100-byte key becomes 32 digest bytes and 32 zeros, while a 64-byte key is copied as
  // it stands. An empty key skips the copy and leaves the zeros.
  uint8_t pad[BlockSize] = {0};
  if (key.size > BlockSize) {
    Init(&ctx);
    Update(&ctx, key.data, key.size);
    Final(&ctx, pad);
  } else if (key.size) {
    std::memcpy(pad, key.data, key.size);
  }
  uint8_t inner[DigestSize];
  for (uint32_t i = 0; i < BlockSize; i++) pad[i] ^= 0x36;
  Init(&ctx);
  Update(&ctx, pad, BlockSize);
  Update(&ctx, message.data, message.size);
  Final(&ctx, inner);
  // Turns the inner pad into the outer one in place: the bytes hold key ^ 0x36, and a further 0x36
  // ^ 0x5C leaves key ^ 0x5C, without a second copy of the key.
  for (uint32_t i = 0; i < BlockSize; i++) pad[i] ^= 0x36 ^ 0x5C;
  uint8_t mac[DigestSize];
  // Init makes the context usable again after Final, so one context serves up to three digests in
  // turn: the long key, the inner hash and the outer hash.
  Init(&ctx);
  Update(&ctx, pad, BlockSize);
  Update(&ctx, inner, DigestSize);
  Final(&ctx, mac);
  // The key can be recovered from pad, and inner and ctx are derived from it, so these three are
  // cleared; mac is the result itself.
  crypto_wipe(pad, sizeof pad);
  crypto_wipe(inner, sizeof inner);
  crypto_wipe(&ctx, sizeof ctx);
  return HexStringValue(mac, DigestSize);
}

// These wrappers give the Final functions the exact pointer type that HmacEntry takes as a
// template argument.
void Sha256FinalBytes(Sha256Context* ctx, uint8_t* out) { Sha256Final(ctx, out); }
void Sha1FinalBytes(Sha1Context* ctx, uint8_t* out) { Sha1Final(ctx, out); }
void Sha512FinalBytes(Sha512Context* ctx, uint8_t* out) { Sha512Final(ctx, out); }

// ---- EdDSA (edwards25519 with BLAKE2b-512) -----------------------------------------

Value CryptoEd25519KeyPair(Value*, int32_t) {
  uint8_t seed[32];
  uint8_t secret_key[64];
  uint8_t public_key[32];
  DrawRandom(seed, sizeof seed);
  crypto_eddsa_key_pair(secret_key, public_key, seed);  // wipes the seed
  // The 64-byte secret key is the seed followed by the public key. It prints as 128 digits, the
  // longest text HexStringValue can build.
  Value result = KeyPairResult(public_key, 32, secret_key, 64);
  crypto_wipe(secret_key, sizeof secret_key);
  return result;
}

Value CryptoEd25519Sign(Value* args, int32_t) {
  uint8_t secret_key[64];
  // HexDecodeExact writes as it goes, so a bad digit late in the text leaves part of the key in
  // the buffer. That is why the failure path wipes too.
  if (!HexDecodeExact(args[0], secret_key, 64)) {
    crypto_wipe(secret_key, sizeof secret_key);
    return Refuse();
  }
  ByteInput message;
  if (!CryptoInput(args[1], &message)) {
    crypto_wipe(secret_key, sizeof secret_key);
    return NilValue();
  }
  if (message.size > kMaxSignedInput) {
    crypto_wipe(secret_key, sizeof secret_key);
    return Refuse();
  }
  // The second half must be the public key of the seed: signing under a
  // foreign half would give away the secret scalar.
  uint8_t seed[32];
  uint8_t derived_secret[64];
  uint8_t derived_public[32];
  // A copy is used because the key pair call erases the seed it is given, and secret_key is still
  // needed for signing.
  std::memcpy(seed, secret_key, 32);
  crypto_eddsa_key_pair(derived_secret, derived_public, seed);  // wipes the seed copy
  const bool matches = crypto_verify32(derived_public, secret_key + 32) == 0;
  crypto_wipe(derived_secret, sizeof derived_secret);
  if (!matches) {
    crypto_wipe(secret_key, sizeof secret_key);
    return Refuse();
  }
  uint8_t signature[64];
  crypto_eddsa_sign(signature, secret_key, message.data, message.size);
  crypto_wipe(secret_key, sizeof secret_key);
  return HexStringValue(signature, 64);
}

Value CryptoEd25519Verify(Value* args, int32_t) {
  uint8_t signature[64];
  uint8_t public_key[32];
  // Malformed hexadecimal counts as a signature that does not verify and gives false without an
  // error. A message of the wrong kind does raise one, but only once both texts have decoded,
  // since they are read first.
  if (!HexDecodeExact(args[0], signature, 64) || !HexDecodeExact(args[1], public_key, 32)) return MakeBool(0);
  ByteInput message;
  if (!CryptoInput(args[2], &message)) return NilValue();
  if (message.size > kMaxSignedInput) return MakeBool(0);
  return MakeBool(crypto_eddsa_check(signature, public_key, message.data, message.size) == 0);
}

// ---- X25519 --------------------------------------------------------------------------

Value CryptoX25519KeyPair(Value*, int32_t) {
  uint8_t secret_key[32];
  uint8_t public_key[32];
  DrawRandom(secret_key, sizeof secret_key);
  // Random bytes serve as the secret key unchanged, because X25519 clamps the scalar bits itself.
  crypto_x25519_public_key(public_key, secret_key);
  Value result = KeyPairResult(public_key, 32, secret_key, 32);
  crypto_wipe(secret_key, sizeof secret_key);
  return result;
}

Value CryptoX25519Shared(Value* args, int32_t) {
  uint8_t secret_key[32];
  uint8_t public_key[32];
  if (!HexDecodeExact(args[0], secret_key, 32) || !HexDecodeExact(args[1], public_key, 32)) {
    crypto_wipe(secret_key, sizeof secret_key);
    return Refuse();
  }
  uint8_t shared[32];
  crypto_x25519(shared, secret_key, public_key);
  crypto_wipe(secret_key, sizeof secret_key);
  Value result = HexStringValue(shared, 32);
  crypto_wipe(shared, sizeof shared);
  return result;
}

// ---- Argon2id ------------------------------------------------------------------------

Value CryptoArgon2(Value* args, int32_t argc) {
  ByteInput password, salt;
  if (!CryptoInput(args[0], &password) || !CryptoInput(args[1], &salt)) return NilValue();
  // An empty password is accepted, but a salt below 8 bytes, the minimum Argon2 defines, is
  // refused.
  if (password.size > kMaxSignedInput || salt.size > kMaxSignedInput || salt.size < 8) return Refuse();
  // Stays at 3 when the argument is absent or not an int. A given 0 is raised to 1.
  int64_t passes = 3;
  if (argc > 2 && IsInt(args[2])) {
    passes = ValueToInt(args[2]);
    // A bounded count: an unbounded one would hold the VM thread for hours.
    if (passes < 0 || passes > kMaxArgon2Passes) return Refuse();
    if (passes == 0) passes = 1;
  }
  // Counted in KiB, so the default is 64 MiB. Where the pass count is refused when out of range,
  // this one is moved to the nearest limit: 4 runs with 8, and 2000000 with 1048576.
  uint32_t memory = 65536;
  if (argc > 3 && IsInt(args[3])) memory = static_cast<uint32_t>(ValueToInt(args[3]));
  if (memory < kMinArgon2Memory) memory = kMinArgon2Memory;
  if (memory > kMaxArgon2Memory) memory = kMaxArgon2Memory;

  uint8_t hash[32];
  // The fields are algorithm, memory in 1 KiB blocks, passes and lanes. Each of them shapes the
  // hash, so checking a stored hash takes the same memory and passes it was made with.
  const crypto_argon2_config config = {CRYPTO_ARGON2_ID, memory, static_cast<uint32_t>(passes), 1};
  const crypto_argon2_inputs inputs = {password.data, salt.data, static_cast<uint32_t>(password.size),
                                       static_cast<uint32_t>(salt.size)};
  if (crypto_argon2(hash, sizeof hash, nullptr, config, inputs, crypto_argon2_no_extras) != 0) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return NilValue();
  }
  Value result = HexStringValue(hash, sizeof hash);
  crypto_wipe(hash, sizeof hash);
  return result;
}

Value CryptoConstantTimeEquals(Value* args, int32_t) {
  ByteInput a, b;
  if (!CryptoInput(args[0], &a) || !CryptoInput(args[1], &b)) return NilValue();
  // crypto_verify_bytes takes a single size for both sides, so unequal sizes are settled first.
  // Element sizes play no part: a string and a block with the same bytes compare equal.
  if (a.size != b.size) return MakeBool(0);
  return MakeBool(crypto_verify_bytes(a.data, b.data, a.size) == 0);
}

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t SB = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t I = TYPE_INT;
// In each signature the first field is the result type and the inner braces hold the accepted
// types by argument position.
constexpr TypeSignature kEncrypt = {TYPE_OBJECT, {SB, I, SB}, 0};
constexpr TypeSignature kDecrypt = {TYPE_OBJECT, {SB, I, SB, SB, S}, 0};
constexpr TypeSignature kRandom = {TYPE_BLOCK, {I}, 0};
constexpr TypeSignature kHmac = {S, {SB, SB}, 0};
constexpr TypeSignature kPair = {TYPE_OBJECT, {}, 0};
constexpr TypeSignature kSign = {S, {S, SB}, 0};
constexpr TypeSignature kVerify = {TYPE_BOOL, {S, S, SB}, 0};
constexpr TypeSignature kShared = {S, {S, S}, 0};
constexpr TypeSignature kArgon2 = {S, {SB, SB, I, I}, 0};
constexpr TypeSignature kEquals = {TYPE_BOOL, {SB, SB}, 0};

constexpr uint32_t HEAP_EFFECTS = BUILTIN_JIT_HEAP_RESULT | BUILTIN_JIT_EFFECTS;
constexpr uint32_t EFFECTS = BUILTIN_JIT_EFFECTS;
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

// An entry's position is its index in bytecode and pairs with the same position in kNames, so
// entries must not be reordered and a new one goes at the end of both tables. The HMAC template
// numbers are block and digest size in bytes, 128 and 64 for SHA-512.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(CryptoEncrypt, 3, 0, 0, &kEncrypt),  // 0
    BuiltinFunctionEntry(CryptoDecrypt, 5, 0, 0, &kDecrypt),  // 1
    BuiltinFunctionEntry(CryptoRandomBytes, 1, 0, 0, &kRandom),  // 2
    BuiltinFunctionEntry(HmacEntry<Sha256Context, 64, 32, Sha256Init, Sha256Update, Sha256FinalBytes>, 2, 0,
                         HEAP_EFFECTS, &kHmac),  // 3
    BuiltinFunctionEntry(HmacEntry<Sha1Context, 64, 20, Sha1Init, Sha1Update, Sha1FinalBytes>, 2, 0,
                         HEAP_EFFECTS, &kHmac),  // 4
    BuiltinFunctionEntry(HmacEntry<Sha512Context, 128, 64, Sha512Init, Sha512Update, Sha512FinalBytes>, 2, 0,
                         HEAP_EFFECTS, &kHmac),  // 5
    BuiltinFunctionEntry(CryptoEd25519KeyPair, 0, 0, 0, &kPair),            // 6
    BuiltinFunctionEntry(CryptoEd25519Sign, 2, 0, HEAP_EFFECTS, &kSign),    // 7
    BuiltinFunctionEntry(CryptoEd25519Verify, 3, 0, EFFECTS, &kVerify),     // 8
    BuiltinFunctionEntry(CryptoX25519KeyPair, 0, 0, 0, &kPair),             // 9
    BuiltinFunctionEntry(CryptoX25519Shared, 2, 0, PURE_HEAP, &kShared),    // 10
    BuiltinFunctionEntry(CryptoArgon2, 2, 2, 0, &kArgon2),                  // 11
    BuiltinFunctionEntry(CryptoConstantTimeEquals, 2, 0, EFFECTS, &kEquals),  // 12
};

constexpr const char* kNames[] = {"Encrypt",        "Decrypt",       "RandomBytes",   "HmacSha256", "HmacSha1",
                                  "HmacSha512",     "Ed25519KeyPair", "Ed25519Sign", "Ed25519Verify",
                                  "X25519KeyPair",  "X25519Shared",  "Argon2",        "ConstantTimeEquals"};
// These catch a table that grew without the other, but not names in the wrong order. The count is
// written once more in CryptoModule.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 13);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 13);

}  // namespace

// Null is replaced here, so DrawRandom can call the pointer without testing it.
void SetCryptoRandomSource(CryptoRandomSource source) { g_random_source = source ? source : RandomBytes; }

const BuiltinModule CryptoModule = {"Crypto", kEntries, kNames, 13};

}  // namespace kestro
