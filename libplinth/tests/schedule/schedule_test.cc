/*
 * Tests arming schedules from day text to answers about the current time, then two plain range
 * checks. Text holds one string per day; the validator judges it, and the transform turns it into
 * weekday rows of start and end minutes that the queries read. Since the queries follow the local
 * clock, LocalTime changes TZ until that clock shows the wanted time and passes the outcome on in
 * last_. TZ and captured stdout belong to the whole process, so each test has to put them back.
 */
#include <plinth/schedule.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The braces zero the struct, so a day that is not set reads as an empty string.
struct Text {
	arming_schedule_text t{};

	// Day index in text order: 0 Monday ... 6 Sunday.
	Text &day(int i, const char *s)
	{
		// snprintf cuts text that is too long and still writes the NUL, so this helper cannot
		// build an unterminated day.
		snprintf(t.day[i], sizeof(t.day[i]), "%s", s);
		return *this;
	}
};

// The other six days stay empty, and an empty day is valid, so the result is the verdict on s
// alone.
int validate_one_day(const char *s)
{
	Text text;
	text.day(0, s);
	return valid_arming_schedule(&text.t);
}

TEST(ArmingScheduleValid, JudgesOneDayText)
{
	struct Case {
		const char *text;
		int want;
	};
	// A quote followed by a digit starts a period; other text is skipped. Ends may reach 2400,
	// which is minute 1440, so 2401 is out of range. Equal start and end pass, and periods may
	// touch, as at 1000, but not overlap in either order. Six periods fit; a seventh is an error.
	const Case cases[] = {
		{"", 0},
		{"no periods at all", 0},
		{"[\"0000-2400\"]", 0},
		{"[\"0000-2401\"]", ARMING_ERR_RANGE},
		{"[\"2300-2500\"]", ARMING_ERR_RANGE},
		{"[\"1200-1100\"]", ARMING_ERR_ORDER},
		{"[\"1200-1200\"]", 0},
		{"[\"0800-1000\",\"0930-1100\"]", ARMING_ERR_OVERLAP},
		{"[\"0930-1100\",\"0800-1000\"]", ARMING_ERR_OVERLAP},
		{"[\"0800-1200\",\"0900-1000\"]", ARMING_ERR_OVERLAP},
		{"[\"0800-1000\",\"1000-1200\"]", 0},
		{"[\"0860-0900\"]", ARMING_ERR_PARAM},
		{"[\"0800-0960\"]", ARMING_ERR_PARAM},
		{"[\"12:00-13:00\"]", ARMING_ERR_PARAM},
		{"[\"-100-0200\"]", 0},     // quote then '-': not a period
		{"\"08-1-0900\"", ARMING_ERR_PARAM}, // reads 8, -1: negative minute
		{"\"0800--100\"", ARMING_ERR_PARAM}, // reads end hour -1
		{"[\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\",\"0900-1000\",\"1100-1200\"]", 0},
		{"[\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\",\"0900-1000\",\"1100-1200\","
		 "\"1300-1400\"]",
		 ARMING_ERR_PARAM},
		{"x\"a\"0800-0900\"", 0}, // the closing quote opens a period here
		{"x\"a\"0900-0800\"", ARMING_ERR_ORDER},
	};
	for (const auto &c : cases)
		EXPECT_EQ(validate_one_day(c.text), c.want) << c.text;
}

TEST(ArmingScheduleValid, PrintsParseErrorForAQuotedDigitOutsideThePattern)
{
	CaptureStdout();
	EXPECT_EQ(validate_one_day("\"12:00\""), ARMING_ERR_PARAM);
	EXPECT_EQ(GetCapturedStdout(), "arming_schedule parse error\n");
}

TEST(ArmingScheduleValid, ReportsTheFirstFailingDayFromMonday)
{
	Text text;
	// Wednesday and Sunday fail with different codes, so the result tells which day was reported.
	// Clearing Wednesday then lets Sunday's code through.
	text.day(0, "\"0800-0900\"").day(2, "\"0900-0800\"").day(6, "\"0860-0900\"");
	EXPECT_EQ(valid_arming_schedule(&text.t), ARMING_ERR_ORDER);
	text.day(2, "");
	EXPECT_EQ(valid_arming_schedule(&text.t), ARMING_ERR_PARAM);
	text.day(6, "");
	EXPECT_EQ(valid_arming_schedule(&text.t), 0);

	CaptureStdout();
	EXPECT_EQ(valid_arming_schedule(nullptr), -1);
	EXPECT_EQ(GetCapturedStdout(), "valid p_arming_schedule should not be NULL.\n");
}

TEST(ArmingScheduleTransform, MapsTextDaysToWeekdayRows)
{
	Text text;
	// Text day i lands in row (i + 1) % 7, as rows count from Sunday like tm_wday. Sunday's
	// 2200-2400 therefore appears in row 0 as 1320 to 1440.
	const char *days[7] = {"\"0800-1000\"", "\"0100-0200\"", "\"0300-0400\"", "\"0500-0600\"",
			       "\"0700-0800\"", "\"0900-1000\"", "[\"2200-2400\",\"0000-0030\"]"};
	for (int i = 0; i < 7; ++i)
		text.day(i, days[i]);
	arming_schedule s;
	// The junk fill makes the later zero checks meaningful: unused slots and reserved are zero
	// only if the transform writes them.
	memset(&s, 0xa5, sizeof(s));
	ASSERT_EQ(transform_arming_schedule(&text.t, &s), 0);
	EXPECT_EQ(s.reserved, 0);
	const arming_period first[7] = {{1320, 1440}, {480, 600}, {60, 120}, {180, 240},
					{300, 360},   {420, 480}, {540, 600}};
	for (int wday = 0; wday < 7; ++wday) {
		EXPECT_EQ(s.days[wday][0].start_min, first[wday].start_min) << wday;
		EXPECT_EQ(s.days[wday][0].end_min, first[wday].end_min) << wday;
		// Sunday has two periods, so its unused slots begin at 2 instead of 1.
		for (int p = wday == 0 ? 2 : 1; p < ARMING_PERIODS_PER_DAY; ++p) {
			EXPECT_EQ(s.days[wday][p].start_min, 0);
			EXPECT_EQ(s.days[wday][p].end_min, 0);
		}
	}
	// Periods keep their text order: 0000-0030 stays second although it starts earlier.
	EXPECT_EQ(s.days[0][1].start_min, 0);
	EXPECT_EQ(s.days[0][1].end_min, 30);
}

TEST(ArmingScheduleTransform, KeepsSixPeriodsAndMakesNoRangeChecks)
{
	Text text;
	// The seventh period is dropped without an error, leaving 1100-1200 in the last slot as 660 to
	// 720. 0960 becomes 9 * 60 + 60 = 600, and the reversed end 480 is stored as it is.
	text.day(0, "\"0100-0200\"\"0300-0400\"\"0500-0600\"\"0700-0800\"\"0900-1000\"\"1100-1200\""
		    "\"1300-1400\"")
		.day(1, "\"0960-0800\"");
	arming_schedule s;
	ASSERT_EQ(transform_arming_schedule(&text.t, &s), 0);
	EXPECT_EQ(s.days[1][5].start_min, 660);
	EXPECT_EQ(s.days[1][5].end_min, 720);
	EXPECT_EQ(s.days[2][0].start_min, 600);
	EXPECT_EQ(s.days[2][0].end_min, 480);
}

TEST(ArmingScheduleTransform, StopsAtTheFailingDayKeepingEarlierDays)
{
	Text text;
	text.day(0, "\"0800-1000\"").day(1, "\"08:00\"").day(2, "\"0100-0200\"");
	arming_schedule s;
	CaptureStdout();
	EXPECT_EQ(transform_arming_schedule(&text.t, &s), -1);
	EXPECT_EQ(GetCapturedStdout(),
		  "arming_schedule parse error\nparse_rec_plan_section day tuesday failed\n");
	// Monday was converted before Tuesday failed, and Wednesday's row is zero although s was never
	// initialised here.
	EXPECT_EQ(s.days[1][0].start_min, 480);
	EXPECT_EQ(s.days[3][0].start_min, 0);
	EXPECT_EQ(s.days[3][0].end_min, 0);

	text.day(1, "").day(6, "\"5\"");
	CaptureStdout();
	EXPECT_EQ(transform_arming_schedule(&text.t, &s), -1);
	EXPECT_EQ(GetCapturedStdout(),
		  "arming_schedule parse error\nparse_rec_plan_section day sunday failed\n");

	CaptureStdout();
	EXPECT_EQ(transform_arming_schedule(nullptr, &s), -1);
	EXPECT_EQ(GetCapturedStdout(), "Parameter p_ppd_arming_schedule should not be NULL.\n");
}

// A day field without its NUL must not let the scan run into the next day.
TEST(ArmingScheduleTransform, ReadsNoFurtherThanTheDayField)
{
	Text text;
	// The field ends in a lone quote and the next one begins with 0800-1000, so a scan running on
	// would find a period and put 480 in Monday's row.
	memset(text.t.day[0], ' ', sizeof(text.t.day[0]));
	text.t.day[0][ARMING_DAY_TEXT_LEN - 1] = '"';
	text.day(1, "0800-1000\"");
	arming_schedule s;
	ASSERT_EQ(transform_arming_schedule(&text.t, &s), 0);
	EXPECT_EQ(s.days[1][0].start_min, 0);
	EXPECT_EQ(s.days[1][0].end_min, 0);
	EXPECT_EQ(valid_arming_schedule(&text.t), 0);
}

// Runs queries at a chosen local time of day: the time zone is set so that
// the local clock reads that time in the current second, and the run is
// repeated when the second changed under it. The weekday is whatever follows.
class LocalTime : public testing::Test {
protected:
	// The value is copied because a later setenv may invalidate the pointer from getenv. An empty
	// optional records that TZ was unset, which differs from set but empty.
	void SetUp() override
	{
		if (const char *tz = getenv("TZ"))
			saved_tz_ = tz;
	}
	void TearDown() override
	{
		if (saved_tz_)
			setenv("TZ", saved_tz_->c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

	// The ASSERT macros return from the enclosing function, so this must be void and gives its
	// result through last_. The body receives the weekday of the shifted clock.
	template <class F> void at(int hour, int minute, int second, F body)
	{
		const long want = hour * 3600L + minute * 60L + second;
		for (int attempt = 0; attempt < 50; ++attempt) {
			const time_t t0 = time(nullptr);
			// For 10:00:00 wanted at 07:00:00 UTC the offset is 10800, giving "LOC-03:00:00". For
			// 20:00:00 at 01:00:00 UTC it is 68400, folded to -18000, giving "LOC+05:00:00".
			// Folding keeps the shift within twelve hours.
			long offset = (want - static_cast<long>(t0 % 86400) + 86400) % 86400;
			if (offset >= 43200)
				offset -= 86400;
			// POSIX offsets are west of Greenwich: "-1" means one hour ahead of UTC.
			const long a = offset < 0 ? -offset : offset;
			char tz[40];
			snprintf(tz, sizeof(tz), "LOC%c%02ld:%02ld:%02ld", offset < 0 ? '+' : '-',
				 a / 3600, a / 60 % 60, a % 60);
			setenv("TZ", tz, 1);
			tzset();
			tm local{};
			ASSERT_NE(localtime_r(&t0, &local), nullptr);
			ASSERT_EQ(local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec, want) << tz;
			Outcome o = body(local.tm_wday);
			// An unchanged second means the queries saw exactly the wanted time; otherwise the
			// outcome is dropped and the zone worked out again.
			if (time(nullptr) == t0) {
				last_ = o;
				return;
			}
		}
		FAIL() << "the clock kept moving under the query";
	}

	// -1 is no expected answer, so an output the query left unwritten shows up as a mismatch.
	struct Outcome {
		int checked = -1;
		int armed = -1;
		int minutes = -1;
		int seconds = -1;
	};

	static Outcome query(const arming_schedule &s)
	{
		Outcome o;
		o.checked = check_arming_schedule(&s);
		o.armed = get_schedule_time_interval(&o.minutes, &o.seconds, &s);
		return o;
	}

	Outcome last_;

private:
	std::optional<std::string> saved_tz_;
};

TEST_F(LocalTime, AnswersArmedAndTimeToNextChange)
{
	struct Case {
		const char *what;
		int h, m, s;
		arming_period periods[3];
		int armed, minutes, seconds;
	};
	// Minutes leave out the one now running, and seconds are 60 minus the current second, so a
	// full minute gives 60, not 0. At 10:00:00 with nothing ahead, midnight is 840 minutes off,
	// reported as 839 and 60.
	const Case cases[] = {
		{"last half minute of a period", 9, 59, 30, {{480, 600}}, 1, 0, 30},
		{"the period's end is outside it", 10, 0, 0, {{480, 600}}, 0, 839, 60},
		{"before a period", 7, 0, 15, {{480, 600}}, 0, 59, 45},
		{"its first minute is inside", 8, 0, 0, {{480, 600}}, 1, 119, 60},
		{"inside, later period ahead", 10, 0, 15, {{540, 660}, {720, 780}}, 1, 59, 45},
		{"between two periods", 11, 0, 0, {{540, 660}, {720, 780}}, 0, 59, 60},
		{"second of two periods", 12, 30, 10, {{540, 660}, {720, 780}}, 1, 29, 50},
		{"after the last period", 20, 0, 0, {{540, 660}, {720, 780}}, 0, 239, 60},
		{"whole day at midnight", 0, 0, 0, {{0, 1440}}, 1, 1439, 60},
		{"whole day, last second", 23, 59, 59, {{0, 1440}}, 1, 0, 1},
		{"empty day", 12, 0, 0, {}, 0, 719, 60},
		{"empty period never matches", 12, 0, 0, {{720, 720}}, 0, 719, 60},
	};
	for (const auto &c : cases) {
		at(c.h, c.m, c.s, [&](int wday) {
			arming_schedule s{};
			for (int i = 0; i < 3; ++i)
				s.days[wday][i] = c.periods[i];
			return query(s);
		});
		EXPECT_EQ(last_.checked, c.armed) << c.what;
		EXPECT_EQ(last_.armed, c.armed) << c.what;
		EXPECT_EQ(last_.minutes, c.minutes) << c.what;
		EXPECT_EQ(last_.seconds, c.seconds) << c.what;
	}
}

TEST_F(LocalTime, ReadsOnlyTodaysRow)
{
	// The other six rows are armed all day, so reading a wrong one would give 1. Midnight is 900
	// minutes away, hence 899.
	at(9, 0, 0, [&](int wday) {
		arming_schedule s{};
		for (int d = 0; d < 7; ++d)
			if (d != wday)
				s.days[d][0] = {0, 1440};
		return query(s);
	});
	EXPECT_EQ(last_.checked, 0);
	EXPECT_EQ(last_.armed, 0);
	EXPECT_EQ(last_.minutes, 899);
}

TEST_F(LocalTime, TextTransformedForTodayIsArmed)
{
	at(9, 59, 30, [&](int wday) {
		Text text;
		// Undoes the transform's day shift: weekday 0, Sunday, goes to text index 6, and Monday to
		// 0.
		text.day((wday + 6) % 7, "{\"period\":[\"0800-1000\"]}");
		arming_schedule s;
		EXPECT_EQ(transform_arming_schedule(&text.t, &s), 0);
		return query(s);
	});
	EXPECT_EQ(last_.checked, 1);
	EXPECT_EQ(last_.armed, 1);
	EXPECT_EQ(last_.minutes, 0);
	EXPECT_EQ(last_.seconds, 30);
}

TEST(ArmingScheduleQuery, RefusesNullAndLeavesOutputs)
{
	arming_schedule s{};
	int minutes = 7, seconds = 8;
	// One capture spans all four calls, and this message has no newline, so the copies run
	// together.
	CaptureStdout();
	EXPECT_EQ(check_arming_schedule(nullptr), 0);
	EXPECT_EQ(get_schedule_time_interval(&minutes, &seconds, nullptr), 0);
	EXPECT_EQ(get_schedule_time_interval(nullptr, &seconds, &s), 0);
	EXPECT_EQ(get_schedule_time_interval(&minutes, nullptr, &s), 0);
	const std::string msg = "Parameter p_ppd_arming_schedule should not be NULL.";
	EXPECT_EQ(GetCapturedStdout(), msg + msg + msg + msg);
	EXPECT_EQ(minutes, 7);
	EXPECT_EQ(seconds, 8);
}

TEST(RangeChecks, IntegerInRangeAndQuadrangle)
{
	struct Case {
		int v, lo, hi, want;
	};
	// Both bounds are inclusive, and swapped bounds such as 10 and 0 contain nothing.
	const Case cases[] = {
		{5, 0, 10, 1}, {0, 0, 10, 1}, {10, 0, 10, 1},  {-1, 0, 10, 0},
		{11, 0, 10, 0}, {5, 10, 0, 0}, {3, 3, 3, 1}, {-5, -10, -1, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(integer_in_range(c.v, c.lo, c.hi), c.want) << c.v << " " << c.lo << " " << c.hi;

	EXPECT_EQ(is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000), 1);
	EXPECT_EQ(is_valid_quadrangle(0, 0, 0, 0, 0, 0, 0, 0), 1);
	// Puts each of the eight arguments in turn just outside 0 to 10000 while the others stay
	// valid, so a skipped argument would be noticed.
	for (int i = 0; i < 8; ++i) {
		for (int bad : {-1, 10001}) {
			int c[8] = {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000};
			c[i] = bad;
			EXPECT_EQ(is_valid_quadrangle(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]), 0)
				<< i << " " << bad;
		}
	}
}

} // namespace
