// The loop against libevent (select backend) and libuv, in one run.
//
// Sockets: N socket pairs, K of them active. Each read callback takes one
// byte and writes one to the next pair, so K bytes circulate until E events
// have been dispatched; reported as time per event.
// Timers: add 10,000 (and, for camera scale, 16) one-shot timers of 1-10 ms,
// wait until all are due, then run the loop until the last has fired;
// reported as time per add and per fire. Each run starts with cold caches,
// and the peers take turns run by run. ev-precise is libevent reading the
// precise clock this loop reads; the targets stay against its default.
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
#include <chrono>
#include <cstdio>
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

TimerCost libuv_timers()
{
	g_fired = 0;
	std::vector<uv_timer_t> timers(timer_count);
	scrub_caches();
	uv_update_time(&g_uv);
	const auto t0 = Clock::now();
	for (int i = 0; i < timer_count; i++) {
		uv_timer_init(&g_uv, &timers[i]);
		uv_timer_start(
			&timers[i],
			[](uv_timer_t *) {
				bool done = false;
				count_fire(g_fired, done);
				if (done)
					uv_stop(&g_uv);
			},
			1 + i % 10, 0);
	}
	const double add = ns_since(t0, timer_count);
	wait_until_all_due();
	const auto t1 = Clock::now();
	uv_run(&g_uv, UV_RUN_DEFAULT);
	const TimerCost c{add, std::chrono::duration<double, std::nano>(g_last_fire - t1).count() /
				       timer_count};
	uv_close_all();
	return c;
}

bool g_sockets = true, g_timers = true;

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

	// Targets: add and fire each within 1.5x libevent's select backend.
	constexpr double timer_target = 1.5;
	bool timers_ok = true;
	for (int count : {10000, 16}) {
		if (!g_timers)
			break;
		timer_count = count;
		printf("\ntimers: %d one-shot timers of 1-10 ms, ns per timer, median of %d runs"
		       " (peers interleaved run by run)\n",
		       timer_count, repeats);
		printf("%-10s %10s %10s\n", "", "add", "fire");
		const struct {
			const char *name;
			TimerCost (*run)();
		} peers[] = {{"inet", inet_timers},
			     {"ev-select", libevent_timers},
			     {"ev-precise", libevent_precise_timers},
			     {"libuv", libuv_timers}};
		constexpr size_t n_peers = sizeof peers / sizeof peers[0];
		std::vector<double> add[n_peers], fire[n_peers], floor;
		for (int i = 0; i < repeats; i++) {
			for (size_t p = 0; p < n_peers; p++) {
				const TimerCost c = peers[p].run();
				add[p].push_back(c.add_ns);
				fire[p].push_back(c.fire_ns);
			}
			floor.push_back(add_floor());
		}
		const double inet_add = median(add[0]), inet_fire = median(fire[0]);
		for (size_t p = 0; p < n_peers; p++) {
			const double a = median(add[p]), f = median(fire[p]);
			printf("%-10s %10.0f %10.0f", peers[p].name, a, f);
			if (p == 0)
				printf("\n");
			else
				printf("   inet/%s: add %.2f, fire %.2f\n", peers[p].name, inet_add / a,
				       inet_fire / f);
		}
		const double add_ratio = inet_add / median(add[1]);
		const double fire_ratio = inet_fire / median(fire[1]);
		printf("  floor of an add (clock read, random(), the lock): %.0f ns, %.2fx ev-select's "
		       "add\n",
		       median(floor), median(floor) / median(add[1]));
		const bool ok = add_ratio <= timer_target && fire_ratio <= timer_target;
		timers_ok = timers_ok && ok;
		printf("  %d timers: add %.2fx, fire %.2fx libevent's select backend "
		       "(target <= %.1f each): %s\n",
		       count, add_ratio, fire_ratio, timer_target, ok ? "met" : "MISSED");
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

// Arguments "sockets" or "timers" run only that part.
int main(int argc, char **argv)
{
	if (argc > 1) {
		g_sockets = strcmp(argv[1], "sockets") == 0;
		g_timers = strcmp(argv[1], "timers") == 0;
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
