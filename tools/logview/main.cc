// logview: prints the lines of the monitor's shared log buffer, oldest first;
// with -f it goes on printing new lines as they are stored.
#include "record.h"
#include "snapshot.h"

#include <errno.h>
#include <getopt.h>
#include <grp.h>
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

// logview looks both keys up without creating anything, so they have to match the ones the monitor
// makes its objects with.
constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentSize = 65536;
// The monitor holds the semaphore for one append; much longer means someone
// else is sitting on it.
constexpr time_t kWaitSeconds = 2;

// main alternates between the two: one keeps the copy printed last while the next is taken into
// the other, as finding the new lines needs both. Being static, their 128 KiB stay off the stack.
char copies[2][kSegmentSize];

// Filled by open_buffer on success only. seg is attached read-only, and size is at most
// kSegmentSize, so a copy fits in one element of copies.
struct buffer {
	int sem;
	const char *seg;
	size_t size;
};

const char kSynopsis[] = "logview [-f] [-r] [-n LINES] [-p LEVEL] [-e TEXT] [-i MSEC]";

void usage()
{
	printf("usage: %s\n"
	       "  print the monitor's log buffer, oldest record first, each as\n"
	       "  [date time] level text (the date in local time, control characters\n"
	       "  of the text as \\xNN)\n"
	       "  -f, --follow          go on printing records as they are stored\n"
	       "  -r, --raw             print the stored lines as they are, byte for byte:\n"
	       "                        <level>TIMEtext, the text straight after the\n"
	       "                        time: <6>1799095492camsim: started\n"
	       "  -n, --lines LINES     only the last LINES records (then follow, with -f)\n"
	       "  -p, --priority LEVEL  only records of LEVEL and more urgent: 0 to 7 or\n"
	       "                        emerg alert crit err warning notice info debug\n"
	       "  -e, --match TEXT      only records whose text holds TEXT (not a pattern)\n"
	       "  -i, --interval MSEC   how often -f looks for new records (default 200)\n"
	       "  -h, --help, --version\n"
	       "Exit status: 0 done, 1 no log buffer or it went away, 2 usage error.\n",
	       kSynopsis);
}

// fmt must hold exactly one %s, which takes arg. The result is the exit status for usage errors,
// so main can return the call directly.
int usage_error(const char *fmt, const char *arg)
{
	fputs("logview: ", stderr);
	fprintf(stderr, fmt, arg);
	fprintf(stderr, "\nusage: %s\n", kSynopsis);
	return 2;
}

struct Output {
	bool raw = false;
	logview_filter filter;
};

// Says why a reader is kept out: the objects are for the monitor and one
// group, which the monitor's setting names. /proc/sysvipc tells their
// owner, group and mode to anyone.
void say_denied(const char *what, key_t key, const char *table, int gid_column)
{
	// If the table cannot be opened the loop is skipped, gid stays -1, and the message goes out
	// without mode and group.
	FILE *f = fopen(table, "r");
	char line[512];
	long mode = -1, gid = -1;
	while (f && fgets(line, sizeof line, f)) {
		long v[10];
		// The table's heading converts no number, so n is 0 and the line is passed over. The third
		// column is octal, hence %lo. gid_column counts from 0: 8 in the shm table, 5 in the sem
		// table.
		int n = sscanf(line, "%ld %ld %lo %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2],
			       &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
		if (n > gid_column && v[0] == key) {
			mode = v[2];
			gid = v[gid_column];
			break;
		}
	}
	if (f)
		fclose(f);
	fprintf(stderr, "logview: permission denied for the log buffer's %s (key %d)", what,
		(int)key);
	if (gid >= 0) {
		const struct group *g = getgrgid(static_cast<gid_t>(gid));
		// The mask keeps the nine permission bits; the kernel can show state flags of a segment
		// above them.
		fprintf(stderr, ": mode %03lo, readers need group %ld%s%s%s", mode & 0777, gid,
			g ? " (" : "", g ? g->gr_name : "", g ? ")" : "");
	}
	fprintf(stderr, "; you are uid %u gid %u. The group is the 'log group' line of "
			"/etc/warden.conf.\n",
		(unsigned)getuid(), (unsigned)getgid());
}

bool open_buffer(buffer *b)
{
	// Size 0 and no flags only look the segment up and ask for no access. A user without
	// permission therefore gets past this call and is turned away at IPC_STAT, which needs read
	// permission.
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
		if (errno == EACCES)
			say_denied("memory", kShmKey, "/proc/sysvipc/shm", 8);
		else
			fprintf(stderr, "logview: cannot inspect the log buffer: %s\n",
				strerror(errno));
		return false;
	}
	void *at = shmat(id, nullptr, SHM_RDONLY);
	// shmat reports failure as -1 cast to a pointer, not as null.
	if (at == reinterpret_cast<void *>(-1)) {
		fprintf(stderr, "logview: cannot attach the log buffer: %s\n", strerror(errno));
		return false;
	}
	b->sem = semget(kSemKey, 1, 0);
	if (b->sem < 0) {
		fprintf(stderr, "logview: the log buffer has no semaphore (key %d): %s\n", (int)kSemKey,
			strerror(errno));
		// The segment is already attached here, so this failure path has to detach it; b->seg is
		// not set yet.
		shmdt(at);
		return false;
	}
	b->seg = static_cast<const char *>(at);
	// The smaller of the two sizes keeps memcpy inside both the segment and the copy.
	b->size = ds.shm_segsz < kSegmentSize ? ds.shm_segsz : kSegmentSize;
	return true;
}

// Copies the segment under the semaphore and returns the bytes of whole
// lines in the copy, or -1 with the message printed. Nothing else happens
// while the semaphore is held.
long take_copy(const buffer &b, char *copy)
{
	// The -1 waits until the semaphore is above zero and takes it. SEM_UNDO makes the kernel give
	// it back if logview dies while holding it. The release below reuses op with the same flag,
	// which cancels that adjustment; without it the kernel would add one more at exit.
	struct sembuf op = {0, -1, SEM_UNDO};
	struct timespec wait = {kWaitSeconds, 0};
	int r;
	do
		r = semtimedop(b.sem, &op, 1, &wait);
	while (r < 0 && errno == EINTR);
	if (r < 0) {
		// EAGAIN means the wait ran out. EIDRM comes when the semaphore is removed during the
		// wait, EINVAL when it was gone before. With -f this is how removal is noticed: an
		// attached segment stays readable after it is removed.
		if (errno == EAGAIN)
			fputs("logview: the log buffer stays locked by another process\n", stderr);
		else if (errno == EIDRM || errno == EINVAL)
			fputs("logview: the log buffer was removed\n", stderr);
		else if (errno == EACCES)
			say_denied("semaphore", kSemKey, "/proc/sysvipc/sem", 5);
		else
			fprintf(stderr, "logview: cannot lock the log buffer: %s\n", strerror(errno));
		return -1;
	}
	memcpy(copy, b.seg, b.size);
	op.sem_op = 1;
	semop(b.sem, &op, 1);

	memset(copy + b.size, 0, kSegmentSize - b.size);
	// With a NUL in the last byte, strlen on a line in the copy stops inside the array whatever
	// the segment held.
	copy[kSegmentSize - 1] = '\0';
	return (long)logview_used(copy, kSegmentSize);
}

// Prints the wanted lines of [from, end), all of them or the last `last`
// (when not negative).
bool print_lines(const Output &o, const char *from, const char *end, long last = -1)
{
	// Counting takes a pass of its own, because how many lines to skip depends on how many pass
	// the filter: with 5 wanted and last 2, skip starts at 3. If last is 0, skip equals wanted and
	// nothing is printed.
	long skip = 0;
	if (last >= 0) {
		long wanted = 0;
		for (const char *l = from; l < end; l += strlen(l) + 1)
			wanted += logview_wanted(o.filter, logview_parse(l), l);
		skip = wanted > last ? wanted - last : 0;
	}
	for (const char *l = from; l < end; l += strlen(l) + 1) {
		logview_record r = logview_parse(l);
		// The order matters: skip is only counted down for lines that passed the filter.
		if (!logview_wanted(o.filter, r, l) || skip-- > 0)
			continue;
		int rc = o.raw ? (fprintf(stdout, "%s\n", l) < 0 ? -1 : 0) : logview_print(stdout, r, l);
		if (rc != 0)
			return false;
	}
	// Flushing after each pass lets a pipe's reader see followed lines at once, and brings out
	// write errors that buffering held back.
	return fflush(stdout) == 0;
}

// A whole number from low to high, or -1.
long number(const char *text, long low, long high)
{
	char *end;
	// strtol reports overflow through errno and does not clear it on success. The test below also
	// refuses an empty text and trailing characters, as in "5x".
	errno = 0;
	long v = strtol(text, &end, 10);
	if (errno || *end || end == text || v < low || v > high)
		return -1;
	return v;
}

void nap(long msec)
{
	// nanosleep wants less than a second in the nanoseconds: 1500 becomes 1 s and 500000000 ns.
	// When interrupted it writes the remaining time back into ts, so the loop sleeps only the
	// rest.
	struct timespec ts = {msec / 1000, (msec % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

} // namespace

int main(int argc, char **argv)
{
	bool follow = false;
	long interval = 200;
	long last = -1;
	Output o;
	enum { opt_version = 1 };
	static const option longs[] = {
		{"follow", no_argument, nullptr, 'f'},
		{"raw", no_argument, nullptr, 'r'},
		{"lines", required_argument, nullptr, 'n'},
		{"priority", required_argument, nullptr, 'p'},
		{"match", required_argument, nullptr, 'e'},
		{"interval", required_argument, nullptr, 'i'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, opt_version},
		{nullptr, 0, nullptr, 0},
	};
	// getopt's own messages are switched off in favour of usage_error. The colon that starts the
	// option string makes a missing value come back as ':' instead of '?'.
	opterr = 0;
	int opt;
	while ((opt = getopt_long(argc, argv, ":frn:p:e:i:h", longs, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			follow = true;
			break;
		case 'r':
			o.raw = true;
			break;
		case 'n':
			last = number(optarg, 0, 100000);
			if (last < 0)
				return usage_error("-n wants a number of records from 0, not '%s'", optarg);
			break;
		case 'p':
			o.filter.max_level = logview_level(optarg);
			if (o.filter.max_level < 0)
				return usage_error("-p wants a level, 0 to 7 or a name such as err, not '%s'",
						   optarg);
			break;
		case 'e':
			o.filter.match = optarg;
			break;
		case 'i':
			interval = number(optarg, 1, 60000);
			if (interval < 0)
				return usage_error("-i wants milliseconds from 1 to 60000, not '%s'", optarg);
			break;
		case 'h':
			usage();
			return 0;
		case opt_version:
			puts("logview " PLINTH_VERSION);
			return 0;
		case ':':
			return usage_error("option '%s' needs a value", argv[optind - 1]);
		default: {
			// A short option is in optopt: its argument may hold others.
			char shown[3] = {'-', char(optopt), '\0'};
			// For an unknown long option optopt is 0, so the whole word is shown, as for --loud;
			// for -fx it is 'x'.
			return usage_error("unknown option '%s'", optopt ? shown : argv[optind - 1]);
		}
		}
	}
	if (optind < argc)
		return usage_error("unexpected argument '%s': logview takes options only", argv[optind]);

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
	if (!print_lines(o, copies[cur], copies[cur] + used, last))
		return 1;
	while (follow) {
		nap(interval);
		int next = 1 - cur;
		long now = take_copy(b, copies[next]);
		if (now < 0)
			return 1;
		// The copies are compared unfiltered, so lines that -p or -e hide still count as seen. -n
		// applies to the first pass only.
		size_t from = logview_new_from(copies[cur], used, copies[next], now);
		if (!print_lines(o, copies[next] + from, copies[next] + now))
			return 1;
		// cur and used change together, since used is the length of the lines in that copy.
		cur = next;
		used = now;
	}
	return 0;
}
