// The cost of appending full 204-byte log records (stored lines of 173
// bytes): once the buffer is full, where every append drops the oldest line
// and moves the rest of the segment, and at each fill level on the way from
// an empty buffer to a full one. Runs in its own IPC namespace.
//
// Targets: the full-buffer append within 1.1x of what it must do (the
// memmove of the kept part, the console echo and the semaphore pair), and
// flat: the append at each fill level within 1.2x of their mean.
#include "parts.h"

#include <errno.h>
#include <fcntl.h>
#include <kvela/payloads.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

msg_log_record full_record()
{
	msg_log_record r = {.level = 3, .line = 1234, .time = 1700000000,
			    .function = "camera_stream_watch", .text = {}};
	memset(r.text, 'x', sizeof r.text - 1);
	return r;
}

// Median nanoseconds of one append at each fill level: the buffer is set up
// anew each round and filled, each append timed alone and put in the bucket
// of the fill it met. The last bucket is the full buffer.
constexpr int kBuckets = 5;
constexpr int kLinesWhenFull = 65535 / 173;

template <class F> std::array<double, kBuckets> by_fill(F append)
{
	std::array<std::vector<double>, kBuckets> samples;
	for (int round = 0; round < 200; round++) {
		if (log_buffer_init() != 0)
			break;
		for (int i = 0; i < kLinesWhenFull + 100; i++) {
			int bucket = i >= kLinesWhenFull ? kBuckets - 1 : i * (kBuckets - 1) / kLinesWhenFull;
			double t0 = now_s();
			append();
			samples[bucket].push_back((now_s() - t0) * 1e9);
		}
	}
	std::array<double, kBuckets> median{};
	for (int b = 0; b < kBuckets; b++) {
		auto &v = samples[b];
		if (v.empty())
			continue;
		std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
		median[b] = v[v.size() / 2];
	}
	return median;
}

// Runs f until a fifth of a second has passed; nanoseconds per call.
template <class F> double ns_per_call(F f)
{
	long n = 0;
	double start = now_s(), end;
	do {
		for (int i = 0; i < 1000; i++)
			f();
		n += 1000;
	} while ((end = now_s()) - start < 0.2);
	return (end - start) * 1e9 / n;
}

} // namespace

int main()
{
	if (unshare(CLONE_NEWIPC) != 0) {
		fprintf(stderr, "logbuf_bench: needs its own IPC namespace (run as root): %s\n",
			strerror(errno));
		return 1;
	}
	// The console echo goes to /dev/null; results go to the saved stdout.
	fflush(stdout);
	int out = dup(1);
	int null = open("/dev/null", O_WRONLY);
	if (out < 0 || null < 0 || dup2(null, 1) < 0) {
		fprintf(stderr, "logbuf_bench: cannot redirect the echo: %s\n", strerror(errno));
		return 1;
	}
	FILE *report = fdopen(out, "w");
	if (!report)
		return 1;

	if (log_buffer_init() != 0) {
		fprintf(stderr, "logbuf_bench: log_buffer_init failed\n");
		return 1;
	}
	int status = 1;
	auto rec = full_record();
	auto append = [&] { log_record_handler(nullptr, &rec, sizeof rec, 0); };
	for (int i = 0; i < 1000; i++)
		append();

	// What the drop costs at least: moving the kept part of the segment.
	static char seg[65536], line[173];
	auto move = [&] {
		memmove(seg, seg + sizeof line, sizeof seg - 1 - 2 * sizeof line);
		memcpy(seg + sizeof seg - 1 - 2 * sizeof line, line, sizeof line);
		asm volatile("" ::"r"(seg) : "memory");
	};
	// The console line as the monitor must write it: the record's time as a
	// local date, then its fields.
	auto echo = [] {
		time_t t = 1700000000;
		struct tm tm;
		localtime_r(&t, &tm);
		printf("[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - ", tm.tm_year + 1900, tm.tm_mon + 1,
		       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "camera_stream_watch", 1234);
		puts("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
		     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
	};
	// What the buffer's lock costs at least: a take with a timeout and a
	// give, both undoable, on a semaphore of the bench's own.
	int sem = semget(IPC_PRIVATE, 1, 0600);
	if (sem < 0 || semctl(sem, 0, SETVAL, 1) != 0) {
		fprintf(stderr, "logbuf_bench: no semaphore: %s\n", strerror(errno));
		return 1;
	}
	auto lock = [&] {
		struct sembuf take = {0, -1, SEM_UNDO}, give = {0, 1, SEM_UNDO};
		struct timespec limit = {0, 250 * 1000 * 1000};
		semtimedop(sem, &take, 1, &limit);
		semop(sem, &give, 1);
	};

	// In turns, best of five each: a burst of load on a shared machine hits
	// every part alike, and the least disturbed slice counts.
	double handler_ns = 1e18, move_ns = 1e18, echo_ns = 1e18, sem_ns = 1e18;
	for (int round = 0; round < 5; round++) {
		handler_ns = std::min(handler_ns, ns_per_call(append));
		move_ns = std::min(move_ns, ns_per_call(move));
		echo_ns = std::min(echo_ns, ns_per_call(echo));
		sem_ns = std::min(sem_ns, ns_per_call(lock));
	}
	semctl(sem, 0, IPC_RMID);

	fprintf(report, "logbuf_bench (build type '%s'): 204-byte records into a full buffer, "
		"best of 5 slices of 0.2 s each, in turns\n",
		LOGBUF_BENCH_BUILD_TYPE);
	fprintf(report, "  handler, every append drops a line: %10.0f appends/s  %8.0f ns each\n",
		1e9 / handler_ns, handler_ns);
	fprintf(report, "  memmove of the kept part alone:     %10.0f per s      %8.0f ns each\n",
		1e9 / move_ns, move_ns);
	fprintf(report, "  console echo alone (to /dev/null):  %10.0f per s      %8.0f ns each\n",
		1e9 / echo_ns, echo_ns);
	fprintf(report, "  semaphore take and give alone:      %10.0f per s      %8.0f ns each\n",
		1e9 / sem_ns, sem_ns);
	const double floor_ns = move_ns + echo_ns + sem_ns;
	const double ratio = handler_ns / floor_ns;
	fprintf(report, "  ratio handler / (memmove + echo + semaphore): %.2f  (target <= 1.1): %s\n",
		ratio, ratio <= 1.1 ? "met" : "MISSED");

	auto fill = by_fill(append);
	log_buffer_release();
	// Flat while it fills; once full, every append also moves the kept part,
	// which the target above bounds.
	constexpr int filling = kBuckets - 1;
	double mean = 0;
	for (int b = 0; b < filling; b++)
		mean += fill[b] / filling;
	double worst = 0;
	static const char *const names[kBuckets] = {"0-25% full", "25-50% full", "50-75% full",
						    "75-100% full", "full (drops)"};
	fprintf(report, "  one append by fill level (median of each timed alone, 200 fills):\n");
	for (int b = 0; b < kBuckets; b++) {
		if (b < filling)
			worst = std::max(worst, std::max(fill[b] / mean, mean / fill[b]));
		fprintf(report, "    %-13s %8.0f ns  %.2fx the mean while filling\n", names[b], fill[b],
			fill[b] / mean);
	}
	fprintf(report, "  flat from empty to full: worst %.2fx the mean (target <= 1.2): %s\n",
		worst, worst <= 1.2 ? "met" : "MISSED");
	status = ratio <= 1.1 && worst <= 1.2 ? 0 : 1;
	fclose(report);
	return status;
}
