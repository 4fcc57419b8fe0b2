// Appends per second of full 204-byte log records (stored lines of 173
// bytes) once the buffer is full, so that every append drops the oldest line
// and moves the rest of the segment. Runs in its own IPC namespace.
#include "parts.h"

#include <errno.h>
#include <fcntl.h>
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

namespace {

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::array<unsigned char, 204> full_record()
{
	std::array<unsigned char, 204> r{};
	int32_t level = 3, line = 1234, time = 1700000000;
	memcpy(&r[0], &level, 4);
	memcpy(&r[4], &line, 4);
	memcpy(&r[8], &time, 4);
	memcpy(&r[12], "camera_stream_watch", 19);
	memset(&r[44], 'x', 159);
	return r;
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
	auto rec = full_record();
	auto append = [&] { log_record_handler(nullptr, rec.data(), rec.size(), 0); };
	for (int i = 0; i < 1000; i++)
		append();

	// What the drop costs at least: moving the kept part of the segment.
	static char seg[65536], line[173];
	auto move = [&] {
		memmove(seg, seg + sizeof line, sizeof seg - 1 - 2 * sizeof line);
		memcpy(seg + sizeof seg - 1 - 2 * sizeof line, line, sizeof line);
		asm volatile("" ::"r"(seg) : "memory");
	};
	auto echo = [] {
		printf("[2023-11-14 22:13:20] %s():%d - ", "camera_stream_watch", 1234);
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
	log_buffer_release();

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
	const double ratio = handler_ns / (move_ns + echo_ns);
	fprintf(report, "  ratio handler / (memmove + echo):   %10.2f  (target <= 1.5): %s\n", ratio,
		ratio <= 1.5 ? "met" : "MISSED");
	fprintf(report, "  ratio handler / (memmove + echo + semaphore): %.2f\n",
		handler_ns / (move_ns + echo_ns + sem_ns));
	fclose(report);
	return 0;
}
