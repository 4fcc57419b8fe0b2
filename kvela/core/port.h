/* The few things the core needs from whichever of libc and the kernel it is
 * built against: byte copies and a publish-once flag. */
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

/* Payloads are copied on every send; both libc and the kernel have a memcpy
 * the compiler knows. */
static inline void core_copy(void *dst, const void *src, size_t n)
{
	__builtin_memcpy(dst, src, n);
}

#endif
