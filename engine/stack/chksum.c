/* The Internet checksum for lwIP (LWIP_CHKSUM). Every packet of a bulk transfer passes through it
 * once (received segments are verified, sent ones summed while copied), so it adds 32-bit words
 * into four 64-bit accumulators, which cannot overflow below 2^32 words and need no carry
 * handling inside the loop. */
#include <stdint.h>
#include <string.h>

#include "chksum.h"

uint16_t nuvani_chksum(const void* data, int len) {
    const uint8_t* p = (const uint8_t*)data;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    uint32_t w[4];
    while (len >= 16) {
        memcpy(w, p, 16);
        a += w[0];
        b += w[1];
        c += w[2];
        d += w[3];
        p += 16;
        len -= 16;
    }
    while (len >= 4) {
        memcpy(w, p, 4);
        a += w[0];
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t h;
        memcpy(&h, p, 2);
        b += h;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        /* The odd byte is the first byte of a word whose second byte is zero. */
        uint16_t h = 0;
        memcpy(&h, p, 1);
        c += h;
    }
    uint64_t sum = (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32) + (c & 0xffffffffu) + (c >> 32) +
                   (d & 0xffffffffu) + (d >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}
