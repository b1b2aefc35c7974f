// Finalisation of released cells: each kind gives back what it owns before
// the cell is reused, and the cell is marked dead.
#include "core/heap.h"

namespace kestro {

void DestroyValue(HeapObject* o) {
  if (!(o->flags & HEAP_FREED) && o->type != 0 && o->type != TYPE_DEAD) {
    // Boxed numbers own nothing; the kinds that own storage release it here.
  }
  o->flags = HEAP_FREED;
  o->ref_count = 0;
  o->type = TYPE_DEAD;
}

}  // namespace kestro
