/* One-shot timers with nanosecond delays. Every callback runs on the library's
 * single timer thread, one at a time; a callback may re-arm its own timer. */
#ifndef BRELTIMER_BRELTIMER_H
#define BRELTIMER_BRELTIMER_H

#include <stdint.h>

#ifndef BRELTIMER_API
#define BRELTIMER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Owned by the caller, which fills callback and arg; priv belongs to the
 * library from brel_create_timer until brel_delete_timer. The result of the
 * callback is not used. */
struct brel_timer {
	void *priv;
	int (*callback)(void *arg);
	void *arg;
};

/* 0, or -1 (errno set) when the record is NULL or nothing can be allocated. */
BRELTIMER_API int brel_create_timer(struct brel_timer *timer);
/* Fires once after first_ns nanoseconds of the monotonic clock, then every
 * interval_ns when that is non-zero. Arming again replaces the previous
 * expiry. 0, or -1 (errno EINVAL) for a timer that was not created or has no
 * callback. */
BRELTIMER_API int brel_set_timer(struct brel_timer *timer, uint64_t first_ns, uint64_t interval_ns);
/* Disarms the timer and waits for a callback of it that is running on the
 * timer thread, unless called from that callback. The record may then be
 * freed. */
BRELTIMER_API int brel_delete_timer(struct brel_timer *timer);

#ifdef __cplusplus
}
#endif

#endif
