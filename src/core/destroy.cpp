// Finalisation of released cells: each kind gives back what it owns before
// the cell is reused, and the cell is marked dead.
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/function.h"
#include "core/heap.h"
#include "core/object.h"
#include "core/string.h"

namespace kestro {

void DestroyValue(HeapObject* o) {
  if (!(o->flags & HEAP_FREED) && o->type != 0 && o->type != TYPE_DEAD) {
    // Boxed numbers own nothing; the kinds that own storage release it here.
    const uint32_t t = o->type;
    if ((t & TYPE_ARRAY) && t <= 0xFFFF) {
      FinalizeArray(o);  // every array type: 0x40 plus element bits
    } else {
      switch (t) {
        case TYPE_STRING:
          FinalizeString(o);
          break;
        case TYPE_OBJECT:
        case TYPE_EXCEPTION:
          FinalizeObject(o);
          break;
        case TYPE_BLOCK:
          FinalizeBlock(o);
          break;
        case TYPE_FUNCTION:
          FinalizeFunction(o);
          break;
        case TYPE_MODULE:
          FinalizeModule(o);
          break;
        case TYPE_BOUND_METHOD:
          FinalizeBoundMethod(o);
          break;
        case TYPE_FIBER:
          FinalizeFiber(o);
          break;
        case TYPE_CLASS:
          FinalizeClass(o);
          break;
        case TYPE_INSTANCE:
          FinalizeInstance(o);
          break;
        case TYPE_STREAM:
          FinalizeStream(o);
          break;
        case TYPE_FFI_FUNCTION:
          FinalizeFfiFunction(o);
          break;
        default:
          break;
      }
    }
  }
  o->flags = HEAP_FREED;
  o->ref_count = 0;
  o->type = TYPE_DEAD;
}

}  // namespace kestro
