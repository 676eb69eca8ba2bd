/* lwIP's random numbers: xorshift64* over a seed the stack takes from the system's secure source.
 * Only the engine's loop touches lwIP, so the state needs no lock. */
#include "arch/cc.h"

static uint64_t state = 0x9e3779b97f4a7c15ull;

void nuvani_lwip_seed(uint64_t seed) {
    /* xorshift never leaves zero */
    state = seed != 0 ? seed : 0x9e3779b97f4a7c15ull;
}

uint32_t nuvani_lwip_rand(void) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (uint32_t)((state * 0x2545f4914f6cdd1dull) >> 32);
}
