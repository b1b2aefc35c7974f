// The host-module registry: the refusals of registration and their exported
// codes (taken names, repeated functions, counts, arities, low 32-bit hash
// collisions), the records built from the host's descriptors, the lookups
// by name and hash, freeing, and registration before a VM exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash.h"
#include "kestro.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

// "<prefix><n>".
std::string Numbered(const char* prefix, int n) {
  // The buffer holds 31 characters and the terminator, and snprintf cuts off whatever is longer.
  // The longest name built here is "F255".
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// Hands back the first argument word as it is, without retaining it. The one direct call below
// passes a small int.
Value Echo(Value* args, int32_t argc) { return argc > 0 ? args[0] : NilValue(); }

// Two names whose NameHashes agree in their low 32 bits (0xda1ec310).
constexpr const char* kCollidingA = "Fn60337";
constexpr const char* kCollidingB = "Fn127170";

// Builds a descriptor with all type words and flags zero. It keeps the name pointer only, so the
// caller's string must stay alive until registration has read it.
KestroModuleFunction Fn(const char* name, uint8_t required = 0, uint8_t optional = 0) {
  return KestroModuleFunction{name, Echo, 0, {0, 0, 0, 0, 0, 0}, required, optional, 0};
}

class HostModulesTest : public test::HeapTest {
 protected:
  // The flag must be set before a test registers anything through KestroRegisterModule, which
  // answers KESTRO_ENOVM while it is false.
  void SetUp() override {
    HeapTest::SetUp();
    g_vm_initialised = true;
  }
  // The registry is global state, so it is emptied here, while the heap fixture is still up.
  // Modules left behind would break the exact counts that the next test expects.
  void TearDown() override {
    FreeHostModules();
    g_vm_initialised = false;
    HeapTest::TearDown();
  }
};

// Guards the two constants: the names and their full hashes differ, and only the low 32 bits
// agree. If HashName changes, this test fails and shows that the collision cases below need a new
// pair.
TEST_F(HostModulesTest, TheCollidingNamesDoCollide) {
  ASSERT_NE(std::strcmp(kCollidingA, kCollidingB), 0);
  ASSERT_EQ(uint32_t(HashName(kCollidingA)), uint32_t(HashName(kCollidingB)));
  ASSERT_NE(HashName(kCollidingA), HashName(kCollidingB));
}

TEST_F(HostModulesTest, RegistrationRefusalsChangeNothing) {
  // These two modules set up the cases: "Net2" for the repeated name, kCollidingA for the hash
  // collision. They also account for the count of 2 checked in the loop.
  const KestroModuleFunction one[] = {Fn("Get")};
  ASSERT_EQ(KestroRegisterModule("Net2", one, 1), KESTRO_OK);
  ASSERT_EQ(KestroRegisterModule(kCollidingA, one, 1), KESTRO_OK);

  std::vector<KestroModuleFunction> many;
  // Sized up front because the descriptors keep c_str() pointers into these strings. Growing the
  // vector while filling it could move short strings and leave those pointers dangling.
  std::vector<std::string> many_names(256);
  for (int i = 0; i < 256; i++) {
    many_names[i] = Numbered("F", i);
    many.push_back(Fn(many_names[i].c_str()));
  }
  KestroModuleFunction no_fn = Fn("Get");
  no_fn.function = nullptr;

  // The count stands apart from the vector so that a case can pass 0 or -1 along with a valid
  // array.
  struct Case {
    const char* what;
    const char* name;
    std::vector<KestroModuleFunction> fns;
    int count;
    int internal;  // RegisterHostModule
    int exported;  // KestroRegisterModule
  };
  // Apart from the last one, each case has a single defect, so its code can be traced to one rule.
  // For example, 4 required and 3 optional arguments are each within range, but their sum of 7
  // passes the limit of six.
  const Case cases[] = {
      {"null name", nullptr, {Fn("Get")}, 1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"empty name", "", {Fn("Get")}, 1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"no functions", "Fresh", {Fn("Get")}, 0, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"negative count", "Fresh", {Fn("Get")}, -1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"256 functions", "Fresh", many, 256, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"built-in module name", "Math", {Fn("Get")}, 1, HOST_MODULE_TAKEN, KESTRO_EMODULETAKEN},
      {"built-in module name, last", "Random", {Fn("Get")}, 1, HOST_MODULE_TAKEN, KESTRO_EMODULETAKEN},
      {"repeated host module name", "Net2", {Fn("Put")}, 1, HOST_MODULE_TAKEN, KESTRO_EMODULETAKEN},
      {"module name hash collides", kCollidingB, {Fn("Get")}, 1, HOST_MODULE_COLLISION, KESTRO_EMODULEHASH},
      {"two functions named alike", "Fresh", {Fn("Get"), Fn("Put"), Fn("Get")}, 3, HOST_MODULE_TAKEN,
       KESTRO_EMODULETAKEN},
      {"function name hashes collide", "Fresh", {Fn(kCollidingA), Fn(kCollidingB)}, 2, HOST_MODULE_COLLISION,
       KESTRO_EMODULEHASH},
      {"required 7", "Fresh", {Fn("Get", 7, 0)}, 1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"required 4 + optional 3", "Fresh", {Fn("Get"), Fn("Put", 4, 3)}, 2, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"variadic optional count", "Fresh", {Fn("Get", 0, BUILTIN_VARIADIC)}, 1, HOST_MODULE_INVALID,
       KESTRO_EINVAL},
      {"null function name", "Fresh", {Fn("Get"), Fn(nullptr)}, 2, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"empty function name", "Fresh", {Fn("")}, 1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      {"null function", "Fresh", {no_fn}, 1, HOST_MODULE_INVALID, KESTRO_EINVAL},
      // The first failure wins: an invalid descriptor after a repeated name.
      {"repeat before invalid", "Fresh", {Fn("Get"), Fn("Get"), Fn("Put", 7)}, 3, HOST_MODULE_TAKEN,
       KESTRO_EMODULETAKEN},
  };
  // Taken after the two registrations, so that an unchanged head shows no refused module was
  // linked in front.
  HostModule* head = FirstHostModule();
  // Both entry points run on the same input, one after the other. The second code also depends on
  // the first refusal leaving nothing behind: a stored "Fresh" would turn the second answer into a
  // taken name.
  for (const Case& c : cases) {
    EXPECT_EQ(RegisterHostModule(c.name, c.fns.data(), c.count), c.internal) << c.what;
    EXPECT_EQ(KestroRegisterModule(c.name, c.fns.data(), c.count), c.exported) << c.what;
    EXPECT_EQ(HostModuleCount(), 2u) << c.what;
    EXPECT_EQ(FirstHostModule(), head) << c.what;
    EXPECT_EQ(FindHostModule("Fresh"), nullptr) << c.what;
  }
  // The table cannot express a null array, since each of its vectors holds at least one
  // descriptor.
  EXPECT_EQ(RegisterHostModule("Fresh", nullptr, 1), HOST_MODULE_INVALID);
  EXPECT_EQ(KestroRegisterModule("Fresh", nullptr, 1), KESTRO_EINVAL);
}

TEST_F(HostModulesTest, TheLargestModuleAndSixArgumentsAreAccepted) {
  std::vector<KestroModuleFunction> fns;
  std::vector<std::string> names(MAX_HOST_MODULE_FUNCTIONS);
  // Required and optional always add up to six, in every split: function 0 takes 0 + 6, function 6
  // takes 6 + 0, and function 254 takes 2 + 4 because 254 % 7 is 2.
  for (int i = 0; i < MAX_HOST_MODULE_FUNCTIONS; i++) {
    names[i] = Numbered("F", i);
    fns.push_back(Fn(names[i].c_str(), uint8_t(i % 7), uint8_t(6 - i % 7)));
  }
  ASSERT_EQ(RegisterHostModule("Wide", fns.data(), MAX_HOST_MODULE_FUNCTIONS), HOST_MODULE_OK);
  const HostModule* m = FindHostModule("Wide");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 255u);
  EXPECT_EQ(FindHostFunctionIndex(m, "F254"), 254);
}

TEST_F(HostModulesTest, RecordsAreBuiltFromTheDescriptors) {
  // Writable arrays, so that the caller's text can be overwritten after registration. The new
  // texts are no longer than the old ones, so strcpy stays within bounds.
  char name[] = "Sensors";
  char fn_name[] = "Read";
  const KestroModuleFunction fns[] = {
      {fn_name, Echo, TYPE_FLOAT, {TYPE_INT, 0, TYPE_STRING, 0, 0, TYPE_ARRAY}, 1, 2,
       BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT | BUILTIN_JIT_EFFECTS | 0x1 | 0x4000},
      {"Reset", Echo, 0, {0, 0, 0, 0, 0, 0}, 0, 0, 0},
  };
  ASSERT_EQ(RegisterHostModule(name, fns, 2), HOST_MODULE_OK);
  // The registry keeps copies of the names.
  std::strcpy(name, "Changed");
  std::strcpy(fn_name, "Gone");

  HostModule* m = FindHostModule("Sensors");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name_hash, uint32_t(HashName("Sensors")));
  ASSERT_EQ(m->count, 2u);
  EXPECT_STREQ(m->function_names[0], "Read");
  EXPECT_EQ(m->function_hashes[0], uint32_t(HashName("Read")));
  EXPECT_EQ(m->function_hashes[1], uint32_t(HashName("Reset")));

  // In the fit word checked below, bit n stands for a count of n, so 1 to 3 arguments give 0xE.
  // Bit 8 + a marks a kind test on argument a: bits 8, 10 and 13 make 0x2500.
  const BuiltinDef& read = m->records[0];
  // Of the five flags in the descriptor only the pure and effects bits survive, and HEAP_STATIC is
  // added. BUILTIN_JIT_HEAP_RESULT, 0x1 and 0x4000 are dropped.
  EXPECT_EQ(read.flags, HEAP_STATIC | BUILTIN_JIT_PURE | BUILTIN_JIT_EFFECTS);
  EXPECT_EQ(read.ref_count, 1u);
  EXPECT_EQ(read.type, TYPE_BUILTIN);
  EXPECT_EQ(read.required, 1);
  EXPECT_EQ(read.optional, 2);
  // Known; 1 to 3 arguments; kind tests on arguments 0, 2 and 5.
  EXPECT_EQ(read.fit, BUILTIN_FIT_KNOWN | 0xE | 0x2500);
  EXPECT_EQ(read.implementation, &Echo);
  // The record points into its own module's signature array. The assertion stops the test before
  // the pointer is followed.
  ASSERT_EQ(read.signature, &m->signatures[0]);
  const TypeSignature& s = *read.signature;
  EXPECT_EQ(s.result, TYPE_FLOAT);
  const uint32_t expected_args[6] = {TYPE_INT, TYPE_ANY, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ARRAY};
  for (int a = 0; a < 6; a++) EXPECT_EQ(s.args[a], expected_args[a]) << a;
  EXPECT_EQ(s.method_flags, 0u);

  // All-zero types become TYPE_ANY words.
  const TypeSignature& reset = *m->records[1].signature;
  EXPECT_EQ(reset.result, TYPE_ANY);
  for (uint32_t word : reset.args) EXPECT_EQ(word, TYPE_ANY);
  EXPECT_EQ(reset.method_flags, 0u);
  EXPECT_EQ(m->records[1].flags, HEAP_STATIC);

  // A record is a static callable value that the built-in call path runs.
  Value record = ObjectValue(reinterpret_cast<const HeapObject*>(&read));
  EXPECT_TRUE(IsCallable(record));
  // For an ordinary object with a count of 1 this would be the last release. HEAP_STATIC keeps the
  // count where it is.
  ReleaseValue(record);
  EXPECT_EQ(read.ref_count, 1u);
  // Two arguments lie within 1 to 3. The int matches the first type, and nil is accepted for the
  // second because its zero type became TYPE_ANY.
  Value args[2] = {MakeInt(4), NilValue()};
  EXPECT_TRUE(CheckArguments(record, args, 2));
  EXPECT_EQ(read.implementation(args, 2), MakeInt(4));
  // The count of one is allowed, so the refusal can only come from the char where an int is
  // required.
  Value bad[1] = {MakeChar('c')};
  EXPECT_FALSE(CheckArguments(record, bad, 1));
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
}

TEST_F(HostModulesTest, LookupsByNameAndHash) {
  const KestroModuleFunction net[] = {Fn("Get"), Fn("Put"), Fn("Head")};
  const KestroModuleFunction gpio[] = {Fn("Set")};
  ASSERT_EQ(RegisterHostModule("Net2", net, 3), HOST_MODULE_OK);
  ASSERT_EQ(RegisterHostModule("Gpio", gpio, 1), HOST_MODULE_OK);

  EXPECT_EQ(HostModuleCount(), 2u);
  // New modules go to the front of the list, so the walk gives "Gpio", then "Net2", then null.
  HostModule* newest = FirstHostModule();
  ASSERT_NE(newest, nullptr);
  EXPECT_STREQ(newest->name, "Gpio");
  ASSERT_NE(newest->next, nullptr);
  EXPECT_STREQ(newest->next->name, "Net2");
  EXPECT_EQ(newest->next->next, nullptr);

  HostModule* m = FindHostModule("Net2");
  ASSERT_NE(m, nullptr);
  // Names match whole and by case: neither another case nor a prefix finds the module.
  EXPECT_EQ(FindHostModule("net2"), nullptr);
  EXPECT_EQ(FindHostModule("Net"), nullptr);
  EXPECT_EQ(FindHostModule(nullptr), nullptr);
  EXPECT_EQ(FindHostModuleByHash(uint32_t(HashName("Net2"))), m);
  EXPECT_EQ(FindHostModuleByHash(uint32_t(HashName("Net3"))), nullptr);

  // Indexes follow the descriptor order from 0. A missing name, a null name and a null module all
  // give -1.
  EXPECT_EQ(FindHostFunctionIndex(m, "Head"), 2);
  EXPECT_EQ(FindHostFunctionIndex(m, "head"), -1);
  EXPECT_EQ(FindHostFunctionIndex(m, nullptr), -1);
  EXPECT_EQ(FindHostFunctionIndex(nullptr, "Get"), -1);
  EXPECT_EQ(FindHostFunctionByHash(m, uint32_t(HashName("Put"))), &m->records[1]);
  // "Set" is registered, but in "Gpio": the search stays within the module it is given.
  EXPECT_EQ(FindHostFunctionByHash(m, uint32_t(HashName("Set"))), nullptr);
  EXPECT_EQ(FindHostFunctionByHash(nullptr, uint32_t(HashName("Put"))), nullptr);
}

TEST_F(HostModulesTest, FreeingEmptiesTheRegistry) {
  const KestroModuleFunction fns[] = {Fn("Get")};
  ASSERT_EQ(RegisterHostModule("A1", fns, 1), HOST_MODULE_OK);
  ASSERT_EQ(RegisterHostModule("A2", fns, 1), HOST_MODULE_OK);
  FreeHostModules();
  EXPECT_EQ(HostModuleCount(), 0u);
  EXPECT_EQ(FirstHostModule(), nullptr);
  EXPECT_EQ(FindHostModule("A1"), nullptr);
  FreeHostModules();  // harmless when empty
  // The host registers them again.
  EXPECT_EQ(RegisterHostModule("A1", fns, 1), HOST_MODULE_OK);
  EXPECT_EQ(HostModuleCount(), 1u);
}

TEST_F(HostModulesTest, RegisteringBeforeTheVmExistsIsRefused) {
  // Undoes what SetUp did, to stand for a host that registers too early.
  g_vm_initialised = false;
  const KestroModuleFunction fns[] = {Fn("Get")};
  EXPECT_EQ(KestroRegisterModule("Early", fns, 1), KESTRO_ENOVM);
  EXPECT_EQ(HostModuleCount(), 0u);
  // A bad argument is reported ahead of the absent VM, so the code is KESTRO_EINVAL even while the
  // flag is false.
  EXPECT_EQ(KestroRegisterModule(nullptr, fns, 1), KESTRO_EINVAL);
  g_vm_initialised = true;
  EXPECT_EQ(KestroRegisterModule("Early", fns, 1), KESTRO_OK);
  EXPECT_NE(FindHostModule("Early"), nullptr);
}

}  // namespace
}  // namespace kestro
