// The process-wide compile-error flag. Any compile error sets it; while it
// is set the parser stops at its next token and every code emitter does
// nothing. The compile driver clears it when a compilation starts.
#pragma once

namespace kestro {

extern bool CompileErrorFlag;

// Sets CompileErrorFlag.
void FlagCompileError();

}  // namespace kestro
