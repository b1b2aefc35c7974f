// The Net module's address entries (validation, byte conversion,
// classification, CIDR parsing and membership) and its entry table.
// Texts go through inet_pton/inet_ntop; IPv4-mapped IPv6 addresses are
// classified by the IPv4 rules.
#include "lib/system/net_module.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// A parsed address: 4 or 16 bytes in network order.
struct Address {
  // An IPv4 address fills the first 4 bytes and leaves the rest unset, so readers must go by
  // version.
  uint8_t bytes[16];
  int version;  // 4 or 6
};

// An address text of up to 45 bytes (a nil or longer text is not one).
bool ParseAddressText(const char* text, size_t n, Address* out) {
  // 45 bytes is the longest textual IPv6 form, with a dotted IPv4 tail, and inet_pton needs the
  // NUL after it.
  char copy[46];
  if (n == 0 || n > 45) return false;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  if (inet_pton(AF_INET, copy, out->bytes) == 1) {
    out->version = 4;
    return true;
  }
  if (inet_pton(AF_INET6, copy, out->bytes) == 1) {
    out->version = 6;
    return true;
  }
  return false;
}

// Reads argument i as an address. A missing argument, a non-string and a malformed text all give
// false, and out must not be read then. The text counts up to its first NUL byte.
bool ParseAddressArg(const Value* args, int32_t argc, int32_t i, Address* out) {
  TextArg t;
  if (i >= argc || !StringBytes(args[i], &t)) return false;
  return ParseAddressText(t.bytes, strnlen(t.bytes, t.length), out);
}

// The shared way back to text for 4 or 16 bytes in network order, nil when the conversion fails.
// IPv6 comes out in the short form of inet_ntop, so it may differ from the text a script passed
// in.
Value AddressText(const uint8_t* bytes, int version) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return NilValue();
  return StringFromBytes(text, std::strlen(text));
}

// The IPv4 bytes of an IPv4 or IPv4-mapped address, else null.
const uint8_t* IPv4Of(const Address& a) {
  if (a.version == 4) return a.bytes;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.bytes, kMappedPrefix, 12) == 0 ? a.bytes + 12 : nullptr;
}

// Accepts both families. A missing or non-string argument is answered with false and raises
// nothing.
Value NetIsValidIP(Value* args, int32_t argc) {
  Address a;
  return MakeBool(ParseAddressArg(args, argc, 0, &a));
}
Value NetIsValidIPv4(Value* args, int32_t argc) {
  Address a;
  return MakeBool(ParseAddressArg(args, argc, 0, &a) && a.version == 4);
}
// An IPv4-mapped text counts as IPv6 here, although the class tests treat it as IPv4.
Value NetIsValidIPv6(Value* args, int32_t argc) {
  Address a;
  return MakeBool(ParseAddressArg(args, argc, 0, &a) && a.version == 6);
}
// Gives 4 or 6, and 0 when the argument is not an address.
Value NetIPVersion(Value* args, int32_t argc) {
  Address a;
  return MakeInt(ParseAddressArg(args, argc, 0, &a) ? a.version : 0);
}

Value NetIpToBytes(Value* args, int32_t argc) {
  Address a;
  if (!ParseAddressArg(args, argc, 0, &a)) return NilValue();
  const uint32_t n = a.version == 4 ? 4 : 16;
  Value out = NewArray(n);
  if (!IsArray(out)) return NilValue();
  for (uint32_t i = 0; i < n; i++) ArrayAppend(out, MakeInt(a.bytes[i]), 0);
  return out;
}

Value NetBytesToIP(Value* args, int32_t argc) {
  if (argc < 1 || !IsArray(args[0])) return NilValue();
  // The length alone decides the family; other lengths give nil. This also keeps the copy within
  // the 16 bytes below.
  const uint32_t n = AsObject(args[0])->length;
  if (n != 4 && n != 16) return NilValue();
  uint8_t bytes[16];
  for (uint32_t i = 0; i < n; i++) {
    Value item = ArrayGetElement(args[0], i);
    // Keeps the low 8 bits, so 256 becomes 0 and -1 becomes 255 instead of being refused.
    bytes[i] = static_cast<uint8_t>(ValueToInt(item) & 0xFF);
    // The fetched element is released in the same round, once its number has been read.
    ReleaseValue(item);
  }
  return AddressText(bytes, n == 4 ? 4 : 6);
}

// ---- Classification ----------------------------------------------------------
enum class AddressClass { kPrivate, kLoopback, kLinkLocal, kMulticast };

bool IsInClass(const Address& a, AddressClass c) {
  if (const uint8_t* v4 = IPv4Of(a)) {
    switch (c) {
      case AddressClass::kPrivate:
        return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
      case AddressClass::kLoopback: return v4[0] == 127;
      case AddressClass::kLinkLocal: return v4[0] == 169 && v4[1] == 254;
      // The high four bits 1110 cover first bytes 224 to 239.
      case AddressClass::kMulticast: return (v4[0] & 0xF0) == 0xE0;
    }
    return false;
  }
  const uint8_t* b = a.bytes;
  switch (c) {
    // The two first bytes together form fc00::/7.
    case AddressClass::kPrivate: return b[0] == 0xFC || b[0] == 0xFD;
    case AddressClass::kLoopback: {
      static constexpr uint8_t kZero[15] = {};
      // Just ::1 matches: fifteen zero bytes, then a 1.
      return std::memcmp(b, kZero, 15) == 0 && b[15] == 1;
    }
    // Tests the ten bits of fe80::/10. A second byte of 0x90 gives 0x80 and matches; 0xC0 stays
    // 0xC0 and does not.
    case AddressClass::kLinkLocal: return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    case AddressClass::kMulticast: return b[0] == 0xFF;
  }
  return false;
}

// The address is tested only after it parsed, since it is unset otherwise. False therefore means
// either outside the class or not an address at all.
Value Classify(Value* args, int32_t argc, AddressClass c) {
  Address a;
  return MakeBool(ParseAddressArg(args, argc, 0, &a) && IsInClass(a, c));
}
Value NetIsPrivate(Value* args, int32_t argc) { return Classify(args, argc, AddressClass::kPrivate); }
Value NetIsLoopback(Value* args, int32_t argc) { return Classify(args, argc, AddressClass::kLoopback); }
Value NetIsLinkLocal(Value* args, int32_t argc) { return Classify(args, argc, AddressClass::kLinkLocal); }
Value NetIsMulticast(Value* args, int32_t argc) { return Classify(args, argc, AddressClass::kMulticast); }

// ---- CIDR --------------------------------------------------------------------
// "address/prefix": an address of 1..45 bytes, then decimal digits whose
// value stays within 128 while read, within the family's width.
bool ParseAddressWithPrefix(const Value* args, int32_t argc, int32_t i, Address* out, int* prefix) {
  TextArg t;
  if (i >= argc || !StringBytes(args[i], &t)) return false;
  const size_t n = strnlen(t.bytes, t.length);
  // Splits at the first slash. A second one fails the digit test below.
  const char* slash = static_cast<const char*>(std::memchr(t.bytes, '/', n));
  if (!slash) return false;
  const char* digits = slash + 1;
  const char* end = t.bytes + n;
  if (digits == end) return false;
  int value = 0;
  for (const char* p = digits; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Stops the number at its first value above 128, so a long run of digits cannot overflow the
    // int.
    if (value > 128) return false;
  }
  if (!ParseAddressText(t.bytes, static_cast<size_t>(slash - t.bytes), out)) return false;
  if (value > (out->version == 4 ? 32 : 128)) return false;
  *prefix = value;
  return true;
}

// Keeps the first `prefix` bits of n bytes and clears the rest.
void MaskTo(uint8_t* bytes, size_t n, int prefix) {
  for (size_t i = 0; i < n; i++) {
    // The count of prefix bits left for this byte. With a prefix of 12, byte 0 has 12 and stays
    // whole, byte 1 has 4 and is masked with 0xF0, and byte 2 has -4 and becomes 0.
    const int keep = prefix - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    // The cast drops the bits shifted above the byte. Testing for zero or less first keeps the
    // shift between 1 and 7.
    bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
}

void Put(Value object, const char* name, Value value) { MemberSet(object, HashName(name), value); }

Value NetParseCIDR(Value* args, int32_t argc) {
  Address a;
  int prefix;
  if (!ParseAddressWithPrefix(args, argc, 0, &a, &prefix)) return NilValue();
  const size_t n = a.version == 4 ? 4 : 16;
  MaskTo(a.bytes, n, prefix);
  Value network = AddressText(a.bytes, a.version);
  if (!IsString(network)) return NilValue();
  Value object = NewObject();
  if (!IsObject(object)) {
    // The text has not been put into an object yet, so this path has to release it itself.
    ReleaseValue(network);
    return NilValue();
  }
  Put(object, "network", network);
  Put(object, "prefix", MakeInt(prefix));
  Put(object, "version", MakeInt(a.version));
  if (a.version == 4) {
    uint8_t mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Masking four full bytes turns the prefix into the netmask.
    MaskTo(mask, 4, prefix);
    uint8_t broadcast[4];
    // Sets the host bits of the masked network address. The complement is computed as an int, and
    // the cast keeps its low byte.
    for (int i = 0; i < 4; i++) broadcast[i] = static_cast<uint8_t>(a.bytes[i] | ~mask[i]);
    Put(object, "netmask", AddressText(mask, 4));
    Put(object, "broadcast", AddressText(broadcast, 4));
  }
  return object;
}

Value NetIpInRange(Value* args, int32_t argc) {
  Address address, block;
  int prefix;
  if (!ParseAddressArg(args, argc, 0, &address) || !ParseAddressWithPrefix(args, argc, 1, &block, &prefix) ||
      address.version != block.version) {
    return MakeBool(false);
  }
  const size_t n = address.version == 4 ? 4 : 16;
  MaskTo(address.bytes, n, prefix);
  MaskTo(block.bytes, n, prefix);
  return MakeBool(std::memcmp(address.bytes, block.bytes, n) == 0);
}

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t A = TYPE_ARRAY;
// The constants are named result first, then parameters: kB_SII returns a bool and takes a string
// and two ints, and kS_N takes nothing.
constexpr TypeSignature kA_S = {A, {S}, 0};
constexpr TypeSignature kS_N = {S, {}, 0};
constexpr TypeSignature kB_SII = {B, {S, I, I}, 0};
constexpr TypeSignature kS_S = {S, {S}, 0};
constexpr TypeSignature kS_A = {S, {A}, 0};
constexpr TypeSignature kB_S = {B, {S}, 0};
constexpr TypeSignature kFiber_S = {TYPE_FIBER, {S}, 0};
constexpr TypeSignature kFiber_SII = {TYPE_FIBER, {S, I, I}, 0};
constexpr TypeSignature kI_S = {I, {S}, 0};
constexpr TypeSignature kO_S = {TYPE_OBJECT, {S}, 0};
constexpr TypeSignature kB_SS = {B, {S, S}, 0};

// An entry and its name share an index across kEntries and kNames, so both tables must be changed
// at the same place. Entry 7, for example, is NetIpToBytes and name 7 is "IpToBytes".
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(NetResolveDNS, 1, 0, 0, &kA_S),             // 0
    BuiltinFunctionEntry(NetGetHostname, 0, 0, 0, &kS_N),            // 1
    BuiltinFunctionEntry(NetGetLocalIP, 0, 0, 0, &kS_N),             // 2
    BuiltinFunctionEntry(NetIsReachable, 2, 1, 0, &kB_SII),          // 3
    BuiltinFunctionEntry(NetResolveIPv4, 1, 0, 0, &kA_S),            // 4
    BuiltinFunctionEntry(NetResolveIPv6, 1, 0, 0, &kA_S),            // 5
    BuiltinFunctionEntry(NetReverseDNS, 1, 0, 0, &kS_S),             // 6
    BuiltinFunctionEntry(NetIpToBytes, 1, 0, 0, &kA_S),              // 7
    BuiltinFunctionEntry(NetBytesToIP, 1, 0, 0, &kS_A),              // 8
    BuiltinFunctionEntry(NetIsValidIP, 1, 0, 0, &kB_S),              // 9
    BuiltinFunctionEntry(NetResolveDNSAsync, 1, 0, 0, &kFiber_S),    // 10
    BuiltinFunctionEntry(NetResolveIPv4Async, 1, 0, 0, &kFiber_S),   // 11
    BuiltinFunctionEntry(NetReverseDNSAsync, 1, 0, 0, &kFiber_S),    // 12
    BuiltinFunctionEntry(NetIsReachableAsync, 2, 1, 0, &kFiber_SII), // 13
    BuiltinFunctionEntry(NetResolveIPv6Async, 1, 0, 0, &kFiber_S),   // 14
    BuiltinFunctionEntry(NetIsValidIPv4, 1, 0, 0, &kB_S),            // 15
    BuiltinFunctionEntry(NetIsValidIPv6, 1, 0, 0, &kB_S),            // 16
    BuiltinFunctionEntry(NetIPVersion, 1, 0, 0, &kI_S),              // 17
    BuiltinFunctionEntry(NetIsPrivate, 1, 0, 0, &kB_S),              // 18
    BuiltinFunctionEntry(NetIsLoopback, 1, 0, 0, &kB_S),             // 19
    BuiltinFunctionEntry(NetIsLinkLocal, 1, 0, 0, &kB_S),            // 20
    BuiltinFunctionEntry(NetIsMulticast, 1, 0, 0, &kB_S),            // 21
    BuiltinFunctionEntry(NetParseCIDR, 1, 0, 0, &kO_S),              // 22
    BuiltinFunctionEntry(NetIpInRange, 2, 0, 0, &kB_SS),             // 23
};

constexpr const char* kNames[] = {
    "ResolveDNS",     "GetHostname",      "GetLocalIP",     "IsReachable",       "ResolveIPv4",
    "ResolveIPv6",    "ReverseDNS",       "IpToBytes",      "BytesToIP",         "IsValidIP",
    "ResolveDNSAsync", "ResolveIPv4Async", "ReverseDNSAsync", "IsReachableAsync", "ResolveIPv6Async",
    "IsValidIPv4",    "IsValidIPv6",      "IPVersion",      "IsPrivate",         "IsLoopback",
    "IsLinkLocal",    "IsMulticast",      "ParseCIDR",      "IpInRange",
};
// These two checks catch a missing or extra row at build time, but not two rows in the wrong
// order.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 24);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 24);

}  // namespace

// The 24 here is the size that the two assertions hold both tables to.
const BuiltinModule NetModule = {"Net", kEntries, kNames, 24};

}  // namespace kestro
