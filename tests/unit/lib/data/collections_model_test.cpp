// Random sequences with fixed seeds against plain C++ models: a deque for
// Stack, Queue and LinkedList, an insertion-ordered map for HashMap, Set
// and OrderedMap, and a heap sifted by the documented rules for the
// priority queues (smallest first dequeues sorted; ties follow the sifts).
#include <algorithm>
#include <deque>
#include <random>
#include <utility>

#include "lib/data/collections_fixture.h"

namespace kestro::test {
namespace {

// Each test drives the native collections and a small C++ model with the same stream of
// pseudo-random operations and asserts that both give the same answers. Within a step the branch
// picked by op calls the collection, then makes the same change to its model, so the two stay in
// lockstep and the first difference ends the test. The operation and its argument come from one
// seeded mt19937, whose output the C++ standard fixes, so a failing seed replays the same way.
// Adding, removing or reordering a draw changes every later step.
class CollectionsModelTest : public CollectionsTest {};

TEST_F(CollectionsModelTest, StackQueueAndLinkedListFollowADeque) {
  for (uint32_t seed : {1u, 7u, 42u}) {
    std::mt19937 rng(seed);
    Value stack = New("Stack");
    Value queue = New("Queue");
    Value list = New("LinkedList");
    std::deque<int64_t> s, q, l;
    for (int step = 0; step < 4000; step++) {
      // Four in ten steps add and three in ten remove, so the collections tend to grow, yet still
      // run empty at times, above all just after a clear.
      const int op = static_cast<int>(rng() % 10);
      // Drawn even when the operation ignores it. The range is -500 to 499, and for the list the
      // low bit also picks the end: 7 and -3 go to the front, 4 to the back.
      const int64_t x = static_cast<int64_t>(rng() % 1000) - 500;
      if (op < 4) {
        M(stack, "Push", {Int(x)});
        s.push_back(x);
        M(queue, "Enqueue", {Int(x)});
        q.push_back(x);
        M(list, (x & 1) ? "PushFront" : "PushBack", {Int(x)});
        if (x & 1) l.push_front(x); else l.push_back(x);
      } else if (op < 7) {
        Value a = M(stack, "Pop");
        Value b = M(queue, "Dequeue");
        Value c = M(list, (x & 1) ? "PopFront" : "PopBack");
        // Emptiness is compared before the model pops, because back() and front() on an empty
        // deque are undefined. Popping an empty collection must give nil and, by the check at the
        // end of the step, no pending error.
        ASSERT_EQ(IsNil(a), s.empty());
        ASSERT_EQ(IsNil(b), q.empty());
        ASSERT_EQ(IsNil(c), l.empty());
        if (!s.empty()) { ASSERT_EQ(I(a), s.back()); s.pop_back(); }
        if (!q.empty()) { ASSERT_EQ(I(b), q.front()); q.pop_front(); }
        if (!l.empty()) {
          ASSERT_EQ(I(c), (x & 1) ? l.front() : l.back());
          if (x & 1) l.pop_front(); else l.pop_back();
        }
      } else if (op == 7) {
        ASSERT_EQ(I(M(stack, "Size")), static_cast<int64_t>(s.size()));
        ASSERT_EQ(I(M(queue, "Size")), static_cast<int64_t>(q.size()));
        ASSERT_EQ(I(M(list, "Size")), static_cast<int64_t>(l.size()));
        ASSERT_EQ(M(list, "IsEmpty"), MakeBool(l.empty()));
        if (!l.empty()) {
          ASSERT_EQ(I(M(list, "PeekFront")), l.front());
          ASSERT_EQ(I(M(list, "PeekBack")), l.back());
        }
      } else if (op == 8) {
        ASSERT_EQ(Ints(M(stack, "ToArray")), std::vector<int64_t>(s.begin(), s.end()));
        ASSERT_EQ(Ints(M(queue, "ToArray")), std::vector<int64_t>(q.begin(), q.end()));
        ASSERT_EQ(Ints(M(list, "ToArray")), std::vector<int64_t>(l.begin(), l.end())) << "seed " << seed;
      } else if (rng() % 20 == 0) {
        M(stack, "Clear");
        M(queue, "Clear");
        M(list, "Clear");
        s.clear();
        q.clear();
        l.clear();
      }
      ASSERT_FALSE(HasPendingError());
    }
  }
}

// The reference heap: the documented sifts, written with swaps.
struct ReferenceHeap {
  bool min;
  std::vector<std::pair<int64_t, double>> slots;  // value, priority
  // Strict in both directions: equal priorities never swap. The tie order the test compares
  // depends on this.
  bool Better(double a, double b) const { return min ? a < b : a > b; }
  // Sifts the new slot up from the end. With min set and priorities 1, 5, 3, pushing 0 puts it at
  // index 3; it swaps with the 5 at index 1, then with the 1 at index 0, giving 0, 1, 3, 5.
  void Push(int64_t v, double p) {
    slots.push_back({v, p});
    size_t i = slots.size() - 1;
    while (i > 0 && Better(slots[i].second, slots[(i - 1) / 2].second)) {
      std::swap(slots[i], slots[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  // Needs at least one slot; callers check first. The last slot replaces the root and is sifted
  // down. With a single slot that is a self-assignment, and the loop is then skipped.
  std::pair<int64_t, double> Pop() {
    auto root = slots[0];
    slots[0] = slots.back();
    slots.pop_back();
    size_t i = 0;
    while (slots.size() >= 2) {
      size_t best = i, l = 2 * i + 1, r = l + 1;
      if (l < slots.size() && Better(slots[l].second, slots[best].second)) best = l;
      // Compared with the better of parent and left child, so the right child must be strictly
      // better to win. For a parent of 4 over two children of 2, the left one moves up.
      if (r < slots.size() && Better(slots[r].second, slots[best].second)) best = r;
      if (best == i) break;
      std::swap(slots[i], slots[best]);
      i = best;
    }
    return root;
  }
};

TEST_F(CollectionsModelTest, PriorityQueuesDequeueInSiftOrder) {
  for (bool min : {true, false}) {
    for (uint32_t seed : {3u, 11u}) {
      std::mt19937 rng(seed);
      Value pq = New(min ? "PriorityQueue" : "MaxPriorityQueue");
      ReferenceHeap model{min, {}};
      std::vector<double> popped;
      for (int step = 0; step < 5000; step++) {
        if (rng() % 3 != 0) {
          // The step number is unique, so comparing values shows which of several entries with
          // equal priority came out.
          const int64_t v = step;
          // Few distinct priorities, so that ties are common; ints and floats.
          const int64_t p = static_cast<int64_t>(rng() % 16);
          // Odd priorities go in as floats and even ones as ints, so one heap has to order the two
          // kinds against each other.
          M(pq, "Enqueue", {Int(v), (p & 1) ? F(static_cast<double>(p)) : Int(p)});
          model.Push(v, static_cast<double>(p));
        } else {
          Value got = M(pq, "Dequeue");
          ASSERT_EQ(IsNil(got), model.slots.empty());
          if (model.slots.empty()) continue;
          auto want = model.Pop();
          ASSERT_EQ(I(got), want.first) << "seed " << seed << " step " << step;
        }
        ASSERT_EQ(I(M(pq, "Size")), static_cast<int64_t>(model.slots.size()));
      }
      // Draining gives the priorities sorted.
      while (!model.slots.empty()) {
        // Peek must not remove anything: the Dequeue below has to return the same entry.
        Value peek = M(pq, "Peek");
        auto want = model.Pop();
        ASSERT_EQ(I(peek), want.first);
        ASSERT_EQ(I(M(pq, "Dequeue")), want.first);
        popped.push_back(want.second);
      }
      // Reverse iterators turn the check round for the max queue, whose priorities must come out
      // from largest to smallest.
      EXPECT_TRUE(min ? std::is_sorted(popped.begin(), popped.end())
                      : std::is_sorted(popped.rbegin(), popped.rend()));
      EXPECT_TRUE(IsNil(M(pq, "Dequeue")));
    }
  }
}

// An insertion-ordered map model: a vector of pairs.
struct OrderedModel {
  std::vector<std::pair<int64_t, int64_t>> items;
  // Returns the position, or -1 when the key is absent. A linear search is enough, since the test
  // draws keys from 0 to 63.
  int Find(int64_t k) const {
    for (size_t i = 0; i < items.size(); i++)
      if (items[i].first == k) return static_cast<int>(i);
    return -1;
  }
};

TEST_F(CollectionsModelTest, OrderedMapHashMapAndSetFollowAnInsertionOrderedMap) {
  for (uint32_t seed : {5u, 9u, 2024u}) {
    std::mt19937 rng(seed);
    Value om = New("OrderedMap");
    Value hm = New("HashMap");
    Value set = New("Set");
    // The models are separate because moves and pops are applied to the OrderedMap alone, so its
    // keys and order drift away from the other two.
    OrderedModel mo, mh, ms;
    for (int step = 0; step < 6000; step++) {
      const int op = static_cast<int>(rng() % 12);
      const int64_t k = static_cast<int64_t>(rng() % 64);
      const int64_t v = step;
      if (op < 4) {
        M(om, "Set", {Int(k), Int(v)});
        // Setting an existing key changes the value in place and keeps its position; only a new
        // key goes to the end.
        if (int i = mo.Find(k); i >= 0) mo.items[i].second = v; else mo.items.push_back({k, v});
        M(hm, "Set", {Int(k), Int(v)});
        if (int i = mh.Find(k); i >= 0) mh.items[i].second = v; else mh.items.push_back({k, v});
        const bool added = M(set, "Add", {Int(k)}) == VALUE_TRUE;
        ASSERT_EQ(added, ms.Find(k) < 0);
        // The 1 is a filler: only the keys of the set's model are read.
        if (added) ms.items.push_back({k, 1});
      } else if (op < 6) {
        ASSERT_EQ(M(om, "Delete", {Int(k)}) == VALUE_TRUE, mo.Find(k) >= 0);
        if (int i = mo.Find(k); i >= 0) mo.items.erase(mo.items.begin() + i);
        ASSERT_EQ(M(hm, "Delete", {Int(k)}) == VALUE_TRUE, mh.Find(k) >= 0);
        if (int i = mh.Find(k); i >= 0) mh.items.erase(mh.items.begin() + i);
        ASSERT_EQ(M(set, "Remove", {Int(k)}) == VALUE_TRUE, ms.Find(k) >= 0);
        if (int i = ms.Find(k); i >= 0) ms.items.erase(ms.items.begin() + i);
      } else if (op == 6 || op == 7) {
        const bool end = op == 6;
        ASSERT_EQ(M(om, end ? "MoveToEnd" : "MoveToFront", {Int(k)}) == VALUE_TRUE, mo.Find(k) >= 0);
        if (int i = mo.Find(k); i >= 0) {
          // Copied before the erase, which shifts later items into this position. Moving key 2 to
          // the front of 1, 2, 3 gives 2, 1, 3.
          auto item = mo.items[i];
          mo.items.erase(mo.items.begin() + i);
          if (end) mo.items.push_back(item); else mo.items.insert(mo.items.begin(), item);
        }
      } else if (op == 8) {
        const bool first = (k & 1) != 0;
        Value got = M(om, first ? "PopFirst" : "PopLast");
        ASSERT_EQ(IsNil(got), mo.items.empty());
        if (!mo.items.empty()) {
          // PopFirst and PopLast return the value of the removed entry, not its key.
          ASSERT_EQ(I(got), first ? mo.items.front().second : mo.items.back().second);
          if (first) mo.items.erase(mo.items.begin()); else mo.items.pop_back();
        }
      } else if (op == 9) {
        const int i = mo.Find(k);
        // The fallback -1 cannot be mistaken for a stored value, because values are step numbers
        // from 0 up.
        ASSERT_EQ(I(M(om, "Get", {Int(k), Int(-1)})), i >= 0 ? mo.items[i].second : -1);
        ASSERT_EQ(M(om, "Has", {Int(k)}) == VALUE_TRUE, i >= 0);
        const int j = mh.Find(k);
        ASSERT_EQ(I(M(hm, "Get", {Int(k), Int(-1)})), j >= 0 ? mh.items[j].second : -1);
        ASSERT_EQ(M(set, "Has", {Int(k)}) == VALUE_TRUE, ms.Find(k) >= 0);
      } else {
        std::vector<int64_t> keys, values, hkeys, skeys;
        for (auto& [a, b] : mo.items) { keys.push_back(a); values.push_back(b); }
        for (auto& [a, b] : mh.items) hkeys.push_back(a);
        for (auto& [a, b] : ms.items) skeys.push_back(a);
        ASSERT_EQ(Ints(M(om, "Keys")), keys) << "seed " << seed << " step " << step;
        ASSERT_EQ(Ints(M(om, "Values")), values);
        ASSERT_EQ(I(M(om, "Size")), static_cast<int64_t>(keys.size()));
        if (!keys.empty()) {
          ASSERT_EQ(I(M(om, "First")), values.front());
          ASSERT_EQ(I(M(om, "Last")), values.back());
        }
        // HashMap and Set must also list their keys in insertion order, and a key deleted and
        // added again counts as new and comes last.
        ASSERT_EQ(Ints(M(hm, "Keys")), hkeys);
        ASSERT_EQ(Ints(M(set, "ToArray")), skeys);
      }
      ASSERT_FALSE(HasPendingError());
    }
  }
}

}  // namespace
}  // namespace kestro::test
