// The binary codecs, both ways through a pipe, from one table whose fixed-
// width bytes are what Python's struct.pack gives (the varints are LEB128
// by hand): byte orders, sign and zero extension, F32 rounding, U64 from
// 2^63, the tenth-byte rules and short reads, and that each read consumes
// exactly its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/system/stream_fixture.h"

namespace kestro::test {
namespace {

enum Way { BOTH, WRITE_ONLY, READ_ONLY };
enum Order { NO_FLAG = -1, LITTLE = 0, BIG = 1 };

struct CodecCase {
  const char* member;  // "U16": ReadU16 and WriteU16
  Order order;
  Way way;
  const char* value;   // an int, a float (with '.', "inf" or "nan") or nil
  const char* hex;     // the bytes on the stream
};

const CodecCase kCases[] = {
    {"Byte", NO_FLAG, BOTH, "200", "c8"},
    {"U8", NO_FLAG, BOTH, "255", "ff"},
    {"U8", NO_FLAG, WRITE_ONLY, "-1", "ff"},
    {"Byte", NO_FLAG, WRITE_ONLY, "258", "02"},
    {"I8", NO_FLAG, READ_ONLY, "-128", "80"},
    {"I8", NO_FLAG, READ_ONLY, "127", "7f"},
    {"U16", LITTLE, BOTH, "513", "0102"},        // struct.pack('<H', 513)
    {"U16", BIG, BOTH, "258", "0102"},           // struct.pack('>H', 258)
    {"U16", NO_FLAG, WRITE_ONLY, "70000", "7011"},
    {"I16", LITTLE, READ_ONLY, "-32768", "0080"},
    {"I16", BIG, READ_ONLY, "-2", "fffe"},
    {"U32", LITTLE, BOTH, "4294967295", "ffffffff"},
    {"I32", LITTLE, READ_ONLY, "-1", "ffffffff"},
    {"I32", BIG, READ_ONLY, "-123456789", "f8a432eb"},  // struct.pack('>i', -123456789)
    {"U32", BIG, WRITE_ONLY, "-123456789", "f8a432eb"},
    {"U64", LITTLE, BOTH, "-1", "ffffffffffffffff"},
    {"I64", LITTLE, READ_ONLY, "-1", "ffffffffffffffff"},
    {"U64", LITTLE, BOTH, "-9223372036854775808", "0000000000000080"},  // struct.pack('<Q', 2**63)
    {"U64", BIG, BOTH, "72623859790382856", "0102030405060708"},
    {"I64", BIG, READ_ONLY, "-2", "fffffffffffffffe"},
    {"F32", NO_FLAG, WRITE_ONLY, "0.1", "cdcccc3d"},  // struct.pack('<f', 0.1)
    {"F32", LITTLE, READ_ONLY, "0.10000000149011612", "cdcccc3d"},
    {"F32", BIG, BOTH, "-2.5", "c0200000"},
    {"F32", LITTLE, WRITE_ONLY, "1e39", "0000807f"},  // beyond the float range: infinity
    {"F32", LITTLE, WRITE_ONLY, "7", "0000e040"},     // an int is converted
    {"F64", BIG, BOTH, "1.5", "3ff8000000000000"},
    {"F64", LITTLE, BOTH, "inf", "000000000000f07f"},
    {"Varint", NO_FLAG, BOTH, "0", "00"},
    {"Varint", NO_FLAG, BOTH, "2", "02"},
    {"Varint", NO_FLAG, BOTH, "127", "7f"},
    {"Varint", NO_FLAG, BOTH, "128", "8001"},
    {"Varint", NO_FLAG, BOTH, "12857", "b964"},
    {"Varint", NO_FLAG, BOTH, "300", "ac02"},
    {"Varint", NO_FLAG, BOTH, "-1", "ffffffffffffffffff01"},
    {"Varint", NO_FLAG, BOTH, "-9223372036854775808", "80808080808080808001"},
    {"Varint", NO_FLAG, READ_ONLY, "-9223372036854775808", "8080808080808080807f"},  // tenth byte: bit 63 only
    {"Varint", NO_FLAG, READ_ONLY, "0", "80808080808080808002"},
    {"Varint", NO_FLAG, READ_ONLY, "nil", "80808080808080808080"},  // the tenth byte may not continue
    {"Varint", NO_FLAG, READ_ONLY, "5", "8500"},  // a redundant zero group
    // Short reads give nil and consume what was there.
    {"Varint", NO_FLAG, READ_ONLY, "nil", "8080"},
    {"Varint", NO_FLAG, READ_ONLY, "nil", ""},
    {"U32", LITTLE, READ_ONLY, "nil", "0102"},
    {"F64", BIG, READ_ONLY, "nil", "3ff80000000000"},
    {"U8", NO_FLAG, READ_ONLY, "nil", ""},
};

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

std::string Unhex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

bool IsFloatText(const std::string& v) {
  return v.find('.') != std::string::npos || v.find('e') != std::string::npos || v == "inf" || v == "nan";
}

class StreamCodecsTest : public StreamTest {
 protected:
  Value ValueOf(const std::string& text) {
    if (text == "nil") return NilValue();
    if (IsFloatText(text)) return F(std::strtod(text.c_str(), nullptr));
    return I(std::strtoll(text.c_str(), nullptr, 10));
  }
  static std::string Text(Value v) {
    if (!IsFloat(v)) return Show(v);
    const double d = ValueToFloat(v);
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    return buffer;
  }
};

TEST_F(StreamCodecsTest, MembersBothWaysThroughAPipe) {
  for (const CodecCase& c : kCases) {
    const std::string label = std::string(c.member) + " " + c.value + " " + c.hex;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Raw(fds[0]);
    Value w = Wrap(fds[1], STREAM_PIPE);
    if (c.way != READ_ONLY) {
      const std::string entry = std::string("Write") + c.member;
      std::vector<Value> args = {w, ValueOf(c.value)};
      if (c.order != NO_FLAG) args.push_back(MakeBool(c.order == BIG));
      EXPECT_EQ(Run(entry.c_str(), args), "true") << label;
      EXPECT_EQ(Hex(Drain(fds[0])), c.hex) << label;
    }
    if (c.way != WRITE_ONLY) {
      // A whole value is followed by a marker byte it must not take; a
      // short one by the end of data, and its bytes are consumed.
      const bool short_value = std::string(c.value) == "nil";
      int in[2];
      ASSERT_EQ(pipe(in), 0);
      Raw(in[0]);
      Value r = Wrap(dup(in[0]), STREAM_PIPE);
      Put(in[1], Unhex(c.hex) + (short_value ? "" : "!"));
      close(in[1]);
      const std::string entry = std::string("Read") + c.member;
      std::vector<Value> args = {r};
      if (c.order != NO_FLAG) args.push_back(MakeBool(c.order == BIG));
      EXPECT_EQ(Text(St(entry.c_str(), args)), c.value) << label;
      EXPECT_EQ(Drain(in[0]), short_value ? "" : "!") << label;
    }
  }
}

TEST_F(StreamCodecsTest, OrderFlag) {
  struct Case {
    Value flag;
    const char* result;
  };
  const Case cases[] = {{MakeBool(false), "513"}, {NilValue(), "513"}, {MakeBool(true), "258"}};
  for (const Case& c : cases) {
    int w;
    Value r = PipeReader(&w);
    Put(w, "\x01\x02");
    EXPECT_EQ(Run("ReadU16", {r, c.flag}), c.result) << Show(c.flag);
  }
  int w;
  Value r = PipeReader(&w);
  Put(w, "\x01\x02\x03\x04");
  EXPECT_EQ(Run("ReadU16", {r}), "513");
  EXPECT_EQ(Run("ReadU16", {r, MakeBool(true)}), "772");
}

TEST_F(StreamCodecsTest, WriteU8IsOneWriteCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Raw(fds[0]);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  Value w = Wrap(fds[1], STREAM_PIPE);
  // Fill the pipe: WriteU8 then fails at once rather than waiting.
  const std::string chunk(4096, 'f');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  while (write(fds[1], "f", 1) > 0) {
  }
  EXPECT_EQ(Run("WriteU8", {w, I(1)}), "false");
  Drain(fds[0]);
  EXPECT_EQ(Run("WriteU8", {w, I(0x141)}), "true");
  EXPECT_EQ(Hex(Drain(fds[0])), "41");
}

}  // namespace
}  // namespace kestro::test
