// The exported embedding interface; for now the two default records (all zero, meaning every default).
#include "kestro.h"

extern "C" {
const KestroConfig kestroConfigDefaults = {};
const KestroOptions kestroOptionsDefaults = {};
}
