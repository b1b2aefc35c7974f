// The linker: resolves the host-call operands of a chunk tree against the
// host-module registry and writes the records' addresses in their place.
#include "compiler/linker.h"

#include "compiler/opcodes.h"
#include "compiler/validator.h"
#include "core/log.h"
#include "core/string_builder.h"
#include "vm/host_modules.h"

namespace kestro {

namespace {

constexpr const char* LINK_CONTINUATION = "               ";

// Logs the continuation line that lists every registered module, or says
// there is none.
void LogRegisteredModules() {
  HostModule* m = FirstHostModule();
  if (!m) {
    LogError("%sThis VM has no host modules at all - register them before loading the chunk.\n", LINK_CONTINUATION);
    return;
  }
  StringBuilder sb;
  StringBuilderInit(&sb, 64);
  StringBuilderAppendStr(&sb, LINK_CONTINUATION);
  StringBuilderAppendStr(&sb, "Registered: ");
  for (; m; m = m->next) {
    StringBuilderAppendStr(&sb, m->name);
    StringBuilderAppendStr(&sb, m->next ? ", " : "\n");
  }
  LogError("%s", sb.data ? sb.data : "");
  StringBuilderFree(&sb);
}

// Logs the continuation line that lists the functions a module exports.
void LogModuleExports(const HostModule* m) {
  StringBuilder sb;
  StringBuilderInit(&sb, 64);
  StringBuilderAppendStr(&sb, LINK_CONTINUATION);
  StringBuilderAppendStr(&sb, "'");
  StringBuilderAppendStr(&sb, m->name);
  StringBuilderAppendStr(&sb, "' exports: ");
  for (uint32_t i = 0; i < m->count; i++) {
    StringBuilderAppendStr(&sb, m->function_names[i]);
    StringBuilderAppendStr(&sb, i + 1 < m->count ? ", " : "\n");
  }
  LogError("%s", sb.data ? sb.data : "");
  StringBuilderFree(&sb);
}

// Binds the host call at `ip`. 1 when done, 0 after logging why not.
int LinkHostCall(Chunk* c, uint32_t ip) {
  uint8_t* at = c->code + ip;
  const uint32_t module_id = ReadU32At(at + 1);
  const uint32_t function_id = ReadU32At(at + 5);
  HostModule* module = FindHostModuleByHash(module_id);
  if (!module) {
    LogError("[Link Chunk] : call at ip=%u names host module %08x, which is not registered.\n", ip, module_id);
    LogRegisteredModules();
    return 0;
  }
  const BuiltinDef* record = FindHostFunctionByHash(module, function_id);
  if (!record) {
    LogError("[Link Chunk] : call at ip=%u names function %08x in host module '%s', which does not export it.\n", ip,
             function_id, module->name);
    LogModuleExports(module);
    return 0;
  }
  if (record->type != TYPE_BUILTIN || !record->implementation) {
    LogError("[Link Chunk] : host member at ip=%u is not callable\n", ip);
    return 0;
  }
  if (at[0] != OP_PUSH_HOST) {
    const int32_t argc = at[0] - OP_CALL0_HOST;
    if (argc < record->required || argc > record->required + record->optional) {
      const int64_t index = record - module->records;
      const char* function = index >= 0 && index < module->count ? module->function_names[index] : "???";
      StringBuilder name;
      StringBuilderInit(&name, 32);
      StringBuilderAppendStr(&name, module->name);
      StringBuilderAppendChar(&name, '.');
      StringBuilderAppendStr(&name, function);
      LogError("[Link Chunk] : '%s' does not accept %d argument(s) (call at ip=%u)\n", name.data ? name.data : "???",
               argc, ip);
      StringBuilderFree(&name);
      return 0;
    }
  }
  WriteU64At(at + 1, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)));
  return 1;
}

int LinkOneChunk(Chunk* c, int32_t depth) {
  if (!c || c->linked) return CHUNK_VISIT_SKIP;
  if (depth > MAX_CHUNK_NESTING) {
    LogError("[Link Chunk] : nesting too deep\n");
    return CHUNK_VISIT_FAIL;
  }
  c->linked = 1;
  if (c->has_host_calls && c->code && c->code_length) {
    uint32_t ip = 0;
    while (ip < c->code_length) {
      uint32_t length = InstructionLength(c->code, c->code_length, ip);
      // An instruction cut off by the end of the code counts as undecodable:
      // the scan never reads past the code.
      if (length == 0 || uint64_t(ip) + length > c->code_length) {
        LogError("[Link Chunk] : undecodable instruction at ip=%u\n", ip);
        return CHUNK_VISIT_FAIL;
      }
      if ((OPCODE_INFO[c->code[ip]].flags & OPF_HOST_CALL) && !LinkHostCall(c, ip)) return CHUNK_VISIT_FAIL;
      ip += length;
    }
  }
  return CHUNK_VISIT_DESCEND;
}

}  // namespace

int LinkChunkHostCalls(Chunk* chunk, int32_t depth) {
  return WalkChunkTree(chunk, depth, LinkOneChunk, "[Link Chunk] : ");
}

int LinkChunk(Chunk* chunk) { return LinkChunkHostCalls(chunk, 0); }

}  // namespace kestro
