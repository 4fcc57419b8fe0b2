/* Halving and doubling the sample rate of 16-bit mono PCM, in place.
 * Lengths are in bytes; samples are in host byte order. */
#ifndef PLINTH_AUDIO_H
#define PLINTH_AUDIO_H

#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Filter state of one doubled stream: the scaled previous input and the
 * three allpass section outputs of each branch, Q14. Zero it with
 * audio_pcm_double_upsample_init before the stream's first block. */
typedef struct pcm_upsample_state {
	int32_t odd[4];  /* words 0-3: the branch giving the odd output samples */
	int32_t even[4]; /* words 4-7: the branch giving the even output samples */
} pcm_upsample_state;

/* Averages each pair of samples into the start of buf; returns len / 2, or -1. */
PLINTH_API int audio_pcm_half_downsample(int16_t *buf, int len);

/* Zeroes size bytes of state; 0, or -1 for NULL or size <= 0. */
PLINTH_API int audio_pcm_double_upsample_init(void *state, int size);

/* buf holds len bytes of input and has room for 2 * len bytes, which the
 * output fills. Returns 2 * len, or -1. */
PLINTH_API int audio_pcm_double_upsample(int16_t *buf, int len, pcm_upsample_state *state);

#ifdef __cplusplus
}
#endif

#endif
