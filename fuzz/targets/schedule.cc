// Schedule texts from anyone (seven 338-byte fields, any bytes, a NUL or
// not) through validation, transform and both queries. A text that
// validates must transform, and its periods must then lie within the day,
// in order and apart, and the queries must name a time within the day.
#include "input.h"

#include <plinth/schedule.h>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > sizeof(arming_schedule_text))
		return -1;
	// The record on the heap, exactly: reading past Sunday's field is caught.
	auto *text = static_cast<arming_schedule_text *>(malloc(sizeof(arming_schedule_text)));
	memset(text, 0, sizeof *text);
	if (size)
		memcpy(text, data, size);

	int valid = valid_arming_schedule(text);
	FUZZ_CHECK(valid == 0 || valid == ARMING_ERR_PARAM || valid == ARMING_ERR_ORDER ||
		   valid == ARMING_ERR_OVERLAP || valid == ARMING_ERR_RANGE);
	arming_schedule sched;
	int t = transform_arming_schedule(text, &sched);
	FUZZ_CHECK(t == 0 || t == -1);
	if (valid == 0) {
		FUZZ_CHECK(t == 0);
		for (const auto &day : sched.days) {
			for (int i = 0; i < ARMING_PERIODS_PER_DAY; i++) {
				FUZZ_CHECK(day[i].start_min >= 0 && day[i].start_min <= day[i].end_min &&
					   day[i].end_min <= 1440);
				for (int j = 0; j < i; j++)
					FUZZ_CHECK(!(day[i].start_min < day[j].end_min &&
						     day[j].start_min < day[i].end_min));
			}
		}
	}
	int armed = check_arming_schedule(&sched);
	FUZZ_CHECK(armed == 0 || armed == 1);
	int minutes = -1, seconds = -1;
	int now = get_schedule_time_interval(&minutes, &seconds, &sched);
	FUZZ_CHECK(now == 0 || now == 1);
	FUZZ_CHECK(seconds >= 1 && seconds <= 60);
	if (valid == 0)
		FUZZ_CHECK(minutes >= 0 && minutes <= 1439);
	free(text);
	return 0;
}
