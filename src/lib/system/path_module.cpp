// The Path module's entries. Every entry but GetRoot works on a private
// copy of its text with each '\\' turned into '/'; results use '/' only.
// Paths are byte strings: no Unicode folding.
#include "lib/system/path_module.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/string_builder.h"
#include "lib/data/string_text.h"
#include "lib/system/path_utils.h"

namespace kestro {

namespace {

// The separator-converted copy of a string argument; freed by its owner.
struct PathText {
  char* text = nullptr;
  uint64_t length = 0;
  ~PathText() { std::free(text); }
  bool Load(Value v) {
    TextArg t;
    if (!StringBytes(v, &t)) return false;
    length = strnlen(t.bytes, t.length);
    text = CopyWithForwardSlashes(t.bytes, length);
    return text != nullptr;
  }
};

Value TextValue(const char* bytes, uint64_t n) { return StringFromBytes(bytes, n); }
Value OwnedText(char* text) {
  if (!text) return NilValue();
  Value v = StringFromBytes(text, std::strlen(text));
  std::free(text);
  return v;
}

// The name: the text after the last '/'.
const char* NameOf(const PathText& p) {
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  return slash ? slash + 1 : p.text;
}

// Where the extension starts (its dot), or null: the last '.' of the name,
// unless it is the name's first byte.
const char* ExtensionOf(const PathText& p) {
  const char* name = NameOf(p);
  const uint64_t n = static_cast<uint64_t>(p.text + p.length - name);
  const char* dot = static_cast<const char*>(memrchr(name, '.', n));
  return dot && dot != name ? dot : nullptr;
}

Value PathCombine(Value* args, int32_t argc) {
  uint64_t total = static_cast<uint64_t>(argc - 1);
  for (int32_t i = 0; i < argc; i++) {
    TextArg t;
    if (StringBytes(args[i], &t)) total += t.length;
  }
  if (total > MAX_PATH_TEXT) return NilValue();
  StringBuilder sb;
  StringBuilderInit(&sb, total + 1);
  for (int32_t i = 0; i < argc; i++) {
    PathText part;
    if (!part.Load(args[i])) continue;
    const bool separate = sb.length > 0 && sb.data[sb.length - 1] != '/' && part.length > 0 && part.text[0] != '/';
    if (separate) StringBuilderAppendChar(&sb, '/');
    StringBuilderAppend(&sb, part.text, part.length);
  }
  return StringBuilderFinish(&sb);
}

Value PathGetExtension(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  const char* dot = ExtensionOf(p);
  return dot ? TextValue(dot, static_cast<uint64_t>(p.text + p.length - dot)) : EmptyStringValue();
}

Value PathGetFileName(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  const char* name = NameOf(p);
  return TextValue(name, static_cast<uint64_t>(p.text + p.length - name));
}

Value PathGetFileNameWithoutExtension(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  const char* name = NameOf(p);
  const char* dot = ExtensionOf(p);
  const char* end = dot ? dot : p.text + p.length;
  return TextValue(name, static_cast<uint64_t>(end - name));
}

Value PathGetDirectoryName(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  return TextValue(p.text, slash ? static_cast<uint64_t>(slash - p.text) : 0);
}

Value PathChangeExtension(Value* args, int32_t) {
  PathText p;
  TextArg ext;
  if (!p.Load(args[0]) || !StringBytes(args[1], &ext)) return NilValue();
  const char* dot = ExtensionOf(p);
  const uint64_t keep = dot ? static_cast<uint64_t>(dot - p.text) : p.length;
  StringBuilder sb;
  StringBuilderInit(&sb, keep + ext.length + 1);
  StringBuilderAppend(&sb, p.text, keep);
  StringBuilderAppend(&sb, ext.bytes, strnlen(ext.bytes, ext.length));
  return StringBuilderFinish(&sb);
}

// The lexical clean-up of Normalize, in place (never longer).
uint64_t NormalizeInPlace(char* text, uint64_t n) {
  uint64_t w = 0;
  uint64_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/') {
      if (w == 0 || text[w - 1] != '/') text[w++] = '/';
      i++;
    } else if (c == '.' && (w == 0 || text[w - 1] == '/') && (i + 1 == n || text[i + 1] == '/')) {
      i += i + 1 < n ? 2 : 1;  // the "." and the '/' after it
    } else {
      text[w++] = c;
      i++;
    }
  }
  text[w] = '\0';
  return w;
}

Value PathNormalize(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  const uint64_t n = NormalizeInPlace(p.text, p.length);
  return TextValue(p.text, n);
}

Value PathGetFullPath(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return NilValue();
  char* full = nullptr;
  if (p.text[0] == '/') {
    full = DupStringN(p.text, p.length);
  } else {
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) return NilValue();
    const uint64_t a = std::strlen(cwd);
    full = static_cast<char*>(AllocArray(1, a + p.length + 2));
    if (full) {
      std::memcpy(full, cwd, a);
      full[a] = '/';
      std::memcpy(full + a + 1, p.text, p.length + 1);
    }
  }
  if (!full) return NilValue();
  const uint64_t n = NormalizeInPlace(full, std::strlen(full));
  Value v = TextValue(full, n);
  std::free(full);
  return v;
}

Value PathHasExtension(Value* args, int32_t) {
  PathText p;
  if (!p.Load(args[0])) return MakeBool(false);
  return MakeBool(ExtensionOf(p) != nullptr);
}

Value PathGetRoot(Value* args, int32_t) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  return t.length > 0 && t.bytes[0] == '/' ? TextValue("/", 1) : EmptyStringValue();
}

Value PathTempFile(Value* args, int32_t argc) {
  const char* prefix = "kestro";
  TextArg t;
  if (argc > 0 && !IsNil(args[0])) {
    if (!StringBytes(args[0], &t)) return NilValue();
    const uint64_t n = strnlen(t.bytes, t.length);
    if (std::memchr(t.bytes, '/', n) || std::memchr(t.bytes, '\\', n)) return NilValue();
    if (n > 0) prefix = t.bytes;
  }
  char name[4096];
  const int written = std::snprintf(name, sizeof name, "%s/%s-XXXXXX", GetTempDirectory(), prefix);
  if (written < 0 || static_cast<size_t>(written) >= sizeof name) return NilValue();
  const int fd = mkstemp(name);
  if (fd < 0) return NilValue();
  close(fd);
  return TextValue(name, std::strlen(name));
}

Value PathGetCurrentDir(Value*, int32_t) {
  char cwd[2048];
  if (!getcwd(cwd, sizeof cwd)) return NilValue();
  return TextValue(cwd, std::strlen(cwd));
}

Value PathIsAbsolute(Value* args, int32_t) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return MakeBool(false);
  const char* s = t.bytes;
  if (s[0] == '/' || s[0] == '\\') return MakeBool(true);
  return MakeBool(std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '/' || s[2] == '\\'));
}

Value PathResolve(Value* args, int32_t) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  return OwnedText(ResolveAbsolutePath(t.bytes));
}

// The next segment of a resolved path at *p (past its '/'); false at the end.
bool NextSegment(const char** p, const char** seg, uint64_t* n) {
  while (**p == '/') (*p)++;
  if (!**p) return false;
  *seg = *p;
  while (**p && **p != '/') (*p)++;
  *n = static_cast<uint64_t>(*p - *seg);
  return true;
}

Value PathGetRelativePath(Value* args, int32_t) {
  TextArg from_arg;
  TextArg to_arg;
  if (!StringBytes(args[0], &from_arg) || !StringBytes(args[1], &to_arg)) return NilValue();
  char* from = ResolveAbsolutePath(from_arg.bytes);
  char* to = ResolveAbsolutePath(to_arg.bytes);
  if (!from || !to) {
    std::free(from);
    std::free(to);
    return NilValue();
  }
  const char* a = from;
  const char* b = to;
  const char *sa = nullptr, *sb = nullptr;
  uint64_t na = 0, nb = 0;
  bool has_a = NextSegment(&a, &sa, &na);
  bool has_b = NextSegment(&b, &sb, &nb);
  while (has_a && has_b && na == nb && std::memcmp(sa, sb, na) == 0) {
    has_a = NextSegment(&a, &sa, &na);
    has_b = NextSegment(&b, &sb, &nb);
  }
  StringBuilder out;
  StringBuilderInit(&out, std::strlen(from) * 2 + std::strlen(to) + 4);
  while (has_a) {
    if (out.length) StringBuilderAppendChar(&out, '/');
    StringBuilderAppend(&out, "..", 2);
    has_a = NextSegment(&a, &sa, &na);
  }
  if (has_b) {
    if (out.length) StringBuilderAppendChar(&out, '/');
    StringBuilderAppendStr(&out, sb);
  }
  if (out.data && out.length == 0) StringBuilderAppendChar(&out, '.');
  std::free(from);
  std::free(to);
  return StringBuilderFinish(&out);
}

constexpr uint32_t S = TYPE_STRING;
constexpr TypeSignature kS_Combine = {S, {S, S, S, S, S, S}, 0};
constexpr TypeSignature kS_S = {S, {S}, 0};
constexpr TypeSignature kS_SS = {S, {S, S}, 0};
constexpr TypeSignature kB_S = {TYPE_BOOL, {S}, 0};
constexpr TypeSignature kS_N = {S, {}, 0};

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(PathCombine, 2, 15, 0, &kS_Combine),                   // 0
    BuiltinFunctionEntry(PathGetExtension, 1, 0, 0, &kS_S),                     // 1
    BuiltinFunctionEntry(PathGetFileName, 1, 0, 0, &kS_S),                      // 2
    BuiltinFunctionEntry(PathGetFileNameWithoutExtension, 1, 0, 0, &kS_S),      // 3
    BuiltinFunctionEntry(PathGetDirectoryName, 1, 0, 0, &kS_S),                 // 4
    BuiltinFunctionEntry(PathChangeExtension, 2, 0, 0, &kS_SS),                 // 5
    BuiltinFunctionEntry(PathGetFullPath, 1, 0, 0, &kS_S),                      // 6
    BuiltinFunctionEntry(PathHasExtension, 1, 0, 0, &kB_S),                     // 7
    BuiltinFunctionEntry(PathGetRoot, 1, 0, 0, &kS_S),                          // 8
    BuiltinFunctionEntry(PathTempFile, 0, 1, 0, &kS_S),                         // 9
    BuiltinFunctionEntry(PathGetCurrentDir, 0, 0, 0, &kS_N),                    // 10
    BuiltinFunctionEntry(PathIsAbsolute, 1, 0, 0, &kB_S),                       // 11
    BuiltinFunctionEntry(PathNormalize, 1, 0, 0, &kS_S),                        // 12
    BuiltinFunctionEntry(PathResolve, 1, 0, 0, &kS_S),                          // 13
    BuiltinFunctionEntry(PathGetRelativePath, 2, 0, 0, &kS_SS),                 // 14
};

constexpr const char* kNames[] = {
    "Combine",     "GetExtension", "GetFileName",  "GetFileNameWithoutExtension", "GetDirectoryName",
    "ChangeExtension", "GetFullPath", "HasExtension", "GetRoot", "TempFile",
    "GetCurrentDir", "IsAbsolute",  "Normalize",    "Resolve",  "GetRelativePath",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 15);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 15);

}  // namespace

const BuiltinModule PathModule = {"Path", kEntries, kNames, 15};

}  // namespace kestro
