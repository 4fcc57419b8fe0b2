// The probe against a real peer: a veth pair inside the sandbox's network
// namespace, its far end moved into a further namespace held by a child, so
// the far kernel answers ARP for its own address. Nothing here touches a
// host interface.
#include <plinth/net.h>
#include <sandbox/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char local_if[] = "plinthprobe0a"; // 13 characters, all the send address holds
constexpr char far_if[] = "plinthfar0";
constexpr unsigned char local_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr unsigned char far_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr unsigned char other_mac[6] = {0x02, 0, 0, 0, 0, 0x03};
constexpr char local_ip[] = "10.200.0.1";
constexpr char far_ip[] = "10.200.0.2";
constexpr char unused_ip[] = "10.200.0.3";
constexpr char other_ip[] = "10.200.0.9";

// Exit code of a sandboxed body that found the environment lacking.
constexpr int skip_code = 77;

uint32_t ip4(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		       std::chrono::steady_clock::now() - t0)
		.count();
}

// Anonymous shared memory: the sandboxed child writes what it saw, the
// test reads it once the child has ended.
template <class T> class Shared {
public:
	Shared()
	{
		void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
			       -1, 0);
		p_ = p == MAP_FAILED ? nullptr : new (p) T();
	}
	~Shared()
	{
		if (p_)
			munmap(p_, sizeof(T));
	}
	Shared(const Shared &) = delete;
	Shared &operator=(const Shared &) = delete;
	T *operator->() const { return p_; }
	T &operator*() const { return *p_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	T *p_;
};

struct Note {
	char text[512];

	int set(int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
	{
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(text, sizeof(text), fmt, ap);
		va_end(ap);
		return code;
	}
};

const char *ip_tool()
{
	for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
		if (access(p, X_OK) == 0)
			return p;
	return nullptr;
}

// Runs iproute2's ip; its exit status, or -1.
int ip(std::vector<const char *> args)
{
	const char *tool = ip_tool();
	args.insert(args.begin(), "ip");
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, STDOUT_FILENO);
		execv(tool, const_cast<char *const *>(args.data()));
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_running(const char *ifname)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	ifreq ifr{};
	strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
	bool up = false;
	for (int i = 0; i < 1000 && !up; i++) {
		up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
		if (!up)
			usleep(10000);
	}
	close(s);
	return up;
}

int count_open_fds()
{
	int n = 0;
	for (int fd = 0; fd < 1024; fd++)
		n += fcntl(fd, F_GETFD) >= 0;
	return n;
}

bool read_full(int fd, void *buf, size_t len)
{
	auto *p = static_cast<char *>(buf);
	while (len > 0) {
		ssize_t n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

// An ARP frame from the far side, made by hand to test what counts as an answer.
std::vector<unsigned char> arp_frame(int op, const unsigned char *sender_mac, const char *sender_ip,
				     const char *target_ip, size_t len)
{
	std::vector<unsigned char> f(60, 0);
	memcpy(&f[0], op == 1 ? "\xff\xff\xff\xff\xff\xff" : reinterpret_cast<const char *>(local_mac), 6);
	memcpy(&f[6], sender_mac, 6);
	const unsigned char head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00,
				      static_cast<unsigned char>(op)};
	memcpy(&f[12], head, sizeof(head));
	memcpy(&f[22], sender_mac, 6);
	uint32_t spa = ip4(sender_ip), tpa = ip4(target_ip);
	memcpy(&f[28], &spa, 4);
	memcpy(&f[38], &tpa, 4);
	f.resize(len);
	return f;
}

enum class FarMode {
	answer,  // only the far kernel speaks
	capture, // also hand every ARP frame that arrives to the test
	noise,   // also send ARP frames that do not answer a probe for unused_ip
	noise_then_answer, // the same, and after a while a 42-byte reply for unused_ip
};

int far_packet_socket()
{
	int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
	if (s < 0)
		return -1;
	sockaddr_ll sll{};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ARP);
	sll.sll_ifindex = static_cast<int>(if_nametoindex(far_if));
	if (bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) < 0) {
		close(s);
		return -1;
	}
	return s;
}

[[noreturn]] void far_capture(int s, int out)
{
	for (;;) {
		unsigned char buf[64];
		sockaddr_ll from{};
		socklen_t fromlen = sizeof(from);
		ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from),
				     &fromlen);
		if (n < 0 || from.sll_pkttype == PACKET_OUTGOING)
			continue;
		unsigned char len = static_cast<unsigned char>(n);
		if (write(out, &len, 1) != 1 || write(out, buf, len) != len)
			_exit(1);
	}
}

[[noreturn]] void far_noise(int s, bool answer)
{
	const std::vector<unsigned char> frames[] = {
		// someone else asking for the probed address
		arp_frame(1, other_mac, unused_ip, other_ip, 60),
		// a reply for another address
		arp_frame(2, other_mac, other_ip, local_ip, 60),
		// a reply from the probed address cut short of its target address
		arp_frame(2, other_mac, unused_ip, local_ip, 41),
		arp_frame(2, other_mac, unused_ip, local_ip, 20),
	};
	const auto reply = arp_frame(2, other_mac, unused_ip, local_ip, 42);
	for (unsigned i = 0;; i++) {
		const auto &f = answer && i >= 60 && i % 10 == 0 ? reply : frames[i % 4];
		if (send(s, f.data(), f.size(), 0) < 0 && errno != ENOBUFS)
			_exit(1);
		usleep(1000); // a frame a millisecond, all through the probe's wait
	}
}

// The far end: a child in a network namespace of its own. The control pipes
// carry one status byte each way (0 = fine, else an errno) at each step.
[[noreturn]] void far_side(int ctl_in, int ctl_out, int capture_out, FarMode mode)
{
	unsigned char st = unshare(CLONE_NEWNET) == 0 ? 0 : static_cast<unsigned char>(errno);
	if (write(ctl_out, &st, 1) != 1 || st != 0)
		_exit(1);
	if (!read_full(ctl_in, &st, 1))
		_exit(1);
	int s = -1;
	st = 0;
	if (ip({"link", "set", "lo", "up"}) != 0 ||
	    ip({"addr", "add", "10.200.0.2/24", "dev", far_if}) != 0 ||
	    ip({"link", "set", far_if, "up"}) != 0 || !wait_running(far_if))
		st = EIO;
	else if (mode != FarMode::answer && (s = far_packet_socket()) < 0)
		st = static_cast<unsigned char>(errno ? errno : EIO);
	if (write(ctl_out, &st, 1) != 1 || st != 0)
		_exit(1);
	switch (mode) {
	case FarMode::answer:
		for (;;)
			pause();
	case FarMode::capture:
		far_capture(s, capture_out);
	case FarMode::noise:
	case FarMode::noise_then_answer:
		far_noise(s, mode == FarMode::noise_then_answer);
	}
	_exit(1);
}

// Built inside a sandbox body; ends the far child by its pid.
class Topology {
public:
	~Topology() { stop_far(); }

	// 0 when up; skip_code or another code with the reason in note.
	int build(FarMode mode, Note &note)
	{
		int probe = socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP));
		if (probe < 0)
			return note.set(skip_code, "no packet sockets here: %s", strerror(errno));
		close(probe);
		if (!ip_tool())
			return note.set(skip_code, "iproute2's ip is not installed");
		if (ip({"link", "add", local_if, "address", "02:00:00:00:00:01", "type", "veth", "peer",
			"name", far_if, "address", "02:00:00:00:00:02"}) != 0)
			return note.set(skip_code, "cannot create a veth pair");
		if (ip({"addr", "add", "10.200.0.1/24", "dev", local_if}) != 0 ||
		    ip({"link", "set", local_if, "up"}) != 0)
			return note.set(2, "cannot configure %s", local_if);

		int to_far[2], from_far[2], cap[2];
		if (pipe2(to_far, O_CLOEXEC) < 0 || pipe2(from_far, O_CLOEXEC) < 0 ||
		    pipe2(cap, O_CLOEXEC) < 0)
			return note.set(2, "pipe: %s", strerror(errno));
		// A far side that died early must fail the test, not kill it.
		signal(SIGPIPE, SIG_IGN);
		pid_t parent = getpid();
		far_pid_ = fork();
		if (far_pid_ < 0)
			return note.set(2, "fork: %s", strerror(errno));
		if (far_pid_ == 0) {
			// Should the sandbox kill this body on its timeout, the far
			// side goes with it.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent)
				_exit(1);
			close(to_far[1]);
			close(from_far[0]);
			close(cap[0]);
			far_side(to_far[0], from_far[1], cap[1], mode);
		}
		close(to_far[0]);
		close(from_far[1]);
		close(cap[1]);
		to_far_ = to_far[1];
		from_far_ = from_far[0];
		capture_ = cap[0];

		unsigned char st = 0;
		if (!read_full(from_far_, &st, 1) || st != 0)
			return note.set(skip_code, "far side cannot unshare its network: %s",
					strerror(st));
		std::string pid = std::to_string(far_pid_);
		if (ip({"link", "set", far_if, "netns", pid.c_str()}) != 0)
			return note.set(2, "cannot move %s into the far namespace", far_if);
		st = 0;
		if (write(to_far_, &st, 1) != 1 || !read_full(from_far_, &st, 1) || st != 0)
			return note.set(2, "far side did not come up: %s", strerror(st));
		if (!wait_running(local_if))
			return note.set(2, "%s is not running", local_if);
		return 0;
	}

	void stop_far()
	{
		if (far_pid_ > 0) {
			kill(far_pid_, SIGKILL);
			waitpid(far_pid_, nullptr, 0);
			far_pid_ = -1;
		}
		for (int *fd : {&to_far_, &from_far_}) {
			if (*fd >= 0)
				close(*fd);
			*fd = -1;
		}
	}

	// Gives a loaded machine time to hand over the first frame.
	void wait_captured(int ms)
	{
		pollfd p{capture_, POLLIN, 0};
		poll(&p, 1, ms);
	}

	// What the far side captured, once it has been stopped.
	std::vector<std::vector<unsigned char>> captured()
	{
		std::vector<std::vector<unsigned char>> frames;
		unsigned char len;
		while (read_full(capture_, &len, 1)) {
			std::vector<unsigned char> f(len);
			if (!read_full(capture_, f.data(), len))
				break;
			frames.push_back(f);
		}
		return frames;
	}

private:
	pid_t far_pid_ = -1;
	int to_far_ = -1, from_far_ = -1, capture_ = -1;
};

struct Outcome {
	enum { ok, skipped, failed } kind;
	std::string message;
};

Outcome in_sandbox(const Note &note, const std::function<int()> &body)
{
	sandbox::Options options;
	options.timeout_seconds = 120;
	sandbox::Result r = sandbox::run(options, body);
	if (r.end == sandbox::End::exited && r.status == skip_code)
		return {Outcome::skipped, note.text};
	if (!r.ok())
		return {Outcome::failed, r.describe() + ": " + note.text};
	return {Outcome::ok, ""};
}

#define RUN_IN_SANDBOX(note, ...)                                    \
	do {                                                         \
		Outcome out_ = in_sandbox(note, __VA_ARGS__);             \
		if (out_.kind == Outcome::skipped)                   \
			GTEST_SKIP() << out_.message;                \
		ASSERT_EQ(out_.kind, Outcome::ok) << out_.message;   \
	} while (0)

// The probe called with one set of arguments, and what it must give.
struct ProbeCase {
	const char *what;
	const char *target;
	const unsigned char *ignored;
	const char *ifname;
	const unsigned char *source_mac;
	unsigned timeout_ms;
	int expect;
	int64_t min_ms, max_ms; // bounds on the time it takes
};

// Generous upper bounds: the machine may be loaded, the build emulated.
const ProbeCase far_kernel_cases[] = {
	{"taken", far_ip, nullptr, local_if, local_mac, 3000, 0, 0, 2500},
	{"taken, another host ignored", far_ip, other_mac, local_if, local_mac, 3000, 0, 0, 2500},
	{"the ignored host answers", far_ip, far_mac, local_if, local_mac, 6000, 1, 0, 3000},
	{"unused address times out", unused_ip, nullptr, local_if, local_mac, 300, 1, 300, 5000},
	{"timeout 0 polls once", unused_ip, nullptr, local_if, local_mac, 0, 1, 0, 1000},
	{"name cut to 13 characters", far_ip, nullptr, "plinthprobe0aXY", local_mac, 3000, 0, 0,
	 2500},
	{"no such interface", far_ip, nullptr, "nosuchif0", local_mac, 3000, 1, 0, 1000},
	{"no interface name", far_ip, nullptr, nullptr, local_mac, 3000, 1, 0, 1000},
	{"no source address", far_ip, nullptr, local_if, nullptr, 3000, 1, 0, 1000},
};
constexpr size_t n_far_kernel_cases = sizeof(far_kernel_cases) / sizeof(far_kernel_cases[0]);

struct ProbeResults {
	Note note;
	int result[n_far_kernel_cases];
	int64_t elapsed_ms[n_far_kernel_cases];
	int fds_before, fds_after;
	int without_net_raw; // the result with CAP_NET_RAW dropped, or 99
	int interrupted_result;
	int64_t interrupted_ms;
};

int run_case(const ProbeCase &c, int64_t *elapsed)
{
	auto t0 = std::chrono::steady_clock::now();
	int r = arpping(ip4(c.target), c.ignored, ip4(local_ip), c.source_mac, c.ifname,
			c.timeout_ms);
	*elapsed = ms_since(t0);
	return r;
}

// The probe in a child that may no longer open packet sockets.
int probe_without_net_raw()
{
	pid_t pid = fork();
	if (pid == 0) {
		__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct data[2]{};
		if (syscall(SYS_capget, &hdr, data) != 0)
			_exit(99);
		data[0].effective &= ~(1u << CAP_NET_RAW);
		data[0].permitted &= ~(1u << CAP_NET_RAW);
		if (syscall(SYS_capset, &hdr, data) != 0)
			_exit(99);
		_exit(arpping(ip4(far_ip), nullptr, ip4(local_ip), local_mac, local_if, 100) + 10);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return 99;
	return WEXITSTATUS(status) == 99 ? 99 : WEXITSTATUS(status) - 10;
}

void on_alarm(int) {}

// A probe for the unused address while a 20 ms interval timer keeps
// interrupting its wait, as a caller's periodic timer would.
int probe_under_interval_timer(unsigned timeout_ms, int64_t *elapsed)
{
	struct sigaction sa{};
	sa.sa_handler = on_alarm; // no SA_RESTART: every tick fails the poll with EINTR
	sigaction(SIGALRM, &sa, nullptr);
	itimerval tick{{0, 20000}, {0, 20000}};
	setitimer(ITIMER_REAL, &tick, nullptr);
	ProbeCase c{"", unused_ip, nullptr, local_if, local_mac, timeout_ms, 0, 0, 0};
	int r = run_case(c, elapsed);
	itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	return r;
}

TEST(ArpProbe, FarKernelAnswersForItsAddressOnly)
{
	SKIP_WITHOUT_SANDBOX();
	Shared<ProbeResults> rep;
	ASSERT_TRUE(rep);
	RUN_IN_SANDBOX(rep->note, [&] {
		Topology net;
		if (int code = net.build(FarMode::answer, rep->note))
			return code;
		rep->fds_before = count_open_fds();
		for (size_t i = 0; i < n_far_kernel_cases; i++)
			rep->result[i] = run_case(far_kernel_cases[i], &rep->elapsed_ms[i]);
		rep->fds_after = count_open_fds();
		rep->without_net_raw = probe_without_net_raw();
		rep->interrupted_result = probe_under_interval_timer(1000, &rep->interrupted_ms);
		return 0;
	});
	for (size_t i = 0; i < n_far_kernel_cases; i++) {
		const ProbeCase &c = far_kernel_cases[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(rep->result[i], c.expect);
		EXPECT_GE(rep->elapsed_ms[i], c.min_ms);
		EXPECT_LE(rep->elapsed_ms[i], c.max_ms);
	}
	EXPECT_EQ(rep->fds_after, rep->fds_before);
	if (rep->without_net_raw != 99) {
		EXPECT_EQ(rep->without_net_raw, -1) << "without CAP_NET_RAW";
	}
	EXPECT_EQ(rep->interrupted_result, 1);
	EXPECT_GE(rep->interrupted_ms, 500) << "interrupted waits end the probe early";
	EXPECT_LE(rep->interrupted_ms, 5000) << "interrupted waits do not count their time";
}

struct CaptureResults {
	Note note;
	int result;
	int requests; // requests for the probed address that reached the far side
	unsigned char frame[64];
	size_t frame_len;
};

TEST(ArpProbe, SendsOneBroadcastRequestInTheWireLayout)
{
	SKIP_WITHOUT_SANDBOX();
	Shared<CaptureResults> rep;
	ASSERT_TRUE(rep);
	RUN_IN_SANDBOX(rep->note, [&] {
		Topology net;
		if (int code = net.build(FarMode::capture, rep->note))
			return code;
		rep->result = arpping(ip4(unused_ip), nullptr, ip4(local_ip), local_mac, local_if, 500);
		net.wait_captured(5000);
		net.stop_far();
		uint32_t tpa = ip4(unused_ip);
		for (const auto &f : net.captured()) {
			if (f.size() < 42 || f[21] != 1 || memcmp(&f[38], &tpa, 4) != 0)
				continue;
			if (rep->requests++ == 0) {
				memcpy(rep->frame, f.data(), f.size());
				rep->frame_len = f.size();
			}
		}
		return 0;
	});
	EXPECT_EQ(rep->result, 1);
	ASSERT_EQ(rep->requests, 1);
	const unsigned char expected[60] = {
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // broadcast
		0x02, 0, 0, 0, 0, 0x01,             // source hardware address
		0x08, 0x06,                         // ARP
		0x00, 0x01, 0x08, 0x00, 6, 4,       // Ethernet, IPv4
		0x00, 0x01,                         // request
		0x02, 0, 0, 0, 0, 0x01, 10, 200, 0, 1, // sender
		0, 0, 0, 0, 0, 0, 10, 200, 0, 3,       // target
	};
	ASSERT_EQ(rep->frame_len, sizeof(expected));
	EXPECT_EQ(std::vector<unsigned char>(rep->frame, rep->frame + rep->frame_len),
		  std::vector<unsigned char>(expected, expected + sizeof(expected)));
}

struct NoiseResults {
	Note note;
	int result;
	int64_t elapsed_ms;
};

TEST(ArpProbe, FramesThatDoNotAnswerOnlyUseUpTime)
{
	struct Case {
		const char *what;
		FarMode mode;
		unsigned timeout_ms;
		int expect;
		int64_t max_ms;
	};
	// Requests for the address, replies for others and replies cut short
	// arrive every millisecond; a 42-byte reply is the shortest that counts.
	const Case cases[] = {
		{"noise only", FarMode::noise, 1000, 1, 6000},
		{"noise, then a 42-byte reply", FarMode::noise_then_answer, 8000, 0, 6000},
	};
	SKIP_WITHOUT_SANDBOX();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Shared<NoiseResults> rep;
		ASSERT_TRUE(rep);
		RUN_IN_SANDBOX(rep->note, [&] {
			Topology net;
			if (int code = net.build(c.mode, rep->note))
				return code;
			ProbeCase p{c.what, unused_ip, nullptr, local_if, local_mac, c.timeout_ms, 0, 0, 0};
			rep->result = run_case(p, &rep->elapsed_ms);
			return 0;
		});
		EXPECT_EQ(rep->result, c.expect);
		EXPECT_LE(rep->elapsed_ms, c.max_ms);
	}
}

} // namespace
