/* Compiler and platform glue for lwIP: a 64-bit build with the C library, on Linux (or any POSIX
 * system) or on Windows with mingw-w64. */
#ifndef NUVANI_ARCH_CC_H
#define NUVANI_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <stdint.h>

/* lwIP's own struct timeval serves only its socket API, which is not built (NO_SYS). */
#define LWIP_TIMEVAL_PRIVATE 0

#define LWIP_ERRNO_STDINCLUDE 1

/* Starting ports and the like; seeded from the system's secure source before lwip_init (the C
 * library's random() is neither seeded nor present everywhere). */
void nuvani_lwip_seed(uint64_t seed);
uint32_t nuvani_lwip_rand(void);
#define LWIP_RAND() ((u32_t)nuvani_lwip_rand())

/* A failed assertion inside lwIP means a broken invariant in the stack; stop rather than run on. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)

#endif /* NUVANI_ARCH_CC_H */
