/* The few things the core needs that neither libc nor the kernel may supply
 * for it: byte copies and a publish-once flag. */
#ifndef KVELA_CORE_PORT_H
#define KVELA_CORE_PORT_H

#include <kvela/types.h>

#ifdef __KERNEL__
#include <asm/barrier.h>
#define core_load_acquire(p) smp_load_acquire(p)
#define core_store_release(p, v) smp_store_release(p, v)
#else
#define core_load_acquire(p) __atomic_load_n(p, __ATOMIC_ACQUIRE)
#define core_store_release(p, v) __atomic_store_n(p, v, __ATOMIC_RELEASE)
#endif

/* Word-wise when both ends allow it: payloads are copied on every send. */
typedef uint32_t __attribute__((__may_alias__)) core_word;

static inline void core_copy(void *dst, const void *src, size_t n)
{
	uint8_t *d = (uint8_t *)dst;
	const uint8_t *s = (const uint8_t *)src;

	if (!(((uintptr_t)d | (uintptr_t)s) & (sizeof(core_word) - 1))) {
		for (; n >= 4 * sizeof(core_word); n -= 4 * sizeof(core_word)) {
			((core_word *)d)[0] = ((const core_word *)s)[0];
			((core_word *)d)[1] = ((const core_word *)s)[1];
			((core_word *)d)[2] = ((const core_word *)s)[2];
			((core_word *)d)[3] = ((const core_word *)s)[3];
			d += 4 * sizeof(core_word);
			s += 4 * sizeof(core_word);
		}
	}
	while (n--)
		*d++ = *s++;
}

#endif
