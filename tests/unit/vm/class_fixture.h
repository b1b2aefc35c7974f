// Classes, fields and methods built by hand for the member and invocation
// tests, and a runner that starts a function with a given `this` in local 0
// and a given owner class in its frame.
#pragma once

#include <string>

#include "core/array.h"
#include "core/class.h"
#include "core/fiber_frames.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "support/assembler.h"

namespace kestro::test {

class ClassVmTest : public VmTest {
 protected:
  // A class known by name in the global environment; with a parent, the
  // parent is bound already.
  Value Class(const char* name, Value parent = 0) {
    Value c = Keep(NewClass());
    ClassObject* k = ClassOf(c);
    k->name = MakeStringCopy(name);
    if (parent) {
      RetainValue(parent);
      k->parent = parent;
      k->parent_hash = StringHashOf(AsObject(ClassOf(parent)->name));
    }
    RetainValue(c);
    DefineVariable(GlobalEnvironment, HashName(name), c);
    return c;
  }
  void Field(Value cls, const char* name, Value default_value = 0) {
    ClassMemberSet(cls, HashName(name), MEMBER_FIELD, default_value ? default_value : NilValue(),
                   MakeStringCopy(name));
  }
  void Constant(Value cls, const char* name, Value v) {
    ClassMemberSet(cls, HashName(name), MEMBER_CONSTANT, v, MakeStringCopy(name));
  }
  // A method of the class over the assembled body (the class holds it);
  // `this` users by default.
  Value Method(Value cls, const char* name, Assembler& a, uint8_t params, uint32_t flags = FN_USES_THIS) {
    Value fn = a.Function(name, params, -1, flags);
    FunctionOf(fn)->owner_class = cls;
    ClassMemberSet(cls, HashName(name), MEMBER_METHOD, fn, MakeStringCopy(name));
    return fn;
  }
  // Field `name` of an instance (borrowed).
  Value FieldOf(Value instance, const char* name) { return MemberGet(instance, HashName(name)); }

  // Runs fn with self in local 0, the arguments after it and the frame's
  // owner class; true when it finished.
  bool RunWithThis(Value fn, Value self, Value owner = 0, std::initializer_list<Value> args = {},
                   int max_slices = 1000) {
    Fiber* f = StartFiber(fn, {self});
    CallFrame* frame = FrameAt(f, 0);
    frame->owner_class = owner;
    uint32_t n = 1;
    for (Value a : args) {
      RetainValue(a);
      frame->locals[n++] = a;
    }
    if (frame->live_locals < n) frame->live_locals = static_cast<uint8_t>(n);
    for (int i = 0; i < max_slices; i++) {
      Slice();
      if (f->state == FIBER_FINISHED || (f->flags & (EXCEPTION_PENDING | LEAVE))) break;
    }
    return f->state == FIBER_FINISHED;
  }

  // The pending exception's message, or "".
  std::string ErrorText() const {
    if (!fiber_ || !(fiber_->flags & EXCEPTION_PENDING)) return "";
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
  // The text of a string result, or "".
  std::string TextResult() const {
    Value r = Result();
    return IsString(r) ? StringText(AsObject(r)) : "";
  }
};

}  // namespace kestro::test
