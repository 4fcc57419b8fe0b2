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

static int log_args_ok(const char *func, const char *fmt)
{
	return func && fmt && kvela_ctx();
}

/**
 * msg_push_log() - send a log line to the monitor
 * @level: the record's level
 * @func: the function name, cut to 31 characters
 * @line: the line number
 * @fmt: printf format of the text, cut to 158 characters
 *
 * The record leaves only when some handler has announced event 34, and
 * always goes to the monitor (handler 5000).
 *
 * Context: process context; may sleep.
 * Return: 0 whatever became of the send; -1 for a NULL @func or @fmt, or
 * without the kernel handler.
 */
int msg_push_log(int level, const char *func, int line, const char *fmt, ...)
{
	struct msg_log_record rec;
	struct msg_context *ctx;
	k_time_t now;
	va_list ap;

	if (!log_args_ok(func, fmt))
		return -1;

	memset(&rec, 0, sizeof(rec));
	rec.level = level;
	rec.line = line;
	strscpy(rec.function, func, sizeof(rec.function));
	rec.time = (s32)k_time(&now);
	va_start(ap, fmt);
	vsnprintf(rec.text, LOG_TEXT_SIZE, fmt, ap);
	va_end(ap);

	ctx = kvela_ctx();
	msg_core_send_if_subscribed(ctx, MSG_SOCK_LOG, MSG_EVENT_LOG_RECORD, &rec, sizeof(rec),
				    MSG_MONITOR_ID);
	return 0;
}
EXPORT_SYMBOL(msg_push_log);

/**
 * msg_debug() - check log arguments as msg_push_log() does, and discard them
 * @level: ignored
 * @func: must not be NULL
 * @line: ignored
 * @fmt: must not be NULL
 *
 * Context: any context.
 * Return: 0, or -1 for a NULL @func or @fmt, or without the kernel handler.
 */
int msg_debug(int level, const char *func, int line, const char *fmt, ...)
{
	return log_args_ok(func, fmt) ? 0 : -1;
}
EXPORT_SYMBOL(msg_debug);

/**
 * k_time() - the wall clock in seconds since the Epoch
 * @t: where the seconds are stored too
 *
 * Context: any context.
 * Return: the seconds, or 0 (and no clock read) for a NULL @t.
 */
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

/**
 * k_localtime() - the device's local time (UTC+8) of a time value
 * @t: seconds since the Epoch, taken as an unsigned 32-bit count
 * @tm: filled with second, minute, hour, day, month (0 to 11), years since 1900
 *
 * Context: any context.
 * Return: @tm, or NULL when either pointer is NULL.
 */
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
