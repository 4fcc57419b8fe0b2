#include <plinth/time.h>

#include "unique_fd.h"

#include <atomic>

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

// The device's interface is fixed; catch a header that disagrees.
static_assert(RTC_RD_TIME == 0x80247009u);
static_assert(RTC_SET_TIME == 0x4024700Au);
static_assert(sizeof(rtc_time) == 9 * sizeof(int));

extern "C" {
PLINTH_API pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// Installed once, before any thread uses the time functions; never removed.
rtc_time_callbacks installed_callbacks{};

// -1 until first asked, then 1 or 0 for the life of the process. Read without
// date_mutex on the fast path, written under it.
std::atomic<int> rtc_present{-1};

uint64_t clock_us(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	// Widen before multiplying: time_t is 32 bits on the device.
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

class DateLock {
public:
	DateLock() { pthread_mutex_lock(&date_mutex); }
	~DateLock() { pthread_mutex_unlock(&date_mutex); }
	DateLock(const DateLock &) = delete;
	DateLock &operator=(const DateLock &) = delete;
};

bool have_callbacks()
{
	return installed_callbacks.set_time && installed_callbacks.get_time;
}

// The RTC node's name differs between kernels and device managers. Opened
// anew for every operation so no descriptor outlives the lock.
int rtc_open(int flags)
{
	static constexpr const char *paths[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};
	for (const char *p : paths) {
		int fd = open(p, flags | O_CLOEXEC);
		if (fd >= 0)
			return fd;
	}
	return -1;
}

int set_system_time(time_t t)
{
	timeval tv{};
	tv.tv_sec = t;
	return settimeofday(&tv, nullptr);
}

// The RTC keeps local time without a daylight-saving notion.
int rtc_write(int fd, time_t t)
{
	tm local{};
	localtime_r(&t, &local);
	local.tm_isdst = 0;
	return ioctl(fd, RTC_SET_TIME, &local) < 0 ? -1 : 0;
}

int rtc_read(int fd, tm *local)
{
	return ioctl(fd, RTC_RD_TIME, local) < 0 ? -1 : 0;
}

} // namespace

extern "C" {

// A failed sysinfo leaves the zeroed record, so the answer is 0.
int get_sys_uptime(void)
{
	struct sysinfo info {};
	sysinfo(&info);
	return static_cast<int>(info.uptime);
}

uint64_t tuvo_get_us(void)
{
	return clock_us(CLOCK_MONOTONIC);
}

uint64_t tuvo_get_us_boottime(void)
{
	return clock_us(CLOCK_BOOTTIME);
}

// No lock: callers install their callbacks before using the time functions.
int tuvo_rtc_time_callback_init(const struct rtc_time_callbacks *callbacks)
{
	if (!callbacks || !callbacks->set_time || !callbacks->get_time)
		return -1;
	installed_callbacks.set_time = callbacks->set_time;
	installed_callbacks.get_time = callbacks->get_time;
	return 0;
}

int tuvo_has_rtc(void)
{
	int cached = rtc_present.load(std::memory_order_acquire);
	if (cached != -1)
		return cached;

	DateLock lock;
	int present = 0;
	if (have_callbacks()) {
		present = 1;
	} else {
		plinth::unique_fd fd(rtc_open(O_WRONLY));
		present = fd.ok() ? 1 : 0;
	}
	rtc_present.store(present, std::memory_order_release);
	return present;
}

int tuvo_set_time(time_t t)
{
	DateLock lock;
	if (set_system_time(t) != 0)
		return -1;

	if (installed_callbacks.set_time) {
		tm local{};
		localtime_r(&t, &local);
		installed_callbacks.set_time(&local);
		return 0;
	}

	plinth::unique_fd fd(rtc_open(O_WRONLY));
	if (!fd.ok())
		return 0; // no RTC to carry the time into
	return rtc_write(fd.get(), t);
}

int tuvo_hwclock_s(void)
{
	DateLock lock;
	tm local{};

	if (installed_callbacks.get_time) {
		if (installed_callbacks.get_time(&local) != 0)
			return -1;
	} else {
		plinth::unique_fd fd(rtc_open(O_RDONLY));
		if (!fd.ok())
			return 0; // no RTC: the system time stays as it is
		if (rtc_read(fd.get(), &local) != 0)
			return -1;
	}

	local.tm_isdst = -1; // let mktime decide from the zone rules
	time_t t = mktime(&local);
	// A record mktime cannot place (garbage, or beyond a 32-bit time_t) must
	// not become 1969 on the system clock.
	if (t == static_cast<time_t>(-1))
		return -1;
	return set_system_time(t) != 0 ? -1 : 0;
}

} // extern "C"
