// SPDX-License-Identifier: GPL-2.0
/*
 * Uses kvela's exported API the way other kernel modules do, on command from
 * guest tests. Write one command to /sys/kernel/debug/kvela_selftest/ctl,
 * then read the result line back:
 *
 *   attach EV | detach EV          attach the counting callback; the result
 *   send EV LEN                    LEN payload bytes, byte i = (EV + i) & 0xff
 *   sendto EV TARGET LEN
 *   pushlog LEVEL LEN              a text of LEN letters
 *   debug                          msg_debug with valid arguments
 *   fd | recv SOCK                 msg_get_fd, msg_recv_handler
 *   time | localtime SECS|null     k_time, k_localtime: "sec min hour mday mon year"
 *   count EV                       "frames bad nested" seen by the callback
 *   last                           "event len sender" of the last frame
 *   chain EV1 EV2                  the callback of EV1 then sends EV2
 *   stress THREADS ITERS           kernel threads using the API at once
 *   refused                        the id guards of every entry point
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
#include "kvela.h"

// send_pattern lets one byte more through, so a guest test can send 8193 bytes and read back what
// the API answers.
#define MAX_PAYLOAD 8192
#define MAX_THREADS 16

static struct dentry *dir;
// Held for a whole command and while result is read, so commands run one at a time and a reader
// waits for a running stress to end.
static DEFINE_MUTEX(ctl_lock);
static char result[128];

// One counter for each 16-bit event. attach and stress zero the counters of their own events;
// nothing resets bad or nested, so tests compare those with an earlier reading.
static atomic_t counts[65536];
static atomic_t bad;
static atomic_t nested;
static atomic_t in_callback;
// Keeps the three last_ values from one and the same frame.
static DEFINE_SPINLOCK(last_lock);
static u32 last_event, last_len, last_sender;
// A chain_to of 0 means no chaining, so "chain 0 0" turns it off.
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

// The one callback behind every attach here. It isn't passed the event, so it takes it from the
// frame being handled, then checks the payload against that event's pattern.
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
	// Sent while in_callback is still raised: if the send ran the callback for chain_to directly,
	// the counter would reach 2 and nested would grow. The single byte follows the pattern, so the
	// chained frame passes the check too.
	if (chain_to && event == chain_from) {
		fill(&one, chain_to, 1);
		if (msg_send(chain_to, &one, 1))
			atomic_inc(&bad);
	}
	atomic_dec(&in_callback);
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

/* Each thread works on its own event; all of them share one bucket of the
 * kernel handler's table. */
struct stress_thread {
	struct completion done;
	unsigned int event;
	unsigned int iters;
	int errors;
};

// Sends two frames per round, one by msg_send and one by msg_sendto to target 0, which is why
// stress expects 2 * iters callbacks. Re-attaching on rounds 0, 16, 32 and so on must not lose a
// frame already sent, or that count falls short.
static int stress_fn(void *arg)
{
	struct stress_thread *st = arg;
	unsigned int n;
	u8 buf[80];

	if (msg_attach_handler(st->event, count_cb))
		st->errors++;
	for (n = 0; n < st->iters; n++) {
		// 16 to 79 bytes, which fits buf.
		unsigned int len = 16 + n % 64;

		fill(buf, st->event, len);
		if (msg_send(st->event, buf, len))
			st->errors++;
		if (msg_sendto(st->event, buf, len, 0))
			st->errors++;
		if (msg_push_log(6, __func__, __LINE__, "stress %u of %u", n, st->event))
			st->errors++;
		if (n % 16 == 0) {
			if (msg_detach_handler(st->event, count_cb) ||
			    msg_attach_handler(st->event, count_cb))
				st->errors++;
		}
	}
	if (msg_detach_handler(st->event, count_cb))
		st->errors++;
	// Must be the last use of st: stress frees the array once all started threads have completed.
	complete(&st->done);
	return 0;
}

static void stress(unsigned int threads, unsigned int iters)
{
	struct stress_thread *st;
	unsigned int i, started = 0;
	int errors = 0, wrong = 0;

	if (!threads || threads > MAX_THREADS) {
		snprintf(result, sizeof(result), "bad arguments");
		return;
	}
	st = kcalloc(threads, sizeof(*st), GFP_KERNEL);
	if (!st) {
		snprintf(result, sizeof(result), "no memory");
		return;
	}
	for (i = 0; i < threads; i++) {
		struct task_struct *t;

		init_completion(&st[i].done);
		// Gives 1000, 1127 and so on up to 2905 for the sixteenth thread, so no two threads share
		// a counter.
		st[i].event = 1000 + i * 127;
		st[i].iters = iters;
		// Zeroed before the thread exists, since its first frame may be counted at once.
		atomic_set(&counts[st[i].event], 0);
		t = kthread_run(stress_fn, &st[i], "kvela_stress%u", i);
		if (IS_ERR(t))
			break;
		started++;
	}
	for (i = 0; i < started; i++) {
		// The limit applies to one wait at a time, so several slow threads can take longer than
		// 120 s in total.
		if (!wait_for_completion_timeout(&st[i].done, 120 * HZ)) {
			/* A stuck thread still owns st: leak it. */
			snprintf(result, sizeof(result), "timeout in thread %u", i);
			return;
		}
	}
	for (i = 0; i < started; i++) {
		errors += st[i].errors;
		if (atomic_read(&counts[st[i].event]) != 2 * (int)iters)
			wrong++;
	}
	// A thread that could not be started makes the result "fail" even if the others ran without
	// errors.
	snprintf(result, sizeof(result), "%s started=%u errors=%d wrong_counts=%d",
		 !errors && !wrong && started == threads ? "ok" : "fail", started, errors,
		 wrong);
	kfree(st);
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

// Called with ctl_lock held. A branch either leaves its number in ret, printed at the end, or
// writes result itself and returns. The argument count is part of most conditions, so "send 40"
// without a length falls through to "unknown command".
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
		// Zeroed before attaching so no early frame is lost. The mask keeps the index in range for
		// ids the API should refuse, such as 65536, which maps to 0.
		atomic_set(&counts[a & 0xffff], 0);
		ret = msg_attach_handler(a, count_cb);
	} else if (!strcmp(word, "detach") && sscanf(cmd, "%*s %u", &a) == 1) {
		ret = msg_detach_handler(a, count_cb);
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
		// Prints the returned time, the one stored through the pointer and that of a second call
		// with NULL; the last may be a second later.
		k_time_t t = 0, r = k_time(&t);

		snprintf(result, sizeof(result), "%ld %ld %ld", (long)r, (long)t,
			 (long)k_time(NULL));
		return;
	} else if (!strcmp(word, "localtime")) {
		k_time_t t;
		long secs;
		struct k_tm tm = { 0 };

		// Any argument that isn't a number, such as "null", tests the NULL time pointer.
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
		ret = 0;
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

// Takes one whole command per write and ignores the offset. It returns len even when the command
// fails; the outcome is only in the result line.
static ssize_t ctl_write(struct file *file, const char __user *ubuf, size_t len, loff_t *off)
{
	char cmd[96];

	// Leaves room for the terminating zero, so a command has at most 95 bytes, line feed included.
	if (len >= sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(cmd, ubuf, len))
		return -EFAULT;
	cmd[len] = 0;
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
	debugfs_create_file("ctl", 0600, dir, NULL, &ctl_fops);
	return 0;
}

static void __exit selftest_exit(void)
{
	debugfs_remove_recursive(dir);
}

module_init(selftest_init);
module_exit(selftest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Drives kvela's exported API for the guest tests");
