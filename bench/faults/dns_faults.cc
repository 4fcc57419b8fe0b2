// The resolver against servers that misbehave for ever, in a network
// namespace of its own (no route out: the public fallbacks are never
// reached):
//   garbage  - every request gets random bytes back, under its own
//              identifier half of the time (ends the attempt) and under a
//              wrong one otherwise (ignored: the attempt times out);
//   twice    - every request is answered twice with a good answer.
// 10,000 queries each. Counted before and after: open descriptors, heap in
// use, and the ticks of a 100 ms loop timer (the loop must keep serving it).
// Failures are counted by code, beside the datagrams the namespace dropped
// for full receive buffers: a burst of kInFlight requests can overflow the
// server's, and such a request can only time out. Against the twice server
// any other failure, or more timeouts than drops, is the resolver's fault.
#include "private_ns.h"

#include <plinth/dns.h>
#include <plinth/inet.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int kQueries = 10000; // or the first argument
constexpr int kInFlight = 500; // each attempt holds a socket; select stops at 1024

std::mutex mu;
std::condition_variable cv;
int outcomes, oks, fails;
std::map<int, int> fail_codes;
std::atomic<long> ticks;

void ended(bool ok, int code)
{
	std::lock_guard<std::mutex> l(mu);
	outcomes++;
	(ok ? oks : fails)++;
	if (!ok)
		fail_codes[code]++;
	cv.notify_all();
}

void on_ok(uint32_t, void *) { ended(true, 0); }
void on_fail(void *, int code) { ended(false, code); }

int servers(uint32_t *s1, uint32_t *s2, uint32_t *s3)
{
	*s1 = htonl(INADDR_LOOPBACK);
	*s2 = *s3 = 0;
	return 0;
}

void tick(void *) { ticks++; }

int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (d && readdir(d))
		n++;
	if (d)
		closedir(d);
	return n;
}

// Blocks in use, the mapped ones included (a table that outgrows the mmap
// threshold leaves uordblks). Whole only with one arena: see main.
size_t heap()
{
	const struct mallinfo2 m = mallinfo2();
	return m.uordblks + m.hblkhd;
}

// This namespace's UDP datagrams dropped because a receive buffer was full.
long udp_drops()
{
	FILE *f = fopen("/proc/net/snmp", "r");
	if (f == nullptr)
		return -1;
	char names[1024], values[1024];
	long drops = -1;
	while (fgets(names, sizeof names, f) != nullptr) {
		if (strncmp(names, "Udp:", 4) != 0 || fgets(values, sizeof values, f) == nullptr)
			continue;
		char *ns, *vs;
		char *n = strtok_r(names, " \n", &ns), *v = strtok_r(values, " \n", &vs);
		for (; n != nullptr && v != nullptr;
		     n = strtok_r(nullptr, " \n", &ns), v = strtok_r(nullptr, " \n", &vs))
			if (strcmp(n, "RcvbufErrors") == 0)
				drops = atol(v);
		break;
	}
	fclose(f);
	return drops;
}

// The misbehaving server, on its own thread until stop.
struct Server {
	enum Mode { garbage, twice } mode;
	int fd = -1;
	std::atomic<long> requests{0};
	std::atomic<bool> stop{false};
	std::thread thread;

	explicit Server(Mode m) : mode(m)
	{
		fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(53);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			perror("fault_dns: bind 127.0.0.1:53");
			exit(1);
		}
		thread = std::thread([this] { serve(); });
	}
	~Server()
	{
		stop = true;
		thread.join();
		close(fd);
	}

	void serve()
	{
		std::mt19937 rng(1234);
		uint8_t req[600], out[600];
		while (!stop) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				continue;
			sockaddr_in from{};
			socklen_t len = sizeof from;
			ssize_t n = recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len);
			if (n < 12)
				continue;
			requests++;
			size_t m;
			if (mode == garbage) {
				m = rng() % sizeof out;
				for (size_t i = 0; i < m; i++)
					out[i] = uint8_t(rng());
				if (m >= 2 && rng() % 2) {
					out[0] = req[0];
					out[1] = req[1];
				}
			} else {
				// The question echoed, one A answer pointing back at it.
				memcpy(out, req, n);
				out[2] = 0x81;
				out[3] = 0x80;
				out[7] = 1;
				static const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
				memcpy(out + n, answer, sizeof answer);
				m = n + sizeof answer;
			}
			for (int k = 0; k < (mode == twice ? 2 : 1); k++)
				sendto(fd, out, m, 0, reinterpret_cast<sockaddr *>(&from), len);
		}
	}
};

struct Figures {
	int fds;
	size_t heap;
	long drops;
};

Figures now() { return {open_fds(), heap(), udp_drops()}; }

constexpr size_t slack = 16 * 1024; // the allocator's own bookkeeping

// The lowest figures over two seconds, and on for up to ten while they are
// above the bound, if one is given. The ticks of ended attempts are one-shot
// timers that fire and go on their own a second after their starts: what is
// left after that is a leak.
Figures settled(const Figures *bound)
{
	Figures low = now();
	for (int i = 0; i < 200; i++) {
		if (i >= 40 && (bound == nullptr || (low.fds <= bound->fds &&
						     low.heap <= bound->heap + slack)))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		const Figures f = now();
		low.fds = std::min(low.fds, f.fds);
		low.heap = std::min(low.heap, f.heap);
		low.drops = f.drops;
	}
	return low;
}

// One batch of kInFlight queries, each name asked once; false when not all
// of them ended within a minute.
bool batch(int first)
{
	std::vector<std::string> names;
	for (int i = 0; i < kInFlight; i++)
		names.push_back("q" + std::to_string(first + i) + ".fault.test");
	int want;
	{
		std::lock_guard<std::mutex> l(mu);
		want = outcomes + kInFlight;
	}
	for (const std::string &n : names)
		dns_query_start(n.c_str(), on_ok, on_fail, nullptr);
	std::unique_lock<std::mutex> l(mu);
	bool ended = cv.wait_for(l, std::chrono::seconds(60), [&] { return outcomes >= want; });
	l.unlock();
	for (const std::string &n : names)
		dns_query_free(n.c_str(), on_ok, on_fail, nullptr);
	return ended;
}

// kQueries queries, kInFlight at a time. A first batch brings the resolver's
// tables to their working size before anything is counted; the loop's id
// sets shrink back as their timers go.
bool campaign(const char *label, Server::Mode mode)
{
	Server server(mode);
	batch(-kInFlight);
	{
		std::lock_guard<std::mutex> l(mu);
		outcomes = oks = fails = 0;
		fail_codes.clear();
	}
	// Counted before the warm-up's ticks had gone, they would be taken for
	// room the campaign may fill.
	Figures before = settled(nullptr);
	const long requests_before = server.requests;
	long ticks_before = ticks;
	auto t0 = Clock::now();

	bool all_ended = true;
	for (int done = 0; done < kQueries; done += kInFlight)
		all_ended &= batch(done);
	double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
	long served = ticks - ticks_before;
	Figures after = settled(&before);
	int total, ok, failed;
	std::string codes;
	bool only_timeouts = true;
	{
		std::lock_guard<std::mutex> l(mu);
		total = outcomes, ok = oks, failed = fails;
		for (const auto &[code, n] : fail_codes) {
			codes += (codes.empty() ? "" : " ") + std::to_string(code) + ":" +
				 std::to_string(n);
			only_timeouts &= code == DNS_ERR_TIMEOUT;
		}
	}
	const long drops = before.drops < 0 ? -1 : after.drops - before.drops;
	const bool failures_explained =
		mode != Server::twice || failed == 0 || (only_timeouts && failed <= drops);
	long expected_ticks = long(seconds * 10);
	bool fine = all_ended && total == kQueries && after.fds <= before.fds &&
		    after.heap <= before.heap + slack && served * 2 >= expected_ticks &&
		    failures_explained;
	fprintf(stderr, "%-8s %d queries in %.1f s: %d ok, %d failed (by code: %s), %d outcomes; "
		"server got %ld requests, %ld datagrams dropped by full receive buffers; "
		"descriptors %d -> %d; heap %zu -> %zu bytes; loop timer ticks %ld of %ld due: %s\n",
		label, kQueries, seconds, ok, failed, codes.empty() ? "none" : codes.c_str(), total,
		server.requests - requests_before, drops, before.fds, after.fds, before.heap,
		after.heap, served, expected_ticks, fine ? "ok" : "FAILED");
	return fine;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1)
		kQueries = atoi(argv[1]);
	// mallinfo2 counts the main arena only; the loop thread allocates too.
	mallopt(M_ARENA_MAX, 1);
	std::string why = fuzz::enter_private_namespaces();
	if (!why.empty()) {
		fprintf(stderr, "fault_dns: no namespaces of its own here: %s\n", why.c_str());
		return 1;
	}
	if (!fuzz::no_route_out()) {
		fprintf(stderr, "fault_dns: the namespace has a route out; nothing sent\n");
		return 1;
	}
	// Console lines of the library go nowhere; the figures go to stderr.
	if (!freopen("/dev/null", "w", stdout))
		return 1;
	if (inet_init(0, "faultdns") != 0 || dns_list_init() != 0)
		return 1;
	register_get_dns_server_handle(servers);
	std::thread([] { inet_start_loop(); }).detach();
	inet_add_high_precision_timer(tick, nullptr, 100, INET_TIMER_PERIODIC);

	bool ok = campaign("garbage", Server::garbage);
	ok &= campaign("twice", Server::twice);
	fflush(stderr);
	_exit(ok ? 0 : 1); // the loop thread runs on
}
