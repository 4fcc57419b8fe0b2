// SPDX-License-Identifier: GPL-2.0
/*
 * Uses kvela's exported API the way other kernel modules do, on command from
 * guest tests. Write one command to /sys/kernel/debug/kvela_selftest/ctl,
 * then read the result line back:
 *
 *   attach EV | detach EV          attach the counting callback; the result
 *   abandon EV                     attach a callback that unloading leaves
 *                                  attached, as a faulty module would
 *   send EV LEN                    LEN payload bytes, byte i = (EV + i) & 0xff
 *   sendto EV TARGET LEN
 *   pushlog LEVEL LEN              a text of LEN letters
 *   debug                          msg_debug with valid arguments
 *   fd | recv SOCK                 msg_get_fd, msg_recv_handler
 *   time | localtime SECS|null     k_time, k_localtime: "sec min hour mday mon year"
 *   count EV                       "frames bad nested" seen by the callback
 *   last                           "event len sender" of the last frame
 *   chain EV1 EV2                  the callback of EV1 then sends EV2
 *   chained                        chained sends that kvela refused
 *   hold EV                        attach a callback that waits in each call
 *                                  until "release" (at most 60 s)
 *   held                           0 idle, 1 waiting, 2 returned
 *   release                        ends the wait; taken even while another
 *                                  command runs
 *   unhold                         detach it: "result state-on-return"
 *   sync                           0 once a frame sent to the kernel itself now
 *                                  has been delivered: every frame that reached
 *                                  kvela before has been delivered too
 *   stress THREADS ITERS           kernel threads using the API at once
 *   refused                        the id guards of every entry point
 *
 * Unloading stops every thread it started and detaches every counting
 * callback still attached.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/debugfs.h>
#include <linux/uaccess.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/bitmap.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include "kvela.h"

#define MAX_PAYLOAD 8192
#define MAX_THREADS 16
/* Above 20480: never leaves the kernel handler, never in its hello replies. */
#define SYNC_EVENT 65000
/*
 * The long waits below sleep interruptibly, so that a slow guest does not
 * pass them off as hung tasks.
 */

static struct dentry *dir;
// Held for a whole command and while result is read, so commands run one at a time and a reader
// waits for a running stress to end.
static DEFINE_MUTEX(ctl_lock);
static char result[128];

static atomic_t counts[65536];
static atomic_t bad;
static atomic_t nested;
static atomic_t in_callback;
static atomic_t chain_refused;
/* Events count_cb is attached to, for unloading. */
static DECLARE_BITMAP(attached, 65536);
static DEFINE_SPINLOCK(last_lock);
static u32 last_event, last_len, last_sender;
static unsigned int chain_from, chain_to;

// Bytes wrap at 256: event 300 with 3 bytes gives 44, 45, 46. pattern_ok recomputes the same
// bytes, so a payload delivered under another event or shifted is noticed.
static void fill(u8 *p, unsigned int event, unsigned int len)
{
	unsigned int i;

	for (i = 0; i < len; i++)
		p[i] = (u8)(event + i);
}

static int pattern_ok(const u8 *p, unsigned int event, unsigned int len)
{
	unsigned int i;

	for (i = 0; i < len; i++)
		if (p[i] != (u8)(event + i))
			return 0;
	return 1;
}

static int count_cb(struct msg_context *ctx, const void *data, u16 len, u32 sender)
{
	unsigned int event = msg_core_current_frame(ctx)->event;
	u8 one = 0;

	/* Callbacks must never run inside one another. */
	if (atomic_inc_return(&in_callback) > 1)
		atomic_inc(&nested);
	if (!pattern_ok(data, event, len))
		atomic_inc(&bad);
	spin_lock(&last_lock);
	last_event = event;
	last_len = len;
	last_sender = sender;
	spin_unlock(&last_lock);
	atomic_inc(&counts[event]);
	if (chain_to && event == chain_from) {
		fill(&one, chain_to, 1);
		if (msg_send(chain_to, &one, 1))
			atomic_inc(&chain_refused);
	}
	atomic_dec(&in_callback);
	return 0;
}

static int attach_counting(unsigned int event)
{
	int ret = msg_attach_handler(event, count_cb);

	if (!ret)
		set_bit(event, attached);
	return ret;
}

static int detach_counting(unsigned int event)
{
	int ret = msg_detach_handler(event, count_cb);

	if (!ret && event < 65536)
		clear_bit(event, attached);
	return ret;
}

/* Left attached on purpose: kvela has to take it away when this module goes. */
static int abandoned_cb(struct msg_context *ctx, const void *data, u16 len, u32 sender)
{
	atomic_inc(&counts[msg_core_current_frame(ctx)->event]);
	return 0;
}

static DECLARE_WAIT_QUEUE_HEAD(sync_wait);
static atomic_t synced;

static int sync_cb(struct msg_context *ctx, const void *data, u16 len, u32 sender)
{
	u32 token;

	if (len == sizeof(token)) {
		memcpy(&token, data, sizeof(token));
		atomic_set(&synced, token);
		wake_up(&sync_wait);
	}
	return 0;
}

/* Frames for the kernel handler are delivered in the order they came. */
static int sync_delivery(void)
{
	static u32 next;
	u32 token = ++next;

	if (msg_sendto(SYNC_EVENT, &token, sizeof(token), 0))
		return -1;
	return wait_event_interruptible_timeout(sync_wait,
						(u32)atomic_read(&synced) == token, 60 * HZ) > 0 ?
	       0 : -1;
}

static DECLARE_COMPLETION(hold_release);
static atomic_t hold_state;
static unsigned int hold_event;		/* under ctl_lock */

static int hold_cb(struct msg_context *ctx, const void *data, u16 len, u32 sender)
{
	atomic_set(&hold_state, 1);
	wait_for_completion_interruptible_timeout(&hold_release, 60 * HZ);
	atomic_set(&hold_state, 2);
	return 0;
}

/* Attached and detached while frames of its event arrive. */
static int other_cb(struct msg_context *ctx, const void *data, u16 len, u32 sender)
{
	if (!pattern_ok(data, msg_core_current_frame(ctx)->event, len))
		atomic_inc(&bad);
	return 0;
}

// Returns the API's own result, or a negative errno if nothing was sent. The buffer is freed right
// after the call, so the API must be done with it by then.
static int send_pattern(unsigned int event, unsigned int len, int to, u32 target)
{
	u8 *buf;
	int ret;

	if (len > MAX_PAYLOAD + 1)
		return -EINVAL;
	// kmalloc(0) returns a non-NULL pointer that must not be dereferenced; a length of 0 gets a
	// real byte instead.
	buf = kmalloc(len ? len : 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	fill(buf, event, len);
	ret = to ? msg_sendto(event, buf, len, target) : msg_send(event, buf, len);
	kfree(buf);
	return ret;
}

/*
 * Each thread works on its own event; all of them share one bucket of the
 * kernel handler's table. Threads stay until stopped, so that whoever started
 * them (a later command, or unloading) can always reap them.
 */
struct stress_thread {
	struct task_struct *task;
	struct completion done;
	unsigned int event;
	unsigned int iters;
	int errors;
};

static struct stress_thread *stress_threads;	/* under ctl_lock */
static unsigned int stress_started;

static int stress_fn(void *arg)
{
	struct stress_thread *st = arg;
	unsigned int n;
	u8 buf[80];

	for (n = 0; n < st->iters && !kthread_should_stop(); n++) {
		unsigned int len = 16 + n % 64;

		fill(buf, st->event, len);
		if (msg_send(st->event, buf, len))
			st->errors++;
		if (msg_sendto(st->event, buf, len, 0))
			st->errors++;
		if (msg_push_log(6, __func__, __LINE__, "stress %u of %u", n, st->event))
			st->errors++;
		if (n % 16 == 0) {
			if (msg_attach_handler(st->event, other_cb) ||
			    msg_detach_handler(st->event, other_cb))
				st->errors++;
		}
	}
	complete(&st->done);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

/* Under ctl_lock. Waits for threads stuck in kvela: they run our code. */
static void stop_stress(void)
{
	unsigned int i;

	for (i = 0; i < stress_started; i++) {
		kthread_stop(stress_threads[i].task);
		detach_counting(stress_threads[i].event);
	}
	kfree(stress_threads);
	stress_threads = NULL;
	stress_started = 0;
}

static bool counts_reached(struct stress_thread *st, unsigned int n, int want)
{
	unsigned int i;

	for (i = 0; i < n; i++)
		if (atomic_read(&counts[st[i].event]) < want)
			return false;
	return true;
}

static void stress(unsigned int threads, unsigned int iters)
{
	struct stress_thread *st;
	unsigned int i, started = 0;
	int errors = 0, wrong = 0, waited;

	if (!threads || threads > MAX_THREADS || iters > 100000) {
		snprintf(result, sizeof(result), "bad arguments");
		return;
	}
	if (stress_threads) {
		snprintf(result, sizeof(result), "busy: an earlier run timed out");
		return;
	}
	st = kcalloc(threads, sizeof(*st), GFP_KERNEL);
	if (!st) {
		snprintf(result, sizeof(result), "no memory");
		return;
	}
	stress_threads = st;
	for (i = 0; i < threads; i++) {
		struct task_struct *t;

		init_completion(&st[i].done);
		st[i].event = 1000 + i * 127;
		st[i].iters = iters;
		atomic_set(&counts[st[i].event], 0);
		if (attach_counting(st[i].event))
			errors++;
		t = kthread_create(stress_fn, &st[i], "kvela_stress%u", i);
		if (IS_ERR(t))
			break;
		st[i].task = t;
		stress_started = ++started;
		wake_up_process(t);
	}
	for (i = 0; i < started; i++) {
		if (wait_for_completion_interruptible_timeout(&st[i].done, 120 * HZ) <= 0) {
			/* Reaped by the next run's refusal or by unloading. */
			snprintf(result, sizeof(result), "timeout in thread %u", i);
			return;
		}
	}
	/* Frames are delivered after their sends return: wait for the last. */
	for (waited = 0; waited < 60000 && !counts_reached(st, started, 2 * iters); waited += 20)
		msleep(20);
	for (i = 0; i < started; i++) {
		errors += st[i].errors;
		if (atomic_read(&counts[st[i].event]) != 2 * (int)iters)
			wrong++;
	}
	snprintf(result, sizeof(result), "%s started=%u errors=%d wrong_counts=%d",
		 !errors && !wrong && started == threads ? "ok" : "fail", started, errors,
		 wrong);
	stop_stress();
}

// Returns 0 when all calls are refused, else the first id that got through. Id 0 is reported as
// -2, because 0 already means success.
static int refused_guards(void)
{
	static const unsigned int ids[] = { 0, 1, 3, 32, 12289, 20480, 65536 };
	unsigned int i;
	u8 b = 0;

	for (i = 0; i < ARRAY_SIZE(ids); i++) {
		if (msg_attach_handler(ids[i], count_cb) != -1 ||
		    msg_detach_handler(ids[i], count_cb) != -1 ||
		    msg_send(ids[i], &b, 1) != -1 || msg_sendto(ids[i], &b, 1, 0) != -1)
			return ids[i] ? ids[i] : -2;
	}
	/* Above 20480 only to the kernel handler itself. */
	if (msg_sendto(20481, &b, 1, 5000) != -1)
		return 20481;
	if (msg_attach_handler(33, NULL) == 0)
		return 33;
	return 0;
}

static void run(char *cmd)
{
	unsigned int a = 0, b = 0, c = 0;
	char word[16];
	int ret;

	if (sscanf(cmd, "%15s", word) != 1) {
		snprintf(result, sizeof(result), "empty");
		return;
	}
	if (!strcmp(word, "attach") && sscanf(cmd, "%*s %u", &a) == 1) {
		atomic_set(&counts[a & 0xffff], 0);
		ret = attach_counting(a);
	} else if (!strcmp(word, "detach") && sscanf(cmd, "%*s %u", &a) == 1) {
		ret = detach_counting(a);
	} else if (!strcmp(word, "abandon") && sscanf(cmd, "%*s %u", &a) == 1) {
		ret = msg_attach_handler(a, abandoned_cb);
	} else if (!strcmp(word, "send") && sscanf(cmd, "%*s %u %u", &a, &b) == 2) {
		ret = send_pattern(a, b, 0, 0);
	} else if (!strcmp(word, "sendto") && sscanf(cmd, "%*s %u %u %u", &a, &b, &c) == 3) {
		ret = send_pattern(a, c, 1, b);
	} else if (!strcmp(word, "pushlog") && sscanf(cmd, "%*s %u %u", &a, &b) == 2) {
		char *text = kmalloc(b + 1, GFP_KERNEL);
		unsigned int i;

		if (!text) {
			ret = -ENOMEM;
		} else {
			for (i = 0; i < b; i++)
				text[i] = 'a' + i % 26;
			text[b] = 0;
			ret = msg_push_log(a, "selftest_pushlog", 4242, "%s", text);
			kfree(text);
		}
	} else if (!strcmp(word, "debug")) {
		ret = msg_debug(1, __func__, __LINE__, "discarded %d", 1);
	} else if (!strcmp(word, "fd")) {
		ret = msg_get_fd();
	} else if (!strcmp(word, "recv") && sscanf(cmd, "%*s %u", &a) == 1) {
		ret = msg_recv_handler(a);
	} else if (!strcmp(word, "time")) {
		k_time_t t = 0, r = k_time(&t);

		snprintf(result, sizeof(result), "%ld %ld %ld", (long)r, (long)t,
			 (long)k_time(NULL));
		return;
	} else if (!strcmp(word, "localtime")) {
		k_time_t t;
		long secs;
		struct k_tm tm = { 0 };

		if (sscanf(cmd, "%*s %ld", &secs) != 1) {
			snprintf(result, sizeof(result), "%s",
				 k_localtime(NULL, &tm) ? "not null" : "null");
			return;
		}
		t = secs;
		if (!k_localtime(&t, &tm) || k_localtime(&t, NULL)) {
			snprintf(result, sizeof(result), "bad result");
			return;
		}
		snprintf(result, sizeof(result), "%d %d %d %d %d %d", tm.tm_sec, tm.tm_min,
			 tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year);
		return;
	} else if (!strcmp(word, "count") && sscanf(cmd, "%*s %u", &a) == 1) {
		snprintf(result, sizeof(result), "%d %d %d", atomic_read(&counts[a & 0xffff]),
			 atomic_read(&bad), atomic_read(&nested));
		return;
	} else if (!strcmp(word, "last")) {
		spin_lock(&last_lock);
		snprintf(result, sizeof(result), "%u %u %u", last_event, last_len, last_sender);
		spin_unlock(&last_lock);
		return;
	} else if (!strcmp(word, "chain") && sscanf(cmd, "%*s %u %u", &a, &b) == 2) {
		chain_from = a;
		chain_to = b;
		atomic_set(&chain_refused, 0);
		ret = 0;
	} else if (!strcmp(word, "hold") && sscanf(cmd, "%*s %u", &a) == 1) {
		reinit_completion(&hold_release);
		atomic_set(&hold_state, 0);
		ret = msg_attach_handler(a, hold_cb);
		if (!ret)
			hold_event = a;
	} else if (!strcmp(word, "held")) {
		ret = atomic_read(&hold_state);
	} else if (!strcmp(word, "unhold")) {
		ret = msg_detach_handler(hold_event, hold_cb);
		snprintf(result, sizeof(result), "%d %d", ret, atomic_read(&hold_state));
		hold_event = 0;
		return;
	} else if (!strcmp(word, "sync")) {
		ret = sync_delivery();
	} else if (!strcmp(word, "chained")) {
		ret = atomic_read(&chain_refused);
	} else if (!strcmp(word, "stress") && sscanf(cmd, "%*s %u %u", &a, &b) == 2) {
		stress(a, b);
		return;
	} else if (!strcmp(word, "refused")) {
		ret = refused_guards();
	} else {
		snprintf(result, sizeof(result), "unknown command");
		return;
	}
	snprintf(result, sizeof(result), "%d", ret);
}

static ssize_t ctl_write(struct file *file, const char __user *ubuf, size_t len, loff_t *off)
{
	char cmd[96];

	if (len >= sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(cmd, ubuf, len))
		return -EFAULT;
	cmd[len] = 0;
	/* Not behind ctl_lock: the command waiting for hold_cb may hold it. */
	if (!strcmp(cmd, "release")) {
		complete_all(&hold_release);
		return len;
	}
	mutex_lock(&ctl_lock);
	run(cmd);
	mutex_unlock(&ctl_lock);
	return len;
}

static ssize_t ctl_read(struct file *file, char __user *ubuf, size_t len, loff_t *off)
{
	// Up to 127 characters of result, the line feed and the zero make exactly 129 bytes.
	char line[sizeof(result) + 1];
	int n;

	mutex_lock(&ctl_lock);
	n = scnprintf(line, sizeof(line), "%s\n", result);
	mutex_unlock(&ctl_lock);
	// Copies from the local line after the lock is dropped. The offset makes a second read return
	// end of file, so cat stops after one line.
	return simple_read_from_buffer(ubuf, len, off, line, n);
}

static const struct file_operations ctl_fops = {
	.owner = THIS_MODULE,
	.read = ctl_read,
	.write = ctl_write,
};

static int __init selftest_init(void)
{
	dir = debugfs_create_dir("kvela_selftest", NULL);
	if (IS_ERR_OR_NULL(dir))
		return -ENODEV;
	if (msg_attach_handler(SYNC_EVENT, sync_cb)) {
		debugfs_remove_recursive(dir);
		return -ENODEV;
	}
	debugfs_create_file("ctl", 0600, dir, NULL, &ctl_fops);
	return 0;
}

static void __exit selftest_exit(void)
{
	unsigned int event;

	/* No command runs once the file is gone. */
	debugfs_remove_recursive(dir);
	complete_all(&hold_release);
	mutex_lock(&ctl_lock);
	if (stress_threads)
		stop_stress();
	if (hold_event)
		msg_detach_handler(hold_event, hold_cb);
	mutex_unlock(&ctl_lock);
	chain_to = 0;
	for_each_set_bit(event, attached, 65536)
		msg_detach_handler(event, count_cb);
	msg_detach_handler(SYNC_EVENT, sync_cb);
}

module_init(selftest_init);
module_exit(selftest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Drives kvela's exported API for the guest tests");
