// The process-wide compile-error flag and its setter.
#include "frontend/compile_error.h"

namespace kestro {

bool CompileErrorFlag = false;

void FlagCompileError() { CompileErrorFlag = true; }

}  // namespace kestro
