/* Compiler and platform glue for lwIP: a 64-bit Linux (or any POSIX) build with the C library. */
#ifndef NUVANI_ARCH_CC_H
#define NUVANI_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <errno.h>

#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_RAND() ((u32_t)random())

/* A failed assertion inside lwIP means a broken invariant in the stack; stop rather than run on. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)

#endif /* NUVANI_ARCH_CC_H */
