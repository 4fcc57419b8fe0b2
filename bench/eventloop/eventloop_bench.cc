// The loop against libevent (select backend) and libuv, in one run.
//
// Sockets: N socket pairs, K of them active. Each read callback takes one
// byte and writes one to the next pair, so K bytes circulate until E events
// have been dispatched; reported as time per event.
// Timers, at 16, 1k, 10k and 100k timers (the curve):
//   add:    N one-shot timers of 1-10 ms, time per add
//   fire:   those N, once all are due, from the loop's start to the last fire
//   delete: N timers of a minute and more, deleted in shuffled order
//   wake:   with N timers of a minute and more pending, the loop on a thread
//           of its own is woken by a byte on a watched socket and answers
//           it; one round trip, that is one idle pass and two thread wake-ups
// Each timed run starts with cold caches, and the peers take turns run by
// run. ev-precise is libevent reading the precise clock this loop reads.
//
// The loop binds its wake-up socket under /tmp, so everything runs in a sandbox.
#include <plinth/inet.h>
#include <plinth/time.h>

#include <sandbox/sandbox.h>

#include <event2/event.h>
#include <uv.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int events_per_run = 20000;
constexpr int repeats = 15;
int timer_count = 10000;

double ns_since(Clock::time_point t0, int n)
{
	return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// The shared ring of socket pairs: reader end [0], writer end [1].
struct Ring {
	std::vector<int> rd, wr;
	int slot_of_fd[FD_SETSIZE];
	int dispatched = 0;
	int written = 0;
	int target = 0;

	explicit Ring(int n)
	{
		for (int i = 0; i < n; i++) {
			int sv[2];
			if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
				perror("socketpair");
				_exit(1);
			}
			rd.push_back(sv[0]);
			wr.push_back(sv[1]);
			slot_of_fd[sv[0]] = i;
		}
	}
	~Ring()
	{
		for (size_t i = 0; i < rd.size(); i++) {
			close(rd[i]);
			close(wr[i]);
		}
	}
	void prime(int active)
	{
		dispatched = 0;
		written = 0;
		target = events_per_run;
		const int space = static_cast<int>(rd.size()) / active;
		for (int i = 0; i < active; i++)
			send_to(i * space);
	}
	void send_to(int slot)
	{
		written++;
		(void)!write(wr[slot], "e", 1);
	}
	// Returns true when the run is complete.
	bool on_readable(int fd)
	{
		char c;
		(void)!read(fd, &c, 1);
		dispatched++;
		if (written < target)
			send_to((slot_of_fd[fd] + 1) % static_cast<int>(rd.size()));
		return dispatched == target;
	}
};

Ring *g_ring;

// ---- this library's loop
inet_handler *g_inet;

double inet_sockets(int active)
{
	std::vector<int> ids;
	for (int fd : g_ring->rd)
		ids.push_back(inet_add_socket_core(
			g_inet, fd,
			[](int fd) {
				if (g_ring->on_readable(fd))
					inet_stop_loop_core(g_inet);
			},
			nullptr, nullptr));
	g_ring->prime(active);
	const auto t0 = Clock::now();
	inet_start_loop_core(g_inet);
	const double ns = ns_since(t0, events_per_run);
	for (int id : ids)
		inet_del_socket_core(g_inet, id);
	return ns;
}

int g_fired;
Clock::time_point g_last_fire;

void count_fire(int &fired, bool &done)
{
	if (++fired == timer_count) {
		g_last_fire = Clock::now();
		done = true;
	}
}

struct TimerCost {
	double add_ns, fire_ns;
};

// Each timed run starts from the same cold caches: otherwise a peer that
// follows another reuses memory that one has just warmed, or finds it evicted.
void scrub_caches()
{
	static std::vector<char> junk(16 << 20);
	for (size_t i = 0; i < junk.size(); i += 64)
		junk[i]++;
	asm volatile("" ::"r"(junk.data()) : "memory");
}

void wait_until_all_due()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

TimerCost inet_timers()
{
	g_fired = 0;
	scrub_caches();
	const auto t0 = Clock::now();
	for (int i = 0; i < timer_count; i++)
		inet_add_high_precision_timer_core(
			g_inet,
			[](void *) {
				bool done = false;
				count_fire(g_fired, done);
				if (done)
					inet_stop_loop_core(g_inet);
			},
			nullptr, 1 + i % 10, INET_TIMER_ONCE);
	const double add = ns_since(t0, timer_count);
	wait_until_all_due();
	const auto t1 = Clock::now();
	inet_start_loop_core(g_inet);
	return {add, std::chrono::duration<double, std::nano>(g_last_fire - t1).count() / timer_count};
}

// What every add must do whatever its data structures: read the monotonic
// clock for the expiry, draw random() for the id, take and give the loop's
// recursive lock. Timed like an add run, from the same cold caches.
double add_floor()
{
	static pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
	uint64_t sum = 0;
	scrub_caches();
	const auto t0 = Clock::now();
	for (int i = 0; i < timer_count; i++) {
		pthread_mutex_lock(&m);
		sum += tuvo_get_us() ^ static_cast<uint64_t>(random());
		pthread_mutex_unlock(&m);
	}
	const double ns = ns_since(t0, timer_count);
	asm volatile("" ::"r"(sum));
	return ns;
}

// ---- libevent, select backend
event_base *g_ev_select, *g_ev_precise;
event_base *g_ev; // the base running now, for the callbacks

// By default libevent reads the coarse monotonic clock; `precise` makes it
// read the clock our loop reads.
event_base *new_select_base(bool precise = false)
{
	event_config *cfg = event_config_new();
	event_config_avoid_method(cfg, "epoll");
	event_config_avoid_method(cfg, "poll");
	if (precise)
		event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
	event_base *b = event_base_new_with_config(cfg);
	event_config_free(cfg);
	if (b == nullptr || strcmp(event_base_get_method(b), "select") != 0) {
		fprintf(stderr, "libevent: no select backend\n");
		_exit(1);
	}
	return b;
}

double libevent_sockets(int active)
{
	g_ev = g_ev_select;
	std::vector<event *> evs;
	for (int fd : g_ring->rd) {
		event *e = event_new(
			g_ev, fd, EV_READ | EV_PERSIST,
			[](evutil_socket_t fd, short, void *) {
				if (g_ring->on_readable(fd))
					event_base_loopbreak(g_ev);
			},
			nullptr);
		event_add(e, nullptr);
		evs.push_back(e);
	}
	g_ring->prime(active);
	const auto t0 = Clock::now();
	event_base_dispatch(g_ev);
	const double ns = ns_since(t0, events_per_run);
	for (event *e : evs)
		event_free(e);
	return ns;
}

TimerCost libevent_timers_on(event_base *base)
{
	g_ev = base;
	g_fired = 0;
	std::vector<event *> evs(timer_count);
	scrub_caches();
	const auto t0 = Clock::now();
	for (int i = 0; i < timer_count; i++) {
		evs[i] = evtimer_new(
			g_ev,
			[](evutil_socket_t, short, void *) {
				bool done = false;
				count_fire(g_fired, done);
				if (done)
					event_base_loopbreak(g_ev);
			},
			nullptr);
		const timeval tv{0, (1 + i % 10) * 1000};
		evtimer_add(evs[i], &tv);
	}
	const double add = ns_since(t0, timer_count);
	wait_until_all_due();
	const auto t1 = Clock::now();
	event_base_dispatch(g_ev);
	const TimerCost c{add, std::chrono::duration<double, std::nano>(g_last_fire - t1).count() /
				       timer_count};
	for (event *e : evs)
		event_free(e);
	return c;
}

TimerCost libevent_timers() { return libevent_timers_on(g_ev_select); }
TimerCost libevent_precise_timers() { return libevent_timers_on(g_ev_precise); }

// ---- deletes and idle wake-ups, both loops

constexpr uint64_t long_ms = 60000; // pending for the whole run

// The order the timers are deleted in: the same for every peer and run.
std::vector<int> shuffled(int n)
{
	std::vector<int> order(n);
	for (int i = 0; i < n; i++)
		order[i] = i;
	std::mt19937 rng(12345);
	std::shuffle(order.begin(), order.end(), rng);
	return order;
}

// Lets the loop free what was deleted, untimed: one pass, ended by a timer.
void inet_reclaim()
{
	inet_add_high_precision_timer_core(
		g_inet, [](void *) { inet_stop_loop_core(g_inet); }, nullptr, 1, INET_TIMER_ONCE);
	inet_start_loop_core(g_inet);
}

std::vector<int> inet_add_pending()
{
	std::vector<int> ids(timer_count);
	for (int i = 0; i < timer_count; i++)
		ids[i] = inet_add_high_precision_timer_core(
			g_inet, [](void *) {}, nullptr, long_ms + static_cast<uint64_t>(i % 1000),
			INET_TIMER_ONCE);
	return ids;
}

double inet_deletes()
{
	const std::vector<int> ids = inet_add_pending(), order = shuffled(timer_count);
	scrub_caches();
	const auto t0 = Clock::now();
	for (int i : order)
		inet_del_timer_core(g_inet, ids[i]);
	const double ns = ns_since(t0, timer_count);
	inet_reclaim();
	return ns;
}

std::vector<event *> ev_add_pending(event_base *base)
{
	std::vector<event *> evs(timer_count);
	for (int i = 0; i < timer_count; i++) {
		evs[i] = evtimer_new(base, [](evutil_socket_t, short, void *) {}, nullptr);
		const timeval tv{static_cast<time_t>(long_ms / 1000), (i % 1000) * 1000};
		evtimer_add(evs[i], &tv);
	}
	return evs;
}

double ev_deletes_on(event_base *base)
{
	const std::vector<event *> evs = ev_add_pending(base);
	const std::vector<int> order = shuffled(timer_count);
	scrub_caches();
	const auto t0 = Clock::now();
	for (int i : order)
		event_del(evs[i]);
	const double ns = ns_since(t0, timer_count);
	for (event *e : evs)
		event_free(e);
	return ns;
}

double ev_select_deletes() { return ev_deletes_on(g_ev_select); }
double ev_precise_deletes() { return ev_deletes_on(g_ev_precise); }

constexpr int wake_rounds = 300;
int g_pair[2]; // the loop watches [0]; this thread writes and reads [1]

// The loop side of a round trip: the byte back, or on 'q' the end.
bool answer(int fd)
{
	char c = 0;
	if (read(fd, &c, 1) != 1)
		return false;
	if (c == 'q')
		return true;
	(void)!write(fd, &c, 1);
	return false;
}

// Microseconds per round trip, the loop running on `loop_thread`.
double round_trips(std::thread &loop_thread)
{
	char c = 'p';
	for (int i = 0; i < 10; i++) // the loop gets going
		if (write(g_pair[1], &c, 1) != 1 || read(g_pair[1], &c, 1) != 1)
			_exit(1);
	const auto t0 = Clock::now();
	for (int i = 0; i < wake_rounds; i++)
		if (write(g_pair[1], &c, 1) != 1 || read(g_pair[1], &c, 1) != 1)
			_exit(1);
	const double us = ns_since(t0, wake_rounds) / 1000;
	c = 'q';
	(void)!write(g_pair[1], &c, 1);
	loop_thread.join();
	return us;
}

double inet_wakes()
{
	const std::vector<int> ids = inet_add_pending();
	const int sock = inet_add_socket_core(
		g_inet, g_pair[0],
		[](int fd) {
			if (answer(fd))
				inet_stop_loop_core(g_inet);
		},
		nullptr, nullptr);
	std::thread loop([] { inet_start_loop_core(g_inet); });
	const double us = round_trips(loop);
	inet_del_socket_core(g_inet, sock);
	for (int id : ids)
		inet_del_timer_core(g_inet, id);
	inet_reclaim();
	return us;
}

double ev_wakes_on(event_base *base)
{
	g_ev = base;
	const std::vector<event *> evs = ev_add_pending(base);
	event *watch = event_new(
		base, g_pair[0], EV_READ | EV_PERSIST,
		[](evutil_socket_t fd, short, void *) {
			if (answer(fd))
				event_base_loopbreak(g_ev);
		},
		nullptr);
	event_add(watch, nullptr);
	std::thread loop([base] { event_base_dispatch(base); });
	const double us = round_trips(loop);
	event_free(watch);
	for (event *e : evs)
		event_free(e);
	return us;
}

double ev_select_wakes() { return ev_wakes_on(g_ev_select); }
double ev_precise_wakes() { return ev_wakes_on(g_ev_precise); }

// ---- libuv (epoll; it has no select backend)
uv_loop_t g_uv;

void uv_close_all()
{
	uv_walk(&g_uv, [](uv_handle_t *h, void *) { uv_close(h, nullptr); }, nullptr);
	uv_run(&g_uv, UV_RUN_DEFAULT);
}

double libuv_sockets(int active)
{
	std::vector<uv_poll_t> polls(g_ring->rd.size());
	for (size_t i = 0; i < polls.size(); i++) {
		uv_poll_init(&g_uv, &polls[i], g_ring->rd[i]);
		uv_poll_start(&polls[i], UV_READABLE, [](uv_poll_t *p, int, int) {
			uv_os_fd_t fd;
			uv_fileno(reinterpret_cast<uv_handle_t *>(p), &fd);
			if (g_ring->on_readable(fd))
				uv_stop(&g_uv);
		});
	}
	g_ring->prime(active);
	const auto t0 = Clock::now();
	uv_run(&g_uv, UV_RUN_DEFAULT);
	const double ns = ns_since(t0, events_per_run);
	uv_close_all();
	return ns;
}

bool g_sockets = true, g_timers = true;
int g_only_size; // the curve at this size alone; 0: every size

// Socket rows; false when inet is slower than libevent at camera scale (N <= 64).
bool socket_rows()
{
	bool camera_scale_ok = true;
	printf("sockets: ns per event, median of %d runs of %d events\n", repeats, events_per_run);
	printf("%5s %4s %10s %10s %10s %12s %12s\n", "N", "K", "inet", "ev-select", "libuv",
	       "inet/ev", "inet/libuv");
	for (int n : {16, 64, 256}) {
		for (int k : {1, n / 4}) {
			Ring ring(n);
			g_ring = &ring;
			// Interleaved, so drift in the machine's load hits every peer alike.
			std::vector<double> va, vb, vc;
			for (int i = 0; i < repeats; i++) {
				va.push_back(inet_sockets(k));
				vb.push_back(libevent_sockets(k));
				vc.push_back(libuv_sockets(k));
			}
			const double a = median(va), b = median(vb), c = median(vc);
			printf("%5d %4d %10.0f %10.0f %10.0f %12.2f %12.2f\n", n, k, a, b, c, a / b,
			       a / c);
			if (n <= 64 && a > b)
				camera_scale_ok = false;
		}
	}
	return camera_scale_ok;
}

int run_all()
{
	// The peers share one heap. Kept pages stop one peer's frees from handing
	// page faults to the next peer's allocations.
	mallopt(M_TRIM_THRESHOLD, 512 << 20);
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	g_inet = inet_init_core(0, "bench");
	g_ev_select = new_select_base();
	g_ev_precise = new_select_base(true);
	uv_loop_init(&g_uv);
	if (g_inet == nullptr)
		return 1;

	const bool camera_scale_ok = !g_sockets || socket_rows();

	// Targets: every op within 1.5x libevent with its precise clock, at every
	// size; and add within 1.5x its default select backend at 10,000.
	constexpr double timer_target = 1.5;
	bool timers_ok = true;
	if (g_timers) {
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pair) != 0) {
			perror("socketpair");
			return 1;
		}
		printf("\ntimers: ns per timer (wake: us per round trip), median of the runs,"
		       " peers interleaved run by run\n");
		printf("%7s %-6s %10s %10s %10s %9s %9s  %s\n", "N", "op", "inet", "ev-precise",
		       "ev-select", "/precise", "/select", "target");
	}
	for (int count : {16, 1000, 10000, 100000}) {
		if (!g_timers)
			break;
		if (g_only_size != 0 && count != g_only_size)
			continue;
		timer_count = count;
		const int runs = count <= 16 ? 51 : count >= 100000 ? 5 : repeats;
		// inet, ev-precise, ev-select
		std::vector<double> add[3], fire[3], del[3], wake[3], floor;
		for (int i = 0; i < runs; i++) {
			const TimerCost c[3] = {inet_timers(), libevent_precise_timers(),
						libevent_timers()};
			for (int p = 0; p < 3; p++) {
				add[p].push_back(c[p].add_ns);
				fire[p].push_back(c[p].fire_ns);
			}
			del[0].push_back(inet_deletes());
			del[1].push_back(ev_precise_deletes());
			del[2].push_back(ev_select_deletes());
			if (i < 5 || count <= 1000) {
				wake[0].push_back(inet_wakes());
				wake[1].push_back(ev_precise_wakes());
				wake[2].push_back(ev_select_wakes());
			}
			floor.push_back(add_floor());
		}
		const struct {
			const char *op;
			std::vector<double> *v;
		} ops[] = {{"add", add}, {"fire", fire}, {"delete", del}, {"wake", wake}};
		for (const auto &o : ops) {
			const double a = median(o.v[0]), pr = median(o.v[1]), se = median(o.v[2]);
			bool ok = a <= timer_target * pr;
			if (o.v == add && count == 10000)
				ok = ok && a <= timer_target * se;
			timers_ok = timers_ok && ok;
			printf("%7d %-6s %10.*f %10.*f %10.*f %9.2f %9.2f  %s\n", count, o.op,
			       o.v == wake ? 1 : 0, a, o.v == wake ? 1 : 0, pr, o.v == wake ? 1 : 0,
			       se, a / pr, a / se, ok ? "met" : "MISSED");
		}
		printf("%7d floor of an add (clock read, random(), the lock): %.0f ns\n", count,
		       median(floor));
	}
	if (g_sockets)
		printf("\nsockets, N <= 64: %s than libevent's select backend\n",
		       camera_scale_ok ? "no slower" : "SLOWER");
	if (g_timers)
		printf("timers: %s\n", timers_ok ? "met" : "MISSED");
	fflush(stdout);
	return 0;
}

} // namespace

// Arguments "sockets" or "timers" run only that part; "timers N" only the
// curve's row at N timers.
int main(int argc, char **argv)
{
	if (argc > 1) {
		g_sockets = strcmp(argv[1], "sockets") == 0;
		g_timers = strcmp(argv[1], "timers") == 0;
		if (g_timers && argc > 2)
			g_only_size = atoi(argv[2]);
	}
	const std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		printf("eventloop_bench: no sandbox: %s\n", why.c_str());
		return 1;
	}
	sandbox::Options options;
	options.timeout_seconds = 600;
	const sandbox::Result r = sandbox::run(options, run_all);
	if (!r.ok()) {
		printf("eventloop_bench: %s\n", r.describe().c_str());
		return 1;
	}
	return 0;
}
