// The pseudo-random generator: splitmix64, whose every 32-bit seed gives a
// well-mixed stream (no weak seeds, unlike a plain LCG).
#include "core/qel_core.h"

int32_t QelRandomGeneratorConstruct(QelRandomGenerator *generator, uint32_t seed) {
    if (generator == nullptr) return QEL_ERROR_INVALID;
    generator->state = seed;
    return 0;
}

uint32_t QelRandomGeneratorGetValue(QelRandomGenerator *generator) {
    // The whole state step is one addition, so an atomic add makes draws from
    // several threads safe (sessions opened at once on several threads share
    // the module's generator), each draw taking its own place in the stream.
    uint64_t z = __atomic_add_fetch(&generator->state, 0x9E3779B97F4A7C15ULL, __ATOMIC_RELAXED);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 32);  // the high half mixes best
}
