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
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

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

// Runs f until a second has passed; nanoseconds per call.
template <class F> double ns_per_call(F f)
{
	long n = 0;
	double start = now_s(), end;
	do {
		for (int i = 0; i < 1000; i++)
			f();
		n += 1000;
	} while ((end = now_s()) - start < 1.0);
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

	double handler_ns = ns_per_call(append);

	// What the drop costs at least: moving the kept part of the segment.
	static char seg[65536], line[173];
	double move_ns = ns_per_call([&] {
		memmove(seg, seg + sizeof line, sizeof seg - 1 - 2 * sizeof line);
		memcpy(seg + sizeof seg - 1 - 2 * sizeof line, line, sizeof line);
		asm volatile("" ::"r"(seg) : "memory");
	});
	double echo_ns = ns_per_call([] {
		printf("[2023-11-14 22:13:20] %s():%d - ", "camera_stream_watch", 1234);
		puts("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
		     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
	});
	log_buffer_release();

	fprintf(report, "logbuf_bench (build type '%s'): 204-byte records into a full buffer\n",
		LOGBUF_BENCH_BUILD_TYPE);
	fprintf(report, "  handler, every append drops a line: %10.0f appends/s  %8.0f ns each\n",
		1e9 / handler_ns, handler_ns);
	fprintf(report, "  memmove of the kept part alone:     %10.0f per s      %8.0f ns each\n",
		1e9 / move_ns, move_ns);
	fprintf(report, "  console echo alone (to /dev/null):  %10.0f per s      %8.0f ns each\n",
		1e9 / echo_ns, echo_ns);
	fprintf(report, "  ratio handler / (memmove + echo):   %10.2f\n", handler_ns / (move_ns + echo_ns));
	fclose(report);
	return 0;
}
