/* Crosstalk removal between the microphones of one multichannel card.
 * The host loads the library by name at run time and resolves these entry points.
 * Blocks are interleaved signed 16-bit samples of every channel. */
#ifndef BREVLIN_H
#define BREVLIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BREVLIN_API __attribute__((visibility("default")))

typedef struct BrevlinWaveInfo {
    int32_t channels; /* channels interleaved in data */
    int32_t reserved; /* always 1 */
    int16_t* data;    /* interleaved samples */
    int32_t bytes;    /* length of data in bytes */
} BrevlinWaveInfo;

/* Prepares the removal for blocks of `block_ms` milliseconds of `channels` channels at
 * `sample_rate` Hz. Only 16 bits per sample are supported. 0 on success, -1 refused. */
BREVLIN_API int ConstructSphComp(int channels, int bits_per_sample, int block_ms, int sample_rate);

/* Removes the crosstalk of one block: `out` receives `in` with the channels that only carry
 * what leaks from a louder one attenuated. Same layout and length. 0 on success, -1 refused
 * (then `out` is untouched). */
BREVLIN_API int DoSphComp(const BrevlinWaveInfo* in, BrevlinWaveInfo* out);

/* Ends what ConstructSphComp prepared. 0. */
BREVLIN_API int DestroySphCompAlsAutofe(void);

/* A wave record with room for `bytes` bytes, freed with DestroySphCompResult. */
BREVLIN_API BrevlinWaveInfo* ConstructWaveInfo(int channels, int bytes);
BREVLIN_API void DestroySphCompResult(BrevlinWaveInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* BREVLIN_H */
