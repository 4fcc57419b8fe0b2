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

PLINTH_API int get_sys_uptime(void);
PLINTH_API uint64_t tuvo_get_us(void);
PLINTH_API uint64_t tuvo_get_us_boottime(void);
PLINTH_API int tuvo_rtc_time_callback_init(const struct rtc_time_callbacks *callbacks);
PLINTH_API int tuvo_has_rtc(void);
PLINTH_API int tuvo_set_time(time_t t);
PLINTH_API int tuvo_hwclock_s(void);

#ifdef __cplusplus
}
#endif

#endif
