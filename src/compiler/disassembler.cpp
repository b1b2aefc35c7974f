// The bytecode listing: per-instruction lines in their fixed formats,
// nested listings of inner functions and class methods, the window around
// an instruction, and the display names of host-call operands.
#include "compiler/disassembler.h"

#include <cmath>
#include <cstring>

#include "compiler/opcodes.h"
#include "core/class.h"
#include "core/function.h"
#include "core/object.h"
#include "core/options.h"
#include "core/utf8.h"
#include "vm/host_modules.h"

namespace kestro {

namespace {

// Stands in when a caller passes null options. The initialisers are positional, so reordering the
// fields of DisassemblyOptions changes what this line, and the matching one in DisassembleWindow,
// mean.
constexpr DisassemblyOptions DEFAULT_OPTIONS = {1, 0, 0};
// Bounds the recursion of PrintConstant, which goes one level deeper for a class member and for a
// parent class alike. Past the limit "..." is printed instead of the value.
constexpr int32_t MAX_CONSTANT_PRINT_DEPTH = 64;
// Both the size of the ring array in DisassembleWindow and the cap on its half-window, so an index
// taken modulo the half-window stays inside the array.
constexpr int32_t MAX_WINDOW_HALF = 64;

// Results of the two host-name functions live here, so a returned pointer holds its text only
// until the next call of the same function. Separate buffers keep one function from overwriting
// the other's result. Names longer than 127 bytes are cut by snprintf.
char g_linked_host_name_buffer[128];
char g_host_name_buffer[128];
// Current nesting of PrintConstant, kept across its recursive calls. It must return to its old
// value when a call ends, or later constants would reach the limit too early.
int32_t g_constant_print_depth = 0;

// The operand byte indexes the table directly, so the order of the texts has to follow the
// numbering of the comparison operands: 4 gives "<=". A byte outside the table gives "?", which
// keeps the listing going on damaged code.
const char* ComparisonText(uint8_t cmp) {
  static const char* const TEXTS[CMP_OP_COUNT] = {"==", "!=", "<", ">", "<=", ">="};
  return cmp < CMP_OP_COUNT ? TEXTS[cmp] : "?";
}

// The first element kind named by a typed-array hint, in the listing's
// order of precedence.
const char* ElementHintText(uint16_t hint) {
  struct Entry {
    uint16_t bit;
    const char* text;
  };
  // Entries are tested from first to last and the first set bit wins, so the order is part of the
  // result: a hint of 0x18 has both 0x10 and 0x8 set and prints "string", not "int".
  static const Entry ENTRIES[] = {{0x100, "block"}, {0x80, "bool"}, {0x40, "array"}, {0x20, "object"},
                                  {0x10, "string"}, {0x8, "int"},   {0x4, "float"},  {0x2, "char"}};
  for (const Entry& e : ENTRIES)
    if (hint & e.bit) return e.text;
  // Reached when none of the listed bits is set, for instance with 0x200. A hint of zero doesn't
  // get here from OP_BUILD_ARRAY, which leaves the element text out in that case.
  return "?";
}

// The text of the string constant at `index`, or "?".
const char* ConstantText(const Chunk* chunk, uint32_t index) {
  if (index >= chunk->const_count || !chunk->constants) return "?";
  Value v = chunk->constants[index];
  // Callers hand the result straight to %s, so a constant of another kind must still yield a
  // printable string.
  return IsString(v) ? StringText(AsObject(v)) : "?";
}

// Fifteen significant digits hide the usual binary rounding noise, so 0.1 prints as 0.1. A whole
// value such as 3.0 prints as "3" and looks the same as an int in the listing. NaN is handled
// first because the C library may print its sign.
void PrintFloat(FILE* out, double d) {
  if (std::isnan(d)) {
    std::fputs("nan", out);  // never "-nan"
    return;
  }
  std::fprintf(out, "%.15g", d);
}

// A constant's printed form, in the value printer's formats, written to
// the listing's own stream. Constants are numbers, chars, bools, strings,
// functions and classes; other kinds print their type name.
void PrintConstant(FILE* out, Value v) {
  // An empty value prints nothing at all. This return and the one for the depth limit both come
  // before the increment below, so neither unbalances the counter.
  if (v == 0) return;
  if (g_constant_print_depth >= MAX_CONSTANT_PRINT_DEPTH) {
    std::fputs("...", out);
    return;
  }
  g_constant_print_depth++;
  // With the detail option on, each printed value is prefixed with its reference count; values
  // that aren't on the heap have none and show 1. g_vm_options must already point at the options
  // when a constant is printed.
  if (g_vm_options->word & VM_OPTION_DETAIL)
    std::fprintf(out, "R:%d ", IsHeapValue(v) ? static_cast<int>(AsObject(v)->ref_count) : 1);
  // Small ints, bools and chars carry their value in the word itself, so they have to be ruled out
  // before the last branch treats the word as an object pointer.
  if (IsSmallInt(v)) {
    std::fprintf(out, "%lld", static_cast<long long>(SmallIntOf(v)));
  } else if (IsBool(v)) {
    std::fputs(v == VALUE_TRUE ? "true" : "false", out);
  } else if (IsChar(v)) {
    // Room for the four bytes of the longest UTF-8 sequence and the terminator that fputs needs.
    char utf8[5];
    if (Utf8Encode(ValueToChar(v), utf8))
      std::fputs(utf8, out);
    else
      std::fputs("?", out);
  } else {
    const HeapObject* o = AsObject(v);
    switch (o->type) {
      case TYPE_INT:
        // Printed just like a small int, so the listing doesn't tell which of the two
        // representations a constant uses.
        std::fprintf(out, "%lld", static_cast<long long>(BoxedIntOf(o)));
        break;
      case TYPE_FLOAT:
        PrintFloat(out, FloatOf(o));
        break;
      case TYPE_STRING:
        // Written by length, so a string with a zero byte inside appears in full. Names that go
        // through ConstantText and %s end at the first zero byte instead.
        if (o->length) std::fwrite(StringText(o), 1, o->length, out);
        break;
      case TYPE_NIL:
        std::fputs("nil", out);
        break;
      case TYPE_FUNCTION: {
        // The function record may be null; the parameter count and flags then print as zero, while
        // the hash still comes from the value itself.
        const FunctionObject* f = FunctionOf(v);
        std::fprintf(out, "<fn(%d) Flags:%X Hash:%llX>", f ? f->param_count : 0, f ? f->flags : 0u,
                     static_cast<unsigned long long>(ValueKey(v)));
        break;
      }
      case TYPE_CLASS: {
        // A class prints its name if that is a string, then its member values without their keys,
        // then its parent. With the detail option off, a class A holding 1 and 2 and having no
        // parent prints "Class: A, {1, 2}". A null class record prints just "{}".
        const ClassObject* c = ClassOf(v);
        if (c && IsString(c->name)) std::fprintf(out, "Class: %s, ", StringText(AsObject(c->name)));
        std::fputs("{", out);
        for (uint32_t i = 0; c && i < c->member_count; i++) {
          if (i) std::fputs(", ", out);
          PrintConstant(out, c->members[i].value);
        }
        std::fputs("}", out);
        // The parent is printed by the same function and may have a parent of its own, so a long
        // inheritance chain uses up depth levels just as nested members do.
        if (c && c->parent) {
          std::fprintf(out, ". Proto (%llX)=", static_cast<unsigned long long>(c->parent_hash));
          PrintConstant(out, c->parent);
        }
        break;
      }
      default:
        std::fprintf(out, "<%s>", ValueTypeName(v));
        break;
    }
  }
  // The cases above leave with break rather than return so that they reach this decrement. A new
  // case has to do the same.
  g_constant_print_depth--;
}

// The printed form of constant `index`, when shown and in range.
void PrintConstantAt(FILE* out, const Chunk* chunk, uint32_t index, const DisassemblyOptions* opt) {
  if (opt->show_constants && index < chunk->const_count && chunk->constants)
    PrintConstant(out, chunk->constants[index]);
}

// Four spaces a level. DisassembleInstruction applies this to the first line of an instruction;
// the case lines of a jump table, the capture lines and the headings of nested listings carry a
// fixed margin of their own.
void PrintIndent(FILE* out, int32_t indent) {
  for (int32_t i = 0; i < indent; i++) std::fputs("    ", out);
}

// The names spelled out here don't depend on OPCODE_INFO. Other opcodes index that table
// unchecked, so the opcode must be a known one; DisassembleInstruction turns away those without a
// length before this is reached.
const char* ListingName(uint8_t op) {
  switch (op) {
    case OP_TRY_BEGIN: return "OP_TRY_BEGIN";
    case OP_TRY_LEAVE: return "OP_TRY_LEAVE";
    case OP_FOREACH: return "OP_FOREACH";
    case OP_ITER_BEGIN: return "OP_ITER_BEGIN";
    case OP_ITER_NEXT: return "OP_ITER_NEXT";
    case OP_NEW: return "OP_NEW";
    default: return OPCODE_INFO[op].name;
  }
}

// Inner functions and class methods under the instruction that loads them.
void PrintNestedListings(FILE* out, const Chunk* chunk, uint8_t op, uint32_t index,
                         const DisassemblyOptions* opt) {
  if (!opt->show_nested || index >= chunk->const_count || !chunk->constants) return;
  // A copy, so the deeper indent doesn't leak back to the caller. The other options carry over,
  // which means that functions nested inside the inner one are listed too, each a level further
  // in.
  DisassemblyOptions inner = *opt;
  inner.indent = opt->indent + 1;
  Value v = chunk->constants[index];
  if (op == OP_FN) {
    // A function value may have no record or no chunk; there is then no bytecode to list and the
    // heading is left out as well.
    if (IsFunction(v) && FunctionOf(v) && FunctionOf(v)->chunk) {
      std::fputs("    └── inner function:\n", out);
      DisassembleChunk(FunctionOf(v)->chunk, -1, out, &inner);
    }
    return;
  }
  // Several opcodes share the constant case in PrintInstruction and call this function; those
  // other than OP_FN and OP_CONSTANT fall through here and print nothing more.
  if (op == OP_CONSTANT && IsClass(v) && ClassOf(v)) {
    const ClassObject* c = ClassOf(v);
    for (uint32_t i = 0; i < c->member_count; i++) {
      const ClassMember& m = c->members[i];
      // Plain data members and functions without a chunk are skipped. Just the members of this
      // class are walked, so methods held by its parent aren't listed under it.
      if (!IsFunction(m.value) || !FunctionOf(m.value) || !FunctionOf(m.value)->chunk) continue;
      std::fprintf(out, "    └── method [%s]:\n", IsString(m.key) ? StringText(AsObject(m.key)) : "?");
      DisassembleChunk(FunctionOf(m.value)->chunk, -1, out, &inner);
    }
  }
}

// Prints the line(s) of one whole instruction at p (which fits the code).
void PrintInstruction(FILE* out, const Chunk* chunk, int32_t offset, const uint8_t* p, uint32_t length,
                      const DisassemblyOptions* opt) {
  const uint8_t op = p[0];
  const char* name = ListingName(op);
  // The operand readers take a byte position counted from the opcode, so position 1 is the first
  // operand byte. Their result types match the %u and %d formats used below. The same byte 0xFF
  // reads as -1 through i8 and as 255 through u8.
  auto u16 = [p](int i) { return static_cast<unsigned>(ReadU16At(p + i)); };
  auto u32 = [p](int i) { return static_cast<unsigned>(ReadU32At(p + i)); };
  auto i8 = [p](int i) { return static_cast<int>(static_cast<int8_t>(p[i])); };
  auto u8 = [p](int i) { return static_cast<unsigned>(p[i]); };
  auto text = [chunk](unsigned index) { return ConstantText(chunk, index); };
  // Relative jumps count from the instruction after the jump. For a jump at 10 with length 3 this
  // is 13, so an offset of 5 targets 18.
  const int32_t end = offset + static_cast<int32_t>(length);

  switch (op) {
    case OP_IMM8:
      std::fprintf(out, "[%04d] %-22s %d\n", offset, name, i8(1));
      break;
    case OP_IMM16:
      // The cast to int16_t restores the sign before widening: 0xFFFE prints as -2 rather than
      // 65534.
      std::fprintf(out, "[%04d] %-22s %d\n", offset, name, static_cast<int>(static_cast<int16_t>(ReadU16At(p + 1))));
      break;
    case OP_IMM32:
      std::fprintf(out, "[%04d] %-22s %d\n", offset, name, ReadI32At(p + 1));
      break;
    case OP_IMM_CHAR:
      std::fprintf(out, "[%04d] %-22s %c\n", offset, name, static_cast<int>(u32(1)));
      break;

    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
    case OP_JUMP:
      std::fprintf(out, "[%04d] %-22s offset=%u target=[%04d]\n", offset, name, u16(1),
                   end + static_cast<int32_t>(u16(1)));
      break;
    // The stored offset is unsigned and the direction lies in the opcode, so here it is
    // subtracted: at 10 with length 3, an offset of 5 leads back to 8.
    case OP_LOOP:
      std::fprintf(out, "[%04d] %-22s offset=%u target=[%04d]\n", offset, name, u16(1),
                   end - static_cast<int32_t>(u16(1)));
      break;
    case OP_JUMP_TABLE: {
      // Operand layout: the lowest case at byte 1, the highest at 5, the entry count at 9, then
      // one 16-bit target per entry from byte 10, and the default target after the last entry.
      // With a minimum of 3 and two entries, case 3 is read at 10, case 4 at 12 and the default at
      // 14. Targets print as stored, not added to the end of the instruction.
      const int32_t min = ReadI32At(p + 1);
      const uint32_t n = p[9];
      std::fprintf(out, "[%04d] %-22s min:%d max:%d size:%u\n", offset, name, min, ReadI32At(p + 5), n);
      // The case value is summed as unsigned because a minimum near the top of the int range could
      // overflow, which is undefined for signed ints.
      for (uint32_t i = 0; i < n; i++)
        std::fprintf(out, "        case %d: IP=%u\n", static_cast<int32_t>(static_cast<uint32_t>(min) + i),
                     u16(static_cast<int>(10 + 2 * i)));
      std::fprintf(out, "        default: IP=%u\n", u16(static_cast<int>(10 + 2 * n)));
      break;
    }
    // The bytes hold both slots first and the comparison third; the line prints the comparison
    // between the slots so that it reads as a condition.
    case OP_CMP_JUMP_LL:
      std::fprintf(out, "[%04d] %-22s slot_a=%u %s slot_b=%u offset=%u target=[%04d]\n", offset, name, u8(1),
                   ComparisonText(p[3]), u8(2), u16(4), end + static_cast<int32_t>(u16(4)));
      break;
    case OP_CMP_JUMP_LC:
      std::fprintf(out, "[%04d] %-22s slot=%u %s %d offset=%u target=[%04d]\n", offset, name, u8(1),
                   ComparisonText(p[2]), i8(3), u16(4), end + static_cast<int32_t>(u16(4)));
      break;
    // Same layout as the 8-bit form up to the constant, which takes four bytes here and so moves
    // the jump offset from byte 4 to byte 7.
    case OP_CMP_JUMP_LC32:
      std::fprintf(out, "[%04d] %-22s slot=%u %s %d offset=%u target=[%04d]\n", offset, name, u8(1),
                   ComparisonText(p[2]), ReadI32At(p + 3), u16(7), end + static_cast<int32_t>(u16(7)));
      break;

    case OP_GET_LOCAL:
    case OP_SET_LOCAL:
    case OP_INC_LOCAL:
    case OP_DEC_LOCAL:
    case OP_GET_ARR_LI:
    case OP_GET_INDEX_LOCAL:
    case OP_SET_INDEX_LOCAL:
    case OP_RETURN_L:
    case OP_GET_BLK_LI:
    case OP_NIL_LOCAL:
      std::fprintf(out, "[%04d] %-22s slot=%u\n", offset, name, u8(1));
      break;

    case OP_ARITH_LC:
      std::fprintf(out, "[%04d] %-22s dst=%u op=%s imm=%d\n", offset, name, u8(1), ArithOpName(p[2]), i8(3));
      break;
    case OP_ARITH_LL:
      std::fprintf(out, "[%04d] %-22s dst=%u op=%s src=%u\n", offset, name, u8(1), ArithOpName(p[2]), u8(3));
      break;
    case OP_ARITH_L:
      std::fprintf(out, "[%04d] %-22s dst=%u op=%s\n", offset, name, u8(1), ArithOpName(p[2]));
      break;
    case OP_ARITH_IMM8:
      std::fprintf(out, "[%04d] %-22s op=%s imm=%d\n", offset, name, ArithOpName(p[1]), i8(2));
      break;
    case OP_ARITH_L_IMM8:
      std::fprintf(out, "[%04d] %-22s slot=%u op=%s imm=%d\n", offset, name, u8(1), ArithOpName(p[2]), i8(3));
      break;
    // The slot is 16 bits wide in this form, so the operator and the immediate sit one byte later
    // than in the forms with an 8-bit slot.
    case OP_THIS_ARITH_SLOT_C:
      std::fprintf(out, "[%04d] %-22s slot=%u op=%s imm=%d\n", offset, name, u16(1), ArithOpName(p[3]), i8(4));
      break;
    case OP_ARITH_LL_PUSH:
      std::fprintf(out, "[%04d] %-22s a=%u op=%s b=%u\n", offset, name, u8(1), ArithOpName(p[2]), u8(3));
      break;
    case OP_THIS_ARITH_SLOT_L:
      std::fprintf(out, "[%04d] %-22s slot=%u op=%s src=%u\n", offset, name, u16(1), ArithOpName(p[3]), u8(4));
      break;

    case OP_CONSTANT:
    case OP_DEFINE_GLOBAL:
    case OP_GET_GLOBAL:
    case OP_SET_GLOBAL:
    case OP_GET_PROPERTY:
    case OP_SET_PROPERTY:
    case OP_FN:
      // The index is printed even if constants are hidden or the index is out of range;
      // PrintConstantAt then adds nothing. Nested listings come after the newline because they are
      // whole lines of their own.
      std::fprintf(out, "[%04d] %-22s [const %u] ", offset, name, u16(1));
      PrintConstantAt(out, chunk, u16(1), opt);
      std::fputs("\n", out);
      PrintNestedListings(out, chunk, op, u16(1), opt);
      break;
    case OP_THIS_INVOKE:
    case OP_TAIL_THIS_INVOKE:
      std::fprintf(out, "[%04d] %-22s [const %u] argc=%u ", offset, name, u16(1), u8(3));
      PrintConstantAt(out, chunk, u16(1), opt);
      std::fputs("\n", out);
      break;
    case OP_INVOKE_INSTANCE:
      std::fprintf(out, "[%04d] %-22s [const %u] argc=%u slot=%u ", offset, name, u16(1), u8(3), u16(4));
      PrintConstantAt(out, chunk, u16(1), opt);
      std::fputs("\n", out);
      break;
    case OP_INVOKE_MEMBER:
      std::fprintf(out, "[%04d] %-22s [const %u] argc=%u mode=%u guard=%u slot=%u ", offset, name, u16(1), u8(3),
                   u8(4), u32(5), u16(9));
      PrintConstantAt(out, chunk, u16(1), opt);
      std::fputs("\n", out);
      break;
    // Both names go through ConstantText, so they appear even when the options hide constants, and
    // an unusable index shows as "?".
    case OP_INVOKE_GLOBAL_CACHED:
      std::fprintf(out, "[%04d] %-22s %s.%s argc=%u mode=%u guard=%u slot=%u\n", offset, name, text(u16(1)),
                   text(u16(3)), u8(5), u8(6), u32(7), u16(11));
      break;
    case OP_EXPORT:
      // The alias is stored first, at byte 1, and the name second, at byte 3; the line prints them
      // the other way round to read as "name as alias".
      std::fprintf(out, "[%04d] %-22s name=[%u] ", offset, name, u16(3));
      PrintConstantAt(out, chunk, u16(3), opt);
      std::fprintf(out, " as alias=[%u] type=0x%X ", u16(1), u32(5));
      PrintConstantAt(out, chunk, u16(1), opt);
      std::fputs("\n", out);
      break;
    case OP_FUNCNAME:
    case OP_FILENAME: {
      std::fprintf(out, "[%04d] %-22s ", offset, name);
      const unsigned index = u16(1);
      // The string is shown whatever the show_constants option says. If the index doesn't lead to
      // a string, the bare index is printed so that the operand isn't lost.
      if (index < chunk->const_count && chunk->constants && IsString(chunk->constants[index]))
        std::fprintf(out, "\"%s\"\n", StringText(AsObject(chunk->constants[index])));
      else
        std::fprintf(out, "[const %u]\n", index);
      break;
    }
    case OP_LINE:
      std::fprintf(out, "[%04d] %-22s line=%u\n", offset, name, u16(1));
      break;
    case OP_BREAKPOINT:
      std::fprintf(out, "[%04d] %-22s code=%u\n", offset, name, u16(1));
      break;

    case OP_GET_ARR_LC:
    case OP_GET_ARR_LL:
    case OP_SET_ARR_LC:
    case OP_SET_ARR_LL:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u\n", offset, name, u8(1), u8(2));
      break;
    case OP_SET_ARR_LLC:
    case OP_SET_ARR_LLL:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u src=%u\n", offset, name, u8(1), u8(2), u8(3));
      break;
    case OP_ARITH_ELC:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u op=%s imm=%d\n", offset, name, u8(1), u8(2), ArithOpName(p[3]),
                   i8(4));
      break;
    case OP_ARITH_ELL:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u op=%s src=%u\n", offset, name, u8(1), u8(2), ArithOpName(p[3]),
                   u8(4));
      break;
    // The "(lit)" mark sets this index byte apart from those of the two element forms above, which
    // print the same field without it.
    case OP_ARITH_EIC:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u(lit) op=%s imm=%d\n", offset, name, u8(1), u8(2),
                   ArithOpName(p[3]), i8(4));
      break;
    case OP_ARITH_EIL:
      std::fprintf(out, "[%04d] %-22s arr=%u idx=%u(lit) op=%s src=%u\n", offset, name, u8(1), u8(2),
                   ArithOpName(p[3]), u8(4));
      break;
    case OP_LOCAL_ARR_LC:
    case OP_LOCAL_ARR_LL:
      std::fprintf(out, "[%04d] %-22s dst=%u arr=%u idx=%u\n", offset, name, u8(1), u8(2), u8(3));
      break;

    case OP_GET_BLK_LC:
    case OP_GET_BLK_LL:
    case OP_SET_BLK_LC:
    case OP_SET_BLK_LL:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u\n", offset, name, u8(1), u8(2));
      break;
    case OP_SET_BLK_LLC:
    case OP_SET_BLK_LLL:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u src=%u\n", offset, name, u8(1), u8(2), u8(3));
      break;
    case OP_LOCAL_BLK_LC:
    case OP_LOCAL_BLK_LL:
      std::fprintf(out, "[%04d] %-22s dst=%u blk=%u idx=%u\n", offset, name, u8(1), u8(2), u8(3));
      break;
    case OP_ARITH_BLK_LC:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u op=%s imm=%d\n", offset, name, u8(1), u8(2), ArithOpName(p[3]),
                   i8(4));
      break;
    case OP_ARITH_BLK_LL:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u op=%s src=%u\n", offset, name, u8(1), u8(2), ArithOpName(p[3]),
                   u8(4));
      break;
    case OP_ARITH_BLK_IC:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u(lit) op=%s imm=%d\n", offset, name, u8(1), u8(2),
                   ArithOpName(p[3]), i8(4));
      break;
    case OP_ARITH_BLK_IL:
      std::fprintf(out, "[%04d] %-22s blk=%u idx=%u(lit) op=%s src=%u\n", offset, name, u8(1), u8(2),
                   ArithOpName(p[3]), u8(4));
      break;

    case OP_SET_OBJ_L:
    case OP_GET_LOCAL_PROP:
      std::fprintf(out, "[%04d] %-22s obj=%u key=%s\n", offset, name, u8(1), text(u16(2)));
      break;
    case OP_SET_OBJ_LL:
      std::fprintf(out, "[%04d] %-22s obj=%u key=%s src=%u\n", offset, name, u8(1), text(u16(2)), u8(4));
      break;
    case OP_OBJ_ARITH_L:
      std::fprintf(out, "[%04d] %-22s obj=%u key=%s op=%s src=%u\n", offset, name, u8(1), text(u16(2)),
                   ArithOpName(p[4]), u8(5));
      break;

    case OP_GET_THIS_PROP:
    case OP_SET_THIS_PROP:
      std::fprintf(out, "[%04d] %-22s this.%s\n", offset, name, text(u16(1)));
      break;
    case OP_THIS_ARITH_L:
      std::fprintf(out, "[%04d] %-22s this.%s op=%s src=%u\n", offset, name, text(u16(1)), ArithOpName(p[3]), u8(4));
      break;
    case OP_THIS_ARITH_C:
      std::fprintf(out, "[%04d] %-22s this.%s op=%s imm=%d\n", offset, name, text(u16(1)), ArithOpName(p[3]), i8(4));
      break;
    case OP_GET_THIS_SLOT:
    case OP_SET_THIS_SLOT:
    case OP_GET_THIS_CONST:
      std::fprintf(out, "[%04d] %-22s idx=%u\n", offset, name, u16(1));
      break;
    case OP_GET_THIS_ARR_L:
      std::fprintf(out, "[%04d] %-22s this.%s[local %u]\n", offset, name, text(u16(1)), u8(3));
      break;
    case OP_GET_THIS_ARR_SLOT_L:
      std::fprintf(out, "[%04d] %-22s slot=%u [local %u]\n", offset, name, u16(1), u8(3));
      break;
    case OP_SET_THIS_ARR_L:
      std::fprintf(out, "[%04d] %-22s this.%s[local %u] = TOS\n", offset, name, text(u16(1)), u8(3));
      break;
    case OP_SET_THIS_ARR_SLOT_L:
      std::fprintf(out, "[%04d] %-22s slot=%u [local %u] = TOS\n", offset, name, u16(1), u8(3));
      break;
    case OP_SET_THIS_ARR_LL:
      std::fprintf(out, "[%04d] %-22s this.%s[local %u] = local %u\n", offset, name, text(u16(1)), u8(3), u8(4));
      break;
    case OP_SET_THIS_ARR_SLOT_LL:
      std::fprintf(out, "[%04d] %-22s slot=%u [local %u] = local %u\n", offset, name, u16(1), u8(3), u8(4));
      break;
    case OP_THIS_INVOKE_SLOT:
    case OP_TAIL_THIS_INVOKE_SLOT:
    case OP_SUPER_INVOKE_SLOT:
      std::fprintf(out, "[%04d] %-22s member=%u argc=%u\n", offset, name, u16(1), u8(3));
      break;
    case OP_SUPER_INVOKE:
      std::fprintf(out, "[%04d] %-22s super.%s argc=%u\n", offset, name, text(u16(1)), u8(3));
      break;
    case OP_CALL_GLOBAL:
      std::fprintf(out, "[%04d] %-22s %s(argc=%u)\n", offset, name, text(u16(1)), u8(3));
      break;

    case OP_CALL:
    case OP_CALL_TYPED:
    case OP_CALL_SELF:
    case OP_TAIL_SELF:
    case OP_TAIL_CALL:
    case OP_CALL_WITH_THIS:
    case OP_NEW:
      std::fprintf(out, "[%04d] %-22s argc=%u\n", offset, name, u8(1));
      break;
    case OP_BUILD_OBJECT:
      std::fprintf(out, "[%04d] %-22s count=%u\n", offset, name, u16(1));
      break;
    case OP_BUILD_ARRAY: {
      // A zero hint means that no element kind was recorded, so the elem field is omitted rather
      // than shown as "?".
      const uint16_t hint = ReadU16At(p + 3);
      if (hint == 0)
        std::fprintf(out, "[%04d] %-22s count=%u\n", offset, name, u16(1));
      else
        std::fprintf(out, "[%04d] %-22s count=%u  elem=%s\n", offset, name, u16(1), ElementHintText(hint));
      break;
    }
    case OP_CONCAT_N:
      std::fprintf(out, "[%04d] %-22s n=%u\n", offset, name, u8(1));
      break;
    case OP_ARITH_FMA_LLL:
      std::fprintf(out, "[%04d] %-22s L%u = L%u * L%u + L%u\n", offset, name, u8(1), u8(2), u8(3), u8(4));
      break;
    case OP_FN_CAPTURE: {
      // Capture records of three bytes follow the count: a 16-bit name constant, then a slot byte.
      // Record 0 starts at byte 4; record 1 has its name at 7 and its slot at 9.
      const uint32_t n = p[3];
      std::fprintf(out, "[%04d] %-22s fn=%u captures=%u\n", offset, name, u16(1), n);
      for (uint32_t i = 0; i < n; i++)
        std::fprintf(out, "       [%u] name_const=%u slot=%u\n", i, u16(static_cast<int>(4 + 3 * i)),
                     u8(static_cast<int>(6 + 3 * i)));
      break;
    }

    case OP_PUSH_BUILTIN:
    case OP_CALL0_BUILTIN:
    case OP_CALL1_BUILTIN:
    case OP_CALL2_BUILTIN:
    case OP_CALL3_BUILTIN:
    case OP_CALL4_BUILTIN:
    case OP_CALL5_BUILTIN:
      std::fprintf(out, "[%04d] %-22s mod:%d fn:%d -> %s\n", offset, name, static_cast<int>(p[1]),
                   static_cast<int>(p[2]), BuiltinFunctionName(p[1], p[2]));
      break;
    // The eight operand bytes have two readings, chosen by chunk->linked: one 64-bit record
    // address once the chunk is linked, or a 32-bit module hash followed by a 32-bit function hash
    // before that. Reading them the wrong way would look up a meaningless name.
    case OP_PUSH_HOST:
    case OP_CALL0_HOST:
    case OP_CALL1_HOST:
    case OP_CALL2_HOST:
    case OP_CALL3_HOST:
    case OP_CALL4_HOST:
    case OP_CALL5_HOST:
      if (chunk->linked)
        std::fprintf(out, "[%04d] %-22s -> %s\n", offset, name, LinkedHostFunctionName(ReadU64At(p + 1)));
      else
        std::fprintf(out, "[%04d] %-22s mod:%08x fn:%08x -> %s\n", offset, name, u32(1), u32(5),
                     HostFunctionName(u32(1), u32(5)));
      break;

    // The positions in the try, foreach and iter lines print as stored, without the end of the
    // instruction added as the jump opcodes do.
    case OP_TRY_BEGIN:
      std::fprintf(out, "[%04d] %-22s catch=%u catch-slot=%u finally=%u\n", offset, name, u16(1), u8(3), u16(4));
      break;
    case OP_TRY_LEAVE:
      std::fprintf(out, "[%04d] %-22s kind=%u levels=%u target=%u\n", offset, name, u8(1), u8(2), u16(3));
      break;
    case OP_FOREACH:
      std::fprintf(out, "[%04d] %-22s slot1=%u slot2=%u iterable=%u index=%u end=%u\n", offset, name, u8(1), u8(2),
                   u8(3), u8(4), u16(5));
      break;
    case OP_ITER_BEGIN:
      std::fprintf(out, "[%04d] %-22s slot=%u end-slot=%u exit=%u\n", offset, name, u8(1), u8(2), u16(3));
      break;
    case OP_ITER_NEXT:
      std::fprintf(out, "[%04d] %-22s slot=%u end-slot=%u body=%u\n", offset, name, u8(1), u8(2), u16(3));
      break;

    // An opcode with operands but no case above lands here too and shows its name alone. The walk
    // stays in step all the same, since the next offset comes from InstructionLength and not from
    // what was printed.
    default:  // the one-byte opcodes
      std::fprintf(out, "[%04d] %-22s\n", offset, name);
      break;
  }
}

}  // namespace

// Returns the offset of the next instruction, which is how the two walkers below advance. A null
// `out` prints nothing and just computes that offset; null options select the defaults.
int32_t DisassembleInstruction(const Chunk* chunk, int32_t offset, FILE* out, const DisassemblyOptions* options) {
  const DisassemblyOptions* opt = options ? options : &DEFAULT_OPTIONS;
  if (!chunk) {
    if (out)
      std::fprintf(out, "[%04d] <bad-ip> (chunk %p, code %p, len %u)\n", offset, static_cast<const void*>(nullptr),
                   static_cast<const void*>(nullptr), 0u);
    // Without a chunk there is no code length to return, so the offset moves on by one. The
    // addition is unsigned because a signed one would overflow at the largest offset.
    return static_cast<int32_t>(static_cast<uint32_t>(offset) + 1u);
  }
  const int32_t code_length = static_cast<int32_t>(chunk->code_length);
  if (!chunk->code || offset < 0 || offset >= code_length) {
    if (out)
      std::fprintf(out, "[%04d] <bad-ip> (chunk %p, code %p, len %u)\n", offset, static_cast<const void*>(chunk),
                   static_cast<const void*>(chunk->code), chunk->code_length);
    // Returning the code length makes a caller that loops while the offset is inside the code stop
    // after this line.
    return code_length;
  }
  const uint32_t length = InstructionLength(chunk->code, chunk->code_length, static_cast<uint32_t>(offset));
  // The sum is taken in 64 bits so that a large offset plus the length can't wrap round and pass
  // the check. Past this point the whole instruction lies inside the code, which PrintInstruction
  // relies on when it reads operands.
  if (length == 0 || static_cast<uint64_t>(offset) + length > chunk->code_length) {
    if (out) {
      PrintIndent(out, opt->indent);
      std::fprintf(out, "[%04d] <truncated or unknown opcode 0x%02X>\n", offset,
                   static_cast<unsigned>(chunk->code[offset]));
    }
    // The length of a bad instruction is unknown, so there is no place to resume; the rest of the
    // code is skipped.
    return code_length;
  }
  if (out) {
    PrintIndent(out, opt->indent);
    PrintInstruction(out, chunk, offset, chunk->code + offset, length, opt);
  }
  return offset + static_cast<int32_t>(length);
}

// A negative limit means the whole chunk. Otherwise the limit applies to where an instruction
// starts: with instructions at 0, 3 and 6, a limit of 4 prints the first two, the second in full.
// A limit of 0 prints nothing.
void DisassembleChunk(const Chunk* chunk, int32_t limit, FILE* out, const DisassemblyOptions* options) {
  if (!chunk) return;
  int32_t offset = 0;
  while (static_cast<uint32_t>(offset) < chunk->code_length && (limit < 0 || offset < limit)) {
    int32_t next = DisassembleInstruction(chunk, offset, out, options);
    // Guards against an endless loop if the offset doesn't move forward.
    if (next <= offset) break;
    offset = next;
  }
}

// Prints the instructions around `offset` to stdout in two passes. Instructions vary in length and
// can't be decoded backwards, so the first pass walks from the start of the code to find where the
// window begins, and the second prints from there.
void DisassembleWindow(const Chunk* chunk, int32_t offset, int32_t count) {
  if (!chunk || !chunk->code || chunk->code_length == 0 || count < 1) return;
  const uint32_t code_length = chunk->code_length;
  // Half is at least 1, since counts below 1 were turned away, so the modulo below never divides
  // by zero. A count of 1 gives 1, 9 gives 4 and 200 gives 64.
  const int32_t half = count == 1 ? 1 : (count / 2 < MAX_WINDOW_HALF ? count / 2 : MAX_WINDOW_HALF);
  uint32_t target = offset < 0 ? 0 : static_cast<uint32_t>(offset);
  // An offset past the end becomes the end itself: the window then shows the last instructions and
  // no line is marked.
  if (target > code_length) target = code_length;

  // The starts of the last `half` instructions before the target.
  uint32_t ring[MAX_WINDOW_HALF];
  uint32_t seen = 0;
  uint32_t start = 0;
  bool stopped = false;
  for (uint32_t pos = 0; pos < target;) {
    uint32_t length = InstructionLength(chunk->code, code_length, pos);
    if (length == 0) {
      stopped = true;
      break;
    }
    // Each start overwrites the one recorded `half` instructions earlier. With half 3 and five
    // instructions before the target, the slots end up holding numbers 3, 4 and 2; slot 5 % 3 = 2
    // is the next to be overwritten and so holds the oldest, where printing begins.
    ring[seen % half] = pos;
    seen++;
    pos += length;
  }
  // If the walk met an instruction without a length, the boundaries up to the target are unknown,
  // so printing starts at the target with nothing before it. If fewer than `half` instructions
  // were seen, start stays 0.
  if (stopped)
    start = target;
  else if (seen >= static_cast<uint32_t>(half))
    start = ring[seen % half];  // the oldest of the ring

  const DisassemblyOptions opt = {1, 0, 0};
  int32_t after = 0;
  uint32_t pos = start;
  while (pos < code_length && after < half) {
    // A target in the middle of an instruction never equals a start, so no line gets the marker in
    // that case.
    std::fputs(pos == target ? ">> " : "   ", stdout);
    int32_t next = DisassembleInstruction(chunk, static_cast<int32_t>(pos), stdout, &opt);
    if (next <= static_cast<int32_t>(pos)) break;
    // Counts instructions that end beyond the target, which includes the target's own. A count of
    // 6 thus gives up to three lines before it, then the target and two more.
    if (static_cast<uint32_t>(next) > target) after++;
    pos = static_cast<uint32_t>(next);
  }
}

const char* LinkedHostFunctionName(uint64_t record) {
  if (!record) return "???";
  for (const HostModule* m = FirstHostModule(); m; m = m->next) {
    const uint64_t start = reinterpret_cast<uint64_t>(m->records);
    // The end of the table is exclusive. Within it, the byte distance divided by the record size
    // is the index: two records past the start is index 2. This needs function_names to run
    // parallel to records.
    if (record < start || record >= start + uint64_t(m->count) * sizeof(BuiltinDef)) continue;
    std::snprintf(g_linked_host_name_buffer, sizeof g_linked_host_name_buffer, "%s.%s", m->name,
                  m->function_names[(record - start) / sizeof(BuiltinDef)]);
    return g_linked_host_name_buffer;
  }
  return "???";
}

const char* HostFunctionName(uint32_t module_id, uint32_t function_id) {
  const HostModule* m = FindHostModuleByHash(module_id);
  if (!m) return "???";
  const char* function = "???";
  for (uint32_t i = 0; i < m->count; i++) {
    // The hashes and names are parallel arrays, and the first match wins if a hash occurs twice.
    if (m->function_hashes[i] == function_id) {
      function = m->function_names[i];
      break;
    }
  }
  std::snprintf(g_host_name_buffer, sizeof g_host_name_buffer, "%s.%s", m->name, function);
  return g_host_name_buffer;
}

}  // namespace kestro
