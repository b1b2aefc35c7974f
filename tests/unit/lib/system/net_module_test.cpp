// The Net module: tables of validation, classification, CIDR parsing and
// membership, and byte conversion; the resolvers on localhost and numeric
// texts; GetLocalIP's steps with loopback route targets injected; and the
// TCP probe against a listening and a closed loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "lib/builtin_fixture.h"
#include "lib/system/net_module.h"
#include "support/vectors.h"

namespace kestro::test {
namespace {

// The module number that goes to Call with an entry name; every test here reaches the Net module
// through it.
constexpr int32_t kNet = 6;

// The tests compare results as the text Show prints, so one string comparison covers booleans,
// numbers, arrays and nil alike. The fixture also undoes the one setting that would outlive a
// test, the route targets.
class NetModuleTest : public BuiltinTest {
 protected:
  std::string N(const char* entry, std::vector<Value> args) { return Show(Call(kNet, entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  void TearDown() override {
    // LocalIPSteps replaces these targets for the whole process, so they are set again here, where
    // it happens even after a failed assertion; otherwise a later test could inherit a loopback or
    // null target.
    SetLocalIPRouteTargets("8.8.8.8", "2001:4860:4860::8888");
    BuiltinTest::TearDown();
  }
  // A loopback TCP listener on a free port; its port.
  static int Listen(int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the struct leaves sin_port at 0, which asks the kernel to pick a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // No test calls accept: the kernel completes connections into the listen backlog, and that is
    // enough for a probe to succeed. A failure returns -1, which the caller's check for a positive
    // port catches.
    if (bind(*fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(*fd, 8) != 0) return -1;
    // Reads back the port the kernel chose; n must hold the size of the struct on entry.
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
};

TEST_F(NetModuleTest, ValidationAndVersion) {
  const struct {
    const char* text;
    const char* ip;
    const char* v4;
    const char* v6;
    const char* version;
  } cases[] = {
      {"10.0.0.1", "true", "true", "false", "4"},
      {"::1", "true", "false", "true", "6"},
      {"::ffff:1.2.3.4", "true", "false", "true", "6"},
      {"300.1.1.1", "false", "false", "false", "0"},
      {"localhost", "false", "false", "false", "0"},
      {"example.com", "false", "false", "false", "0"},
      {"fe80::1%eth0", "false", "false", "false", "0"},
      {"1.2.3", "false", "false", "false", "0"},
      {"", "false", "false", "false", "0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "true", "false", "true", "6"},  // 45 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N("IsValidIP", {S(c.text)}), c.ip) << c.text;
    EXPECT_EQ(N("IsValidIPv4", {S(c.text)}), c.v4) << c.text;
    EXPECT_EQ(N("IsValidIPv6", {S(c.text)}), c.v6) << c.text;
    EXPECT_EQ(N("IPVersion", {S(c.text)}), c.version) << c.text;
  }
  EXPECT_EQ(N("IsValidIP", {NilValue()}), "false");
  EXPECT_EQ(N("IPVersion", {NilValue()}), "0");
  // The explicit length 9 keeps the NUL and the x in the string (7 characters, the NUL, the x);
  // without it the constructor would stop at the NUL and the case would test nothing new.
  EXPECT_EQ(N("IsValidIP", {S(std::string("1.2.3.4\0x", 9))}), "true");  // text ends at its NUL
}

TEST_F(NetModuleTest, Classification) {
  const struct {
    const char* text;
    const char* flags;  // private, loopback, link-local, multicast
  } cases[] = {
      {"10.255.0.1", "P..."}, {"172.16.0.0", "P..."}, {"172.31.255.255", "P..."}, {"172.32.0.1", "...."},
      {"172.15.0.1", "...."}, {"192.168.1.1", "P..."}, {"192.169.0.1", "...."}, {"127.0.0.1", ".L.."},
      {"169.254.1.1", "..N."}, {"169.255.1.1", "...."}, {"224.0.0.1", "...M"}, {"239.255.255.250", "...M"},
      {"240.0.0.1", "...."}, {"::ffff:192.168.1.1", "P..."}, {"::ffff:127.0.0.1", ".L.."},
      {"::ffff:224.0.0.1", "...M"}, {"::ffff:169.254.0.1", "..N."}, {"fd00::1", "P..."}, {"fc00::", "P..."},
      {"fe00::1", "...."}, {"::1", ".L.."}, {"::2", "...."}, {"::", "...."}, {"fe80::1", "..N."},
      {"febf::1", "..N."}, {"fec0::1", "...."}, {"ff02::1", "...M"}, {"bogus", "...."},
  };
  // The order must match the letters in flags, since position i of the string is the answer
  // expected from entries[i].
  const char* entries[] = {"IsPrivate", "IsLoopback", "IsLinkLocal", "IsMulticast"};
  for (const auto& c : cases) {
    for (int i = 0; i < 4; i++) {
      // Only the dot matters, the letters are for the reader: "P..." wants true from IsPrivate and
      // false from the other three.
      const bool want = c.flags[i] != '.';
      EXPECT_EQ(N(entries[i], {S(c.text)}), want ? "true" : "false") << entries[i] << " " << c.text;
    }
  }
  EXPECT_EQ(N("IsPrivate", {NilValue()}), "false");
}

// Networks, netmasks and broadcasts agree with Python's ipaddress.
TEST_F(NetModuleTest, ParseCIDR) {
  const struct {
    const char* text;
    const char* want;  // network prefix version [netmask broadcast], or nil
  } cases[] = {
      {"192.168.1.77/24", "192.168.1.0 24 4 255.255.255.0 192.168.1.255"},
      {"10.1.2.3/0", "0.0.0.0 0 4 0.0.0.0 255.255.255.255"},
      {"10.1.2.3/32", "10.1.2.3 32 4 255.255.255.255 10.1.2.3"},
      {"10.1.2.3/1", "0.0.0.0 1 4 128.0.0.0 127.255.255.255"},
      {"172.20.5.9/12", "172.16.0.0 12 4 255.240.0.0 172.31.255.255"},
      {"10.0.0.0/033", "nil"},
      {"10.0.0.0/0032", "10.0.0.0 32 4 255.255.255.255 10.0.0.0"},
      {"2001:db8::1/32", "2001:db8:: 32 6"},
      {"2001:db8::1/128", "2001:db8::1 128 6"},
      {"2001:db8::1/0", ":: 0 6"},
      {"fe80::1:2:3/65", "fe80:: 65 6"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.0 120 6"},
      {"10.0.0.0", "nil"},
      {"10.0.0.0/33", "nil"},
      {"10.0.0.0/", "nil"},
      {"10.0.0.0/129", "nil"},
      {"::/129", "nil"},
      {"::/99999999999999999999", "nil"},
      {"10.0.0.0/-1", "nil"},
      {"10.0.0.0/2 4", "nil"},
      {"/8", "nil"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/96", "ffff:ffff:ffff:ffff:ffff:ffff:: 96 6"},
      {"fffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/96", "nil"},  // 46-byte address part
      {"host.example/8", "nil"},
  };
  for (const auto& c : cases) {
    Value v = Call(kNet, "ParseCIDR", {S(c.text)});
    std::string got = "nil";
    if (IsObject(v)) {
      got.clear();
      // The order of the keys fixes the order of the words in want.
      for (const char* key : {"network", "prefix", "version", "netmask", "broadcast"}) {
        Value member = MemberGet(v, HashName(key));
        // An IPv6 block has no netmask or broadcast member, so its text ends after the version.
        if (!member) continue;
        if (!got.empty()) got += " ";
        // Drops the quotes Show puts around strings; the numbers have none.
        got += IsString(member) ? Show(member).substr(1, Show(member).size() - 2) : Show(member);
      }
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Every row of the ipaddress table: a block's network (compared as bytes,
// since text forms of mapped addresses differ), prefix, version, netmask
// and broadcast; and membership at both ends, just outside and at random.
TEST_F(NetModuleTest, CidrOracleMatchesPython) {
  const auto rows = ReadVectorRows("net/cidr_oracle.tsv");
  // Without a minimum, an empty or cut-off table would let the loop pass with little or nothing
  // checked.
  ASSERT_GE(rows.size(), 400u);
  for (const auto& r : rows) {
    // Member rows hold an address, a block and the expected answer; the other rows describe a
    // block in seven fields.
    if (r[0] == "member") {
      EXPECT_EQ(N("IpInRange", {S(r[1]), S(r[2])}), r[3]) << r[1] << " in " << r[2];
      continue;
    }
    ASSERT_EQ(r.size(), 7u);
    Value v = Call(kNet, "ParseCIDR", {S(r[1])});
    ASSERT_TRUE(IsObject(v)) << r[1];
    EXPECT_EQ(N("IpToBytes", {MemberGet(v, HashName("network"))}), N("IpToBytes", {S(r[2])})) << r[1];
    EXPECT_EQ(Show(MemberGet(v, HashName("prefix"))), r[3]) << r[1];
    EXPECT_EQ(Show(MemberGet(v, HashName("version"))), r[4]) << r[1];
    const Value netmask = MemberGet(v, HashName("netmask"));
    const Value broadcast = MemberGet(v, HashName("broadcast"));
    // A dash in the table means the member must be absent. Other values get quotes added to match
    // what Show prints.
    EXPECT_EQ(netmask ? Show(netmask) : "-", r[5] == "-" ? "-" : "\"" + r[5] + "\"") << r[1];
    EXPECT_EQ(broadcast ? Show(broadcast) : "-", r[6] == "-" ? "-" : "\"" + r[6] + "\"") << r[1];
  }
}

// Address and block must be of the same family, so even ::/0 does not contain 10.1.2.3. A block
// without a prefix contains nothing, not even its own address.
TEST_F(NetModuleTest, IpInRange) {
  const struct {
    const char* address;
    const char* block;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", "true"},     {"11.1.2.3", "10.0.0.0/8", "false"},
      {"10.1.2.3", "::/0", "false"},          {"::1", "0.0.0.0/0", "false"},
      {"8.8.8.8", "0.0.0.0/0", "true"},       {"192.168.1.255", "192.168.1.0/24", "true"},
      {"192.168.2.0", "192.168.1.0/24", "false"}, {"10.0.0.1", "10.0.0.1/32", "true"},
      {"10.0.0.2", "10.0.0.1/32", "false"},   {"2001:db8::ffff", "2001:db8::/32", "true"},
      {"2001:db9::", "2001:db8::/32", "false"}, {"::1", "::1/128", "true"},
      {"10.0.0.1", "10.0.0.0", "false"},      {"bogus", "10.0.0.0/8", "false"},
      {"10.0.0.1", "10.0.0.0/", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(N("IpInRange", {S(c.address), S(c.block)}), c.want) << c.address << " " << c.block;
  EXPECT_EQ(N("IpInRange", {NilValue(), S("10.0.0.0/8")}), "false");
}

TEST_F(NetModuleTest, BytesConversions) {
  EXPECT_EQ(N("IpToBytes", {S("127.0.0.1")}), "[127, 0, 0, 1]");
  EXPECT_EQ(N("IpToBytes", {S("::ffff:1.2.3.4")}), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 1, 2, 3, 4]");
  EXPECT_EQ(N("IpToBytes", {S("nope")}), "nil");
  EXPECT_EQ(N("IpToBytes", {NilValue()}), "nil");
  EXPECT_EQ(N("BytesToIP", {Arr({I(127), I(0), I(0), I(1)})}), "\"127.0.0.1\"");
  EXPECT_EQ(N("BytesToIP", {Arr({I(127), I(0), I(0), I(1), I(5)})}), "nil");
  // 383 is 256 + 127 and leaves 127; -256 and 256 both leave 0.
  EXPECT_EQ(N("BytesToIP", {Arr({I(383), I(-256), I(256), I(1)})}), "\"127.0.0.1\"");  // low 8 bits
  // Floats are truncated, 10.9 to 10, and elements that are not numbers count as 0.
  EXPECT_EQ(N("BytesToIP", {Arr({F(10.9), S("x"), NilValue(), I(2)})}), "\"10.0.0.2\"");
  // Int and float arrays keep their elements in storage of their own, unlike the mixed arrays
  // above, so each kind needs its own case.
  Value ints = Keep(NewIntArray(4));
  Value floats = Keep(NewFloatArray(4));
  for (uint32_t i = 0; i < 4; i++) {
    // Gives 192, 448, 704 and 960, which all have 192 as their low byte.
    ArrayInts(AsObject(ints))[i] = 192 + 256 * i;
    ArrayFloats(AsObject(floats))[i] = 1.5 + i;
  }
  EXPECT_EQ(N("BytesToIP", {ints}), "\"192.192.192.192\"");
  EXPECT_EQ(N("BytesToIP", {floats}), "\"1.2.3.4\"");
  // Sixteen elements make an IPv6 address; the expected ::1 relies on a new array's other elements
  // being zero.
  Value sixteen = Keep(NewIntArray(16));
  ArrayInts(AsObject(sixteen))[15] = 1;
  EXPECT_EQ(N("BytesToIP", {sixteen}), "\"::1\"");
  EXPECT_EQ(N("BytesToIP", {Arr({})}), "nil");
  EXPECT_EQ(N("BytesToIP", {NilValue()}), "nil");
}

TEST_F(NetModuleTest, Resolvers) {
  // Searches for the address instead of comparing the whole list, because localhost may have
  // further addresses on some machines.
  EXPECT_NE(N("ResolveIPv4", {S("localhost")}).find("\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(N("ResolveDNS", {S("localhost")}).find("\"127.0.0.1\""), std::string::npos);
  EXPECT_EQ(N("ResolveDNS", {S("127.0.0.1")}), "[\"127.0.0.1\"]");
  EXPECT_EQ(N("ResolveIPv6", {S("::1")}), "[\"::1\"]");
  const struct {
    const char* entry;
    const char* host;
  } empty[] = {{"ResolveDNS", ""}, {"ResolveIPv4", "::1"}, {"ResolveIPv6", "127.0.0.1"}, {"ResolveIPv4", ""}};
  // A numeric address of the other family gives an empty array, not nil.
  for (const auto& c : empty) EXPECT_EQ(N(c.entry, {S(c.host)}), "[]") << c.entry << " " << c.host;
  EXPECT_EQ(N("ResolveDNS", {NilValue()}), "[]");
  EXPECT_EQ(N("ReverseDNS", {S("x")}), "nil");
  EXPECT_EQ(N("ReverseDNS", {NilValue()}), "nil");
  // The name depends on the machine's configuration, so only its presence is checked.
  EXPECT_NE(N("ReverseDNS", {S("127.0.0.1")}), "nil");
  EXPECT_NE(N("GetHostname", {}), "nil");
}

TEST_F(NetModuleTest, LocalIPSteps) {
  // A null target leaves that family's step out, so each call tests one step.
  SetLocalIPRouteTargets("127.0.0.1", nullptr);
  EXPECT_EQ(N("GetLocalIP", {}), "\"127.0.0.1\"");
  SetLocalIPRouteTargets(nullptr, "::1");
  const std::string v6 = N("GetLocalIP", {});
  // Without IPv6 on the machine the host-name step answers.
  if (v6 != "\"::1\"") {
    EXPECT_EQ(N("IsValidIPv4", {S(v6.substr(1, v6.size() - 2))}), "true") << v6;
  }
  // Text that does not parse leaves no usable route target, so the answer must come from the host
  // name, or be nil where that gives no address.
  SetLocalIPRouteTargets("not an address", nullptr);
  const std::string fallback = N("GetLocalIP", {});
  if (fallback != "nil") {
    EXPECT_EQ(N("IsValidIPv4", {S(fallback.substr(1, fallback.size() - 2))}), "true");
  }
}

TEST_F(NetModuleTest, IsReachable) {
  int listener;
  const int port = Listen(&listener);
  ASSERT_GT(port, 0);
  int gone;
  // Closing this listener yields a port that was free a moment ago and differs from the first one,
  // which is still open.
  const int closed = Listen(&gone);
  close(gone);
  EXPECT_EQ(N("IsReachable", {S("127.0.0.1"), I(port)}), "true");
  // The low 32 bits of 1 << 40 are all zero, so a value cut to 32 bits would turn into 0 instead
  // of a large limit.
  EXPECT_EQ(N("IsReachable", {S("localhost"), I(port), I(int64_t{1} << 40)}), "true");  // capped, not wrapped
  EXPECT_EQ(N("IsReachable", {S("127.0.0.1"), I(closed), I(500)}), "false");
  EXPECT_EQ(N("IsReachable", {S("127.0.0.1"), I(closed), I(0)}), "false");
  EXPECT_EQ(N("IsReachable", {S("127.0.0.1"), I(closed), I(-5)}), "false");
  EXPECT_EQ(N("IsReachable", {S(""), I(port)}), "false");
  EXPECT_EQ(N("IsReachable", {NilValue(), I(port)}), "false");
  close(listener);
}

}  // namespace
}  // namespace kestro::test
