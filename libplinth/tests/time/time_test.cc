// Clocks and the RTC front end. These tests must never set this machine's
// clock: every call that could reach settimeofday runs in a forked child that
// has given up CAP_SYS_TIME, and the child's settimeofday is the stand-in
// below, so the real one is not even called. The RTC device paths and a
// clock that really moves are left to the qemu bed.
#include <plinth/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What libplinth asked of settimeofday in this process.
struct {
	int calls;
	timeval last;
	bool tz_given;
	bool fail; // answer -1/EPERM, as the kernel does without CAP_SYS_TIME
} stand_in;

} // namespace

// Executables come first in symbol lookup, so libplinth's call lands here.
extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept
{
	stand_in.calls++;
	stand_in.last = *tv;
	stand_in.tz_given = tz != nullptr;
	if (stand_in.fail) {
		errno = EPERM;
		return -1;
	}
	return 0;
}

namespace {

bool clock_capability_effective()
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return true; // unknown: assume the worst
	return data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32));
}

// Drops CAP_SYS_TIME for good: from the bounding set where allowed, and from
// the effective, permitted, inheritable and ambient sets.
bool drop_clock_capability()
{
	prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0); // needs CAP_SETPCAP; fine to fail
	prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return false;
	const unsigned bit = 1u << (CAP_SYS_TIME % 32);
	auto &d = data[CAP_SYS_TIME / 32];
	d.effective &= ~bit;
	d.permitted &= ~bit;
	d.inheritable &= ~bit;
	if (syscall(SYS_capset, &hdr, data) != 0)
		return false;
	return !clock_capability_effective();
}

// Runs body in a fresh child: libplinth's once-per-process state (callbacks,
// presence cache) starts anew, and the clock cannot be set from there.
// Failures inside are printed by the child and reported here by its status.
void in_child(const std::function<void()> &body)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0) << strerror(errno);
	if (pid == 0) {
		alarm(60);
		if (!drop_clock_capability()) {
			printf("child could not give up CAP_SYS_TIME; not running the case\n");
			fflush(stdout);
			_exit(3);
		}
		body();
		fflush(stdout);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "child " << (WIFEXITED(status) ? "exited with " : "killed by signal ")
		<< (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
}

void use_zone(const char *tz)
{
	setenv("TZ", tz, 1);
	tzset();
}

bool rtc_node_exists()
{
	for (const char *p : {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"})
		if (access(p, F_OK) == 0)
			return true;
	return false;
}

// Cases that reach the device branch run only where there is no RTC node.
#define SKIP_IF_RTC_NODE()                                                             \
	do {                                                                           \
		if (rtc_node_exists())                                                 \
			GTEST_SKIP() << "an RTC node exists here; device paths run in the qemu bed"; \
	} while (0)

bool date_mutex_free()
{
	if (pthread_mutex_trylock(&date_mutex) != 0)
		return false;
	pthread_mutex_unlock(&date_mutex);
	return true;
}

// Callback side: what they saw and what they answer.
struct {
	int set_calls, get_calls;
	tm set_arg;
	tm get_answer;
	int get_result;
	int set_result;
	bool lock_held_in_callback;
	bool get_arg_zeroed;
} cb;

int cb_set(tm *local)
{
	cb.set_calls++;
	cb.set_arg = *local;
	cb.lock_held_in_callback = pthread_mutex_trylock(&date_mutex) == EBUSY;
	return cb.set_result;
}

bool is_zero(const tm &t)
{
	static const tm zero{};
	return memcmp(&t, &zero, sizeof t) == 0;
}

int cb_get(tm *local)
{
	cb.get_calls++;
	cb.get_arg_zeroed = is_zero(*local);
	cb.lock_held_in_callback = pthread_mutex_trylock(&date_mutex) == EBUSY;
	*local = cb.get_answer;
	return cb.get_result;
}

int cb_other(tm *)
{
	ADD_FAILURE() << "a callback from a rejected record was called";
	return 0;
}

const rtc_time_callbacks both{cb_set, cb_get};

// ---- clocks ----

uint64_t reference_us(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

TEST(Clocks, MicrosecondsMatchTheKernelClocks)
{
	// Bracketing catches unit slips and a seconds*1000000 done in 32 bits
	// (that wraps after 72 minutes of uptime on the device).
	struct Case {
		const char *name;
		clockid_t id;
		uint64_t (*fn)(void);
	};
	const Case cases[] = {
		{"monotonic", CLOCK_MONOTONIC, tuvo_get_us},
		{"boottime", CLOCK_BOOTTIME, tuvo_get_us_boottime},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint64_t before = reference_us(c.id);
		uint64_t v = c.fn();
		uint64_t after = reference_us(c.id);
		EXPECT_LE(before, v);
		EXPECT_LE(v, after);
	}
}

TEST(Clocks, MonotonicNeverGoesBackAndBoottimeIsNotBehind)
{
	uint64_t prev = tuvo_get_us();
	for (int i = 0; i < 20000; i++) {
		uint64_t now = tuvo_get_us();
		ASSERT_GE(now, prev);
		prev = now;
	}
	uint64_t mono = tuvo_get_us();
	EXPECT_GE(tuvo_get_us_boottime(), mono);
}

TEST(Clocks, UptimeIsSecondsSinceBoot)
{
	timespec before{}, after{};
	clock_gettime(CLOCK_BOOTTIME, &before);
	int up = get_sys_uptime();
	clock_gettime(CLOCK_BOOTTIME, &after);
	// sysinfo rounds up a started second.
	EXPECT_GE(up, static_cast<int>(before.tv_sec));
	EXPECT_LE(up, static_cast<int>(after.tv_sec) + 1);
}

// ---- callbacks and the presence cache ----

TEST(RtcCallbacks, InitNeedsBothPointers)
{
	struct Case {
		const char *name;
		bool null_record;
		rtc_time_callbacks record;
		int result;
	};
	const Case cases[] = {
		{"NULL record", true, {}, -1},
		{"neither", false, {nullptr, nullptr}, -1},
		{"set_time only", false, {cb_other, nullptr}, -1},
		{"get_time only", false, {nullptr, cb_other}, -1},
		{"both", false, {cb_set, cb_get}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		in_child([&] { EXPECT_EQ(tuvo_rtc_time_callback_init(c.null_record ? nullptr : &c.record), c.result); });
	}
}

TEST(RtcCallbacks, RejectedRecordInstallsNothing)
{
	SKIP_IF_RTC_NODE();
	in_child([] {
		const rtc_time_callbacks half[] = {{cb_other, nullptr}, {nullptr, cb_other}};
		for (const auto &h : half)
			ASSERT_EQ(tuvo_rtc_time_callback_init(&h), -1);
		// Neither half took: both operations take the no-device way.
		EXPECT_EQ(tuvo_set_time(1700000000), 0);
		EXPECT_EQ(tuvo_hwclock_s(), 0);
		EXPECT_EQ(stand_in.calls, 1); // only tuvo_set_time's
		EXPECT_EQ(tuvo_has_rtc(), 0);
	});
}

TEST(RtcPresence, CallbacksCountAsAClock)
{
	in_child([] {
		ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
		EXPECT_EQ(tuvo_has_rtc(), 1);
		EXPECT_EQ(tuvo_has_rtc(), 1);
		EXPECT_TRUE(date_mutex_free());
	});
}

TEST(RtcPresence, FirstAnswerIsKeptForTheProcess)
{
	SKIP_IF_RTC_NODE();
	in_child([] {
		EXPECT_EQ(tuvo_has_rtc(), 0);
		EXPECT_TRUE(date_mutex_free());
		ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
		EXPECT_EQ(tuvo_has_rtc(), 0);
	});
}

// ---- setting the time ----

TEST(SetTime, RefusedClockLeavesTheRtcAlone)
{
	// Whether or not callbacks are in, a refused settimeofday ends it.
	for (bool with_callbacks : {true, false}) {
		SCOPED_TRACE(with_callbacks ? "callbacks" : "no callbacks");
		if (!with_callbacks && rtc_node_exists())
			continue; // a real node is never written from here
		in_child([&] {
			if (with_callbacks) {
				ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
			}
			stand_in.fail = true;
			EXPECT_EQ(tuvo_set_time(1700000000), -1);
			EXPECT_EQ(stand_in.calls, 1);
			EXPECT_EQ(cb.set_calls, 0);
			EXPECT_TRUE(date_mutex_free());
		});
	}
}

TEST(SetTime, NoRtcStillSetsTheSystemTime)
{
	SKIP_IF_RTC_NODE();
	in_child([] {
		EXPECT_EQ(tuvo_set_time(1700000000), 0);
		ASSERT_EQ(stand_in.calls, 1);
		EXPECT_EQ(stand_in.last.tv_sec, 1700000000);
		EXPECT_EQ(stand_in.last.tv_usec, 0);
		EXPECT_FALSE(stand_in.tz_given);
		EXPECT_TRUE(date_mutex_free());
	});
}

struct ZoneCase {
	const char *name;
	const char *tz;
	time_t t;
	// Local broken-down time the RTC is expected to receive.
	int year, mon, mday, hour, min, isdst;
};

// 1714564800 = 2024-05-01 12:00:00 UTC, 1704067200 = 2024-01-01 00:00:00 UTC.
const ZoneCase zones[] = {
	{"UTC", "UTC0", 1714564800, 124, 4, 1, 12, 0, 0},
	{"east +8", "CST-8", 1714564800, 124, 4, 1, 20, 0, 0},
	{"east +5:30 over a day", "IST-5:30", 1704067200 - 60, 124, 0, 1, 5, 29, 0},
	{"west, summer time", "EST5EDT,M3.2.0,M11.1.0", 1714564800, 124, 4, 1, 8, 0, 1},
	{"west, winter, day before", "EST5EDT,M3.2.0,M11.1.0", 1704067200, 123, 11, 31, 19, 0, 0},
	{"east, summer time", "CET-1CEST,M3.5.0,M10.5.0/3", 1714564800, 124, 4, 1, 14, 0, 1},
};

TEST(SetTime, CallbackGetsLocalTimeAndItsResultIsIgnored)
{
	for (const ZoneCase &z : zones) {
		for (int answer : {0, -1}) {
			SCOPED_TRACE(std::string(z.name) + (answer ? ", callback fails" : ""));
			in_child([&] {
				use_zone(z.tz);
				ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
				cb.set_result = answer;
				EXPECT_EQ(tuvo_set_time(z.t), 0);
				ASSERT_EQ(stand_in.calls, 1);
				EXPECT_EQ(stand_in.last.tv_sec, z.t);
				EXPECT_EQ(stand_in.last.tv_usec, 0);
				ASSERT_EQ(cb.set_calls, 1);
				const tm &l = cb.set_arg;
				EXPECT_EQ(l.tm_year, z.year);
				EXPECT_EQ(l.tm_mon, z.mon);
				EXPECT_EQ(l.tm_mday, z.mday);
				EXPECT_EQ(l.tm_hour, z.hour);
				EXPECT_EQ(l.tm_min, z.min);
				EXPECT_EQ(l.tm_isdst, z.isdst);
				EXPECT_TRUE(cb.lock_held_in_callback);
				EXPECT_TRUE(date_mutex_free());
			});
		}
	}
}

// ---- system time from the hardware clock ----

TEST(HwclockS, RoundTripThroughCallbacksRestoresTheInstant)
{
	for (const ZoneCase &z : zones) {
		SCOPED_TRACE(z.name);
		in_child([&] {
			use_zone(z.tz);
			ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
			ASSERT_EQ(tuvo_set_time(z.t), 0);
			cb.get_answer = cb.set_arg; // what the clock chip would hold
			cb.get_answer.tm_isdst = 0;  // a chip keeps no summer-time flag
			stand_in = {};
			cb.lock_held_in_callback = false;
			EXPECT_EQ(tuvo_hwclock_s(), 0);
			EXPECT_EQ(cb.get_calls, 1);
			EXPECT_TRUE(cb.get_arg_zeroed);
			EXPECT_TRUE(cb.lock_held_in_callback);
			ASSERT_EQ(stand_in.calls, 1);
			EXPECT_EQ(stand_in.last.tv_sec, z.t);
			EXPECT_EQ(stand_in.last.tv_usec, 0);
			EXPECT_FALSE(stand_in.tz_given);
			EXPECT_TRUE(date_mutex_free());
		});
	}
}

TEST(HwclockS, Failures)
{
	struct Case {
		const char *name;
		int get_result;
		bool settime_fails;
		bool bad_record;
		int settime_calls;
	};
	const Case cases[] = {
		{"get_time fails", -1, false, false, 0},
		{"get_time fails with a positive code", 5, false, false, 0},
		{"settimeofday refused", 0, true, false, 1},
		// A record mktime cannot place must not reach the clock as 1969.
		{"record out of range", 0, false, true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		in_child([&] {
			use_zone("UTC0");
			ASSERT_EQ(tuvo_rtc_time_callback_init(&both), 0);
			cb.get_result = c.get_result;
			cb.get_answer = tm{};
			cb.get_answer.tm_year = 124;
			cb.get_answer.tm_mday = 1;
			if (c.bad_record) {
				cb.get_answer.tm_year = INT_MAX;
				cb.get_answer.tm_mon = INT_MAX;
			}
			stand_in.fail = c.settime_fails;
			EXPECT_EQ(tuvo_hwclock_s(), -1);
			EXPECT_EQ(stand_in.calls, c.settime_calls);
			EXPECT_TRUE(date_mutex_free());
		});
	}
}

TEST(HwclockS, NoRtcLeavesTheTimeAlone)
{
	SKIP_IF_RTC_NODE();
	in_child([] {
		EXPECT_EQ(tuvo_hwclock_s(), 0);
		EXPECT_EQ(stand_in.calls, 0);
		EXPECT_TRUE(date_mutex_free());
	});
}

} // namespace
