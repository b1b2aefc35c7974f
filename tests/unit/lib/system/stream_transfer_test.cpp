// Stream entries that move bytes in bulk, over pipes and files: ReadLine's
// line ends and end of data, the size rules of ReadString and ReadBytes,
// WriteBytes clamping, Copy, and line reads on a regular file that must
// leave the offset just past each line.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/system/stream_fixture.h"

namespace kestro::test {
namespace {

class StreamTransferTest : public StreamTest {};

TEST_F(StreamTransferTest, ReadLineOverAPipe) {
  const std::string long_line(300, 'q');
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;  // as Show renders the results, in order
  };
  const Case cases[] = {
      {"LF", "a\nb\n", {"\"a\"", "\"b\"", "\"\""}},
      {"CRLF", "a\r\nb\r\n", {"\"a\"", "\"b\"", "\"\""}},
      {"CR CR LF keeps one CR", "a\r\r\n", {"\"a\r\"", "\"\""}},
      {"no final LF, then empty", "abc", {"\"abc\"", "\"\"", "\"\""}},
      {"a lone CR at the end stays", "x\r", {"\"x\r\"", "\"\""}},
      {"empty line", "\n\nz", {"\"\"", "\"\"", "\"z\""}},
      {"over 256 bytes", long_line + "\nend", {"\"" + long_line + "\"", "\"end\""}},
      {"nothing at all", "", {"\"\""}},
  };
  for (const Case& c : cases) {
    int w;
    Value r = PipeReader(&w);
    Put(w, c.data);
    close(w);
    raw_.pop_back();
    for (const std::string& want : c.lines) EXPECT_EQ(Run("ReadLine", {r}), want) << c.name;
  }
}

TEST_F(StreamTransferTest, ReadLineOnAFileLeavesTheOffsetPastEachLine) {
  std::string text;
  for (int i = 0; i < 200; i++) text += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  text += std::string(1000, 'x');
  Value f = St("Open", {S(Write("lines", text)), S("r")});
  uint64_t offset = 0;
  for (int i = 0; i < 200; i++) {
    const std::string want = "line " + std::to_string(i);
    ASSERT_EQ(Run("ReadLine", {f}), "\"" + want + "\"");
    offset += want.size() + (i % 3 ? 1 : 2);
    ASSERT_EQ(Run("Tell", {f}), std::to_string(offset));
  }
  EXPECT_EQ(Run("ReadByte", {f}), std::to_string('x'));
  EXPECT_EQ(AsObject(St("ReadLine", {f}))->length, 999u);
  EXPECT_EQ(Run("ReadLine", {f}), "\"\"");
}

TEST_F(StreamTransferTest, ReadStringAndReadBytesSizes) {
  int w;
  Value r = PipeReader(&w);
  Put(w, "hello world");
  // 0 and anything above 0x10000000 give "" without reading.
  EXPECT_EQ(Run("ReadString", {r, I(0)}), "\"\"");
  EXPECT_EQ(Run("ReadString", {r, I(0x10000001)}), "\"\"");
  EXPECT_EQ(Run("ReadString", {r, I(5)}), "\"hello\"");
  // 0 gives nil; -1 is 2^32-1, capped, and reads to the end of data
  // without allocating gigabytes up front.
  EXPECT_EQ(Run("ReadBytes", {r, I(0)}), "nil");
  close(w);
  raw_.pop_back();
  EXPECT_EQ(Bytes(St("ReadBytes", {r, I(-1)})), " world");
  EXPECT_EQ(Run("ReadBytes", {r, I(4)}), "nil");
  EXPECT_EQ(Run("ReadString", {r, I(4)}), "nil");
  EXPECT_EQ(Run("ReadString", {r, I(0)}), "\"\"");

  // A ReadString of the largest size still reads only what is there.
  Value big = St("Open", {S(Write("big", std::string(100000, 'z'))), S("r")});
  EXPECT_EQ(AsObject(St("ReadString", {big, I(0x10000000)}))->length, 100000u);
  EXPECT_EQ(Run("ReadString", {big, I(1)}), "nil");
}

TEST_F(StreamTransferTest, WriteBytesClampsAndWriteAllCountsElements) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Raw(fds[0]);
  Value out = Wrap(fds[1], STREAM_PIPE);
  struct Case {
    int64_t n;
    const char* result;
    const char* bytes;
  };
  Value bytes = Keep(NewBlock(6, 1));
  std::memcpy(BlockData(AsObject(bytes)), "abcdef", 6);
  const Case cases[] = {{3, "3", "abc"}, {-5, "0", ""}, {0, "0", ""}, {99, "6", "abcdef"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run("WriteBytes", {out, bytes, I(c.n)}), c.result) << c.n;
    EXPECT_EQ(Drain(fds[0]), c.bytes) << c.n;
  }
  // A block's length is its element count, for WriteBytes and WriteAll.
  Value wide = Keep(NewBlock(2, 4));
  std::memcpy(BlockData(AsObject(wide)), "ABCDEFGH", 8);
  EXPECT_EQ(Run("WriteBytes", {out, wide, I(8)}), "2");
  EXPECT_EQ(Drain(fds[0]), "AB");
  EXPECT_EQ(Run("WriteAll", {out, wide}), "true");
  EXPECT_EQ(Drain(fds[0]), "AB");
  EXPECT_EQ(Run("WriteAll", {out, S("")}), "true");
  EXPECT_EQ(Run("WriteBytes", {out, NilValue(), I(1)}), "nil");
  EXPECT_EQ(Run("WriteString", {out, NilValue()}), "false");
}

TEST_F(StreamTransferTest, CopyEmptySourceChunksAndFailures) {
  int w;
  Value empty = PipeReader(&w);
  close(w);
  raw_.pop_back();
  const std::string target = At("copy");
  Value out = St("Open", {S(target), S("w")});
  EXPECT_EQ(Run("Copy", {empty, out}), "true");
  EXPECT_EQ(Slurp(target), "");

  std::string data;
  for (int i = 0; i < 5000; i++) data += static_cast<char>('a' + i % 26);
  Value in = St("Open", {S(Write("source", data)), S("r")});
  EXPECT_EQ(Run("Copy", {in, out, I(7)}), "true");
  EXPECT_EQ(Slurp(target), data);
  // A write that fails ends the copy with false; so does a closed source.
  Value in2 = St("Open", {S(At("source")), S("r")});
  Value read_only = St("Open", {S(At("source")), S("r")});
  EXPECT_EQ(Run("Copy", {in2, read_only}), "false");
  EXPECT_EQ(Run("Close", {in2}), "true");
  EXPECT_EQ(Run("Copy", {in2, out}), "false");
}

}  // namespace
}  // namespace kestro::test
