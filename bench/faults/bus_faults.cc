// The bus under a flood: warden's monitor as process 1 of a sandbox (bus on
// netlink unit 2) and a publisher process sending it log records (event 34):
//   below the drain rate - bursts of 20 every 20 ms: nothing may be lost;
//   above it            - four publishers back to back for 3 s: what the monitor's full queue
//                         refuses must come back to the publisher as a failed
//                         send, so delivered + refused = sent exactly;
// and all the while the monitor feeds its watchdog (here: the failed feed it
// prints in a sandbox without one, once a pass) with no gap over 1.5 s.
#include "bed.h"
#include "warden.h"

#include <kvela/frame.h>
#include <kvela/payloads.h>
#include <vela/vela.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kFeed[] = "err(wdt_keep_alive,362): Bad file descriptor";

struct Counts {
	long sent[2];
	long refused[2];
};

void record(msg_log_record &rec, const char *phase, long n)
{
	rec = {.level = 6, .line = 1, .time = 1700000000, .function = "flood", .text = {}};
	snprintf(rec.text, sizeof rec.text, "%s-%ld", phase, n);
}

constexpr int kFlooders = 4;

// A publisher with its own id: learns the monitor from its hello answer,
// then sends phase 0 (bursts below the drain rate) or phase 1 (back to back
// for 3 s) and counts what it sent and what was refused.
Counts publish(uint32_t id, int phase, int ready_fd, int go_fd)
{
	Counts c{};
	vela_handler *h = vela_create_handler(id);
	if (!h)
		_exit(20);
	auto knows_monitor = [&] {
		uint32_t ev[64];
		int n = std::max(vela_subscriber_events(h, 5000, ev, 64), 0);
		return std::find(ev, ev + std::min(n, 64), 34u) != ev + std::min(n, 64);
	};
	for (auto end = Clock::now() + 20s; !knows_monitor() && Clock::now() < end;) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, 50) > 0)
			vela_receive(h);
	}
	if (!knows_monitor())
		_exit(22);
	// All start together, once every one knows the monitor: a hello that
	// reached it while its queue was full would be lost, and that newcomer
	// would never learn that the monitor takes event 34.
	char go;
	if (write(ready_fd, "r", 1) != 1 || read(go_fd, &go, 1) != 1)
		_exit(23);
	msg_log_record rec;
	if (phase == 0) {
		for (long i = 0; i < 2000; i++) {
			record(rec, "below", i);
			c.sent[0]++;
			c.refused[0] += vela_send(h, MSG_EVENT_LOG_RECORD, &rec, sizeof rec) != 0;
			if (i % 20 == 19)
				std::this_thread::sleep_for(20ms); // the burst pattern itself
		}
	} else {
		for (auto end = Clock::now() + 3s; Clock::now() < end;) {
			record(rec, "above", c.sent[1]);
			c.sent[1]++;
			c.refused[1] += vela_send(h, MSG_EVENT_LOG_RECORD, &rec, sizeof rec) != 0;
		}
	}
	vela_destroy_handler(h);
	return c;
}

// Runs publishers in processes of their own; each says when it is ready,
// starts on a byte from go_fd and writes its counts to fd.
void spawn(uint32_t id, int phase, int fd, int ready_fd, int go_fd)
{
	if (fork() == 0) {
		Counts c = publish(id, phase, ready_fd, go_fd);
		_exit(write(fd, &c, sizeof c) == sizeof c ? 0 : 21);
	}
}

void close_handler_socket()
{
	for (auto &e : bed::fs::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		auto target = bed::fs::read_symlink(e.path(), ec).string();
		if (target.rfind("socket:", 0) == 0)
			close(std::stoi(e.path().filename().string()));
	}
}

size_t count(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

} // namespace

int main()
{
	std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		fprintf(stderr, "fault_bus: no sandbox here: %s\n", why.c_str());
		return 1;
	}
	bed::ScratchDir dir;
	bed::Output out(dir.path);
	int report_fd = dup(2);
	sandbox::Options o;
	o.pid_namespace = true;
	o.timeout_seconds = 120;
	auto r = sandbox::run(o, [&] {
		FILE *report = fdopen(report_fd, "w");
		setvbuf(report, nullptr, _IOLBF, 0);
		out.capture();
		setenv("VELA_NETLINK_UNIT", "2", 1);
		if (monitor_init() != 0)
			return 10;
		int done_all[2];
		if (pipe(done_all) != 0)
			return 11;
		// One publisher below the drain rate, then several at once above it.
		int done[2];
		if (pipe(done) != 0)
			return 11;
		int ready[2], go[2];
		if (pipe(ready) != 0 || pipe(go) != 0)
			return 11;
		std::thread publishers([&] {
			char r[kFlooders];
			spawn(6000, 0, done[1], ready[1], go[0]);
			Counts first;
			if (read(ready[0], r, 1) != 1 || write(go[1], "g", 1) != 1 ||
			    read(done[0], &first, sizeof first) != sizeof first)
				return;
			for (int i = 0; i < kFlooders; i++)
				spawn(6001 + i, 1, done[1], ready[1], go[0]);
			for (int i = 0; i < kFlooders; i++)
				if (read(ready[0], r + i, 1) != 1)
					return;
			if (write(go[1], "gggg", kFlooders) != kFlooders)
				return;
			Counts all = first;
			for (int i = 0; i < kFlooders; i++) {
				Counts one;
				if (read(done[0], &one, sizeof one) != sizeof one)
					return;
				all.sent[1] += one.sent[1];
				all.refused[1] += one.refused[1];
			}
			close(done[1]);
			if (write(done_all[1], &all, sizeof all) != sizeof all)
				return;
		});

		std::atomic<bool> finished{false};
		Counts c{};
		double worst_gap = 0;
		std::thread watch([&] {
			// Samples the monitor's output: the longest time without a feed.
			size_t feeds = 0;
			auto last = Clock::now();
			// Sampled every 100 ms or so: a gap is seen to that grain.
			auto sample = [&] {
				size_t now = count(out.text(), kFeed);
				auto t = Clock::now();
				worst_gap = std::max(worst_gap, std::chrono::duration<double>(t - last).count());
				if (now != feeds) {
					feeds = now;
					last = t;
				}
			};
			pollfd p{done_all[0], POLLIN, 0};
			while (poll(&p, 1, 100) == 0)
				sample();
			bool got = read(done_all[0], &c, sizeof c) == sizeof c;
			// Then until everything the publisher handed over was echoed.
			long want = got ? c.sent[0] - c.refused[0] + c.sent[1] - c.refused[1] : 0;
			for (auto end = Clock::now() + 30s; Clock::now() < end;) {
				std::string text = out.text();
				if (long(count(text, "flood():1 - ")) >= want)
					break;
				sample();
				std::this_thread::sleep_for(100ms);
			}
			finished = true;
			close_handler_socket();
		});
		monitor_loop();
		watch.join();
		publishers.join();

		std::string text = out.text();
		long got_below = long(count(text, "flood():1 - below-"));
		long got_above = long(count(text, "flood():1 - above-"));
		bool ok = finished && c.refused[0] == 0 && got_below == c.sent[0] &&
			  got_above == c.sent[1] - c.refused[1] && worst_gap <= 1.5;
		fprintf(report, "below the drain rate: %ld sent, %ld refused, %ld delivered\n",
			c.sent[0], c.refused[0], got_below);
		fprintf(report, "above it (%d publishers, 3 s back to back): %ld sent, %ld refused (reported to the "
			"sender), %ld delivered, %ld unaccounted\n",
			kFlooders, c.sent[1], c.refused[1], got_above, c.sent[1] - c.refused[1] - got_above);
		fprintf(report, "watchdog feeds: %zu in all, longest gap %.2f s (bound 1.5 s)\n",
			count(text, kFeed), worst_gap);
		fprintf(report, "fault_bus: %s\n", ok ? "ok" : "FAILED");
		return ok ? 0 : 1;
	});
	if (!r.ok())
		fprintf(stderr, "fault_bus: %s\n", r.describe().c_str());
	return r.ok() ? 0 : 1;
}
