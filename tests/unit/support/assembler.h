// A small bytecode assembler for tests that drive the interpreter with
// hand-built chunks, and a fixture that runs script functions on a fiber
// of a fresh heap with a root environment.
//
//   Assembler a;
//   a.Op(OP_IMM8).U8(5).Op(OP_RETURN);
//   Value fn = a.Function("five", 0);
//
// Jump operands are written through labels: Here() gives the offset of the
// next byte, Hole16() leaves a u16 to be filled by Patch16() (absolute
// targets) or PatchForward()/Loop() (relative ones).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/namespace.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "support/heap_fixture.h"
#include "vm/interpreter.h"

namespace kestro::test {

class Assembler {
 public:
  Assembler() : chunk_(NewChunk()) {}
  ~Assembler() {
    if (chunk_) FreeChunk(chunk_);
  }
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  Assembler& Op(uint8_t op) { return U8(op); }
  Assembler& U8(uint32_t b) {
    EmitByte(chunk_, static_cast<uint8_t>(b));
    return *this;
  }
  Assembler& U16(uint32_t v) { return U8(v & 0xFF).U8((v >> 8) & 0xFF); }
  Assembler& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Assembler& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }

  // Constant-pool entries (the pool takes the reference).
  uint16_t Const(Value v) { return AddConstant(chunk_, v); }
  uint16_t Str(const char* text) { return AddConstant(chunk_, MakeStringCopy(text)); }

  // Common instructions.
  Assembler& Constant(Value v) { return Op(OP_CONSTANT).U16(Const(v)); }
  Assembler& Imm(int32_t v) { return Op(OP_IMM32).U32(static_cast<uint32_t>(v)); }
  Assembler& GetLocal(uint8_t s) { return Op(OP_GET_LOCAL).U8(s); }
  Assembler& SetLocal(uint8_t s) { return Op(OP_SET_LOCAL).U8(s); }
  Assembler& GetGlobal(const char* name) { return Op(OP_GET_GLOBAL).U16(Str(name)); }
  Assembler& SetGlobal(const char* name) { return Op(OP_SET_GLOBAL).U16(Str(name)); }
  Assembler& DefineGlobal(const char* name) { return Op(OP_DEFINE_GLOBAL).U16(Str(name)); }
  Assembler& Call(uint8_t argc) { return Op(OP_CALL).U8(argc); }
  Assembler& CallGlobal(const char* name, uint8_t argc) { return Op(OP_CALL_GLOBAL).U16(Str(name)).U8(argc); }

  uint32_t Here() const { return chunk_->code_length; }
  // Leaves a u16 operand to be patched; returns its position.
  uint32_t Hole16() {
    uint32_t at = Here();
    U16(0);
    return at;
  }
  void Patch16(uint32_t at, uint32_t value) { WriteU16At(chunk_->code + at, static_cast<uint16_t>(value)); }
  // LOOP back to `target`.
  Assembler& Loop(uint32_t target) {
    uint32_t start = Here();
    return Op(OP_LOOP).U16(start + 3 - target);
  }

  // The chunk, marked validated with room for 64 operand-stack values;
  // the assembler gives it up.
  Chunk* Finish(uint16_t max_stack = 64) {
    Chunk* c = chunk_;
    chunk_ = nullptr;
    c->max_stack = max_stack;
    c->validated = 1;
    return c;
  }
  // A script function over the finished chunk: param_count parameters of
  // which `required` are required (the rest optional), flags as given.
  Value Function(const char* name, uint8_t param_count, int required = -1, uint32_t flags = 0) {
    Value fn = NewFunction(name, param_count, Finish());
    FunctionObject* f = FunctionOf(fn);
    f->required_count = static_cast<uint8_t>(required < 0 ? param_count : required);
    f->optional_count = static_cast<uint8_t>(param_count - f->required_count);
    f->flags |= flags;
    f->local_count = MAX_LOCALS;
    return fn;
  }

 private:
  Chunk* chunk_;
};

// A fresh heap, a root environment, and fibers that run script functions
// to the end of a slice.
class VmTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    GlobalEnvironment = NewEnvironment();
    g_current_namespace = GlobalEnvironment;
    saved_stack_ = g_value_stack;
  }
  void TearDown() override {
    DropFiber();
    ClearPendingError();
    for (Value v : keep_) ReleaseValue(v);
    keep_.clear();
    ReleaseEnvironment(GlobalEnvironment);
    GlobalEnvironment = nullptr;
    g_current_namespace = nullptr;
    g_value_stack = saved_stack_;
    HeapTest::TearDown();
  }

  // Holds a reference until the end of the test.
  Value Keep(Value v) {
    keep_.push_back(v);
    return v;
  }

  // Makes a fiber for fn and enters its first frame with the arguments
  // (retained), without running it.
  Fiber* StartFiber(Value fn, std::initializer_list<Value> args = {}) {
    DropFiber();
    fiber_value_ = NewFiber(fn);
    Fiber* f = FiberOf(fiber_value_);
    fiber_ = f;
    g_current_fiber = f;
    g_value_stack = {f->value_stack, 0, f->capacity};
    f->state = FIBER_RUNNING;
    CallFrame* frame = &f->frames[0];
    FunctionObject* fo = FunctionOf(fn);
    frame->chunk = fo->chunk;
    frame->ip = 0;
    frame->function_name = nullptr;
    frame->owner_class = 0;
    RetainValue(fn);
    frame->function = fn;
    frame->namespace_env = fo->globals ? fo->globals : GlobalEnvironment;
    uint32_t i = 0;
    for (Value a : args) {
      RetainValue(a);
      frame->locals[i++] = a;
    }
    for (; i < fo->param_count; i++) frame->locals[i] = NilValue();
    frame->live_locals = fo->param_count;
    f->frame_count = 1;
    g_current_namespace = frame->namespace_env;
    return f;
  }
  // One slice of the running fiber.
  void Slice() { RunInterpreter(false); }
  // Runs fn on a new fiber until it finishes or leaves; true when it
  // finished. The result, when there is one, is left on the stack.
  bool RunToEnd(Value fn, std::initializer_list<Value> args = {}, int max_slices = 1000) {
    Fiber* f = StartFiber(fn, args);
    for (int i = 0; i < max_slices; i++) {
      Slice();
      if (f->state == FIBER_FINISHED || (f->flags & (EXCEPTION_PENDING | LEAVE))) break;
    }
    return f->state == FIBER_FINISHED;
  }
  // The finished fiber's result (borrowed), or the zero word.
  Value Result() const { return g_value_stack.count ? g_value_stack.slots[g_value_stack.count - 1] : 0; }
  int64_t IntResult() const { return ValueToInt(Result()); }
  // The Code of the fiber's pending exception, -1 when none.
  int32_t PendingCode() const {
    if (!fiber_ || !(fiber_->flags & EXCEPTION_PENDING)) return -1;
    int64_t code = -1;
    if (!ExceptionCodeOf(fiber_->pending_exception, &code)) return -1;
    return static_cast<int32_t>(code);
  }
  void DropFiber() {
    if (!fiber_) return;
    g_current_fiber = fiber_;
    while (g_value_stack.count) StackDrop();
    ReleaseValue(fiber_->pending_exception);
    fiber_->pending_exception = 0;
    fiber_->flags = 0;
    g_current_fiber = nullptr;
    Value v = fiber_value_;
    fiber_ = nullptr;
    fiber_value_ = 0;
    ReleaseValue(v);
    g_value_stack = saved_stack_;
  }

  Fiber* fiber_ = nullptr;
  Value fiber_value_ = 0;
  ValueStack saved_stack_ = {};
  std::vector<Value> keep_;
};

}  // namespace kestro::test
