// A test-only writer of .ksc packages (the runtime only reads them): little-
// endian record builders for hand-made and corrupted files, the serialiser
// of compiled chunk trees (constants, functions, classes, arrays, objects,
// debug names), the 192-byte header and EdDSA signing with a test key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "compiler/package_reader.h"
#include "compiler/package_signature.h"
#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "platform/crypto.h"

namespace kestro::test {

// A growable little-endian byte record.
struct Out {
  std::vector<uint8_t> b;
  Out& U8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  Out& U16(uint32_t v) { return Le(v, 2); }
  Out& U32(uint32_t v) { return Le(v, 4); }
  Out& U64(uint64_t v) { return Le(v, 8); }
  Out& F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Le(bits, 8);
  }
  Out& Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  Out& Add(const Out& o) { return Raw(o.b.data(), o.b.size()); }
  Out& Le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  size_t size() const { return b.size(); }
};

// ---- Value records -----------------------------------------------------------
inline Out TagRecord(uint32_t tag) { return Out().U32(tag).U8(0); }
inline Out NilRecord() { return TagRecord(TYPE_NIL); }
inline Out IntRecord(int64_t n) { return TagRecord(TYPE_INT).U64(static_cast<uint64_t>(n)); }
inline Out FloatRecord(double d) { return TagRecord(TYPE_FLOAT).F64(d); }
inline Out CharRecord(uint32_t c) { return TagRecord(TYPE_CHAR).U32(c); }
inline Out BoolRecord(uint8_t b) { return TagRecord(TYPE_BOOL).U8(b); }
inline Out StringRecord(const std::string& text, uint64_t stored_hash) {
  return TagRecord(TYPE_STRING).U64(stored_hash).U32(static_cast<uint32_t>(text.size())).Raw(text.data(), text.size());
}
inline Out StringRecord(const std::string& text) {
  return StringRecord(text, Xxh64(text.data(), text.size(), 0));
}
inline Out PooledRecord(uint16_t index) { return Out().U32(VALUE_TAG_POOLED_STRING).U16(index); }

// A chunk record: constants, code, then whatever tail (debug names, IR)
// the flags announce.
inline Out ChunkRecord(const std::vector<Out>& constants, const std::vector<uint8_t>& code, uint16_t flags = 0,
                       const Out& tail = Out(), uint32_t version = BYTECODE_FORMAT_VERSION, uint8_t marker = 0xA5) {
  Out o;
  o.U8(marker).U32(version).U16(static_cast<uint32_t>(constants.size())).U32(static_cast<uint32_t>(code.size()));
  o.U16(flags);
  for (const Out& c : constants) o.Add(c);
  o.Raw(code.data(), code.size());
  return o.Add(tail);
}
// The smallest valid code: return nil.
inline std::vector<uint8_t> ReturnNilCode() { return {OP_RETURN_NIL}; }

// A function record with untyped parameters.
inline Out FunctionRecord(uint8_t params, uint8_t locals, uint32_t flags, const Out& name, const Out& chunk) {
  Out o = TagRecord(TYPE_FUNCTION);
  o.U8(params).U8(locals).U32(flags).U32(TYPE_ANY);
  for (int i = 0; i < MAX_CALL_ARGUMENTS; i++) o.U32(TYPE_ANY);
  return o.Add(name).Add(chunk);
}

// A main section: the pool, then the top-level chunk record.
inline Out MainSection(const std::vector<std::string>& pool, const Out& chunk) {
  Out o;
  o.U16(static_cast<uint32_t>(pool.size()));
  for (const std::string& s : pool) {
    o.U8(0).U64(Xxh64(s.data(), s.size(), 0)).U32(static_cast<uint32_t>(s.size())).Raw(s.data(), s.size());
  }
  return o.Add(chunk);
}

// ---- Serialising compiled chunks ---------------------------------------------
// Writes a chunk tree as the toolchain would, before it is linked or run.
// With pool_strings, string values go through the main section's pool.
class ChunkSerializer {
 public:
  explicit ChunkSerializer(bool pool_strings = false) : pool_strings_(pool_strings) {}

  Out MainSectionOf(const Chunk* top) {
    Out chunk = ChunkOf(top);
    return MainSection(pool_, chunk);
  }

  Out ChunkOf(const Chunk* c) {
    std::vector<Out> constants;
    for (uint32_t i = 0; i < c->const_count; i++) constants.push_back(ValueOf(c->constants[i]));
    std::vector<uint8_t> code(c->code, c->code + c->code_length);
    Out tail;
    uint16_t flags = 0;
    if (c->debug_names && c->debug_names->count > 0) {
      flags |= CHUNK_FLAG_DEBUG_NAMES;
      tail.U8(c->debug_names->count);
      for (uint32_t i = 0; i < c->debug_names->count; i++) {
        const char* name = c->debug_names->names[i] ? c->debug_names->names[i] : "";
        tail.U32(static_cast<uint32_t>(std::strlen(name))).Raw(name, std::strlen(name));
      }
    }
    return ChunkRecord(constants, code, flags, tail);
  }

  Out ValueOf(Value v) {
    if (IsSmallInt(v)) return IntRecord(SmallIntOf(v));
    if (IsBool(v)) return BoolRecord(v == VALUE_TRUE);
    if (IsChar(v)) return CharRecord(ValueToChar(v));
    if (!IsHeapValue(v) || IsNil(v)) return NilRecord();
    HeapObject* o = AsObject(v);
    if (o->type == TYPE_INT) return IntRecord(BoxedIntOf(o));
    if (o->type == TYPE_FLOAT) return FloatRecord(FloatOf(o));
    if (o->type == TYPE_STRING) return StringOf(std::string(StringText(o), o->length));
    if (IsArray(v)) return ArrayOf(o);
    if (o->type == TYPE_OBJECT) return ObjectOf(v);
    if (o->type == TYPE_FUNCTION) return FunctionOf(v);
    if (o->type == TYPE_CLASS) return ClassOf(v);
    return TagRecord(o->type);
  }

 private:
  Out StringOf(const std::string& text) {
    if (!pool_strings_) return StringRecord(text);
    auto it = pool_index_.find(text);
    if (it == pool_index_.end()) {
      it = pool_index_.emplace(text, static_cast<uint16_t>(pool_.size())).first;
      pool_.push_back(text);
    }
    return PooledRecord(it->second);
  }
  Out ArrayOf(HeapObject* o) {
    Out out = TagRecord(TYPE_ARRAY).U32(o->length);
    if (o->flags & HEAP_FLOAT_ITEMS) return out.U8(1).Raw(ArrayFloats(o), o->length * 8u);
    if (o->flags & HEAP_INT_ITEMS) return out.U8(2).Raw(ArrayInts(o), o->length * 8u);
    out.U8(0);
    for (uint32_t i = 0; i < o->length; i++) out.Add(ValueOf(ArrayValues(o)[i]));
    return out;
  }
  Out ObjectOf(Value v) {
    PropertyMap* map = ObjectMapOf(v);
    Out out = TagRecord(TYPE_OBJECT).U32(MapCount(map));
    MapIterator it = MapIterBegin(map);
    while (MapIterNext(&it)) out.Add(ValueOf(it.key)).Add(ValueOf(it.value));
    return out;
  }
  Out FunctionOf(Value v) {
    const FunctionObject* f = kestro::FunctionOf(v);
    Out out = TagRecord(TYPE_FUNCTION);
    out.U8(f->param_count).U8(f->local_count).U32(f->flags).U32(f->return_type);
    for (uint32_t t : f->param_types) out.U32(t);
    return out.Add(ValueOf(f->name ? f->name : NilValue())).Add(ChunkOf(f->chunk));
  }
  Out ClassOf(Value v) {
    const ClassObject* c = kestro::ClassOf(v);
    Out out = TagRecord(TYPE_CLASS).U32(c->member_count).U64(c->parent_hash);
    out.Add(ValueOf(c->name));
    for (uint32_t i = 0; i < c->member_count; i++) {
      const ClassMember& m = c->members[i];
      out.U8(m.kind).Add(ValueOf(m.key)).Add(ValueOf(m.value ? m.value : NilValue()));
    }
    return out;
  }

  bool pool_strings_;
  std::vector<std::string> pool_;
  std::map<std::string, uint16_t> pool_index_;
};

// ---- Header and signature ----------------------------------------------------
struct HeaderFields {
  uint32_t magic = BYTECODE_MAGIC;
  uint32_t module_version = 0x01020300;
  uint32_t format_version = BYTECODE_FORMAT_VERSION;
  std::string module_name = "test";
  uint32_t flags = 0;
  // Regions; r0 = 0 means "at the header end", r5 = 0 "the end of the
  // main section", r1..r4 = 0 "at r0".
  uint32_t regions[6] = {0, 0, 0, 0, 0, 0};
  uint32_t gap = 0;  // bytes between the header and the main section
};

// A package image: the header, `gap` zero bytes, the main section.
inline std::vector<uint8_t> PackageImage(const Out& main, const HeaderFields& fields = HeaderFields()) {
  const uint32_t r0 = fields.regions[0] ? fields.regions[0] : BYTECODE_HEADER_SIZE + fields.gap;
  const uint32_t r5 = fields.regions[5] ? fields.regions[5] : BYTECODE_HEADER_SIZE + fields.gap + static_cast<uint32_t>(main.size());
  Out o;
  o.U32(fields.magic).U32(fields.module_version).U32(fields.format_version);
  char name[32] = {};
  std::memcpy(name, fields.module_name.data(), fields.module_name.size() < 32 ? fields.module_name.size() : 32);
  o.Raw(name, 32).U32(fields.flags).U64(0);
  o.U32(r0);
  for (int i = 1; i < 5; i++) o.U32(fields.regions[i] ? fields.regions[i] : r0);
  o.U32(r5);
  while (o.size() < BYTECODE_HEADER_SIZE) o.U8(0);
  for (uint32_t i = 0; i < fields.gap; i++) o.U8(0);
  return o.Add(main).b;
}

// A test signer: a key pair from a seed.
struct TestSigner {
  uint8_t secret[64];
  uint8_t public_key[32];
  explicit TestSigner(uint8_t seed_byte) {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(seed_byte + 31 * i);
    crypto_eddsa_key_pair(secret, public_key, seed);
  }
  std::string Hex() const { return Sha256Hex(public_key); }
};

// Signs an image in place: sig_alg, the signer key, then the signature
// over the message that covers everything else.
inline void SignImage(std::vector<uint8_t>& image, const TestSigner& signer, uint8_t sig_alg = SIG_ALG_EDDSA) {
  image[HEADER_SIG_ALG_OFFSET] = sig_alg;
  std::memcpy(&image[HEADER_SIGNER_KEY_OFFSET], signer.public_key, 32);
  std::memset(&image[HEADER_SIGNATURE_OFFSET], 0, 64);
  // "kestro.ksc.sig.v1", NUL, SHA-256 of the image with the signature
  // field zero (it is zero now).
  uint8_t message[50] = "kestro.ksc.sig.v1";
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, image.data(), image.size());
  Sha256Final(&ctx, message + 18);
  crypto_eddsa_sign(&image[HEADER_SIGNATURE_OFFSET], signer.secret, message, sizeof message);
}

// Writes bytes to a new file in the directory; its path.
inline std::string WritePackageFile(const std::string& dir, const std::string& name,
                                    const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace kestro::test
