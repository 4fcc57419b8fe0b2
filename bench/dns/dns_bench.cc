// Time to the first address: the resolver against c-ares and getaddrinfo,
// all asking the same dnsmasq, in one run.
//
//   cold:         a query the client has no answer for (a new query record
//                 for ours; every query for the peers, which keep no cache);
//                 the three take turns, round by round
//   cached:       a repeated start answered from our record's cache
//   silent first: the first configured server takes requests and never
//                 answers; the second is dnsmasq
//
// The resolver also asks two public resolvers, so everything runs in a
// sandbox whose network namespace has only lo and no route out; getaddrinfo
// reads a resolv.conf bound over /etc/resolv.conf inside it.
#include "private_ns.h"

#include <plinth/dns.h>
#include <plinth/inet.h>

#include <sandbox/sandbox.h>

#include <ares.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *live = "127.0.0.2";
constexpr const char *silent = "127.0.0.3";
constexpr int cold_rounds = 10;
constexpr int cold_per_round = 30;
constexpr int cached_rounds = 300;
constexpr int silent_runs_ours = 50;
constexpr int silent_runs_peers = 2; // each waits a timeout of seconds

double us_since(Clock::time_point t0)
{
	return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

pid_t start_dnsmasq()
{
	std::vector<std::string> args = {
		"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "-C", "/dev/null",
		"--user=root", "--bind-interfaces", "--port=53", std::string("--listen-address=") + live,
		"--pid-file=/tmp/dnsmasq.pid", "--log-facility=/dev/null",
		"--address=/bench.test/10.5.0.1"};
	for (int i = 1; i <= 8; i++)
		args.push_back("--host-record=eight.test,10.6.0." + std::to_string(i));
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		execvp(argv[0], argv.data());
		_exit(127);
	}
	return pid;
}

// --- ours ---

uint32_t g_servers[3];
std::atomic<int> g_done;
Clock::time_point g_at;

int getter(uint32_t *a, uint32_t *b, uint32_t *c)
{
	*a = g_servers[0];
	*b = g_servers[1];
	*c = g_servers[2];
	return 0;
}

void ok_cb(uint32_t, void *)
{
	g_at = Clock::now();
	g_done.store(1, std::memory_order_release);
	g_done.notify_all();
}

void fail_cb(void *, int code)
{
	g_at = Clock::now();
	g_done.store(-code, std::memory_order_release);
	g_done.notify_all();
}

void *tag(int n)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

// Microseconds from the start to the first address; -1 on failure.
double ours_once(const char *name, void *arg)
{
	g_done = 0;
	const Clock::time_point t0 = Clock::now();
	dns_query_start(name, ok_cb, fail_cb, arg);
	// Blocks, as the peers do in select: a caller spinning here would take
	// the processor from the loop thread that is to deliver the answer. Every
	// query ends in one of the callbacks, the failure one within seconds.
	while (g_done.load(std::memory_order_acquire) == 0)
		g_done.wait(0, std::memory_order_acquire);
	return g_done == 1 ? std::chrono::duration<double, std::micro>(g_at - t0).count() : -1;
}

std::vector<double> ours_cold(int runs)
{
	std::vector<double> t;
	for (int i = 0; i < runs; i++) {
		t.push_back(ours_once("bench.test", tag(i)));
		dns_query_free("bench.test", ok_cb, fail_cb, tag(i));
	}
	return t;
}

// Nanoseconds per start answered from the cache: one cold start fills it
// with eight addresses, then seven more starts each take one.
double ours_cached()
{
	std::vector<double> t;
	for (int r = 0; r < cached_rounds; r++) {
		if (ours_once("eight.test", tag(r)) < 0)
			continue;
		g_done = 0;
		const Clock::time_point t0 = Clock::now();
		for (int i = 0; i < 7; i++)
			dns_query_start("eight.test", ok_cb, fail_cb, tag(r));
		const double us = us_since(t0);
		if (g_done == 1)
			t.push_back(us * 1000 / 7);
		dns_query_free("eight.test", ok_cb, fail_cb, tag(r));
	}
	return median(t);
}

// --- c-ares ---

void ares_done(void *arg, int status, int, hostent *host)
{
	*static_cast<int *>(arg) = status == ARES_SUCCESS && host && host->h_addr_list[0] ? 1 : -1;
}

double ares_once(ares_channel channel)
{
	int done = 0;
	const Clock::time_point t0 = Clock::now();
	ares_gethostbyname(channel, "bench.test", AF_INET, ares_done, &done);
	while (done == 0) {
		fd_set rs, ws;
		FD_ZERO(&rs);
		FD_ZERO(&ws);
		const int n = ares_fds(channel, &rs, &ws);
		timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
		select(n, &rs, &ws, nullptr, tvp);
		ares_process(channel, &rs, &ws);
	}
	const double us = us_since(t0);
	return done == 1 ? us : -1;
}

std::vector<double> ares_runs(const char *servers, int runs)
{
	ares_channel channel;
	ares_options opts{};
	if (ares_init_options(&channel, &opts, 0) != ARES_SUCCESS ||
	    ares_set_servers_csv(channel, servers) != ARES_SUCCESS)
		return {-1};
	std::vector<double> t;
	for (int i = 0; i < runs; i++)
		t.push_back(ares_once(channel));
	ares_destroy(channel);
	return t;
}

// --- getaddrinfo ---

bool use_resolv_conf(const std::string &text)
{
	{
		std::ofstream f("/tmp/resolv.conf");
		f << text;
	}
	static bool bound = false;
	if (!bound && mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
		perror("bind resolv.conf");
		return false;
	}
	bound = true;
	return res_init() == 0;
}

std::vector<double> gai_runs(int runs)
{
	std::vector<double> t;
	addrinfo hints{};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	for (int i = 0; i < runs; i++) {
		addrinfo *res = nullptr;
		const Clock::time_point t0 = Clock::now();
		const int r = getaddrinfo("bench.test", nullptr, &hints, &res);
		const double us = us_since(t0);
		t.push_back(r == 0 ? us : -1);
		if (res)
			freeaddrinfo(res);
	}
	return t;
}

// --- the floor: one bare exchange with the server ---

// A new socket, one A query for bench.test, its answer: what any resolver
// must do for a cold query, and nothing else, not even sleeping for the
// answer. -1 when no answer came.
std::vector<double> bare_runs(int runs)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(53);
	to.sin_addr.s_addr = ip(live);
	std::vector<double> t;
	for (int i = 0; i < runs; i++) {
		const uint8_t id_hi = static_cast<uint8_t>(i >> 8), id_lo = static_cast<uint8_t>(i);
		const uint8_t query[] = {id_hi, id_lo, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
					 5, 'b', 'e', 'n', 'c', 'h', 4, 't', 'e', 's', 't', 0,
					 0, 1, 0, 1};
		uint8_t answer[512];
		const Clock::time_point t0 = Clock::now();
		const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ssize_t n = -1;
		if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
		    send(fd, query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
			// Spinning, not sleeping: no wake-up of this thread is counted.
			while ((n = recv(fd, answer, sizeof answer, MSG_DONTWAIT)) < 0 &&
			       errno == EAGAIN && us_since(t0) < 1e6)
				;
		}
		const double us = us_since(t0);
		close(fd);
		t.push_back(n >= 12 && answer[0] == id_hi && answer[1] == id_lo ? us : -1);
	}
	return t;
}

// The cold queries of one peer, taken round by round.
struct Cold {
	std::vector<double> all, round_medians;
	void add(const std::vector<double> &round)
	{
		all.insert(all.end(), round.begin(), round.end());
		round_medians.push_back(median(round));
	}
	double low() const { return *std::min_element(round_medians.begin(), round_medians.end()); }
	double high() const { return *std::max_element(round_medians.begin(), round_medians.end()); }
};

void row(const char *who, double cold, const Cold &c, const char *cached, double silent_first)
{
	char spread[40];
	snprintf(spread, sizeof spread, "%.1f-%.1f", c.low(), c.high());
	char silent[40] = "";
	if (!std::isnan(silent_first))
		snprintf(silent, sizeof silent, "%.1f", silent_first);
	printf("%-12s %12.1f %16s %14s %16s\n", who, cold, spread, cached, silent);
}

int body()
{
	if (!fuzz::no_route_out()) {
		fprintf(stderr, "the namespace has a route out; nothing is asked\n");
		return 1;
	}
	const pid_t dnsmasq = start_dnsmasq();
	// Takes requests and never answers them.
	const int quiet = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in qa{};
	qa.sin_family = AF_INET;
	qa.sin_port = htons(53);
	qa.sin_addr.s_addr = ip(silent);
	if (bind(quiet, reinterpret_cast<sockaddr *>(&qa), sizeof qa) != 0) {
		perror("bind silent server");
		return 1;
	}

	inet_init(0, nullptr);
	std::thread(inet_start_loop).detach();
	dns_list_init();
	register_get_dns_server_handle(getter);
	g_servers[0] = ip(live);

	// dnsmasq is up once it answers.
	bool up = false;
	for (int i = 0; i < 100 && !up; i++) {
		up = ours_once("bench.test", tag(-1)) >= 0;
		dns_query_free("bench.test", ok_cb, fail_cb, tag(-1));
		if (!up)
			usleep(50000);
	}
	if (!up) {
		fprintf(stderr, "dnsmasq does not answer\n");
		return 1;
	}

	// Cold queries of the three in turns, round by round, so that drift in the
	// machine's load falls on all of them alike. getaddrinfo reads the
	// resolv.conf bound over /etc/resolv.conf.
	ares_library_init(ARES_LIB_INIT_ALL);
	const bool gai_ready = use_resolv_conf(std::string("nameserver ") + live + "\n");
	Cold ours, ares, gai, bare;
	for (int round = 0; round < cold_rounds; round++) {
		bare.add(bare_runs(cold_per_round));
		ours.add(ours_cold(cold_per_round));
		ares.add(ares_runs(live, cold_per_round));
		gai.add(gai_ready ? gai_runs(cold_per_round) : std::vector<double>{-1});
	}
	const double o_cold = median(ours.all), a_cold = median(ares.all), g_cold = median(gai.all);
	const double b_cold = median(bare.all);

	const double o_cached_ns = ours_cached();
	g_servers[0] = ip(silent);
	g_servers[1] = ip(live);
	const double o_silent = median(ours_cold(silent_runs_ours));

	const double a_silent = median(ares_runs((std::string(silent) + "," + live).c_str(),
						 silent_runs_peers));
	ares_library_cleanup();

	double g_silent = -1;
	if (use_resolv_conf(std::string("nameserver ") + silent + "\nnameserver " + live + "\n"))
		g_silent = median(gai_runs(silent_runs_peers));

	kill(dnsmasq, SIGTERM);
	waitpid(dnsmasq, nullptr, 0);
	close(quiet);

	printf("time to the first address, microseconds (median; -1: failed); cold: %d rounds of\n"
	       "%d queries, the three in turns, spread = lowest and highest round median\n",
	       cold_rounds, cold_per_round);
	printf("%-12s %12s %16s %14s %16s\n", "", "cold", "spread", "cached", "silent first");
	char cached[32];
	snprintf(cached, sizeof cached, "%.3f", o_cached_ns / 1000);
	row("plinth", o_cold, ours, cached, o_silent);
	row("c-ares", a_cold, ares, "(no cache)", a_silent);
	row("getaddrinfo", g_cold, gai, "(no cache)", g_silent);
	row("one exchange", b_cold, bare, "", NAN);
	printf("(one exchange: a new socket, one query and its answer spun for, nothing else)\n\n");
	printf("cached answer: %.0f ns per start (target under 1000 ns): %s\n", o_cached_ns,
	       o_cached_ns >= 0 && o_cached_ns < 1000 ? "met" : "MISSED");
	printf("silent first server: plinth %.2fx its cold time (target about 1x); "
	       "c-ares %.0fx, getaddrinfo %.0fx\n",
	       o_silent / o_cold, a_silent / a_cold, g_silent / g_cold);
	printf("ratios cold: c-ares/plinth %.2f, getaddrinfo/plinth %.2f\n", a_cold / o_cold,
	       g_cold / o_cold);
	const bool vs_gai = g_cold > 0 && o_cold > 0 && o_cold <= 1.5 * g_cold;
	const bool vs_ares = a_cold > 0 && o_cold > 0 && o_cold <= a_cold;
	printf("cold query: at most c-ares' time and within 1.5x getaddrinfo's: "
	       "plinth %.2fx c-ares, %.2fx getaddrinfo: %s\n",
	       o_cold / a_cold, o_cold / g_cold, vs_gai && vs_ares ? "met" : "MISSED");
	printf("cold query: plinth %.2fx one exchange, c-ares %.2fx, getaddrinfo %.2fx\n",
	       o_cold / b_cold, a_cold / b_cold, g_cold / b_cold);
	fflush(stdout);
	// The loop thread is still running.
	_exit(0);
}

} // namespace

int main()
{
#ifdef DNS_BENCH_BUILD_TYPE
	printf("build type: %s\n", DNS_BENCH_BUILD_TYPE);
#endif
	const std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		printf("dns_bench: skipped, no sandbox: %s\n", why.c_str());
		return 0;
	}
	sandbox::Options options;
	options.timeout_seconds = 240;
	const sandbox::Result r = sandbox::run(options, body);
	if (!r.ok()) {
		fprintf(stderr, "dns_bench: %s\n", r.describe().c_str());
		return 1;
	}
	return 0;
}
