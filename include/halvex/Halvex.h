/* Halvex: group voice and data communication engine.
 *
 * The one public header of libhalvex.so. Every function is C-linkage and takes
 * plain argument types; requests and results cross as JSON text. */
#ifndef HALVEX_HALVEX_H
#define HALVEX_HALVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HALVEX_API __attribute__((visibility("default")))
#else
#define HALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
