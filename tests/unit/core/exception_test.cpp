// Tests of the Exception class: its members in their order, the global it
// defines, its methods on the class and on a subclass, new exceptions, the
// rebuilding of the class for a new heap, stack-trace lines, and
// PrintException.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/string.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

class ExceptionTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_quiet_ = QuietDiagnostics;
    QuietDiagnostics = true;
    // Read after the base fixture is up, so that only cells made by the test itself count as leaks
    // in TearDown.
    live_at_start_ = heap_->live_count;
  }
  // Everything that can own heap cells is let go first: the pending error, the global environment
  // and the chunks with their constants. Only then is the live count compared, and only after that
  // does the base fixture take the heap down.
  void TearDown() override {
    ClearPendingError();
    g_current_fiber = nullptr;
    if (fiber_) {
      FreeFrameStore(fiber_);
      std::free(fiber_);
    }
    // It may point at one of chunks_, which are freed below, so it must not outlive them.
    g_program_chunk = nullptr;
    // Also releases the functions defined as globals, together with the chunks they took over.
    // Such chunks must not be in chunks_, or they would be freed twice.
    if (GlobalEnvironment) ReleaseEnvironment(GlobalEnvironment);
    GlobalEnvironment = nullptr;
    for (Chunk* c : chunks_) FreeChunk(c);
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    QuietDiagnostics = saved_quiet_;
    HeapTest::TearDown();
  }

  // A running fiber with room for 4 frames and `frames` of them in use.
  Fiber* InstallFiber(int frames) {
    fiber_ = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
    fiber_->state = FIBER_RUNNING;
    // The fiber counts as being inside one try block, so a handler record is made for it below.
    fiber_->top_handler = 0;
    fiber_->limits.frame_limit = 64;
    EXPECT_TRUE(NewFrameStore(fiber_));
    EXPECT_TRUE(EnsureTryHandlers(fiber_));
    while (fiber_->frame_capacity < 4) {
      if (!GrowFrames(fiber_)) break;
    }
    fiber_->frame_count = frames;
    g_current_fiber = fiber_;
    return fiber_;
  }
  // For chunks that no function owns: TearDown frees them. The name is stored as a pointer, so the
  // text must outlive the chunk.
  Chunk* OwnChunk(const char* name) {
    Chunk* c = NewChunk();
    c->name = name;
    chunks_.push_back(c);
    return c;
  }

  // Calls the method of the class keyed by `key_name` with the receiver
  // and the arguments, as a built-in method call does.
  static Value Call(Value cls, const char* key_name, std::vector<Value> args) {
    // Looks only at the class it is given. A missing member or one that is not a built-in gives
    // VALUE_NONE, which Text turns into its marker, so a wrong name fails the comparison instead
    // of crashing.
    ClassMember* m = ClassMemberFind(cls, HashName(key_name));
    if (!m || !IsHeapOfType(m->value, TYPE_BUILTIN)) return VALUE_NONE;
    // The receiver is args[0], so the count includes it. The arguments stay the caller's, who
    // releases them afterwards.
    return BuiltinOf(m->value)->implementation(args.data(), static_cast<int32_t>(args.size()));
  }
  static Value Field(Value v, const char* name) { return MemberGet(v, HashName(name)); }
  static std::string Text(Value v) {
    return IsString(v) ? std::string(StringText(AsObject(v)), AsObject(v)->length) : "<not a string>";
  }
  // For results that the caller owns. The text is copied first, because it lives in the cell being
  // released.
  static std::string TakeText(Value v) {
    std::string t = Text(v);
    ReleaseValue(v);
    return t;
  }
  // A class named `name` whose parent is the Exception class.
  Value Subclass(const char* name) {
    // The caller releases the class, and the name string goes with it. The parent is stored
    // without a retain, which is enough since the Exception class is a static cell.
    Value sub = NewClass();
    ClassOf(sub)->name = MakeStringCopy(name);
    ClassOf(sub)->parent = ExceptionClass();
    return sub;
  }

  Fiber* fiber_ = nullptr;
  std::vector<Chunk*> chunks_;
  uint32_t live_at_start_ = 0;
  bool saved_quiet_ = false;
};

TEST_F(ExceptionTest, TheClassHoldsItsMembersInOrder) {
  const Value cls = ExceptionClass();
  ASSERT_TRUE(IsClass(cls));
  EXPECT_TRUE(AsObject(cls)->flags & HEAP_STATIC);
  const ClassObject* c = ClassOf(cls);
  EXPECT_EQ(Text(c->name), "Exception");
  struct Expected {
    // A lookup uses the hash of this spelling, which can differ from the visible key: the
    // constructor is found as "Constructor" but its key reads "constructor".
    const char* hash_name;
    const char* key;
    uint8_t kind;
    Value value;  // constants and field defaults; 0 for methods
  };
  std::vector<Expected> expected = {
      {"Constructor", "constructor", MEMBER_METHOD, 0},
      {"ToString", "toString", MEMBER_METHOD, 0},
      {"Name", "Name", MEMBER_METHOD, 0},
      {"StackTraceString", "StackTraceString", MEMBER_METHOD, 0},
  };
  // Runs in step with `codes` below: entry i here has code i there. The order is that of the
  // class, not of the numbers, so ModuleDenied with code 25 sits between 14 and 15. Code 13 has no
  // constant.
  const char* constants[] = {"NullPtr",         "DivByZero",       "ModByZero",        "InvalidArguments",
                             "OutOfBounds",     "IOError",         "RuntimeError",     "InvalidState",
                             "OutOfMemory",     "InvalidMemoryAccess", "SizeLimit",    "GuardCheck",
                             "StackError",      "UnsafeOperation", "ModuleDenied",     "NestingError",
                             "IllegalInstruction", "ExecOutOfMemory", "OutOfFibers",   "ConstAssign",
                             "ChecksumError",   "ClassNonStaticCall", "TypeMismatch",  "AssertionFailed",
                             "FieldUndeclared", "Cancelled",       "Interrupted"};
  const int32_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 25, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                           26, 27};
  // The bound 27 is the length of both arrays and must change with them. With 4 methods before and
  // 3 fields after, the class has 34 members.
  for (int i = 0; i < 27; i++) expected.push_back({constants[i], constants[i], MEMBER_CONSTANT, MakeInt(codes[i])});
  expected.push_back({"Code", "Code", MEMBER_FIELD, MakeInt(0)});
  expected.push_back({"Error", "Error", MEMBER_FIELD, NilValue()});
  expected.push_back({"StackTrace", "StackTrace", MEMBER_FIELD, NilValue()});

  // Fatal, because the loop indexes the members by the expected count.
  ASSERT_EQ(c->member_count, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const ClassMember& m = c->members[i];
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(m.name_hash, HashName(expected[i].hash_name));
    EXPECT_EQ(Text(m.key), expected[i].key);
    EXPECT_TRUE(AsObject(m.key)->flags & HEAP_STATIC) << "member names are static";
    EXPECT_EQ(m.kind, expected[i].kind);
    // A method's value is a cell whose address is not known in advance, so its type and flags are
    // checked; constants and field defaults can be compared directly.
    if (m.kind == MEMBER_METHOD) {
      ASSERT_TRUE(IsHeapOfType(m.value, TYPE_BUILTIN));
      EXPECT_TRUE(AsObject(m.value)->flags & HEAP_STATIC);
      EXPECT_EQ(CallableFlags(m.value), SIG_METHOD) << "the instance is argument 0";
    } else {
      EXPECT_EQ(m.value, expected[i].value);
    }
  }
  // Relies on the order just checked: member 0 is the constructor and 1 to 3 are the methods that
  // return text. The signature leaves out the receiver, so args[0] is the code and args[1] the
  // message.
  const TypeSignature* ctor = BuiltinOf(c->members[0].value)->signature;
  EXPECT_EQ(ctor->result, TYPE_NIL);
  EXPECT_EQ(ctor->args[0], TYPE_INT);
  EXPECT_EQ(ctor->args[1], TYPE_STRING);
  for (int i = 1; i < 4; i++) EXPECT_EQ(BuiltinOf(c->members[i].value)->signature->result, TYPE_STRING);
  EXPECT_EQ(ClassFieldCount(cls), 3);
}

TEST_F(ExceptionTest, InitDefinesTheGlobalException) {
  InitExceptionClass();  // no global environment yet: nothing to define
  GlobalEnvironment = NewEnvironment();
  InitExceptionClass();
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("Exception")), ExceptionClass());
  // Initialising twice must neither fail nor make a second class, or exceptions made earlier would
  // no longer match the global.
  InitExceptionClass();  // again: the same class
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("Exception")), ExceptionClass());
}

TEST_F(ExceptionTest, NewExceptionFillsTheFields) {
  Value e = NewException(ERR_CHECKSUM, "digest differs");
  ASSERT_TRUE(IsInstance(e));
  EXPECT_EQ(Field(e, "Code"), MakeInt(20));
  EXPECT_EQ(Text(Field(e, "Error")), "digest differs");
  // The trace is taken from the running fiber. With none the field stays nil, not an empty array.
  EXPECT_TRUE(IsNil(Field(e, "StackTrace"))) << "no fiber runs";
  ReleaseValue(e);
  // A null message is allowed and leaves the Error field nil.
  e = NewException(ERR_RUNTIME, nullptr);
  EXPECT_TRUE(IsNil(Field(e, "Error")));
  ReleaseValue(e);
}

TEST_F(ExceptionTest, EachHeapGetsTheClassRegisteredAfresh) {
  Value e = NewException(ERR_IO, "first heap");
  const Value cls = ExceptionClass();
  EXPECT_EQ(ClassById(InstanceClassId(AsObject(e))), cls);
  ReleaseValue(e);
  // A second heap: the same static class cell, registered there too.
  HeapState* first = g_heap;
  // The class cell is static and shared by both heaps, but the table from class id to class
  // belongs to the heap. A new heap therefore starts without an entry for it.
  HeapState* second = CreateHeapState();
  g_heap = second;
  ASSERT_EQ(ClassById(ClassOf(cls)->class_id), 0u) << "the new heap does not know the class yet";
  // Creating the exception is what registers the class in this heap; without that its instance
  // would carry an id which leads nowhere.
  e = NewException(ERR_IO, "second heap");
  EXPECT_EQ(ExceptionClass(), cls);
  EXPECT_EQ(ClassById(InstanceClassId(AsObject(e))), cls);
  EXPECT_EQ(Text(Field(e, "Error")), "second heap");
  ReleaseValue(e);
  // The exception of this heap is released before its memory goes, and the memory goes before the
  // state that describes it.
  ReleaseHeapMemory(second);
  FreeHeapState(second);
  g_heap = first;
  // Back on the first heap the id must resolve there again, though the shared cell was registered
  // elsewhere in between.
  e = NewException(ERR_IO, "first heap again");
  EXPECT_EQ(ClassById(InstanceClassId(AsObject(e))), cls);
  EXPECT_EQ(Field(e, "Code"), MakeInt(ERR_IO));
  ReleaseValue(e);
}

TEST_F(ExceptionTest, TheConstructorSetsWhatItIsGiven) {
  // A running fiber without frames makes the constructor store an empty array as the trace, which
  // tells "captured, nothing active" from the nil found when no fiber runs.
  InstallFiber(0);
  const Value cls = ExceptionClass();
  Value message = MakeStringCopy("from the script");
  // `extra` holds what follows the receiver. An argument given as VALUE_NONE counts as not given:
  // its field keeps the default, 0 for Code and nil for Error, while the other argument is still
  // stored.
  struct {
    const char* name;
    std::vector<Value> extra;
    Value code;
    std::string error;
  } cases[] = {
      {"no arguments", {}, MakeInt(0), "<not a string>"},
      {"a code", {MakeInt(7)}, MakeInt(7), "<not a string>"},
      {"a code and a message", {MakeInt(7), message}, MakeInt(7), "from the script"},
      {"a null code", {VALUE_NONE, message}, MakeInt(0), "from the script"},
      {"a null message", {MakeInt(9), VALUE_NONE}, MakeInt(9), "<not a string>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value e = NewInstance(cls);
    std::vector<Value> args = {e};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Call(cls, "Constructor", args), NilValue()) << "a call expression needs a value to pop";
    EXPECT_EQ(Field(e, "Code"), c.code);
    EXPECT_EQ(Text(Field(e, "Error")), c.error);
    Value trace = Field(e, "StackTrace");
    EXPECT_TRUE(IsArray(trace) && AsObject(trace)->length == 0) << "a fresh trace of the running fiber";
    ReleaseValue(e);
  }
  // Two rows stored this string in an instance, each with a reference of its own. Both instances
  // are released by now, so only the test's own reference is left.
  EXPECT_EQ(AsObject(message)->ref_count, 1u) << "the constructor's retains went with the instances";
  ReleaseValue(message);
}

TEST_F(ExceptionTest, TheMethodsWorkOnASubclassAndNameIt) {
  Value sub = Subclass("ParseError");
  Value e = NewInstance(sub);
  InstanceFieldSetByName(e, HashName("Code"), MakeInt(3));
  // Error is still nil and adds nothing, but the colon and the space after the code are written
  // all the same.
  EXPECT_EQ(TakeText(Call(sub, "ToString", {e})), "ParseError (code 3): ");
  EXPECT_EQ(TakeText(Call(sub, "Name", {e})), "ParseError");
  // The instance takes over the new string, so it is not released here; the live count in TearDown
  // would show a reference left behind.
  InstanceFieldSetByName(e, HashName("Error"), MakeStringCopy("unexpected token"));
  EXPECT_EQ(TakeText(Call(sub, "ToString", {e})), "ParseError (code 3): unexpected token");

  Value trace = NewArray(3);
  ArrayAppend(trace, MakeStringCopy("at Main [ip=0, line=1]"), 0);
  // An element that is not a string. The joined text must skip it and leave no empty line in its
  // place.
  ArrayAppend(trace, MakeInt(7), 0);
  ArrayAppend(trace, MakeStringCopy("at Parse [ip=4, line=9]"), 0);
  InstanceFieldSetByName(e, HashName("StackTrace"), trace);
  EXPECT_EQ(TakeText(Call(sub, "StackTraceString", {e})), "at Main [ip=0, line=1]\nat Parse [ip=4, line=9]");
  // The instance goes before its class, which it refers to by id.
  ReleaseValue(e);
  ReleaseValue(sub);
}

TEST_F(ExceptionTest, ToStringAndNameFallBackForOddReceivers) {
  const Value cls = ExceptionClass();
  Value e = NewInstance(cls);
  InstanceFieldSetByName(e, HashName("Code"), MakeInt(3));
  EXPECT_EQ(TakeText(Call(cls, "ToString", {e})), "Exception (code 3): ");
  // Both fields now hold the wrong type. Neither is converted: Code reads as 0, and Error as empty
  // text instead of "5".
  InstanceFieldSetByName(e, HashName("Code"), MakeStringCopy("not an int"));
  InstanceFieldSetByName(e, HashName("Error"), MakeInt(5));
  EXPECT_EQ(TakeText(Call(cls, "ToString", {e})), "Exception (code 0): ");
  ReleaseValue(e);

  Value unnamed = NewClass();  // a class without a string name
  ClassOf(unnamed)->parent = cls;
  e = NewInstance(unnamed);
  // Called through the Exception class, as `unnamed` has no members of its own and Call does not
  // search parents. The receiver's class has no name to give, so the fallback is used.
  EXPECT_EQ(TakeText(Call(cls, "Name", {e})), "Exception");
  ReleaseValue(e);
  ReleaseValue(unnamed);

  // Receivers that are not instances at all: there is no field or class to read, and the same
  // fallbacks apply.
  EXPECT_EQ(TakeText(Call(cls, "ToString", {MakeInt(4)})), "Exception (code 0): ");
  EXPECT_EQ(TakeText(Call(cls, "Name", {NilValue()})), "Exception");
}

TEST_F(ExceptionTest, ToStringIsCutTo319Bytes) {
  const Value cls = ExceptionClass();
  Value e = NewException(ERR_IO, std::string(400, 'm').c_str());
  const std::string text = TakeText(Call(cls, "ToString", {e}));
  // The head "Exception (code 5): " takes 20 bytes, so 299 of the 400 message bytes remain.
  EXPECT_EQ(text.size(), 319u);
  EXPECT_EQ(text.substr(0, 20), "Exception (code 5): ");
  ReleaseValue(e);
}

TEST_F(ExceptionTest, StackTraceStringJoinsOnlyStrings) {
  const Value cls = ExceptionClass();
  // A separator is written only when some text is already there. That is why an empty first line
  // leaves no leading newline: "", "x", "y" gives "x\ny". Skipped elements add no separator
  // either.
  struct {
    const char* name;
    std::vector<const char*> lines;  // null: the int 7
    bool array;
    std::string joined;
  } cases[] = {
      {"not an array", {}, false, ""},
      {"empty", {}, true, ""},
      {"one line", {"only"}, true, "only"},
      {"no strings", {nullptr, nullptr}, true, ""},
      {"an empty first line", {"", "x", "y"}, true, "x\ny"},
      {"a non-string first", {nullptr, "a", nullptr, "b"}, true, "a\nb"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value e = NewInstance(cls);
    // Without an array the field keeps its nil default, which must give an empty text.
    if (c.array) {
      Value trace = NewArray(4);
      for (const char* line : c.lines) ArrayAppend(trace, line ? MakeStringCopy(line) : MakeInt(7), 0);
      InstanceFieldSetByName(e, HashName("StackTrace"), trace);
    }
    EXPECT_EQ(TakeText(Call(cls, "StackTraceString", {e})), c.joined);
    ReleaseValue(e);
  }
}

// ---- Stack-trace lines -----------------------------------------------------------

TEST_F(ExceptionTest, WithoutAFiberTheTraceIsNil) { EXPECT_TRUE(IsNil(CaptureStackTrace())); }

TEST_F(ExceptionTest, TraceLinesNameTheFrameItsFileAndPosition) {
  InstallFiber(4);
  // The pointers stay valid because InstallFiber has already grown the store and nothing grows it
  // again in this test.
  CallFrame* f[4];
  for (int i = 0; i < 4; i++) f[i] = FrameAt(fiber_, i);
  *f[0] = CallFrame{};
  f[0]->chunk = OwnChunk("app.ks");
  f[0]->function_name = "Main";
  f[0]->ip = 0;
  f[0]->line = 1;
  // A chunk without a file name: the part in parentheses is left out entirely, not printed empty.
  f[1]->chunk = OwnChunk(nullptr);
  f[1]->function_name = "NoFile";
  f[1]->ip = 12;
  f[1]->line = 30;
  f[2]->chunk = OwnChunk("app.ks");  // no name, no global to find it by
  f[2]->ip = 5;
  // The largest unsigned value is printed as a signed number and so appears as -1.
  f[2]->line = 0xFFFFFFFF;
  // With neither chunk nor name, the line still has the placeholder and the position.
  f[3]->chunk = nullptr;
  f[3]->function_name = nullptr;
  Value trace = CaptureStackTrace();
  ASSERT_TRUE(IsArray(trace));
  ASSERT_EQ(AsObject(trace)->length, 4u);
  const Value* lines = ArrayValues(AsObject(trace));
  EXPECT_EQ(Text(lines[0]), "at Main (app.ks) [ip=0, line=1]");
  EXPECT_EQ(Text(lines[1]), "at NoFile [ip=12, line=30]");
  EXPECT_EQ(Text(lines[2]), "at <anon> (app.ks) [ip=5, line=-1]");
  EXPECT_EQ(Text(lines[3]), "at <anon> [ip=0, line=0]");
  ReleaseValue(trace);
}

TEST_F(ExceptionTest, AnUnnamedFrameIsNamedThroughTheGlobalsAndTheProgramChunk) {
  InstallFiber(1);
  GlobalEnvironment = NewEnvironment();
  Chunk* body = NewChunk();
  body->name = "lib.ks";
  // Made with NewChunk and not OwnChunk for this reason: the function frees the chunk, and the
  // environment that takes over the function frees that in TearDown.
  Value fn = NewFunction("helper", 0, body);  // takes over the chunk
  DefineVariable(GlobalEnvironment, HashName("helper"), fn);
  // The frame has no function name of its own. The name is reached from its chunk: the global
  // whose function runs that chunk gives a key, and the key is then looked for in the constants of
  // the program chunk.
  fiber_->frames[0].chunk = body;
  fiber_->frames[0].ip = 3;
  fiber_->frames[0].line = 8;

  // Without a program chunk the name is not found.
  Value trace = CaptureStackTrace();
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[0]), "at <anon> (lib.ks) [ip=3, line=8]");
  ReleaseValue(trace);

  // The program's pool: the constant after the first one keyed like the
  // function names it.
  Chunk* program = OwnChunk("app.ks");
  // The pool becomes 1, "helper", "helper/0", "helper". The integer cannot match, the first match
  // is at index 1, and so index 2 supplies the name. The second "helper" at index 3 has nothing
  // after it and must not be the one used.
  AddConstant(program, MakeInt(1));
  AddConstant(program, MakeStringCopy("helper"));
  AddConstant(program, MakeStringCopy("helper/0"));
  AddConstant(program, MakeStringCopy("helper"));
  g_program_chunk = program;
  trace = CaptureStackTrace();
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[0]), "at helper/0 (lib.ks) [ip=3, line=8]");
  ReleaseValue(trace);

  // A key in the last slot has nothing after it.
  Chunk* last = OwnChunk("app.ks");
  // The only match is also the last constant, so taking the next one would read past the pool. The
  // frame stays unnamed instead.
  AddConstant(last, MakeStringCopy("helper"));
  g_program_chunk = last;
  trace = CaptureStackTrace();
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[0]), "at <anon> (lib.ks) [ip=3, line=8]");
  ReleaseValue(trace);
}

TEST_F(ExceptionTest, ATraceLineIsCutTo255Bytes) {
  InstallFiber(1);
  const std::string name(300, 'n');
  // Borrowed from the local string, which must live until the trace has been taken.
  fiber_->frames[0].function_name = name.c_str();
  Value trace = CaptureStackTrace();
  const std::string line = Text(ArrayValues(AsObject(trace))[0]);
  EXPECT_EQ(line.size(), 255u);
  // "at " takes 3 bytes, which leaves 252 for the name. The position that would follow is lost, as
  // the cut applies to the whole line.
  EXPECT_EQ(line, "at " + name.substr(0, 252));
  ReleaseValue(trace);
}

// ---- PrintException --------------------------------------------------------------

TEST_F(ExceptionTest, PrintExceptionWritesCodeAndMessage) {
  Value e = NewException(ERR_OUT_OF_BOUNDS, "Index 9 out of bounds (length 2)");
  testing::internal::CaptureStdout();
  PrintException(e);
  // Printing no value writes nothing, not even an empty line, so the captured text is that of the
  // first call alone.
  PrintException(VALUE_NONE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception (code 4): Index 9 out of bounds (length 2)\n");
  ReleaseValue(e);
}

}  // namespace
}  // namespace kestro
