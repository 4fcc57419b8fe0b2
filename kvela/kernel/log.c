// SPDX-License-Identifier: GPL-2.0
/* Log lines for the monitor, and the wall clock for kernel code. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include "compat.h"
#include "binding.h"
#include "kvela.h"

#define LOG_TEXT_SIZE 159	/* with its terminator */
#define LOCAL_OFFSET 28800u	/* the device keeps UTC+8 */

/* The payload of event 34, as the monitor stores it. */
struct log_record {
	s32 level;
	s32 line;
	s32 time;
	char name[32];
	char text[160];
};

// Fails on a NULL func or fmt, or while no kernel handler exists. The answer holds only until the
// unlock, so msg_push_log looks the handler up again before it sends.
static int log_args_ok(const char *func, const char *fmt)
{
	int ok;

	if (!func || !fmt)
		return 0;
	kvela_api_lock();
	ok = kvela_ctx() != NULL;
	kvela_api_unlock();
	return ok;
}

int msg_push_log(int level, const char *func, int line, const char *fmt, ...)
{
	struct log_record rec;
	struct msg_context *ctx;
	k_time_t now;
	va_list ap;

	// Three 4-byte fields, 32 bytes of name and 160 of text make 204; a change of layout stops the
	// build.
	BUILD_BUG_ON(sizeof(rec) != 204);
	if (!log_args_ok(func, fmt))
		return -1;

	// The whole record goes out as the payload, so clearing it keeps stale stack bytes from
	// travelling behind the short strings.
	memset(&rec, 0, sizeof(rec));
	rec.level = level;
	rec.line = line;
	strscpy(rec.name, func, sizeof(rec.name));
	rec.time = (s32)k_time(&now);
	va_start(ap, fmt);
	vsnprintf(rec.text, LOG_TEXT_SIZE, fmt, ap);
	va_end(ap);

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx)
		msg_core_send_if_subscribed(ctx, MSG_SOCK_LOG, MSG_EVENT_LOG_RECORD, &rec,
					    sizeof(rec), MSG_MONITOR_ID);
	kvela_api_unlock();
	return 0;
}
EXPORT_SYMBOL(msg_push_log);

int msg_debug(int level, const char *func, int line, const char *fmt, ...)
{
	return log_args_ok(func, fmt) ? 0 : -1;
}
EXPORT_SYMBOL(msg_debug);

k_time_t k_time(k_time_t *t)
{
	k_time_t now;

	if (!t)
		return 0;
	now = (k_time_t)kvela_wall_seconds();
	*t = now;
	return now;
}
EXPORT_SYMBOL(k_time);

struct k_tm *k_localtime(const k_time_t *t, struct k_tm *tm)
{
	struct kvela_tm bd;

	if (!t || !tm)
		return NULL;
	// The sum is taken in unsigned 32 bits: a time of 0 gives 28800, which is 08:00:00 on 1
	// January 1970 (mday 1, mon 0, year 70).
	kvela_secs_to_tm((u32)*t + LOCAL_OFFSET, &bd);
	tm->tm_sec = bd.sec;
	tm->tm_min = bd.min;
	tm->tm_hour = bd.hour;
	tm->tm_mday = bd.mday;
	tm->tm_mon = bd.mon;
	tm->tm_year = bd.year;
	return tm;
}
EXPORT_SYMBOL(k_localtime);
