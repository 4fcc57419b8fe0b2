// The part of the bus benchmarks that runs on every machine: raw netlink (the
// floor) and libvela as transports, subscriber processes that stamp arrivals
// and answer probes, and the cases of one placement with their ratios.
#pragma once

#include <vela/vela.h>

extern "C" {
#include <kvela/frame.h>
}

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <linux/netlink.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bus {

constexpr uint16_t ev_data = 100;
constexpr uint16_t ev_ack = 101;
// Warm-up probes are answered like probes but not counted: they warm caches
// and the scheduler.
constexpr uint32_t kind_probe = 0, kind_flood = 1, kind_stop = 2, kind_warmup = 3;

struct Header {
	uint32_t seq;
	uint32_t kind;
	uint64_t sent_ns;
};

inline uint64_t now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// What a subscriber reports when it is done.
struct Report {
	std::vector<uint32_t> latency_ns;
	uint32_t flood_received = 0;
	uint64_t last_flood_ns = 0;
};

// Per transport: how a subscriber process receives and acks, how the
// publisher sends and collects acks.
struct Transport {
	virtual ~Transport() = default;
	virtual const char *name() const = 0;
	virtual bool start_publisher(int subs) = 0;
	// In the child: set up subscriber `index`; then `next` blocks for one
	// message (false after an idle timeout) and `ack` answers a probe.
	virtual bool start_subscriber(int index) = 0;
	virtual bool next(std::vector<uint8_t> &msg, int timeout_ms) = 0;
	// When the last message of next() arrived.
	virtual uint64_t arrival_ns() { return now_ns(); }
	virtual void ack(int index, uint32_t seq) = 0;
	// In the child, before start_subscriber: what it takes from the publisher.
	virtual void follow(const Transport &) {}
	// A subscriber's answer to a probe of the publisher's wait_connected.
	virtual void answer_join_probe(int, uint32_t) {}
	// Publisher: between two subscribers' starts, what must not pile up.
	virtual void service() {}
	// Publisher: after the subscribers are ready (until everyone is connected).
	virtual bool wait_connected(int subs) = 0;
	virtual bool publish(const uint8_t *data, size_t len) = 0;
	// Waits for `count` acks of seq; false on timeout.
	virtual bool wait_acks(uint32_t seq, int count) = 0;
	virtual void stop_publisher() = 0;
};

// ---------------------------------------------------------------- raw netlink

struct RawNetlink : Transport {
	// NETLINK_USERSOCK on a PC; on the device, the unit kvela serves.
	int unit = NETLINK_USERSOCK;
	// Takes each message's sender credentials with it, as libvela does.
	bool credentials = false;
	int fd = -1;
	int subs = 0;
	uint64_t arrived = 0;
	static constexpr uint32_t pub_port = 9000;
	std::vector<uint8_t> buf = std::vector<uint8_t>(16 + MSG_FRAME_MAX);

	RawNetlink() = default;
	explicit RawNetlink(int on_unit, bool with_credentials = false)
		: unit(on_unit), credentials(with_credentials)
	{
	}
	const char *name() const override { return "raw netlink"; }

	bool open_bound(uint32_t port)
	{
		fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, unit);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = port;
		int big = 1 << 20;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
		int on = 1;
		if (credentials)
			setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
		return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
	}
	bool send_to(uint32_t port, const uint8_t *data, size_t len)
	{
		nlmsghdr h{};
		h.nlmsg_len = uint32_t(len);
		h.nlmsg_type = MSG_NETLINK_TYPE;
		iovec iov[2] = {{&h, sizeof(h)}, {const_cast<uint8_t *>(data), len}};
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = port;
		msghdr m{};
		m.msg_name = &a;
		m.msg_namelen = sizeof(a);
		m.msg_iov = iov;
		m.msg_iovlen = 2;
		return sendmsg(fd, &m, 0) >= 0;
	}
	bool recv_one(std::vector<uint8_t> &msg, int timeout_ms)
	{
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return false;
		iovec iov{buf.data(), buf.size()};
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		if (credentials) {
			m.msg_control = control;
			m.msg_controllen = sizeof(control);
		}
		ssize_t n = recvmsg(fd, &m, 0);
		// Stamped once the payload is in our memory, before the bench's own copy.
		arrived = now_ns();
		if (n < 16)
			return false;
		msg.assign(buf.begin() + 16, buf.begin() + n);
		return true;
	}
	bool start_publisher(int n) override
	{
		subs = n;
		return open_bound(pub_port);
	}
	bool start_subscriber(int index) override { return open_bound(pub_port + 1 + index); }
	bool next(std::vector<uint8_t> &msg, int timeout_ms) override { return recv_one(msg, timeout_ms); }
	uint64_t arrival_ns() override { return arrived; }
	void ack(int, uint32_t seq) override
	{
		send_to(pub_port, reinterpret_cast<uint8_t *>(&seq), sizeof(seq));
	}
	bool wait_connected(int) override { return true; }
	bool publish(const uint8_t *data, size_t len) override
	{
		bool ok = true;
		for (int i = 0; i < subs; i++)
			ok = send_to(pub_port + 1 + i, data, len) && ok;
		return ok;
	}
	bool wait_acks(uint32_t seq, int count) override
	{
		std::vector<uint8_t> m;
		while (count > 0) {
			if (!recv_one(m, 2000))
				return false;
			uint32_t s = 0;
			std::memcpy(&s, m.data(), std::min(m.size(), sizeof(s)));
			if (s == seq)
				count--;
		}
		return true;
	}
	void stop_publisher() override { close(fd); }
};

// ---------------------------------------------------------------------- vela

struct Vela : Transport {
	static constexpr uint32_t pub_id = 9100;
	vela_handler *h = nullptr;
	static inline std::deque<std::pair<std::vector<uint8_t>, uint64_t>> inbox;
	uint64_t arrived = 0;
	static inline uint32_t ack_seq = 0;
	static inline int acks = 0;

	const char *name() const override { return "libvela"; }

	static int on_data(vela_handler *, const void *data, uint32_t len, uint32_t)
	{
		auto *p = static_cast<const uint8_t *>(data);
		// Stamped here, before the bench's own copy, as the raw floor is: the
		// receive goes on to look for more before it returns.
		const uint64_t at = now_ns();
		inbox.emplace_back(std::vector<uint8_t>(p, p + len), at);
		return 0;
	}
	static int on_ack(vela_handler *, const void *data, uint32_t len, uint32_t)
	{
		uint32_t s = 0;
		std::memcpy(&s, data, std::min<size_t>(len, sizeof(s)));
		if (s == ack_seq)
			acks++;
		return 0;
	}
	bool pump(int timeout_ms)
	{
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return false;
		vela_receive(h);
		return true;
	}
	bool start_publisher(int) override
	{
		h = vela_create_handler(pub_id);
		return h && vela_attach_event(h, ev_ack, on_ack) == 0;
	}
	bool start_subscriber(int index) override
	{
		h = vela_create_handler(pub_id + 1 + uint32_t(index));
		return h && vela_attach_event(h, ev_data, on_data) == 0;
	}
	bool next(std::vector<uint8_t> &msg, int timeout_ms) override
	{
		// One receive may run several callbacks: they queue here.
		while (inbox.empty())
			if (!pump(timeout_ms))
				return false;
		msg = std::move(inbox.front().first);
		arrived = inbox.front().second;
		inbox.pop_front();
		return true;
	}
	uint64_t arrival_ns() override { return arrived; }
	void ack(int, uint32_t seq) override { vela_sendto(h, ev_ack, &seq, sizeof(seq), pub_id); }
	// Every start sends the publisher two event lists and a hello: read them
	// as they come, or hundreds of starts overflow its queue and lists are
	// lost (this measures delivery, not a join in a burst).
	void service() override
	{
		while (pump(0))
			;
	}
	bool wait_connected(int subs) override
	{
		auto deadline = now_ns() + 10000000000ull;
		for (;;) {
			int known = 0;
			for (int i = 0; i < subs; i++) {
				uint32_t ev[8];
				int n = vela_subscriber_events(h, pub_id + 1 + uint32_t(i), ev, 8);
				for (int k = 0; k < std::min(n, 8); k++)
					known += ev[k] == ev_data;
			}
			if (known == subs)
				return true;
			if (now_ns() > deadline)
				return false;
			pump(50);
		}
	}
	bool publish(const uint8_t *data, size_t len) override
	{
		return vela_send(h, ev_data, data, uint32_t(len)) == 0;
	}
	bool wait_acks(uint32_t seq, int count) override
	{
		if (ack_seq != seq) {
			ack_seq = seq;
			acks = 0;
		}
		while (acks < count)
			if (!pump(2000))
				return false;
		return true;
	}
	void stop_publisher() override { vela_destroy_handler(h); }
};

// ------------------------------------------------------------------- harness

inline void write_all(int fd, const void *p, size_t n)
{
	auto *c = static_cast<const uint8_t *>(p);
	while (n) {
		ssize_t w = write(fd, c, n);
		if (w <= 0)
			return;
		c += w;
		n -= size_t(w);
	}
}

inline bool read_all(int fd, void *p, size_t n)
{
	auto *c = static_cast<uint8_t *>(p);
	while (n) {
		ssize_t r = read(fd, c, n);
		if (r <= 0)
			return false;
		c += r;
		n -= size_t(r);
	}
	return true;
}

// Which core each side runs on.
struct Placement {
	const char *label;
	int publisher_cpu, subscriber_cpu;
};

inline void pin_to(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof set, &set) != 0) {
		perror("sched_setaffinity");
		_exit(1);
	}
}

[[noreturn]] inline void subscriber_main(Transport &t, int index, int ready_fd, int report_fd)
{
	char ok = t.start_subscriber(index) ? 1 : 0;
	write_all(ready_fd, &ok, 1);
	if (!ok)
		_exit(1);
	Report r;
	std::vector<uint8_t> msg;
	for (;;) {
		if (!t.next(msg, 3000))
			break;
		if (msg.size() < sizeof(Header))
			continue;
		uint64_t at = t.arrival_ns();
		Header h;
		std::memcpy(&h, msg.data(), sizeof(h));
		if (h.kind == kind_probe || h.kind == kind_warmup) {
			if (h.seq == 0xFFFFFFFFu) {
				t.answer_join_probe(index, h.seq);
				continue;
			}
			if (h.kind == kind_probe)
				r.latency_ns.push_back(uint32_t(std::min<uint64_t>(at - h.sent_ns, 0xFFFFFFFFu)));
			t.ack(index, h.seq);
		} else if (h.kind == kind_flood) {
			r.flood_received++;
			r.last_flood_ns = at;
		} else {
			break;
		}
	}
	uint32_t n = uint32_t(r.latency_ns.size());
	write_all(report_fd, &n, sizeof(n));
	write_all(report_fd, r.latency_ns.data(), n * sizeof(uint32_t));
	write_all(report_fd, &r.flood_received, sizeof(r.flood_received));
	write_all(report_fd, &r.last_flood_ns, sizeof(r.last_flood_ns));
	_exit(0);
}

struct Result {
	bool ok = false;
	double median_us = 0, p99_us = 0, events_per_s = 0;
	uint64_t lost = 0;
	uint64_t send_failures = 0;
};

inline Result run_case(const std::function<std::unique_ptr<Transport>()> &make, const Placement &where,
		int subs, size_t payload, int warmup, int probes, int flood)
{
	Result res;
	// The D-Bus daemon, forked by the publisher, stays on the publisher's core.
	pin_to(where.publisher_cpu);
	std::unique_ptr<Transport> pub = make();
	if (!pub->start_publisher(subs))
		return res;
	std::vector<pid_t> pids;
	std::vector<int> reports;
	bool ready = true;
	for (int i = 0; i < subs && ready; i++) {
		int rd[2], rp[2];
		if (pipe(rd)) {
			ready = false;
			break;
		}
		if (pipe(rp)) {
			close(rd[0]);
			close(rd[1]);
			ready = false;
			break;
		}
		fflush(stdout);
		pid_t pid = fork();
		if (pid < 0) {
			// Never kept: a pid of -1 handed to kill() below would reach
			// every process we may signal.
			perror("fork");
			for (int fd : {rd[0], rd[1], rp[0], rp[1]})
				close(fd);
			ready = false;
			break;
		}
		if (pid == 0) {
			pin_to(where.subscriber_cpu);
			close(rd[0]);
			close(rp[0]);
			std::unique_ptr<Transport> sub = make();
			sub->follow(*pub);
			subscriber_main(*sub, i, rd[1], rp[1]);
		}
		close(rd[1]);
		close(rp[1]);
		char ok = 0;
		ready = read_all(rd[0], &ok, 1) && ok && ready;
		close(rd[0]);
		pids.push_back(pid);
		reports.push_back(rp[0]);
		pub->service();
	}
	if (ready)
		ready = pub->wait_connected(subs);

	std::vector<uint8_t> buf(std::max(payload, sizeof(Header)));
	for (size_t i = sizeof(Header); i < buf.size(); i++)
		buf[i] = uint8_t(i);
	bool acked = ready;
	for (int s = 0; acked && s < warmup + probes; s++) {
		Header h{uint32_t(s), s < warmup ? kind_warmup : kind_probe, now_ns()};
		std::memcpy(buf.data(), &h, sizeof(h));
		pub->publish(buf.data(), buf.size());
		acked = pub->wait_acks(uint32_t(s), subs);
	}
	uint64_t flood_start = now_ns();
	uint64_t failed = 0;
	for (int s = 0; acked && s < flood; s++) {
		Header h{uint32_t(s), kind_flood, 0};
		std::memcpy(buf.data(), &h, sizeof(h));
		if (!pub->publish(buf.data(), buf.size()))
			failed++;
	}
	Header stop{0, kind_stop, 0};
	std::memcpy(buf.data(), &stop, sizeof(stop));
	for (int i = 0; i < 3; i++)
		pub->publish(buf.data(), buf.size());

	std::vector<uint32_t> lat;
	uint64_t last = flood_start, received = 0;
	bool reported = true;
	for (size_t i = 0; i < reports.size(); i++) {
		uint32_t n = 0, got = 0;
		uint64_t at = 0;
		std::vector<uint32_t> l;
		if (read_all(reports[i], &n, sizeof(n))) {
			l.resize(n);
			reported = read_all(reports[i], l.data(), n * sizeof(uint32_t)) &&
				   read_all(reports[i], &got, sizeof(got)) &&
				   read_all(reports[i], &at, sizeof(at)) && reported;
		} else {
			reported = false;
		}
		lat.insert(lat.end(), l.begin(), l.end());
		received += got;
		last = std::max(last, at);
		close(reports[i]);
	}
	for (pid_t pid : pids) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	pub->stop_publisher();
	if (!acked || !reported || lat.empty())
		return res;
	std::sort(lat.begin(), lat.end());
	res.ok = true;
	res.median_us = lat[lat.size() / 2] / 1000.0;
	res.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
	double secs = double(last - flood_start) / 1e9;
	res.events_per_s = secs > 0 ? double(flood) / secs : 0;
	res.lost = uint64_t(flood) * uint64_t(subs) - received;
	res.send_failures = failed;
	return res;
}

// A case's rounds, taken together.
struct Summary {
	bool ok = false;
	double median_us = 0, low_us = 0, high_us = 0, p99_us = 0, events_per_s = 0;
	uint64_t lost = 0, send_failures = 0;
};

inline double median_of(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

inline Summary summarise(const std::vector<Result> &rounds)
{
	Summary s;
	std::vector<double> med, p99, eps;
	for (const Result &r : rounds) {
		if (!r.ok)
			return s;
		med.push_back(r.median_us);
		p99.push_back(r.p99_us);
		eps.push_back(r.events_per_s);
		s.lost += r.lost;
		s.send_failures += r.send_failures;
	}
	if (med.empty())
		return s;
	s.ok = true;
	s.median_us = median_of(med);
	s.low_us = *std::min_element(med.begin(), med.end());
	s.high_us = *std::max_element(med.begin(), med.end());
	s.p99_us = median_of(p99);
	s.events_per_s = median_of(eps);
	return s;
}

// One kind of transport: what the table calls it and how to make one. A
// peer (kinds after the first two) is one libvela must be faster than;
// another floor is only shown beside it.
struct Kind {
	const char *label;
	std::function<std::unique_ptr<Transport>()> make;
	bool must_beat = true;
};

// Per number of subscribers: rounds, warm-up and counted probes (each probe
// gives one sample per subscriber), the bursts of one case (16 and 4096
// bytes) and whether the kinds after the first two (the peers) run too.
struct Scale {
	int subs, rounds, warmup, probes, flood_small, flood_large;
	bool peers;
};

inline void print_table_head()
{
	printf("%-12s %4s %7s %10s %15s %9s %11s %7s %7s\n", "transport", "subs", "payload",
	       "median us", "spread us", "p99 us", "events/s", "lost", "refused");
}

// The cases of one placement and number of subscribers, 16 and 4096 bytes;
// kinds[0] is the floor, kinds[1] libvela. Prints the table's rows and each
// ratio with met or MISSED; returns how many cases missed.
inline int run_scale(const Kind *kinds, int nkinds, const Placement &where, const Scale &sc)
{
	const int subs = sc.subs, kinds_run = sc.peers ? nkinds : 2;
	int missed = 0;
	for (size_t payload : {size_t(16), size_t(4096)}) {
		const int flood = payload > 1024 ? sc.flood_large : sc.flood_small;
		std::vector<std::vector<Result>> r(static_cast<size_t>(kinds_run));
		for (int round = 0; round < sc.rounds; round++) {
			for (int k = 0; k < kinds_run; k++) {
				// A different transport leads each round.
				const int t = (k + round) % kinds_run;
				r[size_t(t)].push_back(run_case(kinds[t].make, where, subs, payload, sc.warmup,
							       sc.probes, flood));
			}
		}
		std::vector<Summary> sum(static_cast<size_t>(kinds_run));
		for (int k = 0; k < kinds_run; k++) {
			sum[size_t(k)] = summarise(r[size_t(k)]);
			const Summary &s = sum[size_t(k)];
			if (!s.ok) {
				printf("%-12s %4d %7zu   failed to run\n", kinds[k].label, subs, payload);
				continue;
			}
			char spread[32];
			snprintf(spread, sizeof spread, "%.1f-%.1f", s.low_us, s.high_us);
			printf("%-12s %4d %7zu %10.1f %15s %9.1f %11.0f %7llu %7llu\n", kinds[k].label,
			       subs, payload, s.median_us, spread, s.p99_us, s.events_per_s,
			       (unsigned long long)s.lost, (unsigned long long)s.send_failures);
		}
		if (!sum[0].ok || !sum[1].ok) {
			// No figure is no pass.
			missed++;
			printf("  libvela: no ratio to the raw floor (a run failed): MISSED\n");
			fflush(stdout);
			continue;
		}
		// Paired round by round: the two ran one right after the other, so a
		// change in how fast a core wakes between rounds falls on both.
		std::vector<double> paired;
		for (int round = 0; round < sc.rounds; round++)
			paired.push_back(r[1][size_t(round)].median_us / r[0][size_t(round)].median_us);
		const double floor_ratio = median_of(paired);
		bool met = floor_ratio <= 1.5;
		for (int k = 2; k < kinds_run; k++)
			met = met && (!kinds[k].must_beat || !sum[size_t(k)].ok ||
				      sum[1].median_us < sum[size_t(k)].median_us);
		missed += !met;
		printf("  libvela: %.2f x the raw floor, median of the rounds' ratios (%.2f-%.2f; "
		       "target <= 1.5)",
		       floor_ratio, *std::min_element(paired.begin(), paired.end()),
		       *std::max_element(paired.begin(), paired.end()));
		for (int k = 2; k < kinds_run; k++)
			printf(", %.2f x %s",
			       sum[size_t(k)].ok ? sum[1].median_us / sum[size_t(k)].median_us : 0.0,
			       kinds[k].label);
		printf(": %s\n", met ? "met" : "MISSED");
		fflush(stdout);
	}
	return missed;
}

} // namespace bus
