/* The stack's Internet checksum routine: the 16-bit one's-complement sum (not inverted) of `len`
 * bytes, in the byte order of the data, as lwIP's LWIP_CHKSUM expects. */
#ifndef NUVANI_CHKSUM_H
#define NUVANI_CHKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t nuvani_chksum(const void* data, int len);

#ifdef __cplusplus
}
#endif

#endif /* NUVANI_CHKSUM_H */
