// bcg729's headers carry no C++ linkage guards.
#pragma once

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
