// Every collection kind across a VM restart: a script uses each kind,
// keeps some alive in globals when the VM shuts down, and the next VM
// (a new heap) installs the classes afresh and uses them again.
#include <string>

#include "embed/embed_fixture.h"
#include "lib/data/collections_kinds.h"

namespace kestro::test {
namespace {

constexpr const char* kScript = R"(
global kept = [];
fn UseAll() {
    let s = Collections.Stack();
    s.Push(1).Push(2);
    let q = Collections.Queue();
    q.Enqueue(3).Enqueue(4);
    let h = Collections.HashMap(4);
    h.Set("a", 5);
    let st = Collections.Set([6, 6, 7]);
    let pq = Collections.MaxPriorityQueue();
    pq.Enqueue(8, 1).Enqueue(9, 2);
    let l = Collections.LinkedList();
    l.PushBack(10).PushFront(11);
    let om = Collections.OrderedMap();
    om.Set("x", 12);
    om.Set("y", 13);
    om.MoveToFront("y");
    kept = [s, q, h, st, pq, l, om, ([l] + [])[0]];
    return s.Pop() + q.Dequeue() + h.Get("a") + st.Size() + pq.Dequeue() + l.PopFront() + om.PopFirst() + kept[7].Size();
}
)";

class CollectionsRestartTest : public EmbedTest {
 protected:
  int64_t RunOnce() {
    EXPECT_EQ(Init(), 0);
    KestroContext* ctx = nullptr;
    EXPECT_EQ(KestroCreateContext(nullptr, &ctx), 0);
    EXPECT_EQ(KestroLoadSourceText(ctx, kScript, "restart.ks"), 0) << AllLines();
    KestroValue result = 0;
    char err[256] = "";
    EXPECT_EQ(KestroCall(ctx, "UseAll", nullptr, 0, &result, err, sizeof err), 0) << err;
    const int64_t n = KestroAsInt(result);
    KestroReleaseValue(result);
    return n;
  }
};

TEST_F(CollectionsRestartTest, EveryKindWorksAgainInTheNextVm) {
  // 2 + 3 + 5 + 2 + 9 + 11 + 13 + 2
  EXPECT_EQ(RunOnce(), 47);
  EXPECT_EQ(KestroShutdownVM(0), 0);
  // Shutdown empties every class that was filled: no record of the old
  // heap is kept.
  for (const BuiltinClass* cls : {&StackClass, &QueueClass, &HashMapClass, &SetClass, &PriorityQueueClass,
                                  &LinkedListClass, &OrderedMapClass}) {
    EXPECT_EQ(cls->record.member_count, 0);
    EXPECT_EQ(cls->record.members, nullptr);
    EXPECT_EQ(cls->record.layout, nullptr);
    EXPECT_EQ(cls->record.class_id, 0u);
  }
  EXPECT_EQ(RunOnce(), 47);
  EXPECT_EQ(KestroShutdownVM(0), 0);
  EXPECT_EQ(RunOnce(), 47);
}

}  // namespace
}  // namespace kestro::test
