// The bytecode listing: one instruction per line with its decoded operands,
// whole chunks with their nested functions and class methods, the window
// around an instruction that error reports and the line debugger print,
// and the display names of host-function operands.
//
// Never fails: a bad chunk or offset prints a "<bad-ip>" line, an
// undecodable or cut-off instruction a "<truncated or unknown opcode>" line,
// and both end a listing. VM thread only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "compiler/chunk.h"

namespace kestro {

struct DisassemblyOptions {
  int32_t show_constants;  // print a constant's value after its index
  int32_t show_nested;     // list inner functions and class methods under the instruction that loads them
  int32_t indent;          // nesting level: four blanks per level before every instruction line
};

// Prints the instruction at `offset` (several lines for JUMP_TABLE,
// FN_CAPTURE and nested listings) and returns the offset of the next one;
// the code length when the listing must end. Null options mean {1, 0, 0}.
int32_t DisassembleInstruction(const Chunk* chunk, int32_t offset, FILE* out, const DisassemblyOptions* options);

// Lists the chunk from offset 0 while below its code length and below
// `limit` (negative: the whole chunk). Nothing for a null chunk.
void DisassembleChunk(const Chunk* chunk, int32_t limit, FILE* out, const DisassemblyOptions* options);

// Prints on the standard output about `count` instructions around `offset`,
// the one starting there marked ">> ", the others indented three blanks.
void DisassembleWindow(const Chunk* chunk, int32_t offset, int32_t count);

// "%s.%s" of the host function whose record a linked call names, in a
// process-wide 128-byte buffer; "???" for a null address or when no
// registered module holds it.
const char* LinkedHostFunctionName(uint64_t record);
// The name of an unlinked host call, in a second process-wide 128-byte
// buffer: "???" when no module has the id, "%s.???" when the module has no
// such function, else "%s.%s".
const char* HostFunctionName(uint32_t module_id, uint32_t function_id);

}  // namespace kestro
