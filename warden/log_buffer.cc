// The shared log buffer: log records of event 34 are echoed on the console and
// kept, oldest first, in a System V segment that other programs read under a
// System V semaphore.
#include "console_text.h"
#include "parts.h"
#include "policy.h"

#include <errno.h>
#include <kvela/payloads.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentSize = 65536;
// The last byte stays 0, so a reader's scan always ends inside the segment.
constexpr size_t kCapacity = kSegmentSize - 1;
constexpr size_t kLineSize = 1024;

// Any user of the keys can take the semaphore; one that stops while holding
// it must not stall process 1 until the watchdog resets the device.
constexpr long kWaitNs = 250 * 1000 * 1000;

char *const kNotAttached = reinterpret_cast<char *>(-1);

int shm_id = -1;
char *segment = kNotAttached;
size_t used;
int sem_id = -1;

// Decimal digits of v, a '-' first when negative, as %d writes them.
char *put_int(char *out, int32_t v)
{
	uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
	char digits[10];
	int n = 0;
	do {
		digits[n++] = static_cast<char>('0' + u % 10);
		u /= 10;
	} while (u != 0);
	if (v < 0)
		*out++ = '-';
	while (n > 0)
		*out++ = digits[--n];
	return out;
}

// The stored line, "<%d>%d%s" of level, time and text, with its NUL; returns
// its length, NUL included. Written out by hand: this runs for every record
// and the general formatter is a good part of its cost. The text holds at
// most 159 characters, so the line always fits.
size_t format_stored(char *line, int32_t level, int32_t seconds, const char *text)
{
	char *p = line;
	*p++ = '<';
	p = put_int(p, level);
	*p++ = '>';
	p = put_int(p, seconds);
	const size_t n = strlen(text);
	memcpy(p, text, n + 1);
	return static_cast<size_t>(p - line) + n + 1;
}
static_assert(1 + 11 + 1 + 11 + (MSG_LOG_TEXT_SIZE - 1) + 1 <= kLineSize);

int sem_change(short delta)
{
	struct sembuf op = {0, delta, SEM_UNDO};
	if (delta > 0)
		return semop(sem_id, &op, 1);
	struct timespec left = {0, kWaitNs};
	int r;
	do
		r = semtimedop(sem_id, &op, 1, &left);
	while (r < 0 && errno == EINTR);
	return r;
}

// Appends the n bytes of line (its NUL included) behind the used bytes and
// returns the new count. When they do not fit, the oldest lines go: the cut
// falls right after the first NUL at or after offset n - 1, so at least n
// bytes and only whole lines are dropped.
//
// Every byte behind the used ones is 0 (the segment starts cleared), so only
// the bytes a drop leaves behind need clearing: the cost follows the line
// and the drop, not the free tail.
size_t store_line(char *seg, size_t in_use, const char *line, size_t n)
{
	if (in_use + n <= kCapacity) {
		memcpy(seg + in_use, line, n);
		return in_use + n;
	}
	size_t k = strnlen(seg + n - 1, kCapacity - (n - 1));
	size_t cut = n + k;
	// Only a segment scribbled on by someone else lacks its NULs.
	if (cut > in_use)
		cut = in_use;
	size_t kept = in_use - cut;
	memmove(seg, seg + cut, kept);
	memcpy(seg + kept, line, n);
	size_t next = kept + n;
	if (next < in_use)
		memset(seg + next, 0, in_use - next);
	return next;
}

int append(const char *line, size_t n)
{
	if (segment == kNotAttached || sem_change(-1) != 0) {
		puts("wait for semaphore failed.");
		return -1;
	}
	used = store_line(segment, used, line, n);
	sem_change(1);
	return 0;
}

void forget_segment()
{
	if (segment != kNotAttached) {
		shmdt(segment);
		shmctl(shm_id, IPC_RMID, nullptr);
	}
	segment = kNotAttached;
	shm_id = -1;
}

// Readers and writers are the setting's log group, or everyone when the
// monitor is open to all; the owner is always the monitor. Set on objects
// that existed before too, whoever made them.
mode_t object_mode()
{
	return policy_open_to_all() ? 0666 : 0660;
}

bool restrict_segment(int id)
{
	struct shmid_ds ds;
	if (shmctl(id, IPC_STAT, &ds) != 0)
		return false;
	ds.shm_perm.uid = geteuid();
	ds.shm_perm.gid = policy_log_group();
	ds.shm_perm.mode = object_mode();
	return shmctl(id, IPC_SET, &ds) == 0;
}

union semun_arg {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

bool restrict_semaphore(int id)
{
	struct semid_ds ds;
	semun_arg arg;
	arg.buf = &ds;
	if (semctl(id, 0, IPC_STAT, arg) != 0)
		return false;
	ds.sem_perm.uid = geteuid();
	ds.sem_perm.gid = policy_log_group();
	ds.sem_perm.mode = object_mode();
	arg.buf = &ds;
	return semctl(id, 0, IPC_SET, arg) == 0;
}

} // namespace

int log_buffer_init(void)
{
	if (segment != kNotAttached)
		shmdt(segment);
	segment = kNotAttached;
	used = 0;

	shm_id = shmget(kShmKey, kSegmentSize, IPC_CREAT | 0600);
	if (shm_id < 0 || !restrict_segment(shm_id)) {
		puts("get share memory id failed.");
		puts("init log buffer failed.");
		return -1;
	}
	void *at = shmat(shm_id, nullptr, 0);
	if (at == reinterpret_cast<void *>(-1)) {
		puts("shmat failed.");
		puts("init log buffer failed.");
		shm_id = -1;
		return -1;
	}
	segment = static_cast<char *>(at);
	memset(segment, 0, kSegmentSize);

	sem_id = semget(kSemKey, 1, IPC_CREAT | 0600);
	if (sem_id < 0 || !restrict_semaphore(sem_id) || semctl(sem_id, 0, SETVAL, 1) != 0) {
		puts("failed to init sem.");
		forget_segment();
		sem_id = -1;
		return -1;
	}
	return 0;
}

int log_record_handler(vela_handler *, const void *data, uint32_t len, uint32_t)
{
	if (!data || len != MSG_LOG_RECORD_SIZE) {
		puts("Monitor: receive invalid log msg.");
		return -1;
	}
	// Copied out: the frame buffer holds it at any alignment. Its texts may
	// lack their NUL: at most size - 1 characters are taken.
	msg_log_record r;
	memcpy(&r, data, sizeof r);
	r.function[sizeof r.function - 1] = '\0';
	r.text[sizeof r.text - 1] = '\0';
	const char *func = r.function;
	const char *text = r.text;
	const int32_t level = r.level, line_no = r.line, seconds = r.time;

	char line[kLineSize];
	const size_t n = format_stored(line, level, seconds, text);

	time_t t = seconds;
	struct tm tm;
	if (!localtime_r(&t, &tm))
		memset(&tm, 0, sizeof tm);
	// The ring keeps the bytes as sent; the console gets them escaped.
	char shown_func[4 * MSG_LOG_FUNCTION_SIZE];
	char shown_text[4 * MSG_LOG_TEXT_SIZE];
	console_escape(func, strlen(func), shown_func);
	console_escape(text, strlen(text), shown_text);
	printf("[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - ", tm.tm_year + 1900, tm.tm_mon + 1,
	       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, shown_func, (int)line_no);
	puts(shown_text);

	return append(line, n);
}

void log_buffer_release(void)
{
	forget_segment();
	if (sem_id >= 0)
		semctl(sem_id, 0, IPC_RMID);
	sem_id = -1;
	used = 0;
}
