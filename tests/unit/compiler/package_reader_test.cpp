// The package reader: the corruption table (sizes, versions, regions,
// truncation, tags, chunk fields, debug names, IR framing, limits, nesting
// depth), the values it rebuilds (strings and their hashes, typed arrays,
// objects, functions, classes, the kinds read as nil), the cursor's
// primitives and the file loader.
#include "compiler/package_reader.h"

#include <cmath>
#include <functional>

#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/object.h"
#include "core/string.h"
#include "package_fixture.h"

namespace kestro::test {
namespace {

// A function nested `levels` deep inside the top-level chunk, each in the
// previous one's constants.
Out NestedFunctionChunk(int levels) {
  // Ends the recursion with a chunk that has no constants and only returns nil.
  if (levels == 0) return ChunkRecord({}, ReturnNilCode());
  // Each level adds one unnamed function as the only constant of its chunk. CorruptionTable uses
  // this to find the depth limit: 31 levels load and 32 are refused.
  return ChunkRecord({FunctionRecord(0, 0, 0, NilRecord(), NestedFunctionChunk(levels - 1))}, ReturnNilCode());
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> image, size_t keep) {
  // The image is taken by value, so cutting it leaves the caller's copy whole and the same good
  // image can be used again.
  image.resize(keep);
  return image;
}

TEST_F(PackageTest, CorruptionTable) {
  // The string's bytes start at 192 + 2 + 13 + 13 + 5 + 8 + 4 = 237. The first 13 is the chunk's
  // marker 1, version 4, constant count 2, code size 4 and flags 2; the second is the int record's
  // tag 4, byte 1 and value 8.
  const std::vector<uint8_t> good = ImageWithConstants({IntRecord(7), StringRecord("abc")});
  // Where the string constant's bytes start: header, pool count, chunk
  // fields, the int record, the string record's tag, byte, hash, length.
  const size_t string_bytes = 192 + 2 + 13 + 13 + 5 + 8 + 4;
  // Starts from default header fields and lets the callback change some of them, so a case shows
  // only what it breaks.
  auto header_with = [](std::function<void(HeaderFields&)> f) {
    HeaderFields s;
    f(s);
    return s;
  };
  // One refused image. The name is printed on failure, since the image itself would say little.
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* line;  // the error line the refusal logs
  };
  // Numbers in the expected lines come from the image: tag 0x12345 prints as 74565, and version
  // 0x01000301 prints byte by byte as 1.0.3.1. Some limits already refuse the limit itself, such
  // as 10000000 object properties or a string of 268435456 bytes, while others refuse only the
  // next value, such as 16385 constants or 129 debug names. The case cut in a constant also sets
  // the last region to 238, the new file size, so that the region checks pass and the failure
  // comes from the read inside "abc".
  const std::vector<Case> cases = {
      {"191 bytes", Truncated(good, 191), "Invalid bytecode file (too small)"},
      {"magic", ImageWithConstants({}, header_with([](HeaderFields& s) { s.magic = 0x3154534B; })),
       "Invalid bytecode signature"},
      {"newer format", ImageWithConstants({}, header_with([](HeaderFields& s) { s.format_version = 0x01000301; })),
       "File was compiled for a newer system! 1.0.3.0 < 1.0.3.1"},
      {"older format", ImageWithConstants({}, header_with([](HeaderFields& s) { s.format_version = 0x01000200; })),
       "File was compiled by 1.0.2.0, older than the minimum supported 1.0.3.0 - recompile the source"},
      {"r0 in header", ImageWithConstants({}, header_with([](HeaderFields& s) { s.regions[0] = 100; })),
       "Main section starts inside the header"},
      {"regions out of order", ImageWithConstants({}, header_with([](HeaderFields& s) {
                                 // Region bounds may not go backwards: with 210 in front of 200,
                                 // this region would end before it starts.
                                 s.regions[2] = 210;
                                 s.regions[3] = 200;
                               })),
       "Main section regions are out of order"},
      {"r5 past end", ImageWithConstants({}, header_with([](HeaderFields& s) { s.regions[5] = 5000; })),
       "Main section extends past end of file"},
      {"non-bundle at 200", ImageWithConstants({}, header_with([](HeaderFields& s) { s.gap = 8; })),
       "Non-bundle main section must start at the header end"},
      {"empty section", ImageWithConstants({}, header_with([](HeaderFields& s) { s.regions[5] = 192; })),
       "Invalid main section length"},
      {"cut in a constant",
       Truncated(ImageWithConstants({IntRecord(7), StringRecord("abc")},
                                    header_with([&](HeaderFields& s) { s.regions[5] = string_bytes + 1; })),
                 string_bytes + 1),
       "Unexpected end of buffer while reading bytecode"},
      {"FFI function tag", ImageWithConstants({TagRecord(TYPE_FFI_FUNCTION)}),
       "Unknown type 8388608 while reading value"},
      {"unknown tag", ImageWithConstants({Out().U32(0x12345).U8(0)}), "Unknown type 74565 while reading value"},
      {"chunk marker", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), 0, Out(),
                                                                BYTECODE_FORMAT_VERSION, 0xA4))),
       "Read chunk with invalid magic marker!"},
      {"chunk older", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), 0, Out(), 0x01000200))),
       "Chunk bytecode version 1.0.2.0 is older than the minimum supported 1.0.3.0 - recompile the source"},
      {"chunk newer", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), 0, Out(), 0x02000000))),
       "Chunk bytecode version 2.0.0.0 is newer than this VM supports"},
      {"16385 constants", PackageImage(MainSection({}, Out().U8(0xA5).U32(BYTECODE_FORMAT_VERSION).U16(16385)
                                                           .U32(1).U16(0).U8(OP_RETURN_NIL))),
       "Chunk constant count 16385 exceeds limit 16384"},
      {"no code", PackageImage(MainSection({}, ChunkRecord({}, {}))), "Chunk code size 0 exceeds limit 10485760"},
      {"129 debug names", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), CHUNK_FLAG_DEBUG_NAMES,
                                                                   Out().U8(129)))),
       "Debug local count 129 exceeds MAX_LOCALS 128"},
      {"debug name too long", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), CHUNK_FLAG_DEBUG_NAMES,
                                                                       Out().U8(1).U32(0x10000001)))),
       "Debug name length 268435457 exceeds MAX_STRING_SIZE 268435456"},
      {"IR too long", PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), CHUNK_FLAG_JIT_IR,
                                                               Out().U8(0).U32(0xA00001)))),
       "JIT IR length 10485761 exceeds limit"},
      {"pooled string too long", PackageImage(Out().U16(1).U8(0).U64(0).U32(0x10000000)),
       "Malformed bytecode: pooled string too long (268435456, limit 268435456)"},
      {"pool index", PackageImage(MainSection({"a"}, ChunkRecord({PooledRecord(1)}, ReturnNilCode()))),
       "Malformed bytecode: string pool index out of range (1, limit 1)"},
      {"string too long", ImageWithConstants({TagRecord(TYPE_STRING).U64(0).U32(0x10000000)}),
       "Malformed bytecode: string constant too long (268435456, limit 268435456)"},
      {"object key", ImageWithConstants({TagRecord(TYPE_OBJECT).U32(1).Add(IntRecord(1)).Add(IntRecord(2))}),
       "Malformed bytecode: object key is not a string (8, limit 16)"},
      {"object count", ImageWithConstants({TagRecord(TYPE_OBJECT).U32(10000000)}),
       "Malformed bytecode: object property count too large (10000000, limit 10000000)"},
      {"array count", ImageWithConstants({TagRecord(TYPE_ARRAY).U32(10000000).U8(0)}),
       "Malformed bytecode: array constant too large (10000000, limit 10000000)"},
      {"raw array cut", ImageWithConstants({TagRecord(TYPE_ARRAY).U32(1000).U8(2).U64(1)}),
       "Unexpected end of buffer while reading bytecode"},
      {"class name", ImageWithConstants({TagRecord(TYPE_CLASS).U32(0).U64(0).Add(IntRecord(3))}),
       "Malformed bytecode: class name is not a string (8, limit 16)"},
      {"member kind", ImageWithConstants({TagRecord(TYPE_CLASS).U32(1).U64(0).Add(StringRecord("C")).U8(3)}),
       "Malformed bytecode: invalid class member kind (3, limit 2)"},
      {"member name", ImageWithConstants({TagRecord(TYPE_CLASS).U32(1).U64(0).Add(StringRecord("C")).U8(0)
                                              .Add(NilRecord()).Add(NilRecord())}),
       "Malformed bytecode: class member name is not a string (1, limit 16)"},
      {"member count", ImageWithConstants({TagRecord(TYPE_CLASS).U32(65536).U64(0)}),
       "Malformed bytecode: class member count too large (65536, limit 65535)"},
      {"invalid code", PackageImage(MainSection({}, ChunkRecord({}, {0xFF}))), "Invalid bytecode chunk"},
      {"32 nested functions", PackageImage(MainSection({}, NestedFunctionChunk(32))),
       "Nested levels for chunks/value too deep"},
  };
  for (const Case& c : cases) {
    // Loads also compares the number of live cells before and after, so a refusal halfway through
    // must release the constants already built.
    EXPECT_FALSE(Loads(c.image)) << c.name;
    // Exactly one matching line: the refusal has to be reported, and not again by each enclosing
    // level as it gives up.
    EXPECT_EQ(CountLines(c.line), 1) << c.name << "\n" << AllLines();
    // A truncated file says so once; its later reads print nothing.
    if (std::string(c.line).find("Unexpected end") != std::string::npos) {
      EXPECT_EQ(lines_.size(), 1u) << c.name << "\n" << AllLines();
    }
  }
  // The same limits one step inside load.
  EXPECT_TRUE(Loads(good)) << AllLines();
  // One level less than the refused case, which fixes the nesting limit from both sides.
  EXPECT_TRUE(Loads(PackageImage(MainSection({}, NestedFunctionChunk(31))))) << AllLines();
}

TEST_F(PackageTest, MainSectionLongerThanTenMegabytesIsRefused) {
  HeaderFields fields;
  // 0xA00001 is 10485761, one byte more than ten megabytes, counted from the end of the 192-byte
  // header.
  fields.regions[5] = 192 + 0xA00001;
  std::vector<uint8_t> image = ImageWithConstants({}, fields);
  // The file is really made that long; otherwise the check that the section ends inside the file
  // would refuse it first, with a different message.
  image.resize(192 + 0xA00001);
  EXPECT_FALSE(Loads(image));
  EXPECT_EQ(CountLines("Invalid main section length"), 1) << AllLines();
}

TEST_F(PackageTest, DebugNamesUpToTheLimitAreKept) {
  Out names;
  // The count byte comes first, then a u32 length and the bytes for each name. 128 is the most
  // that is accepted; CorruptionTable shows 129 being refused.
  names.U8(128);
  for (int i = 0; i < 128; i++) {
    char name_text[8];
    std::snprintf(name_text, sizeof name_text, "v%d", i);
    // One name in the middle is empty, to show that an entry of length 0 keeps its place and does
    // not shift the names after it.
    const std::string name = i == 5 ? "" : name_text;
    names.U32(static_cast<uint32_t>(name.size())).Raw(name.data(), name.size());
  }
  SetOption(VM_OPTION_DEBUG_NAMES, false);  // the table is made even so
  Chunk* chunk = Load(PackageImage(MainSection({}, ChunkRecord({}, ReturnNilCode(), CHUNK_FLAG_DEBUG_NAMES, names))));
  ASSERT_NE(chunk, nullptr) << AllLines();
  ASSERT_NE(chunk->debug_names, nullptr);
  EXPECT_EQ(chunk->debug_names->count, 128);
  EXPECT_STREQ(chunk->debug_names->names[0], "v0");
  // A zero-length name is kept as null and not as an empty string, so code that reads the table
  // has to test for null.
  EXPECT_EQ(chunk->debug_names->names[5], nullptr);
  EXPECT_STREQ(chunk->debug_names->names[127], "v127");
  FreeChunk(chunk);
}

TEST_F(PackageTest, JitIrIsFramedAndSkipped) {
  // IR bytes, then a second constant-bearing function after them: the
  // cursor must land exactly past the IR.
  const Out ir = Out().U8(0).U32(5).Raw("\x01\x02\x03\x04\x05", 5);
  const Out inner = ChunkRecord({}, ReturnNilCode(), CHUNK_FLAG_JIT_IR, ir);
  // The option must not affect how many bytes are consumed: with the JIT on or off, the same
  // constants have to come out.
  for (bool jit : {false, true}) {
    SetOption(VM_OPTION_JIT, jit);
    Chunk* chunk = Load(ImageWithConstants(
        {FunctionRecord(0, 0, FN_HAS_JIT_IR | FN_ASYNC, StringRecord("f"), inner), StringRecord("after")}));
    ASSERT_NE(chunk, nullptr) << AllLines();
    ASSERT_EQ(chunk->const_count, 2);
    const FunctionObject* f = FunctionOf(chunk->constants[0]);
    // The IR is stepped over and not kept, whichever way the option is set.
    EXPECT_EQ(f->chunk->ir, nullptr);
    EXPECT_EQ(f->flags, FN_ASYNC) << "a function without kept IR does not claim any";
    // This constant directly follows the function that holds the IR, so it reads correctly only if
    // the cursor stopped at the right byte.
    EXPECT_STREQ(StringText(AsObject(chunk->constants[1])), "after");
    FreeChunk(chunk);
  }
}

TEST_F(PackageTest, ValuesAreRebuilt) {
  // The explicit length keeps the part after the NUL in the record; built from the literal alone,
  // the string would already end at "ab".
  const std::string with_nul("ab\0cd", 5);
  // After the count comes a byte for the element form: 2 for raw 64-bit ints, 1 for raw doubles
  // and 0 for full tagged records. The value 1 << 62 shows that all 64 bits survive.
  Out typed_ints = TagRecord(TYPE_ARRAY).U32(3).U8(2).U64(1).U64(static_cast<uint64_t>(-2)).U64(1ull << 62);
  Out typed_floats = TagRecord(TYPE_ARRAY).U32(2).U8(1).F64(0.5).F64(-1e300);
  Out generic = TagRecord(TYPE_ARRAY).U32(2).U8(0).Add(StringRecord("x")).Add(BoolRecord(1));
  // Keys and values alternate. The second key refers to pool entry 0, so keys are tested both
  // written in place and taken from the pool.
  Out object = TagRecord(TYPE_OBJECT).U32(2).Add(StringRecord("k")).Add(IntRecord(5)).Add(PooledRecord(0))
                   .Add(CharRecord(0x1F600));
  // 20 parameters and 200 locals are both above what the loader keeps, and 0x61 sets more flag
  // bits than the one that should remain.
  const Out function = FunctionRecord(20, 200, 0x61, StringRecord("Fn"), ChunkRecord({}, ReturnNilCode()));
  // The layout is member count, hash of the parent's name, class name, then a kind byte, name and
  // value for each member.
  const Out cls = TagRecord(TYPE_CLASS).U32(2).U64(HashName("Base")).Add(StringRecord("Kid"))
                      .U8(MEMBER_FIELD).Add(StringRecord("size")).Add(IntRecord(3))
                      .U8(MEMBER_METHOD).Add(PooledRecord(0)).Add(function);
  // The order of this list fixes the indexes used below: the function is k[7], the class k[8] and
  // the pooled string k[13]. The hashes stored with "hash" and with the empty string are
  // deliberately wrong.
  Chunk* chunk = Load(PackageImage(MainSection(
      {"shared"}, ChunkRecord({StringRecord(with_nul), StringRecord("hash", 0x1234), StringRecord("", 99), typed_ints,
                               typed_floats, generic, object, function, cls, TagRecord(TYPE_POINTER),
                               TagRecord(TYPE_BLOCK), FloatRecord(-0.0), IntRecord(3), PooledRecord(0)},
                              ReturnNilCode()))));
  ASSERT_NE(chunk, nullptr) << AllLines();
  // An ASSERT because the checks below read up to k[13].
  ASSERT_EQ(chunk->const_count, 14);
  Value* k = chunk->constants;

  // Strings end at their first NUL; stored hashes are never trusted.
  EXPECT_EQ(AsObject(k[0])->length, 2u);
  EXPECT_STREQ(StringText(AsObject(k[0])), "ab");
  // The expected hash is computed from the text with seed 0, so the stored 0x1234 must have been
  // replaced.
  EXPECT_EQ(StringHashOf(AsObject(k[1])), Xxh64("hash", 4, 0));
  EXPECT_EQ(StringHashOf(AsObject(k[2])), Xxh64("", 0, 0));
  EXPECT_EQ(StringHashOf(AsObject(k[13])), Xxh64("shared", 6, 0));

  ASSERT_TRUE(IsArray(k[3]));
  // The flag says how the elements are stored, so it is checked before ArrayInts reads them as raw
  // integers.
  EXPECT_TRUE(AsObject(k[3])->flags & HEAP_INT_ITEMS);
  EXPECT_EQ(AsObject(k[3])->length, 3u);
  EXPECT_EQ(ArrayInts(AsObject(k[3]))[1], -2);
  EXPECT_EQ(ArrayInts(AsObject(k[3]))[2], int64_t(1) << 62);
  EXPECT_TRUE(AsObject(k[4])->flags & HEAP_FLOAT_ITEMS);
  EXPECT_EQ(ArrayFloats(AsObject(k[4]))[1], -1e300);
  EXPECT_EQ(AsObject(k[5])->length, 2u);
  EXPECT_EQ(ArrayValues(AsObject(k[5]))[1], VALUE_TRUE);

  EXPECT_EQ(ValueToInt(MemberGet(k[6], HashName("k"))), 5);
  // Finding the value by the hash of "shared" shows that the pooled key was resolved to its text.
  // The code point needs more than 16 bits, so a shortened char would differ.
  EXPECT_EQ(MemberGet(k[6], HashName("shared")), MakeChar(0x1F600));

  // Parameter and local counts clamped; copy and closure flags cleared.
  const FunctionObject* f = FunctionOf(k[7]);
  EXPECT_EQ(f->param_count, MAX_CALL_ARGUMENTS);
  EXPECT_EQ(f->local_count, 128);
  EXPECT_EQ(f->flags, FN_ASYNC);
  EXPECT_EQ(f->source_function, 0u);
  EXPECT_STREQ(StringText(AsObject(f->name)), "Fn");

  const ClassObject* c = ClassOf(k[8]);
  EXPECT_STREQ(StringText(AsObject(c->name)), "Kid");
  EXPECT_EQ(c->parent_hash, HashName("Base"));
  EXPECT_EQ(c->parent, 0u) << "the parent binds later, by name";
  ASSERT_EQ(c->member_count, 2);
  EXPECT_EQ(c->members[0].kind, MEMBER_FIELD);
  EXPECT_EQ(c->members[0].name_hash, HashName("size"));
  EXPECT_EQ(c->members[1].kind, MEMBER_METHOD);
  EXPECT_EQ(c->members[1].name_hash, HashName("shared"));
  // The method points back to the class it was loaded into; the function record itself holds no
  // such link.
  EXPECT_EQ(FunctionOf(c->members[1].value)->owner_class, k[8]);

  EXPECT_TRUE(IsNil(k[9])) << "a pointer reads as nil";
  EXPECT_TRUE(IsNil(k[10])) << "a block reads as nil";
  EXPECT_TRUE(IsFloat(k[11]));
  // Tested through the sign bit because -0.0 == 0.0 is true, so a plain comparison would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(FloatOf(AsObject(k[11]))));
  EXPECT_TRUE(IsHeapOfType(k[12], TYPE_INT)) << "ints are boxed";
  // Compares the values themselves and not their text: the member's key and the constant have to
  // be the same string object.
  EXPECT_EQ(c->members[1].key, k[13]) << "pooled strings are shared";
  FreeChunk(chunk);
}

TEST_F(PackageTest, CursorPrimitives) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The fields are the data, its size, the start position and the failed flag.
  BytecodeReader r = {bytes, sizeof bytes, 0, 0};
  EXPECT_EQ(ReaderReadU16(&r), 0x0201);
  ReaderSkip(&r, 2);
  EXPECT_EQ(ReaderReadU32(&r), 0x08070605u);
  // Reading zero bytes into a null destination is allowed and must not set the failed flag.
  ReaderReadBytes(&r, nullptr, 0);
  EXPECT_EQ(r.failed, 0u);
  // The position is 8 after reads of 2 and 4 bytes and a skip of 2, so one byte is left where two
  // are needed. The cursor stays there, as the 8/9 in the log line shows.
  EXPECT_EQ(ReaderReadU16(&r), 0) << "short read yields zeros";
  EXPECT_EQ(r.failed, 1u);
  // One byte is still left and would be enough, but the failed flag sticks, so the result is 0 and
  // not 9.
  EXPECT_EQ(ReaderReadU8(&r), 0) << "and so does every later read";
  EXPECT_EQ(CountLines("Unexpected end of buffer while reading bytecode (8/9)"), 1) << AllLines();

  lines_.clear();
  BytecodeReader s = {bytes, sizeof bytes, 4, 0};
  // Bounds are checked from the current position: 4 + 6 = 10 is past the 9 bytes.
  ReaderSkip(&s, 6);
  EXPECT_EQ(CountLines("Skip out of bounds in bytecode buffer (4+6 > 9)"), 1) << AllLines();
  BytecodeReader t = {bytes, sizeof bytes, 0, 0};
  ReaderSeek(&t, 10);
  EXPECT_EQ(CountLines("Seek out of bounds in bytecode buffer (10 > 9)"), 1) << AllLines();
  // Going back to a valid position does not clear the failure, so a caller can test the flag once
  // after a run of reads.
  ReaderSeek(&t, 0);
  EXPECT_EQ(t.failed, 1u);
}

TEST_F(PackageTest, HeaderIsParsed) {
  HeaderFields fields;
  // Longer than the field, to show that the name is cut and still terminated.
  fields.module_name = std::string(40, 'n');
  fields.module_version = 0x02030405;
  std::vector<uint8_t> image = ImageWithConstants({}, fields);
  BytecodeHeader h;
  ASSERT_EQ(ReadBytecodeHeader(image.data(), image.size(), &h), 1);
  EXPECT_EQ(h.magic, BYTECODE_MAGIC);
  EXPECT_EQ(h.module_version, 0x02030405u);
  EXPECT_EQ(std::string(h.module_name), std::string(31, 'n')) << "byte 31 is forced to NUL";
  // The first region starts right at the end of the header and the last bound equals the file
  // size.
  EXPECT_EQ(h.regions[0], 192u);
  EXPECT_EQ(h.regions[5], image.size());
  // One byte less than a full header gives 0, where a successful parse gives 1.
  EXPECT_EQ(ReadBytecodeHeader(image.data(), 191, &h), 0);
}

TEST_F(PackageTest, FileLoader) {
  const std::string path = WritePackageFile(dir_, "p.ksc", ImageWithConstants({IntRecord(1)}));
  BytecodeHeader header;
  Chunk* chunk = LoadBytecodeFile(path.c_str(), &header);
  ASSERT_NE(chunk, nullptr) << AllLines();
  EXPECT_EQ(std::string(header.module_name), "test");
  FreeChunk(chunk);

  lines_.clear();
  // A file that cannot be opened gives null and a log line with its full path, so the caller has
  // only one failure value to test.
  EXPECT_EQ(LoadBytecodeFile((dir_ + "/missing.ksc").c_str(), &header), nullptr);
  EXPECT_EQ(CountLines("Failed to open file: " + dir_ + "/missing.ksc"), 1) << AllLines();
  lines_.clear();
  // One byte short of the header, written to disk, so the file path is shown to end in the same
  // size check as the buffer path.
  const std::string tiny = WritePackageFile(dir_, "tiny.ksc", std::vector<uint8_t>(191, 0));
  EXPECT_EQ(LoadBytecodeFile(tiny.c_str(), &header), nullptr);
  EXPECT_EQ(CountLines("Invalid bytecode file (too small)"), 1) << AllLines();
}

}  // namespace
}  // namespace kestro::test
