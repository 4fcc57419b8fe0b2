#include <plinth/time.h>

#include <sys/sysinfo.h>

namespace {

uint64_t clock_us(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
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

} // extern "C"
