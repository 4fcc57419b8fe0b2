/* Weekly arming schedules: the text form people write, the parsed form the
 * queries read, and two small range checks. */
#ifndef PLINTH_SCHEDULE_H
#define PLINTH_SCHEDULE_H

#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ARMING_DAY_TEXT_LEN 338
#define ARMING_PERIODS_PER_DAY 6

#define ARMING_ERR_PARAM (-40210)   /* NULL, unparsable, bad hour or minute, seventh period */
#define ARMING_ERR_ORDER (-64401)   /* a period starts after it ends */
#define ARMING_ERR_OVERLAP (-64402) /* a period overlaps an earlier one of the same day */
#define ARMING_ERR_RANGE (-64403)   /* a period ends after 24:00 */

/* Seven NUL-ended day texts, Monday first. Each double quote directly
 * followed by a digit opens a period "HHMM-HHMM"; everything else is skipped. */
struct arming_schedule_text {
	char day[7][ARMING_DAY_TEXT_LEN];
};

/* Minutes since local midnight; start inclusive, end exclusive. 0/0 is unused. */
struct arming_period {
	int32_t start_min;
	int32_t end_min;
};

/* The parsed form. days is indexed by tm_wday: Sunday first, unlike the text. */
struct arming_schedule {
	int32_t reserved;
	struct arming_period days[7][ARMING_PERIODS_PER_DAY];
};

PLINTH_API int valid_arming_schedule(const struct arming_schedule_text *text);
PLINTH_API int transform_arming_schedule(const struct arming_schedule_text *text,
					 struct arming_schedule *out);
PLINTH_API int check_arming_schedule(const struct arming_schedule *schedule);
PLINTH_API int get_schedule_time_interval(int *minutes, int *seconds,
					  const struct arming_schedule *schedule);
PLINTH_API int integer_in_range(int value, int low, int high);
PLINTH_API int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3, int y3, int x4,
				   int y4);

#ifdef __cplusplus
}
#endif

#endif
