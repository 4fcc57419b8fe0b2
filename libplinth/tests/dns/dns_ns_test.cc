// The resolver against dnsmasq and against a scripted server of our own.
// The library also asks two public resolvers, so every case runs in a
// sandbox child whose network namespace has only lo and no route out; each
// child checks that before it starts a query. Failures inside the child
// reach the parent through its exit code.
#include <plinth/dns.h>
#include "../common/loop_passes.h"
#include "../common/open_fds.h"
#include <plinth_test/wait_until.h>
#include <plinth/inet.h>

#include <sandbox/gtest.h>
#include <sandbox/sandbox.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The library's built-in fallback resolvers.
const char *const fallbacks[] = {"8.8.8.8", "1.1.1.1"};

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

std::string text(uint32_t addr)
{
	char buf[INET_ADDRSTRLEN];
	in_addr a{};
	a.s_addr = addr;
	return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

void in_sandbox(const std::function<void()> &body, int timeout_seconds = 60)
{
	sandbox::Options options;
	options.timeout_seconds = timeout_seconds;
	const sandbox::Result r = sandbox::run(options, [&] {
		body();
		fflush(stdout);
		fflush(stderr);
		// _exit: the process-wide loop is still running on its thread.
		_exit(testing::Test::HasFailure() ? 1 : 0);
		return 0;
	});
	EXPECT_TRUE(r.ok()) << r.describe();
}

// The main routing table of the namespace is empty and lo is its only interface.
bool no_route_out()
{
	std::ifstream route("/proc/net/route");
	std::string line;
	int routes = -1;
	while (std::getline(route, line))
		routes++;
	std::ifstream dev("/proc/net/dev");
	int devices = -2;
	bool lo = false;
	while (std::getline(dev, line)) {
		devices++;
		lo |= line.find("lo:") != std::string::npos;
	}
	return routes == 0 && devices == 1 && lo;
}

long out_no_routes()
{
	std::ifstream f("/proc/net/snmp");
	std::string names, values;
	while (std::getline(f, names) && std::getline(f, values)) {
		if (names.rfind("Ip:", 0) != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string name, value;
		while (n >> name && v >> value)
			if (name == "OutNoRoutes")
				return std::stol(value);
	}
	return -1;
}

struct Event {
	bool ok;
	uint32_t addr;
	int code;
	void *arg;
	bool during_start; // called before dns_query_start returned, on its thread
	Clock::time_point at;
};

struct Log {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<Event> events;

	void add(Event e)
	{
		std::lock_guard<std::mutex> l(mu);
		e.at = Clock::now();
		events.push_back(e);
		cv.notify_all();
	}
	bool wait_for(size_t n, std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, limit, [&] { return events.size() >= n; });
	}
	// Until an outcome of that kind (ok or not) has come for arg.
	bool wait_for_outcome(void *arg, bool ok, std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, limit, [&] {
			return std::any_of(events.begin(), events.end(),
					   [&](const Event &e) { return e.arg == arg && e.ok == ok; });
		});
	}
	void clear()
	{
		std::lock_guard<std::mutex> l(mu);
		events.clear();
	}
	std::vector<Event> snapshot()
	{
		std::lock_guard<std::mutex> l(mu);
		return events;
	}
	std::vector<Event> of(void *arg)
	{
		std::vector<Event> r;
		for (const Event &e : snapshot())
			if (e.arg == arg)
				r.push_back(e);
		return r;
	}
};
Log g_log;
thread_local bool t_in_start;

void ok_cb(uint32_t addr, void *arg)
{
	g_log.add({true, addr, 0, arg, t_in_start, {}});
}

void fail_cb(void *arg, int code)
{
	g_log.add({false, 0, code, arg, t_in_start, {}});
}

void *tag(int n)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

void start(const char *name, void *arg)
{
	t_in_start = true;
	EXPECT_EQ(dns_query_start(name, ok_cb, fail_cb, arg), 0);
	t_in_start = false;
}

std::mutex g_servers_mu;
uint32_t g_servers[3];
int g_getter_result;

int getter(uint32_t *a, uint32_t *b, uint32_t *c)
{
	std::lock_guard<std::mutex> l(g_servers_mu);
	*a = g_servers[0];
	*b = g_servers[1];
	*c = g_servers[2];
	return g_getter_result;
}

void set_servers(const char *a, const char *b = nullptr, const char *c = nullptr)
{
	std::lock_guard<std::mutex> l(g_servers_mu);
	g_servers[0] = a ? ip(a) : 0;
	g_servers[1] = b ? ip(b) : 0;
	g_servers[2] = c ? ip(c) : 0;
}

// The process-wide loop and the resolver, once per sandbox child. Refuses to
// go on where a packet could leave the machine.
void resolver_up()
{
	if (!no_route_out()) {
		fprintf(stderr, "namespace has a route out or other interfaces; no query started\n");
		_exit(3);
	}
	ASSERT_EQ(inet_init(0, nullptr), 0);
	std::thread(inet_start_loop).detach();
	EXPECT_EQ(dns_list_init(), 0);
	EXPECT_EQ(register_get_dns_server_handle(getter), 0);
}

// What a request asked.
struct Query {
	Bytes bytes;
	sockaddr_in from{};
	Clock::time_point at;

	uint16_t id() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
	std::string name() const
	{
		std::string n;
		for (size_t i = 12; i < bytes.size() && bytes[i] != 0; i += bytes[i] + 1) {
			if (!n.empty())
				n += '.';
			n.append(bytes.begin() + static_cast<long>(i) + 1,
				 bytes.begin() + static_cast<long>(std::min(bytes.size(), i + 1 + bytes[i])));
		}
		return n;
	}
	size_t question_end() const { return 12 + name().size() + 6; }
};

struct Answer {
	uint16_t type;
	Bytes data;
};

Answer A(const char *addr)
{
	const uint32_t a = ip(addr);
	const auto *p = reinterpret_cast<const uint8_t *>(&a);
	return {1, Bytes(p, p + 4)};
}

void put16(Bytes &b, unsigned v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

// A response to q: its question echoed, then the answers (owner: a pointer
// to the question). count < 0: the number of answers given.
Bytes response(const Query &q, const std::vector<Answer> &answers, unsigned flags = 0x8180,
	       int count = -1)
{
	Bytes b;
	put16(b, q.id());
	put16(b, flags);
	put16(b, 1);
	put16(b, count < 0 ? static_cast<unsigned>(answers.size()) : static_cast<unsigned>(count));
	put16(b, 0);
	put16(b, 0);
	b.insert(b.end(), q.bytes.begin() + 12, q.bytes.begin() + static_cast<long>(q.question_end()));
	for (const Answer &a : answers) {
		b.insert(b.end(), {0xc0, 0x0c});
		put16(b, a.type);
		put16(b, 1);
		b.insert(b.end(), {0, 0, 0, 60});
		put16(b, static_cast<unsigned>(a.data.size()));
		b.insert(b.end(), a.data.begin(), a.data.end());
	}
	return b;
}

int udp_socket(const char *addr, uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = ip(addr);
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		ADD_FAILURE() << "bind " << addr << ":" << port << ": " << strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

struct Fd {
	int fd;
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

void send_to(int fd, const Bytes &b, const sockaddr_in &to)
{
	EXPECT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
		  static_cast<ssize_t>(b.size()));
}

// A UDP server on addr:53 that records every request and hands it to a script.
class Scripted {
public:
	using Script = std::function<void(Scripted &, const Query &)>;

	explicit Scripted(const char *addr, Script script = nullptr)
		: fd_(udp_socket(addr, 53)), script_(std::move(script))
	{
		thread_ = std::thread([this] { serve(); });
	}
	~Scripted()
	{
		stop_ = true;
		thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	void reply(const Query &q, const Bytes &b) { send_to(fd_, b, q.from); }
	std::vector<Query> got()
	{
		std::lock_guard<std::mutex> l(mu_);
		return got_;
	}
	bool wait_for(size_t n, std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> l(mu_);
		return cv_.wait_for(l, limit, [&] { return got_.size() >= n; });
	}

private:
	void serve()
	{
		while (!stop_ && fd_ >= 0) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			Query q;
			q.bytes.resize(1600);
			socklen_t len = sizeof q.from;
			const ssize_t n = recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0,
						   reinterpret_cast<sockaddr *>(&q.from), &len);
			if (n < 0)
				continue;
			q.bytes.resize(static_cast<size_t>(n));
			q.at = Clock::now();
			{
				std::lock_guard<std::mutex> l(mu_);
				got_.push_back(q);
				cv_.notify_all();
			}
			if (script_)
				script_(*this, q);
		}
	}

	int fd_;
	Script script_;
	std::atomic<bool> stop_{false};
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<Query> got_;
	std::thread thread_;
};

// dnsmasq on addr:53 serving only the given records; ended by its pid.
class Dnsmasq {
public:
	Dnsmasq(const char *addr, const std::vector<std::string> &records)
	{
		std::vector<std::string> args = {
			"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "-C", "/dev/null",
			"--user=root", "--bind-interfaces", "--port=53",
			std::string("--listen-address=") + addr, "--pid-file=/tmp/dnsmasq.pid",
			"--log-facility=/dev/null"};
		args.insert(args.end(), records.begin(), records.end());
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		pid_ = fork();
		if (pid_ == 0) {
			execvp(argv[0], argv.data());
			_exit(127);
		}
		ready_ = wait_ready(addr);
	}
	~Dnsmasq()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	bool ready() const { return ready_; }

private:
	// Any answer to a hand-made request shows it listens.
	static bool wait_ready(const char *addr)
	{
		const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		timeval tv{0, 100000};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		const Bytes probe = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
				     5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(53);
		to.sin_addr.s_addr = ip(addr);
		bool up = false;
		for (int i = 0; i < 100 && !up; i++) {
			sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to),
			       sizeof to);
			unsigned char buf[512];
			up = recv(fd, buf, sizeof buf, 0) > 0;
		}
		close(fd);
		return up;
	}

	pid_t pid_ = -1;
	bool ready_ = false;
};

std::set<uint32_t> addrs(std::initializer_list<const char *> list)
{
	std::set<uint32_t> s;
	for (const char *a : list)
		s.insert(ip(a));
	return s;
}

} // namespace

TEST(DnsRealServer, AnswersOnTheLoopThreadThenHandsOutTheCache)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Dnsmasq dnsmasq("127.0.0.2", {"--address=/one.test/10.1.2.3",
					      "--host-record=multi.test,10.0.0.1",
					      "--host-record=multi.test,10.0.0.2"});
		ASSERT_TRUE(dnsmasq.ready());
		set_servers("127.0.0.2");

		start("one.test/some/path", tag(1));
		ASSERT_TRUE(g_log.wait_for(1, 10s));
		std::vector<Event> e = g_log.of(tag(1));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_TRUE(e[0].ok);
		EXPECT_FALSE(e[0].during_start);
		EXPECT_EQ(text(e[0].addr), "10.1.2.3");

		// Both addresses arrive in one response: the first start reports one,
		// the second hands out the other before it returns, the third asks again.
		const std::set<uint32_t> both = addrs({"10.0.0.1", "10.0.0.2"});
		start("multi.test", tag(2));
		ASSERT_TRUE(g_log.wait_for(2, 10s));
		start("multi.test", tag(2));
		e = g_log.of(tag(2));
		ASSERT_EQ(e.size(), 2u);
		EXPECT_TRUE(e[0].ok && e[1].ok);
		EXPECT_FALSE(e[0].during_start);
		EXPECT_TRUE(e[1].during_start);
		EXPECT_EQ((std::set<uint32_t>{e[0].addr, e[1].addr}), both);
		start("multi.test", tag(2));
		ASSERT_TRUE(g_log.wait_for(4, 10s));
		e = g_log.of(tag(2));
		EXPECT_TRUE(e[2].ok);
		EXPECT_FALSE(e[2].during_start);
		EXPECT_EQ(both.count(e[2].addr), 1u);

		// dnsmasq refuses names it does not serve.
		start("unknown.test", tag(3));
		ASSERT_TRUE(g_log.wait_for(5, 10s));
		e = g_log.of(tag(3));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_FALSE(e[0].ok);
		EXPECT_EQ(e[0].code, DNS_ERR_RESPONSE);
	});
}

TEST(DnsScripted, MergesTheAnswersOfTwoServersAndReportsOnce)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Scripted first("127.0.0.2", [](Scripted &s, const Query &q) {
			s.reply(q, response(q, {A("10.0.0.1"), A("10.0.0.2"), A("10.0.0.3")}));
		});
		// Answers once the first answer has been reported.
		std::atomic<bool> second_sent{false};
		Scripted second("127.0.0.3", [&](Scripted &s, const Query &q) {
			g_log.wait_for(1, 5s);
			s.reply(q, response(q, {A("10.0.0.4"), A("10.0.0.2"), A("10.0.0.5")}));
			second_sent = true;
		});
		set_servers("127.0.0.2", "127.0.0.3");

		start("merge.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(1, 10s));
		ASSERT_TRUE(plinth_test::wait_until([&] { return second_sent.load(); }));
		ASSERT_TRUE(loop_test::global_loop_passes(3)); // the loop has read it
		std::vector<Event> e = g_log.of(tag(1));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_TRUE(e[0].ok);
		EXPECT_EQ(addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3"}).count(e[0].addr), 1u);

		// Four more from the cache, each before its start returns, none twice.
		for (int i = 0; i < 4; i++)
			start("merge.test", tag(1));
		e = g_log.of(tag(1));
		ASSERT_EQ(e.size(), 5u);
		std::set<uint32_t> seen;
		for (size_t i = 1; i < e.size(); i++) {
			EXPECT_TRUE(e[i].ok && e[i].during_start);
			seen.insert(e[i].addr);
		}
		seen.insert(e[0].addr);
		EXPECT_EQ(seen, addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}));
		EXPECT_EQ(first.got().size(), 1u);

		// Used up: the next start asks both servers again.
		start("merge.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(6, 10s));
		EXPECT_FALSE(g_log.of(tag(1))[5].during_start);
		// The other server's answer may be reported before this one's thread
		// has noted the request.
		EXPECT_TRUE(first.wait_for(2, 5s));
		EXPECT_EQ(first.got().size(), 2u);
	});
}

TEST(DnsScripted, TakesAnswersOnlyFromAnAskedServerWithItsIdentifier)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		// Declared before the server, so they close after its thread has ended.
		const Fd port_5353{udp_socket("127.0.0.2", 5353)}, wrong_addr{udp_socket("127.0.0.9", 53)};
		const int other_port = port_5353.fd, other_addr = wrong_addr.fd;
		std::atomic<int> scripts_done{0};
		Scripted server("127.0.0.2", [&](Scripted &s, const Query &q) {
			send_to(other_port, response(q, {A("10.9.9.1")}), q.from);
			send_to(other_addr, response(q, {A("10.9.9.2")}), q.from);
			Query wrong_id = q;
			wrong_id.bytes[1] ^= 0x55;
			s.reply(q, response(wrong_id, {A("10.9.9.3")}));
			s.reply(q, Bytes(q.bytes.begin(), q.bytes.begin() + 6)); // short
			s.reply(q, Bytes{});
			// The five strays are read first, one a pass.
			EXPECT_TRUE(loop_test::global_loop_passes(7));
			s.reply(q, response(q, {A("10.0.0.7")}));
			s.reply(q, response(q, {A("10.9.9.4")})); // already answered
			scripts_done++;
		});
		Scripted silent("127.0.0.3"); // keeps the attempt open after the answer
		set_servers("127.0.0.2", "127.0.0.3");

		start("strays.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(1, 10s));
		ASSERT_TRUE(plinth_test::wait_until([&] { return scripts_done > 0; }));
		ASSERT_EQ(scripts_done, 1);
		// The late answer after the good one, read too.
		ASSERT_TRUE(loop_test::global_loop_passes(3));
		std::vector<Event> e = g_log.of(tag(1));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_TRUE(e[0].ok);
		EXPECT_EQ(text(e[0].addr), "10.0.0.7");
		// Nothing of the strays reached the cache: the next start asks again.
		start("strays.test", tag(1));
		EXPECT_EQ(g_log.of(tag(1)).size(), 1u);
		ASSERT_TRUE(server.wait_for(2, 10s));
	});
}

// q with its question replaced by one for name, type and class.
Query asking(const Query &q, const std::string &name, unsigned type = 1, unsigned cls = 1)
{
	Query r = q;
	r.bytes.assign(q.bytes.begin(), q.bytes.begin() + 12);
	size_t at = 0;
	while (at <= name.size()) {
		const size_t dot = std::min(name.find('.', at), name.size());
		r.bytes.push_back(static_cast<uint8_t>(dot - at));
		r.bytes.insert(r.bytes.end(), name.begin() + static_cast<long>(at),
			       name.begin() + static_cast<long>(dot));
		at = dot + 1;
	}
	r.bytes.push_back(0);
	put16(r.bytes, type);
	put16(r.bytes, cls);
	return r;
}

// Forged or stray datagrams that carry the right identifier to the attempt's
// socket, each followed by the server's real answer.
struct Stray {
	const char *what;
	std::function<Bytes(const Query &)> make;
	bool other_port;
};

const std::vector<Stray> &strays()
{
	static const std::vector<Stray> list = {
		{"from port 5353", [](const Query &q) { return response(q, {A("10.9.9.1")}); }, true},
		{"QR clear", [](const Query &q) { return response(q, {A("10.9.9.1")}, 0x0180); }, false},
		{"QR clear, refusal",
		 [](const Query &q) { return response(q, {}, 0x0185); }, false},
		{"opcode 1", [](const Query &q) { return response(q, {A("10.9.9.1")}, 0x8980); }, false},
		{"opcode 2", [](const Query &q) { return response(q, {A("10.9.9.1")}, 0x9180); }, false},
		{"opcode 15, refusal", [](const Query &q) { return response(q, {}, 0xf985); }, false},
		{"other name",
		 [](const Query &q) { return response(asking(q, "forged.test"), {A("10.9.9.1")}); }, false},
		{"name one label longer",
		 [](const Query &q) { return response(asking(q, "x." + q.name()), {A("10.9.9.1")}); },
		 false},
		{"type AAAA",
		 [](const Query &q) { return response(asking(q, q.name(), 28), {A("10.9.9.1")}); }, false},
		{"class CH",
		 [](const Query &q) { return response(asking(q, q.name(), 1, 3), {A("10.9.9.1")}); },
		 false},
		{"no question",
		 [](const Query &q) {
			 Bytes b = response(q, {});
			 b.resize(12);
			 b[5] = 0;
			 return b;
		 },
		 false},
		{"question count 2",
		 [](const Query &q) {
			 Bytes b = response(q, {A("10.9.9.1")});
			 b[5] = 2;
			 return b;
		 },
		 false},
		{"question cut short",
		 [](const Query &q) {
			 Bytes b = response(q, {});
			 b.resize(b.size() - 2);
			 return b;
		 },
		 false},
	};
	return list;
}

TEST(DnsScripted, DropsWhatDoesNotAnswerTheQuestionAskedAndTakesTheAnswerAfter)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		const Fd port_5353{udp_socket("127.0.0.2", 5353)};
		const std::vector<Stray> &cases = strays();
		Scripted server("127.0.0.2", [&](Scripted &s, const Query &q) {
			if (q.name() == "Mixed.CASE.test") {
				s.reply(q, response(asking(q, "mIXED.case.TEST"), {A("10.0.0.8")}));
				return;
			}
			const size_t i = static_cast<size_t>(std::stoul(q.name().substr(4)));
			const Bytes stray = cases.at(i).make(q);
			if (cases[i].other_port)
				send_to(port_5353.fd, stray, q.from);
			else
				s.reply(q, stray);
			s.reply(q, response(q, {A("10.0.0.7")}));
		});
		set_servers("127.0.0.2");

		for (size_t i = 0; i < cases.size(); i++) {
			const std::string name = "case" + std::to_string(i) + ".test";
			start(name.c_str(), tag(static_cast<int>(i)));
			ASSERT_TRUE(g_log.wait_for(i + 1, 10s)) << cases[i].what;
			const std::vector<Event> e = g_log.of(tag(static_cast<int>(i)));
			ASSERT_EQ(e.size(), 1u) << cases[i].what;
			EXPECT_TRUE(e[0].ok) << cases[i].what << ": code " << e[0].code;
			EXPECT_EQ(text(e[0].addr), "10.0.0.7") << cases[i].what;
			if (e[0].ok && text(e[0].addr) == "10.0.0.7")
				printf("dropped: %s\n", cases[i].what);
		}
		// The name's case is not part of the match.
		start("Mixed.CASE.test", tag(100));
		ASSERT_TRUE(g_log.wait_for(cases.size() + 1, 10s));
		const std::vector<Event> e = g_log.of(tag(100));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_TRUE(e[0].ok);
		EXPECT_EQ(text(e[0].addr), "10.0.0.8");
	});
}

TEST(DnsScripted, AttemptHearingOnlyStraysTimesOutOnItsUsualTicks)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		const Fd port_5353{udp_socket("127.0.0.2", 5353)};
		std::atomic<bool> sent{false};
		Scripted server("127.0.0.2", [&](Scripted &s, const Query &q) {
			for (const Stray &c : strays())
				if (c.other_port)
					send_to(port_5353.fd, c.make(q), q.from);
				else
					s.reply(q, c.make(q));
			sent = true;
		});
		set_servers("127.0.0.2");
		const Clock::time_point t0 = Clock::now();
		start("strays-only.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(1, 20s));
		EXPECT_TRUE(sent);
		const std::vector<Event> e = g_log.snapshot();
		ASSERT_EQ(e.size(), 1u);
		EXPECT_FALSE(e[0].ok);
		EXPECT_EQ(e[0].code, DNS_ERR_TIMEOUT);
		EXPECT_GE(e[0].at - t0, 4s);
		printf("%zu strays dropped; the attempt ended by timeout after %lld ms\n", strays().size(),
		       static_cast<long long>(
			       std::chrono::duration_cast<std::chrono::milliseconds>(e[0].at - t0).count()));
	});
}

TEST(DnsScripted, BadResponsesGiveTheirCodesOnceAfterTheLastAnswer)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		struct Case {
			const char *name;
			std::function<Bytes(const Query &)> make;
			bool ok;
			int code;
			const char *addr;
		};
		const std::vector<Case> cases = {
			{"servfail.test", [](const Query &q) { return response(q, {}, 0x8182); }, false,
			 DNS_ERR_RESPONSE, nullptr},
			{"nxdomain.test", [](const Query &q) { return response(q, {A("10.0.0.1")}, 0x8183); },
			 false, DNS_ERR_RESPONSE, nullptr},
			{"cname.test", [](const Query &q) { return response(q, {{5, {1, 'x', 0}}}); }, false,
			 DNS_ERR_NO_ADDRESS, nullptr},
			{"empty.test", [](const Query &q) { return response(q, {}); }, false,
			 DNS_ERR_NO_ADDRESS, nullptr},
			{"lying.test",
			 [](const Query &q) {
				 Bytes b = response(q, {A("10.0.0.8"), A("10.0.0.9")}, 0x8380, 4);
				 b.resize(b.size() - 3); // truncated inside the second answer
				 return b;
			 },
			 true, 0, "10.0.0.8"},
		};
		auto script = [&](Scripted &s, const Query &q) {
			for (const Case &c : cases)
				if (q.name() == c.name)
					s.reply(q, c.make(q));
		};
		// Answers and requests by name, to pair the two servers' turns.
		std::mutex turns_mu;
		std::map<std::string, int> first_answered, second_asked;
		Scripted first("127.0.0.2", [&](Scripted &s, const Query &q) {
			script(s, q);
			std::lock_guard<std::mutex> l(turns_mu);
			first_answered[q.name()]++;
		});
		std::atomic<bool> second_sent{false}, second_replied{false};
		Clock::time_point second_at;
		// The second server answers only once the loop has read the first
		// one's answer: nothing may be reported before the second answers.
		Scripted second("127.0.0.3", [&](Scripted &s, const Query &q) {
			int turn;
			{
				std::lock_guard<std::mutex> l(turns_mu);
				turn = ++second_asked[q.name()];
			}
			EXPECT_TRUE(plinth_test::wait_until([&] {
				std::lock_guard<std::mutex> l(turns_mu);
				return first_answered[q.name()] >= turn;
			})) << q.name();
			EXPECT_TRUE(loop_test::global_loop_passes(3)) << q.name();
			second_at = Clock::now();
			second_sent = true;
			script(s, q);
			second_replied = true;
		});
		set_servers("127.0.0.2", "127.0.0.3");

		for (size_t i = 0; i < cases.size(); i++) {
			const Case &c = cases[i];
			second_sent = second_replied = false;
			start(c.name, tag(static_cast<int>(i)));
			ASSERT_TRUE(g_log.wait_for(i + 1, 10s)) << c.name;
			ASSERT_TRUE(plinth_test::wait_until([&] { return second_replied.load(); })) << c.name;
			ASSERT_TRUE(loop_test::global_loop_passes(3)) << c.name; // its answer is read
			const std::vector<Event> e = g_log.of(tag(static_cast<int>(i)));
			ASSERT_EQ(e.size(), 1u) << c.name;
			EXPECT_EQ(e[0].ok, c.ok) << c.name;
			EXPECT_EQ(e[0].code, c.code) << c.name;
			if (c.addr != nullptr) {
				EXPECT_EQ(text(e[0].addr), c.addr) << c.name;
			}
			if (!c.ok) {
				ASSERT_TRUE(second_sent) << c.name;
				EXPECT_GE(e[0].at, second_at) << c.name;
			}
		}
		// The truncated answer left one address, so the next start asks again.
		const size_t asked = first.got().size();
		start("lying.test", tag(static_cast<int>(cases.size() - 1)));
		ASSERT_TRUE(first.wait_for(asked + 1, 10s));
	});
}

TEST(DnsScripted, TimesOutAfterAboutFiveSecondsUnlessStopped)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Scripted silent("127.0.0.2");
		set_servers("127.0.0.2");
		const Clock::time_point t0 = Clock::now();
		start("silent.test", tag(1));
		start("stopped.test", tag(2));
		ASSERT_TRUE(silent.wait_for(2, 5s));
		EXPECT_EQ(dns_query_stop("stopped.test", ok_cb, fail_cb, tag(2)), 0);
		ASSERT_TRUE(g_log.wait_for(1, 20s));
		const std::vector<Event> e = g_log.of(tag(1));
		ASSERT_EQ(e.size(), 1u);
		EXPECT_FALSE(e[0].ok);
		EXPECT_EQ(e[0].code, DNS_ERR_TIMEOUT);
		EXPECT_GE(e[0].at - t0, 4s);
		EXPECT_LE(e[0].at - t0, 15s);
		// Absence over time: a tick of the stopped attempt would have come
		// by now; 1.5 s more covers a late one on a starved loop.
		std::this_thread::sleep_for(1500ms);
		EXPECT_TRUE(g_log.of(tag(2)).empty());
		EXPECT_EQ(g_log.snapshot().size(), 1u);
		// A stopped query keeps its record; freeing it makes it unknown.
		EXPECT_EQ(dns_query_free("stopped.test", ok_cb, fail_cb, tag(2)), 0);
		EXPECT_EQ(dns_query_stop("stopped.test", ok_cb, fail_cb, tag(2)), -1);
	});
}

TEST(DnsRequests, CarryTheNameAndIdentifiersInOrder)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Scripted server("127.0.0.2");
		set_servers("127.0.0.2");
		start("www.example.test/index.html", tag(1));
		ASSERT_TRUE(server.wait_for(1, 5s));
		const Query q = server.got()[0];
		const Bytes want = {0, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x',
				    'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
		EXPECT_EQ(q.bytes, want); // the first request of the process carries 3
		EXPECT_EQ(static_cast<int>(q.bytes.size()),
			  12 + dns_query_field_length("www.example.test/index.html"));
		EXPECT_EQ(dns_query_free("www.example.test/index.html", ok_cb, fail_cb, tag(1)), 0);

		// Two fallbacks took 4 and 5; walk the counter up to 59999 elsewhere.
		const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		for (int id = 6; id < 59999; id++)
			ASSERT_EQ(send_dns_query_packet("a.test", ip("127.0.0.4"), sink), 0);
		ASSERT_EQ(send_dns_query_packet("a.test", ip("127.0.0.2"), sink), 0);
		ASSERT_EQ(send_dns_query_packet("a.test", ip("127.0.0.2"), sink), 0);
		ASSERT_TRUE(server.wait_for(3, 5s));
		EXPECT_EQ(server.got()[1].id(), 59999);
		EXPECT_EQ(server.got()[2].id(), 0);
		close(sink);

		int fd = -1;
		EXPECT_EQ(dns_query_async("b.test", ip("127.0.0.2"), &fd), 0);
		ASSERT_GE(fd, 0);
		EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
		EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
		ASSERT_TRUE(server.wait_for(4, 5s));
		EXPECT_EQ(server.got()[3].name(), "b.test");
		EXPECT_EQ(ntohs(server.got()[3].from.sin_port), [&] {
			sockaddr_in a{};
			socklen_t len = sizeof a;
			getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
			return ntohs(a.sin_port);
		}());
		close(fd);
	});
}

TEST(DnsRequests, BadArgumentsSendNothing)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Scripted server("127.0.0.2");
		set_servers("127.0.0.2");
		const std::string label63(63, 'x'), label64(64, 'x');
		const std::string host126 = label63 + "." + std::string(62, 'y');
		const std::string host127 = host126 + "z";
		const std::string long_path = "ok.test/" + std::string(300, 'p');
		const std::vector<std::string> refused = {
			"", "/path", ".lead", "double..dot", "trail.", ".", label64, host127,
			host127 + "/p",
		};
		int n = 0;
		for (const std::string &name : refused)
			start(name.c_str(), tag(++n));
		{
			t_in_start = true;
			dns_query_start(nullptr, ok_cb, fail_cb, tag(++n));
			dns_query_start("ok.test", nullptr, fail_cb, tag(++n));
			dns_query_start("ok.test", nullptr, nullptr, tag(++n)); // nothing to report to
			t_in_start = false;
		}
		std::vector<Event> e = g_log.snapshot();
		ASSERT_EQ(e.size(), static_cast<size_t>(n - 1));
		for (const Event &ev : e) {
			EXPECT_FALSE(ev.ok);
			EXPECT_TRUE(ev.during_start);
			EXPECT_EQ(ev.code, DNS_ERR_PARAM) << "case " << reinterpret_cast<intptr_t>(ev.arg);
		}

		// Servers: none registered, the getter failing, or all zero.
		g_log.clear();
		register_get_dns_server_handle(nullptr);
		start("ok.test", tag(100));
		register_get_dns_server_handle(getter);
		g_getter_result = -1;
		start("ok.test", tag(101));
		g_getter_result = 0;
		set_servers(nullptr);
		start("ok.test", tag(102));
		e = g_log.snapshot();
		ASSERT_EQ(e.size(), 3u);
		for (const Event &ev : e)
			EXPECT_EQ(ev.code, DNS_ERR_NO_SERVER);

		// A literal address is its own answer; one in 127/8 is asked as a name.
		g_log.clear();
		set_servers("127.0.0.2");
		start("192.168.7.9", tag(200));
		e = g_log.snapshot();
		ASSERT_EQ(e.size(), 1u);
		EXPECT_TRUE(e[0].ok && e[0].during_start);
		EXPECT_EQ(text(e[0].addr), "192.168.7.9");
		// Requests leave inside the start; the names the server got below
		// show that none left for the literal.

		start("127.0.0.5", tag(201));
		start((host126 + "/p").c_str(), tag(202));
		start(long_path.c_str(), tag(203));
		start(label63.c_str(), tag(204));
		ASSERT_TRUE(server.wait_for(4, 5s));
		std::multiset<std::string> names;
		for (const Query &q : server.got())
			names.insert(q.name());
		EXPECT_EQ(names, (std::multiset<std::string>{"127.0.0.5", host126, "ok.test", label63}));

		EXPECT_EQ(dns_query_stop(nullptr, ok_cb, fail_cb, nullptr), -1);
		EXPECT_EQ(dns_query_free("never.test", ok_cb, fail_cb, nullptr), -1);
		EXPECT_EQ(dns_query_stop(long_path.c_str(), ok_cb, fail_cb, tag(203)), 0);
		EXPECT_EQ(dns_query_free(long_path.c_str(), ok_cb, fail_cb, tag(203)), 0);

		int fd = -1;
		EXPECT_EQ(dns_query_async(nullptr, ip("127.0.0.2"), &fd), -1);
		EXPECT_EQ(dns_query_async("", ip("127.0.0.2"), &fd), -1);
		EXPECT_EQ(dns_query_async("a.test", 0, &fd), -1);
		EXPECT_EQ(dns_query_async("a..test", ip("127.0.0.2"), &fd), -1);
		EXPECT_EQ(dns_query_async("a.test", ip("127.0.0.2"), nullptr), -1);
		EXPECT_EQ(fd, -1);
		const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		EXPECT_EQ(send_dns_query_packet("a.test", ip("127.0.0.2"), -1), -1);
		EXPECT_EQ(send_dns_query_packet("a.test", 0, sink), -1);
		EXPECT_EQ(send_dns_query_packet(nullptr, ip("127.0.0.2"), sink), -1);
		const std::string host253 = label63 + "." + label63 + "." + label63 + "." +
					    std::string(61, 'z');
		EXPECT_EQ(send_dns_query_packet((host253 + "z").c_str(), ip("127.0.0.2"), sink), -1);
		EXPECT_EQ(send_dns_query_packet(host253.c_str(), ip("127.0.0.2"), sink), 0);
		ASSERT_TRUE(server.wait_for(5, 5s));
		EXPECT_EQ(server.got()[4].name(), host253);
		close(sink);
	});
}

TEST(DnsServers, FallbacksAreAskedOnceEachAfterTheConfiguredOnes)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		// The fallbacks become addresses of this namespace's lo, so what
		// would go to them lands on servers of ours.
		for (const char *f : fallbacks)
			ASSERT_EQ(system((std::string("ip addr add ") + f + "/32 dev lo").c_str()), 0);
		ASSERT_TRUE(no_route_out());
		Scripted configured("127.0.0.2");
		Scripted f0(fallbacks[0]), f1(fallbacks[1]);
		set_servers(fallbacks[1], "127.0.0.2");
		start("order.test", tag(1));
		ASSERT_TRUE(configured.wait_for(1, 5s));
		ASSERT_TRUE(f0.wait_for(1, 5s));
		ASSERT_TRUE(f1.wait_for(1, 5s));
		// Every request left inside the start; a marker sent now arrives
		// behind all of them, so nothing else may come before it.
		const Bytes marker = {0xfe, 0xed};
		for (const char *addr : {"127.0.0.2", fallbacks[0], fallbacks[1]}) {
			const Fd from{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
			sockaddr_in to{};
			to.sin_family = AF_INET;
			to.sin_port = htons(53);
			to.sin_addr.s_addr = ip(addr);
			send_to(from.fd, marker, to);
		}
		for (Scripted *s : {&configured, &f0, &f1}) {
			ASSERT_TRUE(s->wait_for(2, 5s));
			const std::vector<Query> got = s->got();
			EXPECT_EQ(got.size(), 2u);
			EXPECT_EQ(got[1].bytes, marker) << "a second request came before the marker";
		}
		// Configured first, in their order, then the fallback not among them.
		EXPECT_LT(f1.got()[0].id(), configured.got()[0].id());
		EXPECT_LT(configured.got()[0].id(), f0.got()[0].id());
	});
}

TEST(DnsSafety, NothingReachesTheFallbacksWithoutARoute)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		ASSERT_TRUE(no_route_out());
		Scripted server("127.0.0.2", [](Scripted &s, const Query &q) {
			s.reply(q, response(q, {A("10.0.0.1")}));
		});
		set_servers("127.0.0.2");
		const long before = out_no_routes();
		ASSERT_GE(before, 0);
		for (int i = 0; i < 3; i++) {
			start("safe.test", tag(i));
			ASSERT_TRUE(g_log.wait_for(static_cast<size_t>(i + 1), 10s));
			EXPECT_TRUE(g_log.of(tag(i))[0].ok);
		}
		// Every request to a fallback was refused for want of a route.
		EXPECT_EQ(out_no_routes() - before, 3 * 2);
		EXPECT_TRUE(no_route_out());
	});
}

TEST(DnsServers, ChangedServersDiscardTheCache)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		auto answer = [](Scripted &s, const Query &q) {
			s.reply(q, response(q, {A("10.0.0.1"), A("10.0.0.2"), A("10.0.0.3")}));
		};
		Scripted a("127.0.0.2", answer), b("127.0.0.3", answer);
		set_servers("127.0.0.2");
		start("cache.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(1, 10s));
		start("cache.test", tag(1));
		EXPECT_TRUE(g_log.of(tag(1))[1].during_start);
		set_servers("127.0.0.3");
		start("cache.test", tag(1));
		ASSERT_TRUE(g_log.wait_for(3, 10s));
		EXPECT_FALSE(g_log.of(tag(1))[2].during_start);
		EXPECT_EQ(b.got().size(), 1u);
	});
}

TEST(DnsResources, QueriesOfEveryOutcomeLeaveNoDescriptorOpen)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		resolver_up();
		Dnsmasq dnsmasq("127.0.0.2", {"--address=/fd.test/10.1.1.1"});
		ASSERT_TRUE(dnsmasq.ready());
		Scripted silent("127.0.0.3");
		set_servers("127.0.0.2");
		start("fd.test", tag(0)); // the loop's and the resolver's own descriptors
		ASSERT_TRUE(g_log.wait_for(1, 10s));
		const int before = open_fds();

		for (int i = 1; i <= 20; i++) {
			start("fd.test", tag(i));
			start("refused.test", tag(i));
			// Each by its own outcome, not by a count of all: the request
			// freed in flight below may be answered first, which adds an
			// outcome of its own on some runs.
			ASSERT_TRUE(g_log.wait_for_outcome(tag(i), true, 10s));
			ASSERT_TRUE(g_log.wait_for_outcome(tag(i), false, 10s));
			start("fd.test", tag(i)); // used up: asks again, then freed in flight
			EXPECT_EQ(dns_query_free("fd.test", ok_cb, fail_cb, tag(i)), 0);
		}
		set_servers("127.0.0.3");
		for (int i = 1; i <= 10; i++) {
			start("stop.test", tag(i));
			EXPECT_EQ(dns_query_stop("stop.test", ok_cb, fail_cb, tag(i)), 0);
			start("stop.test", tag(i)); // starts over
			EXPECT_EQ(dns_query_free("stop.test", ok_cb, fail_cb, tag(i)), 0);
		}
		// Every attempt above has ended, or was stopped or freed, which
		// closes its socket before returning: the count is back at once.
		EXPECT_EQ(open_fds(), before) << open_fd_names();
	});
}

namespace {

std::atomic<int> g_loop_starts;

void restart_from_failure(void *arg, int code);

void restart_from_callback(uint32_t, void *arg)
{
	// Frees its own query, then starts it again, from inside the callback.
	dns_query_free("thread.test", restart_from_callback, restart_from_failure, arg);
	if (g_loop_starts.fetch_add(1) < 200)
		dns_query_start("thread.test", restart_from_callback, restart_from_failure, arg);
}

// An answer lost on a starved machine ends in a timeout, not a deadlock: the
// chain goes on from there.
void restart_from_failure(void *arg, int code)
{
	printf("chain query failed with %d; starting again\n", code);
	restart_from_callback(0, arg);
}

void loop_timer(void *)
{
	dns_query_start("loop.test", ok_cb, fail_cb, tag(-1));
	dns_query_free("loop.test", ok_cb, fail_cb, tag(-1));
}

void add_timer_from_callback(uint32_t, void *)
{
	// A loop call made from a callback on a thread other than the loop's.
	const int id = inet_add_high_precision_timer(loop_timer, nullptr, 1000, INET_TIMER_ONCE);
	inet_del_timer(id);
}

} // namespace

TEST(DnsThreads, StartsFromOtherThreadsDoNotDeadlockWithLoopCallbacks)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox(
		[] {
			resolver_up();
			Dnsmasq dnsmasq("127.0.0.2", {"--address=/thread.test/10.2.2.2",
						      "--host-record=many.test,10.3.0.1",
						      "--host-record=many.test,10.3.0.2",
						      "--host-record=many.test,10.3.0.3",
						      "--host-record=many.test,10.3.0.4",
						      "--address=/loop.test/10.4.4.4"});
			ASSERT_TRUE(dnsmasq.ready());
			set_servers("127.0.0.2");
			// The loop thread starts and frees queries every few milliseconds...
			const int timer = inet_add_high_precision_timer(loop_timer, nullptr, 2,
									INET_TIMER_PERIODIC);
			ASSERT_NE(timer, -1);
			// ...a chain of callbacks restarts its own query...
			dns_query_start("thread.test", restart_from_callback, restart_from_failure, tag(7));
			// ...and two threads start, stop and free, their cached answers
			// calling into the loop.
			std::vector<std::thread> threads;
			for (int t = 0; t < 2; t++) {
				threads.emplace_back([t] {
					for (int i = 0; i < 300; i++) {
						dns_query_start("many.test", add_timer_from_callback, nullptr,
								tag(t));
						if (i % 7 == 0)
							dns_query_stop("many.test", add_timer_from_callback,
								       nullptr, tag(t));
						if (i % 31 == 0)
							dns_query_free("many.test", add_timer_from_callback,
								       nullptr, tag(t));
					}
				});
			}
			for (std::thread &t : threads)
				t.join();
			plinth_test::wait_until([] { return g_loop_starts >= 200; }, 60s);
			EXPECT_GE(g_loop_starts.load(), 200);
			inet_del_timer(timer);
		},
		150);
}
