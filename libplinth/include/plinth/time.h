/* Clocks, uptime and the hardware real-time clock. The RTC holds local time. */
#ifndef PLINTH_TIME_H
#define PLINTH_TIME_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_time_callbacks {
	int (*set_time)(struct tm *local); /* result ignored */
	int (*get_time)(struct tm *local); /* 0 on success */
};

/* Serialises setting the time and every access to the RTC. Not recursive:
 * RTC callbacks must not call the tuvo_ time-setting functions. */
PLINTH_API extern pthread_mutex_t date_mutex;

/* Whole seconds since boot. Never blocks; any thread. */
PLINTH_API int get_sys_uptime(void);
/* Microseconds of CLOCK_MONOTONIC (the loop's timer clock), and of
 * CLOCK_BOOTTIME, which also counts suspended time; 0 if the clock cannot be
 * read. Never block; any thread. */
PLINTH_API uint64_t tuvo_get_us(void);
PLINTH_API uint64_t tuvo_get_us_boottime(void);
/* Installs callbacks that stand for the RTC device (both must be given):
 * 0, or -1 and nothing installed. There is no way to remove them. Takes no
 * lock: install them before other threads set the time. */
PLINTH_API int tuvo_rtc_time_callback_init(const struct rtc_time_callbacks *callbacks);
/* 1 when callbacks are installed or the RTC device opens, else 0. Decided
 * once, on the first call, under date_mutex. */
PLINTH_API int tuvo_has_rtc(void);
/* Sets the system clock to t (UTC seconds), then the RTC to the same moment
 * as local time. 0 when the clock was set (also when there is no RTC); -1
 * when settimeofday failed (the RTC is then untouched) or the RTC refused
 * the time. Needs the right to set the clock; blocks on date_mutex and the
 * device. */
PLINTH_API int tuvo_set_time(time_t t);
/* Sets the system clock from the RTC (local time). 0 on success and when
 * there is no RTC; -1 when the RTC cannot be read or settimeofday fails.
 * Blocks on date_mutex and the device. */
PLINTH_API int tuvo_hwclock_s(void);

#ifdef __cplusplus
}
#endif

#endif
