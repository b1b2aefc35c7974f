// The FileWatch module's entries, its watch table, the scheduler's poll
// and the closing of a context's watches.
#include "lib/system/file_watch_module.h"

#include <poll.h>

#include <cstring>

#include "core/class.h"
#include "core/function.h"
#include "core/object.h"
#include "core/string.h"
#include "lib/data/string_text.h"
#include "platform/file_watch_platform.h"
#include "vm/callback_identity.h"
#include "vm/host_calls.h"
#include "vm/scheduler.h"

namespace kestro {

uint32_t g_file_watch_count = 0;

namespace {

struct FileWatchSlot {
  PlatformFileWatch watch;
  Value callback;  // one reference
  Value path;      // one reference
  uint32_t filter; // note bits delivered
  uint32_t in_use;
  CallbackIdentity identity;  // the opener's; the callback's fiber runs as it
};

struct FileWatchTable {
  FileWatchSlot slots[MAX_FILE_WATCHES];
};

FileWatchTable g_watches = {};

constexpr uint32_t kDefaultFilter = NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_LINK | NOTE_RENAME;
constexpr uint32_t kAllNotes = kDefaultFilter | NOTE_ATTRIB;

// The note bits a filter text asks for: the words found anywhere in it.
uint32_t FilterBits(const char* text) {
  if (!text) return kDefaultFilter;
  if (std::strcmp(text, "all") == 0) return kAllNotes;
  uint32_t bits = 0;
  if (std::strstr(text, "write")) bits |= NOTE_WRITE | NOTE_EXTEND | NOTE_RENAME;
  if (std::strstr(text, "create")) bits |= NOTE_LINK;
  if (std::strstr(text, "delete")) bits |= NOTE_DELETE | NOTE_RENAME;
  if (std::strstr(text, "attrib")) bits |= NOTE_ATTRIB;
  return bits ? bits : kDefaultFilter;
}

// The name of a change, by the first of its bits in this order.
const char* EventName(uint32_t bits) {
  if (bits & (NOTE_WRITE | NOTE_EXTEND)) return "modify";
  if (bits & NOTE_ATTRIB) return "attrib";
  if (bits & NOTE_DELETE) return "delete";
  if (bits & NOTE_RENAME) return "rename";
  if (bits & NOTE_LINK) return "attrib";
  return "unknown";
}

void CloseFileWatch(uint32_t index) {
  if (index >= MAX_FILE_WATCHES) return;
  FileWatchSlot* slot = &g_watches.slots[index];
  if (!slot->in_use) return;
  ClosePlatformFileWatch(&slot->watch);
  const Value callback = slot->callback;
  const Value path = slot->path;
  slot->callback = 0;
  slot->path = 0;
  slot->in_use = 0;
  if (g_file_watch_count > 0) g_file_watch_count--;
  ReleaseValue(callback);
  ReleaseValue(path);
}

void Put(Value object, const char* key, Value value) { MemberSetByValueKey(object, MakeStringCopy(key), value); }

// Starts the slot's callback on its own fiber with the change's object
// and the watch id.
void Deliver(uint32_t index, uint32_t bits) {
  FileWatchSlot* slot = &g_watches.slots[index];
  Value event = NewObject();
  if (!IsObject(event)) return;
  Put(event, "event", MakeStringCopy(EventName(bits)));
  RetainValue(slot->path);
  Put(event, "name", slot->path);
  SpawnHandlerFiber(slot->callback, event, MakeInt(index), &slot->identity);
  ReleaseValue(event);
}

Value FileWatchOpen(Value* args, int32_t argc) {
  TextArg path;
  if (!StringBytes(args[0], &path)) return MakeInt(-1);
  const Value callback = argc >= 3 ? args[2] : args[1];
  // The callback runs on a fiber of its own, which only a script function
  // can start.
  if (!IsFunction(callback)) return MakeInt(-1);
  TextArg filter;
  const bool has_filter = argc >= 3 && StringBytes(args[1], &filter);
  uint32_t index = 0;
  while (index < MAX_FILE_WATCHES && g_watches.slots[index].in_use) index++;
  if (index == MAX_FILE_WATCHES) return MakeInt(-1);
  FileWatchSlot* slot = &g_watches.slots[index];
  if (!OpenPlatformFileWatch(path.bytes, &slot->watch)) return MakeInt(-1);
  const Value path_copy = StringFromBytes(path.bytes, strnlen(path.bytes, path.length));
  if (!IsString(path_copy)) {
    ClosePlatformFileWatch(&slot->watch);
    return MakeInt(-1);
  }
  RetainValue(callback);
  slot->callback = callback;
  slot->path = path_copy;
  slot->filter = FilterBits(has_filter ? filter.bytes : nullptr);
  slot->identity = CaptureCallbackIdentity();
  slot->in_use = 1;
  g_file_watch_count++;
  return MakeInt(index);
}

Value FileWatchClose(Value* args, int32_t) {
  if (!IsInt(args[0])) return MakeBool(false);
  const uint64_t id = static_cast<uint64_t>(ValueToInt(args[0]));
  if (id >= MAX_FILE_WATCHES || !g_watches.slots[id].in_use) return MakeBool(false);
  CloseFileWatch(static_cast<uint32_t>(id));
  return MakeBool(true);
}

constexpr TypeSignature kI_SXF = {TYPE_INT, {TYPE_STRING, 0, TYPE_CALLABLE}, 0};
constexpr TypeSignature kB_I = {TYPE_BOOL, {TYPE_INT}, 0};

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(FileWatchOpen, 2, 1, 0, &kI_SXF),  // 0
    BuiltinFunctionEntry(FileWatchClose, 1, 0, 0, &kB_I),   // 1
};

constexpr const char* kNames[] = {"Open", "Close"};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 2);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 2);

}  // namespace

const BuiltinModule FileWatchModule = {"FileWatch", kEntries, kNames, 2};

void PollOpenFileWatches() {
  struct pollfd fds[MAX_FILE_WATCHES];
  uint32_t index_of[MAX_FILE_WATCHES];
  nfds_t n = 0;
  for (uint32_t i = 0; i < MAX_FILE_WATCHES; i++) {
    const FileWatchSlot& slot = g_watches.slots[i];
    if (!slot.in_use || slot.watch.notify_fd < 0) continue;
    fds[n] = {slot.watch.notify_fd, POLLIN, 0};
    index_of[n++] = i;
  }
  if (n == 0 || poll(fds, n, 0) <= 0) return;
  for (nfds_t k = 0; k < n; k++) {
    if (!(fds[k].revents & POLLIN)) continue;
    const uint32_t i = index_of[k];
    FileWatchSlot* slot = &g_watches.slots[i];
    // A callback started earlier in this poll cannot have run yet, so the
    // slot is still the one polled.
    const uint32_t bits = ReadPlatformFileWatch(&slot->watch) & slot->filter;
    slot->watch.pending = 0;
    if (bits) Deliver(i, bits);
  }
}

int CloseFileWatchesInScope(Environment* ns) {
  if (!ns || g_file_watch_count == 0) return 0;
  int closed = 0;
  for (uint32_t i = 0; i < MAX_FILE_WATCHES; i++) {
    const FileWatchSlot& slot = g_watches.slots[i];
    if (!slot.in_use || !FunctionInModule(slot.callback, ns)) continue;
    CloseFileWatch(i);
    closed++;
  }
  return closed;
}

void CloseAllFileWatches() {
  for (uint32_t i = 0; i < MAX_FILE_WATCHES && g_file_watch_count > 0; i++) CloseFileWatch(i);
}

uint32_t OpenFileWatchCount() { return g_file_watch_count; }

}  // namespace kestro
