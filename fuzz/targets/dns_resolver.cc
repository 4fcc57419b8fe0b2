// The resolver's receive path: a query goes to our own server on
// 127.0.0.1:53 inside a network namespace of the process's own (no route
// out, so the built-in public fallbacks are never reached), which answers
// with datagrams from the input, by default under the query's identifier,
// then with a matched refusal. Each start must end in exactly one call of
// ok_cb or fail_cb, soon; no descriptor may stay open.
#include "input.h"
#include "private_ns.h"

#include <plinth/dns.h>
#include <plinth/inet.h>

#include <arpa/inet.h>
#include <dirent.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char kName[] = "camera.fuzz.test";

int server = -1;
std::mutex mu;
std::condition_variable cv;
int outcomes;
int baseline_sockets;
unsigned runs;

// Sockets only: the sanitizers' symbolizer and libFuzzer open pipes and
// files of their own as they go.
int open_sockets()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *e = d ? readdir(d) : nullptr) {
		char path[300], target[64] = {};
		snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
		if (readlink(path, target, sizeof target - 1) > 0 && !strncmp(target, "socket:", 7))
			n++;
	}
	if (d)
		closedir(d);
	return n;
}

void ended()
{
	std::lock_guard<std::mutex> l(mu);
	outcomes++;
	cv.notify_all();
}

void on_ok(uint32_t, void *)
{
	ended();
}

void on_fail(void *, int code)
{
	FUZZ_CHECK(code >= DNS_ERR_NOMEM && code <= DNS_ERR_TIMER);
	ended();
}

int servers(uint32_t *s1, uint32_t *s2, uint32_t *s3)
{
	*s1 = htonl(INADDR_LOOPBACK);
	*s2 = *s3 = 0;
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::enter_private_namespaces_or_skip();
	FUZZ_CHECK(fuzz::no_route_out());
	server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(53);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	FUZZ_CHECK(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
	FUZZ_CHECK(inet_init(0, "fuzzdns") == 0);
	FUZZ_CHECK(dns_list_init() == 0);
	register_get_dns_server_handle(servers);
	std::thread([] { inet_start_loop(); }).detach();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4 * 1600)
		return -1;
	fuzz::Input in(data, size);
	uint8_t how = in.u8();
	{
		std::lock_guard<std::mutex> l(mu);
		outcomes = 0;
	}
	dns_query_start(kName, on_ok, on_fail, nullptr);

	pollfd p{server, POLLIN, 0};
	FUZZ_CHECK(poll(&p, 1, 10000) == 1);
	uint8_t req[600];
	sockaddr_in from{};
	socklen_t from_len = sizeof from;
	ssize_t n = recvfrom(server, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
	FUZZ_CHECK(n >= 12);

	// Up to four datagrams, each under the query's identifier and echoing
	// its question unless the input says otherwise.
	int count = 1 + (how & 3);
	for (int i = 0; i < count && !in.empty(); i++) {
		std::vector<uint8_t> d = in.bytes(in.u16() % 1600);
		if (!(how & (0x10 << i)) && d.size() >= 2) {
			d[0] = req[0];
			d[1] = req[1];
		}
		if (!(how & 0x04) && d.size() >= static_cast<size_t>(n)) {
			d[4] = 0;
			d[5] = 1;
			std::copy(req + 12, req + n, d.begin() + 12);
		}
		sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
	}
	// Whatever came before, this one ends an attempt still waiting.
	std::vector<uint8_t> refused(req, req + n);
	refused[2] = 0x81;
	refused[3] = 0x85;
	sendto(server, refused.data(), refused.size(), 0, reinterpret_cast<sockaddr *>(&from),
	       from_len);

	{
		std::unique_lock<std::mutex> l(mu);
		FUZZ_CHECK(cv.wait_for(l, std::chrono::seconds(20), [] { return outcomes > 0; }));
	}
	dns_query_free(kName, on_ok, on_fail, nullptr);
	{
		// A second outcome of the same start would show up here or in
		// the next run's count.
		std::lock_guard<std::mutex> l(mu);
		FUZZ_CHECK(outcomes == 1);
	}
	// The attempt's socket closes with its outcome.
	if (runs++ == 16)
		baseline_sockets = open_sockets();
	else if (runs % 1024 == 0)
		FUZZ_CHECK(open_sockets() <= baseline_sockets);
	return 0;
}
