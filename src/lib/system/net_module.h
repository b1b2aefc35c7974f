// The Net built-in module (module 6): name resolution, host facts, TCP
// reachability probes, and address arithmetic on IPv4 and IPv6 texts.
// The resolver and probe entries live in net_resolve.cpp, the address
// entries and the table in net_module.cpp.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule NetModule;

// The resolver and probe entries (net_resolve.cpp).
Value NetResolveDNS(Value* args, int32_t argc);
Value NetResolveIPv4(Value* args, int32_t argc);
Value NetResolveIPv6(Value* args, int32_t argc);
Value NetGetHostname(Value* args, int32_t argc);
Value NetGetLocalIP(Value* args, int32_t argc);
Value NetIsReachable(Value* args, int32_t argc);
Value NetReverseDNS(Value* args, int32_t argc);
Value NetResolveDNSAsync(Value* args, int32_t argc);
Value NetResolveIPv4Async(Value* args, int32_t argc);
Value NetResolveIPv6Async(Value* args, int32_t argc);
Value NetReverseDNSAsync(Value* args, int32_t argc);
Value NetIsReachableAsync(Value* args, int32_t argc);

// The datagram targets GetLocalIP connects to for its route choice (public
// DNS resolvers by default); null skips a step. For tests.
void SetLocalIPRouteTargets(const char* ipv4, const char* ipv6);

}  // namespace kestro
