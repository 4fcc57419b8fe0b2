// logview: prints the lines of the monitor's shared log buffer, oldest first;
// with -f it goes on printing new lines as they are stored.
#include "snapshot.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentSize = 65536;
// The monitor holds the semaphore for one append; much longer means someone
// else is sitting on it.
constexpr time_t kWaitSeconds = 2;

char copies[2][kSegmentSize];

struct buffer {
	int sem;
	const char *seg;
	size_t size;
};

void usage(FILE *to)
{
	fputs("usage: logview [-f] [-i msec]\n"
	      "  print the monitor's log buffer, oldest line first\n"
	      "  -f       follow: go on printing lines as they are stored\n"
	      "  -i msec  how often -f looks for new lines (default 200)\n",
	      to);
}

bool open_buffer(buffer *b)
{
	int id = shmget(kShmKey, 0, 0);
	if (id < 0) {
		if (errno == ENOENT)
			fprintf(stderr, "logview: no log buffer (no shared memory with key %d); "
					"is the monitor running?\n", (int)kShmKey);
		else
			fprintf(stderr, "logview: cannot find the log buffer: %s\n", strerror(errno));
		return false;
	}
	struct shmid_ds ds;
	if (shmctl(id, IPC_STAT, &ds) != 0) {
		fprintf(stderr, "logview: cannot inspect the log buffer: %s\n", strerror(errno));
		return false;
	}
	void *at = shmat(id, nullptr, SHM_RDONLY);
	if (at == reinterpret_cast<void *>(-1)) {
		fprintf(stderr, "logview: cannot attach the log buffer: %s\n", strerror(errno));
		return false;
	}
	b->sem = semget(kSemKey, 1, 0);
	if (b->sem < 0) {
		fprintf(stderr, "logview: the log buffer has no semaphore (key %d): %s\n", (int)kSemKey,
			strerror(errno));
		shmdt(at);
		return false;
	}
	b->seg = static_cast<const char *>(at);
	b->size = ds.shm_segsz < kSegmentSize ? ds.shm_segsz : kSegmentSize;
	return true;
}

// Copies the segment under the semaphore and returns the bytes of whole
// lines in the copy, or -1 with the message printed. Nothing else happens
// while the semaphore is held.
long take_copy(const buffer &b, char *copy)
{
	struct sembuf op = {0, -1, SEM_UNDO};
	struct timespec wait = {kWaitSeconds, 0};
	int r;
	do
		r = semtimedop(b.sem, &op, 1, &wait);
	while (r < 0 && errno == EINTR);
	if (r < 0) {
		if (errno == EAGAIN)
			fputs("logview: the log buffer stays locked by another process\n", stderr);
		else if (errno == EIDRM || errno == EINVAL)
			fputs("logview: the log buffer was removed\n", stderr);
		else
			fprintf(stderr, "logview: cannot lock the log buffer: %s\n", strerror(errno));
		return -1;
	}
	memcpy(copy, b.seg, b.size);
	op.sem_op = 1;
	semop(b.sem, &op, 1);

	memset(copy + b.size, 0, kSegmentSize - b.size);
	copy[kSegmentSize - 1] = '\0';
	return (long)logview_used(copy, kSegmentSize);
}

bool print_lines(const char *from, const char *end)
{
	while (from < end) {
		size_t n = strlen(from);
		if (fwrite(from, 1, n, stdout) != n || putchar('\n') == EOF)
			return false;
		from += n + 1;
	}
	return fflush(stdout) == 0;
}

void nap(long msec)
{
	struct timespec ts = {msec / 1000, (msec % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

} // namespace

int main(int argc, char **argv)
{
	bool follow = false;
	long interval = 200;
	int opt;
	while ((opt = getopt(argc, argv, "fi:h")) != -1) {
		switch (opt) {
		case 'f':
			follow = true;
			break;
		case 'i': {
			char *end;
			errno = 0;
			interval = strtol(optarg, &end, 10);
			if (errno || *end || end == optarg || interval < 1 || interval > 60000) {
				fprintf(stderr, "logview: -i wants milliseconds from 1 to 60000, not '%s'\n",
					optarg);
				return 2;
			}
			break;
		}
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	if (optind < argc) {
		usage(stderr);
		return 2;
	}

	// Everything process 1 starts begins with SIGINT ignored; a person
	// following the log stops it with Ctrl-C.
	if (follow)
		signal(SIGINT, SIG_DFL);

	buffer b;
	if (!open_buffer(&b))
		return 1;
	int cur = 0;
	long used = take_copy(b, copies[cur]);
	if (used < 0)
		return 1;
	if (!print_lines(copies[cur], copies[cur] + used))
		return 1;
	while (follow) {
		nap(interval);
		int next = 1 - cur;
		long now = take_copy(b, copies[next]);
		if (now < 0)
			return 1;
		size_t from = logview_new_from(copies[cur], used, copies[next], now);
		if (!print_lines(copies[next] + from, copies[next] + now))
			return 1;
		cur = next;
		used = now;
	}
	return 0;
}
