// The shared library's own translation unit: everything it exports comes from
// the whole-archive modules; this file only proves the public header compiles.
#include "halvex/Halvex.h"
