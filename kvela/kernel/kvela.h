/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What kvela.ko offers other kernel modules: the kernel's handler (id 0) on
 * the message network, log lines for the monitor, and the wall clock.
 *
 * The handler's functions may sleep: call them from process context only.
 * Any number of threads may call at once. Callbacks run one at a time, in
 * kvela's delivery work item, never in the sender's context: a frame for the
 * kernel handler is delivered after its send has returned, in the order the
 * frames arrived. Callbacks may call every function here, including a send
 * of an event the kernel itself has attached; such a chain of frames from
 * callbacks to the kernel ends after MSG_SELF_CHAIN_MAX of them (the send
 * that would go further returns -1).
 *
 * A module detaches its callbacks in its exit; those it leaves attached
 * kvela detaches once the exit has returned, before the module is freed.
 */
#ifndef KVELA_KVELA_H
#define KVELA_KVELA_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <kvela/handler.h>
/*
 * The monitor's payloads, and its handler id MSG_MONITOR_ID, the target of
 * msg_push_log.
 */
#include <kvela/payloads.h>

/* Frames a chain of callbacks may send to the kernel handler itself. */
#define MSG_SELF_CHAIN_MAX 16

/*
 * Event ids 0 to 32 and 12289 to 20480 are refused with -1; so is any id
 * above 65535, which would not fit the frame.
 */
int msg_attach_handler(unsigned int event, msg_callback cb);
int msg_detach_handler(unsigned int event, msg_callback cb);
int msg_get_fd(void);
int msg_recv_handler(int sock);
int msg_send(unsigned int event, const void *data, unsigned int len);
/* Ids above 20480 only to the kernel handler itself (target 0). */
int msg_sendto(unsigned int event, const void *data, unsigned int len, u32 target);

/*
 * Sends a log record to the monitor once some handler has announced event
 * 34; the text is cut to 158 characters. 0 whatever became of the send.
 */
__printf(4, 5) int msg_push_log(int level, const char *func, int line, const char *fmt, ...);
/* Checks its arguments like msg_push_log, then discards them. */
__printf(4, 5) int msg_debug(int level, const char *func, int line, const char *fmt, ...);

/* The kernel's own time_t of 4.4, which 6.1 no longer defines. */
typedef long k_time_t;

struct k_tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;	/* 0 to 11 */
	int tm_year;	/* since 1900 */
};

/* Seconds since the Epoch, also stored through t; 0 for a NULL t. */
k_time_t k_time(k_time_t *t);
/* Local time of the device (UTC+8); tm, or NULL when either is NULL. */
struct k_tm *k_localtime(const k_time_t *t, struct k_tm *tm);

#endif
