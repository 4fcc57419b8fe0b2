// One publisher to 1, 8, 64 and 255 subscribing processes over libvela, against
// raw netlink on the same unit (the floor), with D-Bus signals through
// dbus-daemon and ZeroMQ PUB/SUB over ipc beside at 1 and 8; the time 255
// handlers that start at once take until every publisher knows them all; and
// the frame CRC against zlib's crc32. Everything runs in a sandbox: its own
// network namespace (netlink unit 2) and /tmp.
//
// Latency depends on where the processes run: on one core a wake-up is a
// switch of task, across two it is a wake-up of another core. Each case runs
// with every process pinned to one core, then with the publisher on one and
// the subscribers on another; the transports take turns round by round, and
// the spread of the rounds' medians is printed beside their median. The
// ratio to the floor pairs each round of libvela with that round's floor.
#include "bus_harness.h"

#include <sandbox/sandbox.h>

#include <dbus/dbus.h>
#include <zlib.h>
#include <zmq.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bus;

// ---------------------------------------------------------------------- D-Bus

struct DBus : Transport {
	std::string address;
	pid_t daemon = -1;
	DBusConnection *conn = nullptr;
	// Not used for delivery: pop() takes messages straight from the connection's own queue.
	std::vector<DBusMessage *> queue;

	const char *name() const override { return "D-Bus"; }
	// A subscriber connects to the daemon its publisher started.
	void follow(const Transport &publisher) override
	{
		address = static_cast<const DBus &>(publisher).address;
	}

	bool start_daemon()
	{
		int out[2];
		if (pipe(out))
			return false;
		daemon = fork();
		if (daemon == 0) {
			// Descriptor 3 is where --print-address=3 writes, so the parent reads the address from
			// the pipe.
			dup2(out[1], 3);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 2); // it complains that it may not raise its descriptor limit
			execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
			       "--address=unix:path=/tmp/bench-dbus", "--print-address=3", (char *)nullptr);
			// Reached only if exec failed. The pipe then closes with nothing written, the parent
			// reads 0 bytes and start_daemon returns false.
			_exit(127);
		}
		// The parent must drop its write end, or a daemon that died would never show as end of
		// file.
		close(out[1]);
		char buf[512] = {};
		pollfd p{out[0], POLLIN, 0};
		ssize_t n = poll(&p, 1, 5000) > 0 ? read(out[0], buf, sizeof(buf) - 1) : -1;
		close(out[0]);
		if (n <= 0)
			return false;
		// Keeps the first line without its newline.
		address.assign(buf, strcspn(buf, "\n"));
		return true;
	}
	bool connect(const char *match)
	{
		DBusError err;
		dbus_error_init(&err);
		// A private connection, because libdbus does not allow a shared one to be closed, and
		// stop_publisher closes it.
		conn = dbus_connection_open_private(address.c_str(), &err);
		if (!conn || !dbus_bus_register(conn, &err))
			return false;
		// Given an error to fill, libdbus waits for the daemon's reply. The match is therefore in
		// force when connect() returns, which is why wait_connected has nothing to do.
		dbus_bus_add_match(conn, match, &err);
		bool ok = !dbus_error_is_set(&err);
		dbus_error_free(&err);
		return ok;
	}
	DBusMessage *pop(int timeout_ms)
	{
		// One deadline for the whole call, so that skipped messages, such as the daemon's own
		// signals, do not extend the wait.
		auto deadline = now_ns() + uint64_t(timeout_ms) * 1000000u;
		for (;;) {
			DBusMessage *m = dbus_connection_pop_message(conn);
			if (m) {
				if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
				    !strcmp(dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "",
					    "bench.Bus"))
					return m;
				dbus_message_unref(m);
				continue;
			}
			uint64_t now = now_ns();
			// Rounded up by 1 ms: with 0.4 ms left the division gives 0, and a zero timeout would
			// spin until the deadline. A false result from the read means the connection is gone.
			if (now >= deadline || !dbus_connection_read_write(conn, int((deadline - now) / 1000000u) + 1))
				return nullptr;
		}
	}
	bool signal(const char *member, const uint8_t *data, size_t len)
	{
		DBusMessage *m = dbus_message_new_signal("/bench", "bench.Bus", member);
		int n = int(len);
		// For an array libdbus takes the address of the pointer, hence &data.
		dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, n, DBUS_TYPE_INVALID);
		bool ok = dbus_connection_send(conn, m, nullptr);
		// Sending only queues the message; the flush writes it out now, so that time spent in the
		// queue does not add to the latency.
		dbus_connection_flush(conn);
		dbus_message_unref(m);
		return ok;
	}
	static bool bytes_of(DBusMessage *m, std::vector<uint8_t> &out)
	{
		const uint8_t *p = nullptr;
		int n = 0;
		if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, &n,
					   DBUS_TYPE_INVALID))
			return false;
		// The array still belongs to the message, so it is copied before the caller drops its
		// reference.
		out.assign(p, p + n);
		return true;
	}
	bool start_publisher(int) override
	{
		// Matching on 'Ack' alone keeps the daemon from sending the publisher its own Event
		// signals.
		return start_daemon() && connect("type='signal',interface='bench.Bus',member='Ack'");
	}
	bool start_subscriber(int) override
	{
		return connect("type='signal',interface='bench.Bus',member='Event'");
	}
	bool next(std::vector<uint8_t> &msg, int timeout_ms) override
	{
		DBusMessage *m = pop(timeout_ms);
		if (!m)
			return false;
		bool ok = bytes_of(m, msg);
		dbus_message_unref(m);
		return ok;
	}
	void ack(int, uint32_t seq) override
	{
		signal("Ack", reinterpret_cast<uint8_t *>(&seq), sizeof(seq));
	}
	bool wait_connected(int) override { return true; }
	bool publish(const uint8_t *data, size_t len) override { return signal("Event", data, len); }
	bool wait_acks(uint32_t seq, int count) override
	{
		std::vector<uint8_t> b;
		while (count > 0) {
			DBusMessage *m = pop(2000);
			if (!m)
				return false;
			// Starts from a value no counted probe uses, so a message that cannot be read matches
			// no seq.
			uint32_t s = ~0u;
			if (bytes_of(m, b) && b.size() >= 4)
				std::memcpy(&s, b.data(), 4);
			dbus_message_unref(m);
			if (s == seq)
				count--;
		}
		return true;
	}
	void stop_publisher() override
	{
		dbus_connection_close(conn);
		dbus_connection_unref(conn);
		if (daemon > 0) {
			kill(daemon, SIGTERM);
			// Waits until the daemon has exited, since the next D-Bus case starts another on the
			// same socket path.
			waitpid(daemon, nullptr, 0);
		}
	}
};

// -------------------------------------------------------------------- ZeroMQ

struct Zmq : Transport {
	void *ctx = nullptr;
	void *data_sock = nullptr;
	void *ack_sock = nullptr;
	const char *name() const override { return "ZeroMQ"; }
	// Says who we are.
	void answer_join_probe(int index, uint32_t seq) override
	{
		uint32_t ans[2] = {seq, uint32_t(index)};
		zmq_send(ack_sock, ans, sizeof(ans), 0);
	}

	static void no_limits(void *s)
	{
		// Zero means no high-water mark. With one, PUB would drop messages of the burst once a
		// subscriber's queue was full. It must be set before bind or connect to take effect.
		int zero = 0;
		zmq_setsockopt(s, ZMQ_SNDHWM, &zero, sizeof(zero));
		zmq_setsockopt(s, ZMQ_RCVHWM, &zero, sizeof(zero));
	}
	bool start_publisher(int) override
	{
		ctx = zmq_ctx_new();
		data_sock = zmq_socket(ctx, ZMQ_PUB);
		ack_sock = zmq_socket(ctx, ZMQ_PULL);
		no_limits(data_sock);
		return zmq_bind(data_sock, "ipc:///tmp/bench-zmq-data") == 0 &&
		       zmq_bind(ack_sock, "ipc:///tmp/bench-zmq-ack") == 0;
	}
	bool start_subscriber(int) override
	{
		ctx = zmq_ctx_new();
		data_sock = zmq_socket(ctx, ZMQ_SUB);
		ack_sock = zmq_socket(ctx, ZMQ_PUSH);
		no_limits(data_sock);
		zmq_setsockopt(data_sock, ZMQ_SUBSCRIBE, "", 0);
		return zmq_connect(data_sock, "ipc:///tmp/bench-zmq-data") == 0 &&
		       zmq_connect(ack_sock, "ipc:///tmp/bench-zmq-ack") == 0;
	}
	static bool recv_on(void *s, std::vector<uint8_t> &msg, int timeout_ms)
	{
		zmq_pollitem_t item{s, 0, ZMQ_POLLIN, 0};
		if (zmq_poll(&item, 1, timeout_ms) <= 0)
			return false;
		zmq_msg_t m;
		zmq_msg_init(&m);
		if (zmq_msg_recv(&m, s, 0) < 0) {
			zmq_msg_close(&m);
			return false;
		}
		auto *p = static_cast<uint8_t *>(zmq_msg_data(&m));
		// The bytes belong to the ZeroMQ message, so they are copied before it is closed.
		msg.assign(p, p + zmq_msg_size(&m));
		zmq_msg_close(&m);
		return true;
	}
	bool next(std::vector<uint8_t> &msg, int timeout_ms) override
	{
		return recv_on(data_sock, msg, timeout_ms);
	}
	void ack(int, uint32_t seq) override { zmq_send(ack_sock, &seq, sizeof(seq), 0); }
	// PUB drops what it sends before a subscriber has joined: probe until all answer.
	bool wait_connected(int subs) override
	{
		// The seq 0xFFFFFFFF lies far above the numbered probes, and subscriber_main answers it
		// with its index instead of counting it.
		Header probe{0xFFFFFFFFu, kind_probe, 0};
		auto deadline = now_ns() + 5000000000ull;
		// A subscriber may answer several probes; marking it by index counts it once, so two
		// answers from subscriber 3 do not hide a missing subscriber 4.
		std::vector<bool> seen(size_t(subs), false);
		int count = 0;
		std::vector<uint8_t> m;
		while (count < subs && now_ns() < deadline) {
			probe.sent_ns = 0;
			zmq_send(data_sock, &probe, sizeof(probe), 0);
			// Reads until the socket has been quiet for 20 ms, then the outer loop sends another
			// probe.
			while (recv_on(ack_sock, m, 20)) {
				uint32_t s = 0;
				std::memcpy(&s, m.data(), 4);
				if (s == 0xFFFFFFFFu && m.size() >= 8) {
					uint32_t who = 0;
					std::memcpy(&who, m.data() + 4, 4);
					if (who < seen.size() && !seen[who]) {
						seen[who] = true;
						count++;
					}
				}
			}
		}
		// Let late answers to the last probes drain.
		while (recv_on(ack_sock, m, 50))
			;
		return count == subs;
	}
	bool publish(const uint8_t *data, size_t len) override
	{
		return zmq_send(data_sock, data, len, 0) == int(len);
	}
	bool wait_acks(uint32_t seq, int count) override
	{
		std::vector<uint8_t> m;
		while (count > 0) {
			if (!recv_on(ack_sock, m, 2000))
				return false;
			uint32_t s = 0;
			std::memcpy(&s, m.data(), 4);
			if (s == seq)
				count--;
		}
		return true;
	}
	void stop_publisher() override
	{
		// Without this zmq_ctx_term could block on messages that are still queued. run_case has
		// reaped the subscribers by now, so nobody is left to take them. The sockets must be
		// closed first, as the term call waits for that too.
		int zero = 0;
		zmq_setsockopt(data_sock, ZMQ_LINGER, &zero, sizeof(zero));
		zmq_setsockopt(ack_sock, ZMQ_LINGER, &zero, sizeof(zero));
		zmq_close(data_sock);
		zmq_close(ack_sock);
		zmq_ctx_term(ctx);
	}
};

double crc_mb_per_s(const std::function<uint32_t(const uint8_t *, size_t)> &crc,
		    const std::vector<uint8_t> &buf)
{
	double best = 0;
	// Volatile, so the compiler has to keep the results and cannot drop the calls.
	volatile uint32_t sink = 0;
	for (int round = 0; round < 5; round++) {
		int n = 20000;
		uint64_t t0 = now_ns();
		for (int i = 0; i < n; i++)
			sink = sink + crc(buf.data(), buf.size());
		double secs = double(now_ns() - t0) / 1e9;
		// The best of five rounds counts, as other load can only slow a round down. 20000 calls on
		// 8000 bytes in 0.1 s would give 1600 MB/s.
		best = std::max(best, double(n) * double(buf.size()) / secs / 1e6);
	}
	return best;
}

// ----------------------------------------------------------------------- join

// Handlers that start at once, each in its own process, against publishers
// that were there before: how long until every publisher has every one of
// them in its subscriber list, with the event they attached.
constexpr int join_handlers = 255;
constexpr int join_publishers = 2;
constexpr int join_rounds = 5;
constexpr int join_limit_s = 30;
constexpr uint32_t join_publisher_id = 9500, join_first_id = 9600;

struct JoinReport {
	uint64_t done_ns; // 0: not every handler known by the limit
	uint32_t known;
};

int known_joiners(vela_handler *h)
{
	int known = 0;
	for (int i = 0; i < join_handlers; i++) {
		uint32_t ev[8];
		int n = vela_subscriber_events(h, join_first_id + uint32_t(i), ev, 8);
		for (int k = 0; k < std::min(n, 8); k++)
			if (ev[k] == ev_data) {
				known++;
				break;
			}
	}
	return known;
}

int noop_cb(vela_handler *, const void *, uint32_t, uint32_t) { return 0; }

// A publisher: ready, then (given the start time) it reads frames and looks
// at its list after each batch, until it holds them all or the limit passed.
[[noreturn]] void join_publisher(int index, int ready_fd, int go_fd, int report_fd)
{
	vela_handler *h = vela_create_handler(join_publisher_id + uint32_t(index));
	char ok = h && vela_attach_event(h, ev_ack, noop_cb) == 0;
	write_all(ready_fd, &ok, 1);
	uint64_t start = 0;
	if (!ok || !read_all(go_fd, &start, sizeof(start)))
		_exit(1);
	const uint64_t limit = start + uint64_t(join_limit_s) * 1000000000u;
	JoinReport r{0, 0};
	for (;;) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, 20) > 0)
			vela_receive(h);
		const uint64_t now = now_ns();
		r.known = uint32_t(known_joiners(h));
		if (r.known == uint32_t(join_handlers)) {
			r.done_ns = now;
			break;
		}
		if (now >= limit)
			break;
	}
	write_all(report_fd, &r, sizeof(r));
	// It stays a member, reading, until it is ended: the others still talk to it.
	for (;;) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, 1000) > 0)
			vela_receive(h);
	}
}

// A joining handler: waits for the start, joins, attaches and keeps reading.
[[noreturn]] void join_handler(int index, int start_fd)
{
	char c;
	while (read(start_fd, &c, 1) < 0 && errno == EINTR)
		;
	vela_handler *h = vela_create_handler(join_first_id + uint32_t(index));
	if (!h || vela_attach_event(h, ev_data, noop_cb) != 0)
		_exit(1);
	for (;;) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, 1000) > 0)
			vela_receive(h);
	}
}

struct JoinRound {
	bool ran = false;
	bool complete = false;
	double ms = 0;	      // until the last publisher knew them all
	uint32_t fewest = 0;  // known by the publisher that knew the fewest
	int failed = 0;	      // handlers that ended: their creation or attach failed
};

JoinRound join_round()
{
	JoinRound res;
	std::vector<pid_t> pids;
	auto end_all = [&] {
		for (pid_t pid : pids)
			kill(pid, SIGKILL);
		for (pid_t pid : pids)
			waitpid(pid, nullptr, 0);
	};
	int go[join_publishers][2], reports[join_publishers][2];
	for (int p = 0; p < join_publishers; p++) {
		int ready[2];
		if (pipe(ready) || pipe(go[p]) || pipe(reports[p])) {
			end_all();
			return res;
		}
		fflush(stdout);
		pid_t pid = fork();
		if (pid < 0) {
			end_all();
			return res;
		}
		if (pid == 0)
			join_publisher(p, ready[1], go[p][0], reports[p][1]);
		pids.push_back(pid);
		close(ready[1]);
		close(go[p][0]);
		close(reports[p][1]);
		char ok = 0;
		bool up = read_all(ready[0], &ok, 1) && ok;
		close(ready[0]);
		if (!up) {
			end_all();
			return res;
		}
	}
	int start[2];
	if (pipe(start)) {
		end_all();
		return res;
	}
	for (int i = 0; i < join_handlers; i++) {
		pid_t pid = fork();
		if (pid < 0) {
			close(start[1]);
			end_all();
			return res;
		}
		if (pid == 0) {
			close(start[1]);
			join_handler(i, start[0]);
		}
		pids.push_back(pid);
	}
	close(start[0]);
	// All at once: the end of the pipe wakes every handler.
	const uint64_t t0 = now_ns();
	for (int p = 0; p < join_publishers; p++)
		write_all(go[p][1], &t0, sizeof(t0));
	close(start[1]);
	res.ran = true;
	res.complete = true;
	res.fewest = join_handlers;
	uint64_t last = t0;
	for (int p = 0; p < join_publishers; p++) {
		JoinReport r{0, 0};
		// The publisher gives up at the limit by itself; this is only a backstop.
		pollfd pf{reports[p][0], POLLIN, 0};
		if (poll(&pf, 1, (join_limit_s + 30) * 1000) <= 0 || !read_all(reports[p][0], &r, sizeof(r)))
			res.ran = false;
		res.complete = res.complete && r.done_ns != 0;
		res.fewest = std::min(res.fewest, r.known);
		last = std::max(last, r.done_ns);
		close(reports[p][0]);
		close(go[p][1]);
	}
	res.ms = double(last - t0) / 1e6;
	for (size_t i = join_publishers; i < pids.size(); i++) {
		if (waitpid(pids[i], nullptr, WNOHANG) == pids[i]) {
			res.failed++;
			pids[i] = pids.back();
			pids.pop_back();
			i--;
		}
	}
	end_all();
	return res;
}

// Shown, not held to a target.
void join_bench(const cpu_set_t &cores)
{
	if (sched_setaffinity(0, sizeof cores, &cores) != 0) {
		perror("sched_setaffinity");
		return;
	}
	printf("\njoin: %d handlers, one process each, start at once beside %d publishers that\n"
	       "were there before; the time until every publisher holds all %d with their event\n"
	       "(shown, no target)\n",
	       join_handlers, join_publishers, join_handlers);
	std::vector<double> ms;
	for (int round = 0; round < join_rounds; round++) {
		JoinRound r = join_round();
		if (!r.ran) {
			printf("  round %d: failed to run\n", round + 1);
			return;
		}
		if (r.failed)
			printf("  round %d: %d handlers could not join (creation or attach failed)\n",
			       round + 1, r.failed);
		if (!r.complete) {
			printf("  round %d: incomplete after %d s: %u of %d known%s\n", round + 1,
			       join_limit_s, r.fewest, join_handlers,
			       round + 1 < join_rounds ? "; further rounds left out" : "");
			return;
		}
		ms.push_back(r.ms);
		fflush(stdout);
	}
	printf("  %.1f ms, median of %d rounds (%.1f-%.1f ms)\n", median_of(ms), join_rounds,
	       *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

// The bench's exit status when it ran whole but missed a target.
constexpr int kMissed = 3;

int bench()
{
	setenv("VELA_NETLINK_UNIT", "2", 1);
	signal(SIGPIPE, SIG_IGN);

	std::vector<uint8_t> frame(MSG_FRAME_MAX - 24);
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = uint8_t(i * 2654435761u >> 24);
	double ours = crc_mb_per_s([](const uint8_t *p, size_t n) { return msg_crc32(p, n); }, frame);
	double zlib = crc_mb_per_s(
		[](const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }, frame);
	printf("CRC-32/BZIP2 on 8 KiB frames: %.0f MB/s; zlib crc32: %.0f MB/s; ratio %.2f "
	       "(target >= 0.80) %s\n\n",
	       ours, zlib, ours / zlib, ours / zlib >= 0.8 ? "met" : "MISSED");
	const bool crc_met = ours / zlib >= 0.8;

	const Kind kinds[] = {
		{"raw netlink", [] { return std::unique_ptr<Transport>(new RawNetlink); }},
		{"libvela", [] { return std::unique_ptr<Transport>(new Vela); }},
		{"D-Bus", [] { return std::unique_ptr<Transport>(new DBus); }},
		{"ZeroMQ", [] { return std::unique_ptr<Transport>(new Zmq); }},
	};
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
		perror("sched_getaffinity");
		return 1;
	}
	int cpus[2] = {-1, -1}, found = 0;
	for (int c = 0; c < CPU_SETSIZE && found < 2; c++)
		if (CPU_ISSET(c, &allowed))
			cpus[found++] = c;
	if (found < 2) {
		printf("bus bench: needs two cores to place the processes on (taskset -c A,B)\n");
		return 1;
	}
	const Placement placements[] = {
		{"one core", cpus[0], cpus[0]},
		{"two cores", cpus[0], cpus[1]},
	};

	// The peers run at 1 and 8 only: hundreds of ZeroMQ contexts (threads
	// each) or D-Bus connections through one daemon would make the run long.
	const Scale scales[] = {
		{1, 9, 200, 300, 4000, 1000, true},
		{8, 9, 200, 300, 4000, 1000, true},
		{64, 5, 40, 60, 500, 125, false},
		{255, 5, 10, 20, 125, 32, false},
	};
	printf("one publisher, N subscribing processes; latency one way, probes paced by acks\n");
	printf("events/s: a burst sent as fast as the publisher can; lost: copies that never\n"
	       "arrived (refused: publishes the library reported as failed)\n");
	printf("rounds (9 at 1 and 8 subscribers, 5 at 64 and 255), each transport once per round,\n"
	       "in turns; median and spread (lowest and highest) of the rounds' medians, p99 and\n"
	       "events/s the rounds' median. D-Bus and ZeroMQ are left out at 64 and 255\n"
	       "subscribers to keep the run short: there libvela is held to the raw floor only\n");
	int missed = 0;
	for (const Placement &where : placements) {
		printf("\n%s: publisher on cpu %d, subscribers on cpu %d\n", where.label,
		       where.publisher_cpu, where.subscriber_cpu);
		print_table_head();
		for (const Scale &sc : scales)
			missed += run_scale(kinds, 4, where, sc);
	}
	printf("\nbus latency, every case in both placements: %s\n", missed ? "MISSED" : "met");
	fflush(stdout);

	cpu_set_t both;
	CPU_ZERO(&both);
	CPU_SET(cpus[0], &both);
	CPU_SET(cpus[1], &both);
	join_bench(both);
	return missed || !crc_met ? kMissed : 0;
}

} // namespace

int main()
{
	std::string why = sandbox::unavailable_reason();
	if (!why.empty()) {
		printf("bus bench: no sandbox here (%s)\n", why.c_str());
		return 1;
	}
	sandbox::Options options;
	options.timeout_seconds = 600;
	sandbox::Result r = sandbox::run(options, bench);
	if (r.end == sandbox::End::exited && r.status == kMissed)
		return 1;
	if (!r.ok()) {
		printf("bus bench: %s\n", r.describe().c_str());
		return 1;
	}
	return 0;
}
