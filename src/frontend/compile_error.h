// The compile-error flag lives with the runtime errors.
#pragma once

#include "core/error.h"
