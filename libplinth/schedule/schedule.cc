/*
 * Checks and parses weekly arming periods, written per day as quoted HHMM-HHMM strings, and tells
 * whether local time is inside one. valid_arming_schedule only judges the text;
 * transform_arming_schedule turns it into minutes since midnight without checking ranges, order or
 * overlap, so a caller who needs those checks runs the validator first. The two clock queries work
 * on the parsed form, where a period includes its start minute and excludes its end. The last two
 * functions are separate bounds checks on integers.
 */
#include <plinth/schedule.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <array>

namespace {

constexpr int minutes_per_day = 1440;

// A day field may lack its NUL; a bounded copy keeps the parse inside it.
struct day_text {
	std::array<char, ARMING_DAY_TEXT_LEN + 1> buf;

	explicit day_text(const char (&field)[ARMING_DAY_TEXT_LEN])
	{
		memcpy(buf.data(), field, ARMING_DAY_TEXT_LEN);
		buf[ARMING_DAY_TEXT_LEN] = '\0';
	}
	const char *c_str() const { return buf.data(); }
};

// Each field is at most two characters of "%02d", so no sum below can overflow.
struct raw_period {
	int start_hour, start_min, end_hour, end_min;
};

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Next quote that opens a period (followed by a digit), or nullptr.
const char *next_period(const char *p)
{
	for (;;) {
		p = strchr(p, '"');
		if (!p)
			return nullptr;
		// Closing quotes are passed over: in "0800-1200","1300-1700" the one after 1200 is
		// followed by a comma.
		if (is_digit(p[1]))
			return p;
		++p;
	}
}

bool read_period(const char *quote, raw_period &r)
{
	if (sscanf(quote + 1, "%02d%02d-%02d%02d", &r.start_hour, &r.start_min, &r.end_hour,
		   &r.end_min) == 4)
		return true;
	puts("arming_schedule parse error");
	return false;
}

int valid_arming_schedule_day(const char *text)
{
	if (!text)
		return ARMING_ERR_PARAM;
	arming_period accepted[ARMING_PERIODS_PER_DAY];
	int n = 0;
	for (const char *q = next_period(text); q; q = next_period(q + 1)) {
		if (n == ARMING_PERIODS_PER_DAY)
			return ARMING_ERR_PARAM;
		raw_period r;
		if (!read_period(q, r))
			return ARMING_ERR_PARAM;
		// %02d also takes a sign, so 0800--100 reads an end hour of -1.
		if (r.start_hour < 0 || r.end_hour < 0)
			return ARMING_ERR_PARAM;
		if (r.start_min < 0 || r.start_min > 59 || r.end_min < 0 || r.end_min > 59)
			return ARMING_ERR_PARAM;
		const int start = r.start_hour * 60 + r.start_min;
		const int end = r.end_hour * 60 + r.end_min;
		if (start > end)
			return ARMING_ERR_ORDER;
		// 24:00 gives 1440 and is allowed as an end; 24:30 gives 1470 and is refused.
		if (end > minutes_per_day)
			return ARMING_ERR_RANGE;
		// 0800-1200 and 1200-1700 may touch, since 720 < 720 fails, while 1159-1700 overlaps the
		// first.
		for (int i = 0; i < n; ++i)
			if (start < accepted[i].end_min && accepted[i].start_min < end)
				return ARMING_ERR_OVERLAP;
		accepted[n++] = {start, end};
	}
	return 0;
}

bool parse_rec_plan_section(arming_period (&periods)[ARMING_PERIODS_PER_DAY], const char *text)
{
	int i = 0;
	// Periods beyond the array's size are ignored here, whereas the validator refuses them.
	for (const char *q = next_period(text); q && i < ARMING_PERIODS_PER_DAY;
	     q = next_period(q + 1)) {
		raw_period r;
		if (!read_period(q, r))
			return false;
		periods[i] = {r.start_hour * 60 + r.start_min, r.end_hour * 60 + r.end_min};
		++i;
	}
	return true;
}

bool local_now(tm &out)
{
	const time_t now = time(nullptr);
	return localtime_r(&now, &out) != nullptr;
}

constexpr const char *null_schedule = "Parameter p_ppd_arming_schedule should not be NULL.";

} // namespace

extern "C" {

int valid_arming_schedule(const struct arming_schedule_text *text)
{
	if (!text) {
		puts("valid p_arming_schedule should not be NULL.");
		return -1;
	}
	for (const auto &field : text->day) {
		const day_text day(field);
		if (int rc = valid_arming_schedule_day(day.c_str()))
			return rc;
	}
	return 0;
}

int transform_arming_schedule(const struct arming_schedule_text *text, struct arming_schedule *out)
{
	if (!text) {
		puts(null_schedule);
		return -1;
	}
	if (!out)
		return -1;
	// Slots the text does not fill stay 0 to 0, which no minute of the day falls into.
	memset(out, 0, sizeof(*out));
	static constexpr const char *names[7] = {"monday", "tuesday", "wednesday", "thursday",
						 "friday", "saturday", "sunday"};
	for (int i = 0; i < 7; ++i) {
		const day_text day(text->day[i]);
		// The text runs Monday to Sunday, the parsed form by tm_wday (Sunday 0).
		if (!parse_rec_plan_section(out->days[(i + 1) % 7], day.c_str())) {
			printf("parse_rec_plan_section day %s failed\n", names[i]);
			return -1;
		}
	}
	return 0;
}

int check_arming_schedule(const struct arming_schedule *schedule)
{
	if (!schedule) {
		fputs(null_schedule, stdout);
		return 0;
	}
	tm now_tm;
	if (!local_now(now_tm))
		return 0;
	const int now = now_tm.tm_hour * 60 + now_tm.tm_min;
	for (const auto &p : schedule->days[now_tm.tm_wday])
		if (p.start_min <= now && now < p.end_min)
			return 1;
	return 0;
}

int get_schedule_time_interval(int *minutes, int *seconds, const struct arming_schedule *schedule)
{
	if (!minutes || !seconds || !schedule) {
		fputs(null_schedule, stdout);
		return 0;
	}
	tm now_tm;
	if (!local_now(now_tm))
		return 0;
	const int now = now_tm.tm_hour * 60 + now_tm.tm_min;
	*seconds = 60 - now_tm.tm_sec;
	// The first slot in stored order that is not over yet decides; zeroed slots are skipped
	// because now is never below 0.
	for (const auto &p : schedule->days[now_tm.tm_wday]) {
		// The minute under way is counted in seconds: at 07:58:20 with a start of 08:00 this gives
		// 480 - 478 - 1 = 1 minute and 40 seconds.
		if (now < p.start_min) {
			*minutes = p.start_min - now - 1;
			return 0;
		}
		if (now < p.end_min) {
			*minutes = p.end_min - now - 1;
			return 1;
		}
	}
	*minutes = minutes_per_day - 1 - now;
	return 0;
}

int integer_in_range(int value, int low, int high)
{
	return low <= high && low <= value && value <= high;
}

// Tests the coordinates only, each from 0 to 10000 inclusive, and not the shape they form.
int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4)
{
	for (int v : {x1, y1, x2, y2, x3, y3, x4, y4})
		if (!integer_in_range(v, 0, 10000))
			return 0;
	return 1;
}

} // extern "C"
