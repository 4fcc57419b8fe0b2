/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few places where Linux 4.4 (the device) and 6.1 and 6.12 (the test
 * beds) differ.
 */
#ifndef KVELA_COMPAT_H
#define KVELA_COMPAT_H

#include <linux/version.h>
#include <linux/netlink.h>
#include <linux/time.h>
#include <linux/timekeeping.h>
#include <net/net_namespace.h>

static inline struct sock *kvela_netlink_create(int unit, unsigned int groups,
						unsigned int flags,
						void (*input)(struct sk_buff *skb))
{
	struct netlink_kernel_cfg cfg = {
		.groups = groups,
		.flags = flags,
		.input = input,
	};

	return netlink_kernel_create(&init_net, unit, &cfg);
}

/* Wall-clock seconds; 4.4 maps this onto getnstimeofday64. */
static inline time64_t kvela_wall_seconds(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	return ts.tv_sec;
}

struct kvela_tm {
	int sec, min, hour, mday, mon, year;
};

/* 4.8 and later (the beds): time64_to_tm. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 8, 0)
static inline void kvela_secs_to_tm(u32 secs, struct kvela_tm *out)
{
	struct tm tm;

	time64_to_tm((time64_t)secs, 0, &tm);
	out->sec = tm.tm_sec;
	out->min = tm.tm_min;
	out->hour = tm.tm_hour;
	out->mday = tm.tm_mday;
	out->mon = tm.tm_mon;
	out->year = (int)tm.tm_year;
}
#else
/*
 * 4.4 (the device): time_to_tm takes a signed time_t, which on a 32-bit
 * kernel turns the seconds after 2038 negative; convert the unsigned count
 * ourselves, in 32-bit arithmetic only.
 */
static inline int kvela_leap(u32 y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static inline void kvela_secs_to_tm(u32 secs, struct kvela_tm *out)
{
	static const u8 mdays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	u32 days = secs / 86400, rem = secs % 86400;
	u32 year = 1970, len;
	int mon = 0;

	out->hour = rem / 3600;
	rem %= 3600;
	out->min = rem / 60;
	out->sec = rem % 60;
	for (;;) {
		len = kvela_leap(year) ? 366 : 365;
		if (days < len)
			break;
		days -= len;
		year++;
	}
	for (;; mon++) {
		len = mdays[mon] + (mon == 1 && kvela_leap(year));
		if (days < len)
			break;
		days -= len;
	}
	out->mday = days + 1;
	out->mon = mon;
	out->year = year - 1900;
}
#endif

#endif
