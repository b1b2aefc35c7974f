// Stream entries over files, FIFOs and the standard streams: the open
// modes, Peek, positions and sizes, ReadAll limits, closing twice, what a
// FIFO opened as a file must not lose, nil in every stream slot, close-on-
// exec descriptors and the finaliser's closes, and the kestro host reading
// its standard input through the module.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/error.h"
#include "lib/system/stream_fixture.h"

namespace kestro::test {
namespace {

// Runs the Stream module's entries by name on real files, FIFOs and pipes and compares the shown
// results with literal text. Failure usually shows as nil or false, and TakePendingCode tells
// whether an error was raised as well, with -1 for none. Within a test the steps build on each
// other, since file contents and stream positions carry over from line to line. OpenDescriptors
// serves the leak test, which compares counts taken before and after. Tests that need a writer
// thread or a child process are skipped under the emulator.
class StreamFilesTest : public StreamTest {
 protected:
  static int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    // The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
    // between two calls means anything.
    closedir(d);
    return n;
  }
};

TEST_F(StreamFilesTest, OpenModes) {
  const std::string p = Write("modes", "0123456789");
  Value r = St("Open", {S(p), S("r")});
  EXPECT_EQ(Run("ReadString", {r, I(3)}), "\"012\"");
  EXPECT_EQ(Run("WriteString", {r, S("x")}), "false");

  // Append mode keeps the ten bytes and writes after them.
  Value a = St("Open", {S(p), S("a")});
  EXPECT_EQ(Run("WriteString", {a, S("AB")}), "true");
  EXPECT_EQ(Slurp(p), "0123456789AB");

  // "rw" keeps the contents and starts at offset 0. Reads and writes share one position: "zz"
  // moves it to 2, so the next three bytes are "234".
  Value rw = St("Open", {S(p), S("rw")});
  EXPECT_EQ(Run("WriteString", {rw, S("zz")}), "true");
  EXPECT_EQ(Run("ReadString", {rw, I(3)}), "\"234\"");
  EXPECT_EQ(Slurp(p), "zz23456789AB");
  EXPECT_NE(Run("Open", {S(At("made-rw")), S("rw")}), "nil");
  EXPECT_TRUE(Exists(At("made-rw")));

  Value w = St("Open", {S(p), S("w")});
  // Opening with "w" has already emptied the file, before anything is written.
  EXPECT_EQ(Slurp(p), "");
  EXPECT_EQ(Run("ReadString", {w, I(1)}), "nil");
  struct stat st;
  ASSERT_EQ(stat(At("made-rw").c_str(), &st), 0);
  // Only the owner's bits are checked, because the umask may clear those of group and others.
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // Any other mode raises error 3; a missing file, a nil path or a path
  // with a NUL inside give nil.
  for (const char* bad : {"x", "", "R", "r+", "rw\x01"}) {
    EXPECT_EQ(Run("Open", {S(p), S(bad)}), "nil") << bad;
    // Taking the code also clears it, so each round sees only the error of its own Open.
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << bad;
  }
  // A nil mode is an invalid argument and raises, whereas the nil path further down only gives
  // nil.
  EXPECT_EQ(Run("Open", {S(p), NilValue()}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(Run("Open", {S(At("missing/file")), S("r")}), "nil");
  EXPECT_EQ(Run("Open", {NilValue(), S("r")}), "nil");
  // The explicit length 3 keeps the NUL in the string. Passed on as a C string, the path would end
  // there and name p itself.
  EXPECT_EQ(Run("Open", {S(p + std::string("\0.x", 3)), S("w")}), "nil");
  // One check covers the three opens above, none of which may raise.
  EXPECT_EQ(TakePendingCode(), -1);
}

TEST_F(StreamFilesTest, PeekSeekTellSizeTruncateAndClose) {
  Value f = St("Open", {S(Write("pos", "abcdefgh")), S("rw")});
  EXPECT_EQ(Run("Seek", {f, I(3)}), "true");
  EXPECT_EQ(Run("Peek", {f}), std::to_string('d'));
  // Still 3: Peek returned the 'd' without moving, and the ReadByte below gets the same byte.
  EXPECT_EQ(Run("Tell", {f}), "3");
  EXPECT_EQ(Run("ReadByte", {f}), std::to_string('d'));
  // Whence 2 counts from the end: 8 - 2 = 6. Whence 1, used next, counts from the current
  // position: 6 - 1 = 5.
  EXPECT_EQ(Run("Seek", {f, I(-2), I(2)}), "true");
  EXPECT_EQ(Run("Tell", {f}), "6");
  EXPECT_EQ(Run("Seek", {f, I(-1), I(1)}), "true");
  EXPECT_EQ(Run("Tell", {f}), "5");
  // Without a whence the offset counts from the start, and a target before the start is refused.
  EXPECT_EQ(Run("Seek", {f, I(-1)}), "false");
  EXPECT_EQ(Run("Seek", {f, I(1), I(7)}), "true");  // any other whence: from the start
  EXPECT_EQ(Run("Tell", {f}), "1");
  EXPECT_EQ(Run("Size", {f}), "8");
  EXPECT_EQ(Run("Truncate", {f, I(-1)}), "false");
  EXPECT_EQ(Run("Truncate", {f, I(4)}), "true");
  EXPECT_EQ(Run("Size", {f}), "4");
  EXPECT_EQ(Run("Seek", {f, I(0), I(2)}), "true");
  EXPECT_EQ(Run("Peek", {f}), "nil");  // end of data
  EXPECT_EQ(Run("Flush", {f}), "true");
  EXPECT_EQ(Run("IsOpen", {f}), "true");
  EXPECT_EQ(Run("Close", {f}), "true");
  // Closing a closed stream succeeds, and so does flushing it; entries that need an open
  // descriptor give nil.
  EXPECT_EQ(Run("Close", {f}), "true");
  EXPECT_EQ(Run("IsOpen", {f}), "false");
  EXPECT_EQ(Run("Flush", {f}), "true");
  EXPECT_EQ(Run("Peek", {f}), "nil");
  EXPECT_EQ(Run("Tell", {f}), "nil");
}

TEST_F(StreamFilesTest, ReadAllLimits) {
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += static_cast<char>('0' + i % 10);
  const std::string p = Write("hundred", hundred);
  EXPECT_EQ(Bytes(St("ReadAll", {St("Open", {S(p), S("r")}), I(10)})), hundred.substr(0, 10));
  // The third argument must not change the result: still ten bytes, not five.
  EXPECT_EQ(Bytes(St("ReadAll", {St("Open", {S(p), S("r")}), I(10), I(5)})), hundred.substr(0, 10));
  EXPECT_EQ(Bytes(St("ReadAll", {St("Open", {S(p), S("r")})})), hundred);
  // A negative limit reads nothing and gives an empty block rather than nil.
  Value none = St("ReadAll", {St("Open", {S(p), S("r")}), I(-4)});
  ASSERT_TRUE(IsBlock(none));
  EXPECT_EQ(AsObject(none)->length, 0u);
  std::string big(100000, 'b');
  EXPECT_EQ(Bytes(St("ReadAll", {St("Open", {S(Write("big", big)), S("r")})})), big);
}

TEST_F(StreamFilesTest, FifoOpenedAsAFileLosesNothing) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a writer thread, which hangs under qemu-user";
  const std::string fifo = At("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR does not wait for a peer either, so one thread can open
  // both ends.
  int writer = open(fifo.c_str(), O_RDWR);  // a writer, so that the open below does not wait
  ASSERT_GE(writer, 0);
  Value r = St("Open", {S(fifo), S("r")});
  ASSERT_NE(Show(r), "nil");
  Put(writer, "kq");
  // Peek cannot give a FIFO's byte back: nil, and the byte stays.
  EXPECT_EQ(Run("Peek", {r}), "nil");
  EXPECT_EQ(Run("ReadByte", {r}), std::to_string('k'));
  // Flushing a stream opened for reading must not discard waiting input; the 'q' has to reach
  // ReadAll.
  EXPECT_EQ(Run("Flush", {r}), "true");
  // Written in pieces with pauses: ReadAll waits for the end of data
  // rather than stopping at the first short read.
  std::thread feed([writer] {
    for (int i = 0; i < 4; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::string piece = "piece" + std::to_string(i);
      if (write(writer, piece.data(), piece.size()) < 0) break;
    }
    // This is the only write end, so closing it is what gives ReadAll its end of data. It is also
    // reached after a failed write, so the reader is not left waiting.
    close(writer);
  });
  // Runs while the thread is still writing; joining first would leave nothing for ReadAll to wait
  // for.
  Value all = St("ReadAll", {r});
  feed.join();
  EXPECT_EQ(Bytes(all), "qpiece0piece1piece2piece3");
}

TEST_F(StreamFilesTest, NilAndOtherNonStreamsActAsClosedStreams) {
  const Value nil = NilValue();
  struct Case {
    const char* entry;
    std::vector<Value> args;
    const char* result;
  };
  Value block = Keep(NewBlock(4, 1));
  // Close and Flush report true because there is nothing left to do, while the other entries give
  // nil or false. Writing an empty string is false as well: the missing stream counts, not the
  // length. LastError stands last, so its 0 shows that none of the calls before it left an error
  // behind.
  const std::vector<Case> cases = {
      {"Close", {nil}, "true"},          {"Flush", {nil}, "true"},
      {"IsOpen", {nil}, "false"},        {"ReadByte", {nil}, "nil"},
      {"WriteByte", {nil, I(1)}, "false"}, {"ReadString", {nil, I(3)}, "nil"},
      {"WriteString", {nil, S("x")}, "false"}, {"WriteString", {nil, S("")}, "false"},
      {"Seek", {nil, I(0)}, "false"},    {"Tell", {nil}, "nil"},
      {"Copy", {nil, nil}, "false"},     {"ReadAll", {nil}, "nil"},
      {"WriteAll", {nil, block}, "false"}, {"ReadLine", {nil}, "nil"},
      {"WriteBytes", {nil, block, I(2)}, "nil"}, {"ReadBytes", {nil, I(2)}, "nil"},
      {"ReadU8", {nil}, "nil"},          {"ReadU16", {nil, nil}, "nil"},
      {"ReadU32", {nil}, "nil"},         {"ReadU64", {nil}, "nil"},
      {"WriteU8", {nil, I(1)}, "false"}, {"WriteU16", {nil, I(1), nil}, "false"},
      {"WriteU32", {nil, I(1)}, "false"}, {"WriteU64", {nil, I(1)}, "false"},
      {"Peek", {nil}, "nil"},            {"Size", {nil}, "nil"},
      {"Truncate", {nil, I(0)}, "false"}, {"ReadI8", {nil}, "nil"},
      {"ReadI16", {nil}, "nil"},         {"ReadI32", {nil}, "nil"},
      {"ReadI64", {nil}, "nil"},         {"ReadF32", {nil}, "nil"},
      {"ReadF64", {nil}, "nil"},         {"WriteF32", {nil, F(1.5)}, "false"},
      {"WriteF64", {nil, I(2)}, "false"}, {"ReadVarint", {nil}, "nil"},
      {"WriteVarint", {nil, I(5)}, "false"}, {"LastError", {}, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), c.result) << c.entry;
    // A non-stream is answered by the result alone, without an error raised.
    EXPECT_EQ(TakePendingCode(), -1) << c.entry;
  }
  // Nil data or a nil count: nothing is written, nothing crashes.
  Value f = St("Open", {S(At("nil-data")), S("w")});
  EXPECT_EQ(Run("WriteAll", {f, nil}), "false");
  // Nil data gives nil, but a real block with a nil count is a valid write of 0 bytes.
  EXPECT_EQ(Run("WriteBytes", {f, nil, nil}), "nil");
  EXPECT_EQ(Run("WriteBytes", {f, block, nil}), "0");
  EXPECT_EQ(Run("Copy", {f, nil}), "false");
}

TEST_F(StreamFilesTest, TlsEntriesWithoutAPeerGiveNeutralResults) {
  struct Case {
    const char* entry;
    std::vector<Value> args;
    const char* result;
  };
  const Value nil = NilValue();
  // The order of the rows matters: TlsLastError reads the message left by the failed connection to
  // port 0 just before it.
  const std::vector<Case> cases = {
      {"ConnectTls", {S("localhost"), I(0)}, "nil"},      {"TlsLastError", {}, "\"tcp connect failed\""},
      {"ConnectTls", {nil, I(443), nil}, "nil"},          {"AcceptTls", {nil, nil}, "nil"},
      {"TlsServerAvailable", {}, "true"},                 {"TlsPeerCert", {nil}, "nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), c.result) << c.entry;
    EXPECT_EQ(TakePendingCode(), -1) << c.entry << " raises nothing";
  }
  // Pins the table's layout. Indexes start at 0, so the last of 64 entries is 63; inserting or
  // moving an entry before these shifts them.
  EXPECT_EQ(BuiltinModuleTable[kStream]->count, 64u);
  EXPECT_EQ(FindBuiltinIndex(kStream, "TlsPeerCert"), 63);
  EXPECT_EQ(FindBuiltinIndex(kStream, "ReadVarint"), 51);
}

TEST_F(StreamFilesTest, DroppedStreamsCloseTheirDescriptors) {
  const std::string p = Write("drop", "x");
  const int before = OpenDescriptors();
  // Odd rounds add a pipe, so both kinds of descriptor are covered. At this number of rounds even
  // one leaked descriptor per round would pass the usual process limit, and Open would then fail.
  for (int i = 0; i < 10000; i++) {
    Value f = Call(kStream, "Open", {S(p), S("r")});
    ASSERT_TRUE(IsHeapOfType(f, TYPE_STREAM)) << i;
    if (i % 2) {
      Value pair = Call(kStream, "Pipe", {});
      ASSERT_TRUE(IsArray(pair));
    }
    Value in = Call(kStream, "Stdin", {});
    ASSERT_TRUE(IsHeapOfType(in, TYPE_STREAM));
    // Release what the fixture keeps so far, as a script dropping them.
    for (Value v : owned_) ReleaseValue(v);
    // Cleared so that the next round does not release the same values a second time.
    owned_.clear();
  }
  // Equality works both ways: a leak raises the count, and a dropped Stdin stream that closed the
  // process's own input would lower it.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(StreamFilesTest, ChildProcessesSeeNoModuleDescriptor) {
  if (UnderEmulator()) GTEST_SKIP() << "child processes do not run under qemu-user";
  Value pair = St("Pipe", {});
  std::vector<int> fds = {Fd(St("Open", {S(Write("cloexec", "x")), S("r")})), Fd(St("Stdout", {})),
                          Fd(ArrayGetElement(pair, 0)), Fd(ArrayGetElement(pair, 1))};
  // Balances the ArrayGetElement calls made while filling fds. The array still holds both streams,
  // so the pipe's ends stay open until the child has run.
  ReleaseValue(ArrayGetElement(pair, 0));
  ReleaseValue(ArrayGetElement(pair, 1));
  // The child looks up each number in its own descriptor table, where only descriptors without
  // close-on-exec survive. A leak adds a line such as "leaked 7", and the final "done" shows that
  // the loop ran to its end.
  std::string command = "for n in";
  for (int fd : fds) command += " " + std::to_string(fd);
  command += "; do [ -e /proc/self/fd/$n ] && echo leaked $n; done; echo done";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[128];
  std::string out;
  while (std::fgets(line, sizeof line, child)) out += line;
  // The last echo sets the exit status, so a leak appears in the text compared below, not here.
  EXPECT_EQ(pclose(child), 0);
  EXPECT_EQ(out, "done\n");
}

TEST_F(StreamFilesTest, KestroHostReadsItsStandardInput) {
  if (UnderEmulator()) GTEST_SKIP() << "child processes do not run under qemu-user";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  self[n] = '\0';
  std::string host = self;
  // Replaces the last component of the test's own path: /build/tests becomes /build/kestro.
  host = host.substr(0, host.rfind('/')) + "/kestro";
  if (access(host.c_str(), X_OK) != 0) GTEST_SKIP() << "no kestro host beside the test binary";
  // ReadLine must take only the first line, or Copy would lose part of the rest. WriteU16 with
  // true writes the high byte first, so 0x4241 comes out as "BA".
  const std::string script = Write("echo.ks",
                                   "fn Main() {\n"
                                   "    let i = Stream.Stdin();\n"
                                   "    let o = Stream.Stdout();\n"
                                   "    let first = Stream.ReadLine(i);\n"
                                   "    Stream.WriteString(o, \"first [\" + first + \"]\\n\");\n"
                                   "    Stream.WriteU16(o, 0x4241, true);\n"
                                   "    Stream.WriteString(o, \"\\n\");\n"
                                   "    Console.WriteLine(Stream.Copy(i, o));\n"
                                   "    Stream.Close(i);\n"
                                   "    Stream.Close(o);\n"
                                   "    Console.WriteLine(\"still \", Stream.IsOpen(o));\n"
                                   "    return 0;\n"
                                   "}\n");
  // The three lines end in "\r\n", in "\n" and in nothing. ReadLine drops the "\r\n"; Copy passes
  // the rest unchanged, so the "true" printed for it follows "three" directly.
  const std::string input = Write("input", "one\r\ntwo\nthree");
  // The cat on either side makes both the host's input and its output a pipe.
  const std::string command = "cat '" + input + "' | '" + host + "' '" + script + "' | cat";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char chunk[256];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, child)) > 0) out.append(chunk, got);
  // A pipeline's status is that of its last command, here cat; the host's work is judged by the
  // output.
  EXPECT_EQ(pclose(child), 0);
  // Console output after the streams: closing them left descriptor 1 open.
  EXPECT_EQ(out, "first [one]\nBA\ntwo\nthreetrue\nstill false\n");
}

}  // namespace
}  // namespace kestro::test
