// kvela.ko in the guest: frames between user handlers and the kernel's,
// driven on the kernel side through the kvela_selftest module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kvela/frame.h>
#include <vela/vela.h>

#include "guest_util.h"
#include "burst.h"

namespace {

// Drives one netlink unit from both ends: user sockets send frames and read what comes back, while
// text commands to a debugfs file make the kernel side attach, send, count and report. frame() or
// id_list() builds the bytes, Port wraps them in an envelope, and the kernel's view is then read
// through ctl() and compared with what the sockets saw. The fixture detaches what a test attached,
// so that exact event lists can be expected in the next one. The last test needs the unit to be
// gone, so it cannot pass in the same module state as the others.
constexpr int kUnit = 30;
constexpr const char* kCtl = "/sys/kernel/debug/kvela_selftest/ctl";

// One command to the selftest module; its result line.
std::string ctl(const std::string& cmd)
{
	{
		// The inner scope closes the write side before the file is opened again for reading, so
		// the command has been handed over by the time its result is fetched.
		std::ofstream out(kCtl);
		out << cmd;
		// The stream buffers the text; without the flush, a command that the kernel rejects would
		// go unnoticed by the check below.
		out.flush();
		if (!out)
			return "write failed: " + cmd;
	}
	std::ifstream in(kCtl);
	std::string line;
	std::getline(in, line);
	return line;
}

int count_of(unsigned event)
{
	// Takes the first number of the reply only; an empty reply leaves n at -1, which no expected
	// count matches.
	std::istringstream s(ctl("count " + std::to_string(event)));
	int n = -1;
	s >> n;
	return n;
}

// Frames for the kernel handler are delivered after their send returns, in
// order: once the selftest module's own frame has been delivered, so has
// every frame that reached kvela before it.
void sync_delivery()
{
	ASSERT_EQ(ctl("sync"), "0") << "a frame to the kernel was not delivered in 60 s";
}

// The count of `event` once every frame sent so far has been delivered.
int delivered(unsigned event)
{
	sync_delivery();
	return count_of(event);
}

// Byte i is the low 8 bits of event + i, so content depends on the event as well as the position:
// pattern(300, 2) starts at 300 - 256 = 44 and gives 44, 45. Frames sent by the kernel side are
// compared with the same sequence.
std::vector<uint8_t> pattern(unsigned event, size_t len)
{
	std::vector<uint8_t> p(len);
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<uint8_t>(event + i);
	return p;
}

std::vector<uint8_t> frame(uint32_t source, uint32_t target, uint16_t event,
			   const void* data, size_t len)
{
	std::vector<uint8_t> f(MSG_FRAME_MAX + 8);
	int n = msg_frame_build(f.data(), f.size(), source, target, event, data, len);
	// A failed build gives an empty vector instead of an error.
	f.resize(n > 0 ? n : 0);
	return f;
}

// Packs the ids as consecutive 4-byte values in host byte order, the payload form of
// SYS_EVENT_LIST: {160, 0} becomes 8 bytes.
std::vector<uint8_t> id_list(std::initializer_list<uint32_t> ids)
{
	std::vector<uint8_t> p(ids.size() * 4);
	size_t i = 0;
	for (uint32_t id : ids) {
		std::memcpy(&p[i], &id, 4);
		i += 4;
	}
	return p;
}

// A datagram split at the end of its envelope. The accessors read straight from the frame's
// header, so they need a frame of at least MSG_HEADER_SIZE bytes.
struct Received {
	nlmsghdr env;
	std::vector<uint8_t> frame;	// everything behind the envelope
	uint16_t event() const { return reinterpret_cast<const msg_frame*>(frame.data())->event; }
	uint16_t len() const { return reinterpret_cast<const msg_frame*>(frame.data())->len; }
	const uint8_t* payload() const { return frame.data() + MSG_HEADER_SIZE; }
};

// A raw member of the network, bound to port `id`.
class Port {
public:
	explicit Port(uint32_t id) : id_(id)
	{
		fd_ = socket(AF_NETLINK, SOCK_RAW, kUnit);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = id;
		// bind() fails when another socket already holds the port id. The descriptor is then
		// dropped, so ok() covers both socket and bind failures.
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
			close(fd_);
			fd_ = -1;
		}
	}
	~Port()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// The destructor closes the descriptor, which also releases the port id; a copy would close it
	// twice.
	Port(const Port&) = delete;
	Port& operator=(const Port&) = delete;

	bool ok() const { return fd_ >= 0; }

	// The smallest receive buffer: a few frames fill it.
	bool shrink_receive_buffer() const
	{
		int one = 1;
		return setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &one, sizeof(one)) == 0;
	}

	// Sends `bytes` behind an envelope to port 0. The envelope's length
	// defaults to the frame's size, as the network expects.
	bool send(const std::vector<uint8_t>& bytes, std::optional<uint32_t> nl_len = {},
		  std::optional<uint32_t> nl_pid = {}) const
	{
		std::vector<uint8_t> buf(NLMSG_HDRLEN + bytes.size());
		nlmsghdr h{};
		// Ordinary netlink messages count the header in nlmsg_len; here a 40-byte frame is sent
		// with 40, not 56. The two optional arguments let a test put a wrong length or a foreign
		// sender id into an otherwise valid message.
		h.nlmsg_len = nl_len.value_or(bytes.size());
		h.nlmsg_type = MSG_NETLINK_TYPE;
		h.nlmsg_pid = nl_pid.value_or(id_);
		std::memcpy(buf.data(), &h, sizeof(h));
		std::memcpy(buf.data() + NLMSG_HDRLEN, bytes.data(), bytes.size());
		return send_raw(buf);
	}
	bool send_raw(const std::vector<uint8_t>& buf) const
	{
		// nl_pid stays 0, which addresses the kernel's socket of this unit.
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		return sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to),
			      sizeof(to)) == static_cast<ssize_t>(buf.size());
	}
	bool send_event(uint16_t event, const std::vector<uint8_t>& payload) const
	{
		return send(frame(id_, 0, event, payload.data(), payload.size()));
	}

	// Returns nullopt on a timeout, on a failed poll and on a datagram too short for an envelope;
	// callers cannot tell these apart.
	std::optional<Received> receive(int timeout_ms) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return std::nullopt;
		// The 64 spare bytes let a frame somewhat above the maximum show its real size rather than
		// be cut to a plausible one.
		std::vector<uint8_t> buf(NLMSG_HDRLEN + MSG_FRAME_MAX + 64);
		ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
		if (n < static_cast<ssize_t>(NLMSG_HDRLEN))
			return std::nullopt;
		Received r;
		std::memcpy(&r.env, buf.data(), sizeof(r.env));
		r.frame.assign(buf.begin() + NLMSG_HDRLEN, buf.begin() + n);
		return r;
	}
	void drain() const
	{
		while (receive(0)) {
		}
	}

private:
	uint32_t id_;
	int fd_ = -1;
};

// The kernel's event list as a hello from `port` brings it back; empty when
// no answer comes within `wait_ms` (a kernel without events says nothing).
std::optional<std::vector<uint32_t>> kernel_list(const Port& port, int wait_ms = 10000)
{
	port.drain();
	if (!port.send_event(SYS_EVENT_HELLO, {}))
		return std::nullopt;
	for (;;) {
		auto r = port.receive(wait_ms);
		if (!r)
			return std::vector<uint32_t>{};	// no reply: no events
		if (r->env.nlmsg_pid != 0 || r->event() != SYS_EVENT_LIST)
			continue;
		std::vector<uint32_t> ids(r->len() / 4);
		std::memcpy(ids.data(), r->payload(), ids.size() * 4);
		return ids;
	}
}

// The kernel log from the moment of construction on.
class KernelLog {
public:
	KernelLog()
	{
		fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
		if (fd_ >= 0)
			lseek(fd_, 0, SEEK_END);
	}
	~KernelLog()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	KernelLog(const KernelLog&) = delete;
	KernelLog& operator=(const KernelLog&) = delete;

	bool ok() const { return fd_ >= 0; }

	// The messages logged since the last call.
	std::vector<std::string> fresh()
	{
		std::vector<std::string> lines;
		char rec[8192];
		ssize_t n;
		while ((n = read(fd_, rec, sizeof(rec) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
			if (n <= 0)
				continue;	// overwritten before we read it
			rec[n] = 0;
			const char* text = std::strchr(rec, ';');
			std::string line = text ? text + 1 : rec;
			line = line.substr(0, line.find('\n'));
			lines.push_back(line);
		}
		return lines;
	}

private:
	int fd_ = -1;
};

int lines_with(const std::vector<std::string>& lines, const char* what)
{
	return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
		return l.find(what) != std::string::npos;
	});
}

// What a kernel splat starts with.
std::string first_splat(const std::vector<std::string>& lines)
{
	static const char* const marks[] = {"BUG:", "Oops", "general protection", "WARNING:",
					    "KASAN", "INFO: task", "possible recursive locking",
					    "circular locking", "Call Trace"};
	for (const std::string& l : lines)
		for (const char* m : marks)
			if (l.find(m) != std::string::npos)
				return l;
	return "";
}

// Remembers attached events so that TearDown can undo them even when a test stops at a failed
// assertion.
class KvelaLoaded : public ::testing::Test {
protected:
	void attach(unsigned event)
	{
		// ASSERT returns from this helper only: after a failure the event is not recorded for
		// detaching, and the test body goes on.
		ASSERT_EQ(ctl("attach " + std::to_string(event)), "0");
		attached_.push_back(event);
	}
	void TearDown() override
	{
		for (unsigned e : attached_)
			EXPECT_EQ(ctl("detach " + std::to_string(e)), "0");
		EXPECT_EQ(ctl("count 0"), "0 0 0") << "bad payloads or nested callbacks";
	}
	std::vector<unsigned> attached_;
};

TEST_F(KvelaLoaded, HelloGetsTheKernelEventListInTableOrder)
{
	// 227 shares the bucket of 100 and, newer, comes first in it.
	attach(100);
	attach(227);
	attach(200);
	Port p(6001);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(SYS_EVENT_HELLO, {}));
	auto r = p.receive(10000);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->env.nlmsg_len, r->frame.size()) << "nlmsg_len carries the frame alone";
	EXPECT_EQ(r->env.nlmsg_type, MSG_NETLINK_TYPE);
	EXPECT_EQ(r->env.nlmsg_pid, 0u);
	EXPECT_EQ(msg_frame_check(r->frame.data(), r->frame.size()), 0);
	auto* f = reinterpret_cast<const msg_frame*>(r->frame.data());
	EXPECT_EQ(f->source, 0u);
	EXPECT_EQ(f->target, 6001u);
	EXPECT_EQ(f->event, SYS_EVENT_LIST);
	EXPECT_EQ(r->payload() + r->len() - r->frame.data() + MSG_CHECK_SIZE, r->frame.size());
	std::vector<uint32_t> ids(r->len() / 4);
	std::memcpy(ids.data(), r->payload(), ids.size() * 4);
	EXPECT_EQ(ids, (std::vector<uint32_t>{200, 227, 100}));
	EXPECT_FALSE(p.receive(300)) << "one reply only";
}

struct Seen {
	std::vector<uint8_t> payload;
	uint32_t sender = 0;
	int frames = 0;
};
// Global because record() is a plain function and gets no context of its own; a test must reset it
// before use.
Seen seen;

int record(struct vela_handler*, const void* data, uint32_t len, uint32_t sender)
{
	auto* p = static_cast<const uint8_t*>(data);
	seen.payload.assign(p, p + len);
	seen.sender = sender;
	seen.frames++;
	return 0;
}

// Runs the handler's receive until `frames` frames reached the callback, or
// (frames 0) until nothing more arrives.
bool pump(vela_handler* h, int frames)
{
	// The frame count is cumulative since `seen` was reset: pump(h, 1) followed by pump(h, 2)
	// waits for one more frame, not two. Twenty rounds of 200 ms bound the wait to about 4 s.
	// Several rounds may be needed because a received frame, such as an event list, need not reach
	// the callback.
	for (int i = 0; i < 20 && (!frames || seen.frames < frames); i++) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, frames ? 200 : 300) != 1) {
			if (!frames)
				break;
			continue;
		}
		vela_receive(h);
	}
	// With frames 0 this is always true, so the result means something only for a positive count.
	return seen.frames >= frames;
}

TEST_F(KvelaLoaded, LibvelaHandlerAndKernelExchangeEvents)
{
	attach(110);
	seen = {};
	vela_handler* h = vela_create_handler(6002);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(vela_attach_event(h, 150, record), 0);
	// The hello's answer tells the handler that the kernel wants 110.
	pump(h, 0);
	auto data = pattern(110, 33);
	EXPECT_EQ(vela_send(h, 110, data.data(), data.size()), 0);
	EXPECT_EQ(delivered(110), 1) << "the kernel's list from the hello reached libvela";
	EXPECT_EQ(ctl("last"), "110 33 6002");

	// The handler's list (150) is stored: the kernel's sends reach it.
	EXPECT_EQ(ctl("send 150 40"), "0");
	ASSERT_TRUE(pump(h, 1));
	EXPECT_EQ(seen.payload, pattern(150, 40));
	EXPECT_EQ(seen.sender, 0u);
	EXPECT_EQ(ctl("sendto 150 6002 5"), "0");
	ASSERT_TRUE(pump(h, 2));
	EXPECT_EQ(seen.payload, pattern(150, 5));
	EXPECT_EQ(ctl("send 151 5"), "0") << "nobody subscribes: nothing sent, no error";
	vela_destroy_handler(h);
}

int who_rc;
vela_sender who;

int record_who(struct vela_handler* h, const void* data, uint32_t len, uint32_t sender)
{
	who_rc = vela_current_sender(h, &who);
	return record(h, data, len, sender);
}

// On this unit too a callback learns who sent the frame: a process of user
// 1000 over a bare socket, and the kernel's handler.
TEST_F(KvelaLoaded, CallbacksLearnTheSendersCredentials)
{
	seen = {};
	vela_handler* h = vela_create_handler(6005);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(vela_attach_event(h, 152, record_who), 0);
	pump(h, 0);
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0)
			_exit(1);
		int fd = socket(AF_NETLINK, SOCK_RAW, kUnit);
		sockaddr_nl me{};
		me.nl_family = AF_NETLINK;
		me.nl_pid = 6006;
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0)
			_exit(2);
		auto f = frame(6006, 6005, 152, "ab", 2);
		std::vector<uint8_t> buf(NLMSG_HDRLEN + f.size());
		nlmsghdr env{};
		env.nlmsg_len = f.size();
		env.nlmsg_type = MSG_NETLINK_TYPE;
		env.nlmsg_pid = 6006;
		std::memcpy(buf.data(), &env, sizeof(env));
		std::memcpy(buf.data() + NLMSG_HDRLEN, f.data(), f.size());
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		to.nl_pid = 6005;
		_exit(sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to),
			     sizeof(to)) == static_cast<ssize_t>(buf.size())
			      ? 0
			      : 3);
	}
	int status = -1;
	waitpid(child, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	ASSERT_TRUE(pump(h, 1));
	EXPECT_EQ(seen.sender, 6006u);
	EXPECT_EQ(who_rc, 0);
	EXPECT_EQ(who.pid, child);
	EXPECT_EQ(who.uid, 1000u);
	EXPECT_EQ(who.gid, 1000u);

	EXPECT_EQ(ctl("sendto 152 6005 5"), "0");
	ASSERT_TRUE(pump(h, 2));
	EXPECT_EQ(seen.sender, 0u);
	vela_sender outside{};
	EXPECT_EQ(vela_current_sender(h, &outside), -1);
	vela_destroy_handler(h);
}

TEST_F(KvelaLoaded, SubscriberListsReplaceRefuseAndLeave)
{
	Port p(6003);
	ASSERT_TRUE(p.ok());
	auto arrives = [&](unsigned event) {
		sync_delivery();	// the list or goodbye sent before
		p.drain();
		if (ctl("send " + std::to_string(event) + " 8") != "0")
			return false;
		auto r = p.receive(300);
		return r && r->event() == event && r->len() == 8;
	};
	ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, id_list({160})));
	EXPECT_TRUE(arrives(160));
	ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, id_list({161})));
	EXPECT_FALSE(arrives(160)) << "a new list replaces the old";
	EXPECT_TRUE(arrives(161));
	ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, id_list({160, 0})));
	EXPECT_FALSE(arrives(160)) << "a list holding 0 is refused";
	EXPECT_TRUE(arrives(161));
	ASSERT_TRUE(p.send_event(SYS_EVENT_BYE, {}));
	EXPECT_FALSE(arrives(161)) << "goodbye removes the subscriber";
}

long unreclaimable_slab_kib()
{
	std::ifstream in("/proc/meminfo");
	std::string key;
	long value = -1;
	// Reads the name and number, then skips the rest of the line, so lines with and without a unit
	// both parse. The result is -1 if the entry is not found.
	while (in >> key >> value)
		if (key == "SUnreclaim:")
			return value;
		else
			in.ignore(1 << 10, '\n');
	return -1;
}

// Each sender announces a full list (8 KiB kept per entry) and ends without
// a goodbye. The kernel forgets each as netlink releases its port: memory
// stays flat, and a newcomer still finds room in the table afterwards.
TEST_F(KvelaLoaded, TenThousandSendersGoneWithoutGoodbyeLeaveNothingBehind)
{
	std::vector<uint32_t> many(MSG_MAX_PAYLOAD / 4);
	for (size_t i = 0; i < many.size(); i++)
		many[i] = 40000 + i;
	std::vector<uint8_t> list(many.size() * 4);
	std::memcpy(list.data(), many.data(), list.size());

	long before = unreclaimable_slab_kib();
	ASSERT_GT(before, 0);
	long peak = before;
	for (uint32_t i = 0; i < 10000; i++) {
		Port p(300000 + i);
		ASSERT_TRUE(p.ok()) << i;
		ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, list)) << i;
		if (i % 500 == 0)
			peak = std::max(peak, unreclaimable_slab_kib());
	}
	std::printf("unreclaimable slab: %ld KiB before, %ld KiB at most during, %ld KiB after\n",
		    before, peak, unreclaimable_slab_kib());
	// Without the release notifier the ceiling alone would hold 256 such
	// entries (2 MiB); without either, 10,000 (80 MiB). A kernel with its
	// checkers on holds freed memory back for a while (KASAN's quarantine):
	// there kmemleak judges what stays behind, not this count.
	if (!std::getenv("QEMU_TEST_CHECKERS")) {
		EXPECT_LT(peak - before, 16 * 1024);
	}

	Port late(6010);
	ASSERT_TRUE(late.ok());
	ASSERT_TRUE(late.send_event(SYS_EVENT_LIST, id_list({162})));
	bool reached = false;
	// The releases are forgotten by a work item: allow it time on a slow guest.
	for (int tries = 0; tries < 300 && !reached; tries++) {
		late.drain();
		ASSERT_TRUE(late.send_event(SYS_EVENT_LIST, id_list({162})));
		ASSERT_EQ(ctl("send 162 8"), "0");
		auto r = late.receive(100);
		reached = r && r->event() == 162;
	}
	EXPECT_TRUE(reached) << "the table is still full of vanished senders";
	ASSERT_TRUE(late.send_event(SYS_EVENT_BYE, {}));
}

TEST_F(KvelaLoaded, PushLogReachesTheMonitorOnceEvent34IsAnnounced)
{
	Port monitor(5000);
	Port announcer(6004);
	ASSERT_TRUE(monitor.ok());
	ASSERT_TRUE(announcer.ok());
	EXPECT_EQ(ctl("pushlog 3 20"), "0");
	EXPECT_FALSE(monitor.receive(300)) << "nobody announced 34 yet";

	ASSERT_TRUE(announcer.send_event(SYS_EVENT_LIST, id_list({34})));
	sync_delivery();
	time_t before = time(nullptr);
	EXPECT_EQ(ctl("pushlog 3 200"), "0");
	auto r = monitor.receive(2000);
	ASSERT_TRUE(r);
	EXPECT_FALSE(announcer.receive(100)) << "the record goes to 5000 only";
	EXPECT_EQ(msg_frame_check(r->frame.data(), r->frame.size()), 0);
	ASSERT_EQ(r->event(), MSG_EVENT_LOG_RECORD);
	ASSERT_EQ(r->len(), 204);
	const uint8_t* rec = r->payload();
	int32_t level, line, when;
	std::memcpy(&level, rec, 4);
	std::memcpy(&line, rec + 4, 4);
	std::memcpy(&when, rec + 8, 4);
	EXPECT_EQ(level, 3);
	EXPECT_EQ(line, 4242);
	EXPECT_LE(std::abs(when - static_cast<int32_t>(before)), 5);
	EXPECT_STREQ(reinterpret_cast<const char*>(rec + 12), "selftest_pushlog");
	std::string text(reinterpret_cast<const char*>(rec + 44));
	std::string want;
	for (int i = 0; i < 158; i++)
		want += static_cast<char>('a' + i % 26);
	EXPECT_EQ(text, want) << "cut to 158 characters";
	for (int i = 44 + 158; i < 204; i++)
		EXPECT_EQ(rec[i], 0) << "byte " << i;

	ASSERT_TRUE(announcer.send_event(SYS_EVENT_BYE, {}));
	sync_delivery();
	EXPECT_EQ(ctl("pushlog 3 20"), "0");
	EXPECT_FALSE(monitor.receive(300));
}

// 255 libvela members in processes of their own join in one instant beside
// the kernel's handler: the kernel's answers overflow their queues, theirs
// overflow one another's. Every member still learns every other, the kernel's
// event reaches all of them, and the kernel's table keeps its ceiling.
TEST_F(KvelaLoaded, TwoHundredFiftyFiveJoiningAtOnceAllLearnEachOther)
{
	// Their hellos keep netlink's table busy with broadcasts, so 255 binds
	// wait on it in turn: under emulation the debug kernel makes the last
	// wait longer than its hung-task limit, a report without a fault.
	if (getenv("QEMU_TEST_CHECKERS"))
		GTEST_SKIP() << "255 members at once outwait the debug kernel's hung-task limit";
	attach(40);
	constexpr int n = 255;
	burst::Crowd crowd(n, 20000, 40);
	ASSERT_EQ(crowd.forked(), n);
	burst::Outcome o = crowd.release(180000, [] { return true; });
	std::printf("%d handlers joined at once: %d knew all %d others, the last after %.0f ms "
		    "(median %.0f ms)\n",
		    n, o.complete, n - 1, o.slowest_ms, o.median_ms);
	for (auto& lines : {o.failures, o.waiting})
		for (auto& line : lines)
			std::printf("member: %s\n", line.c_str());
	EXPECT_EQ(o.created, n);
	EXPECT_EQ(o.complete, n);

	// The kernel's events reach every one of them. A queue still full of
	// late repair traffic may refuse one copy (the send says -1): a later
	// send reaches that member too.
	int reached = 0, sends = 0;
	for (; sends < 30 && reached < n; sends++) {
		ctl("send 40 4");
		reached = crowd.wait_heard(0, 2000);
	}
	std::printf("events from the kernel reached %d of %d after %d sends\n", reached, n, sends);
	EXPECT_EQ(reached, n);

	// The kernel holds the 255; one more fits, the next does not.
	Port fits(6020), over(6021);
	ASSERT_TRUE(fits.ok() && over.ok());
	auto reaches = [&](const Port& p) {
		p.drain();
		if (!p.send_event(SYS_EVENT_LIST, id_list({41})))
			return false;
		// The kernel takes the list in its own time.
		sync_delivery();
		if (ctl("send 41 8") != "0")
			return false;
		for (;;) {
			auto r = p.receive(1000);
			if (!r)
				return false;
			if (r->event() == 41)
				return true;
		}
	};
	EXPECT_TRUE(reaches(fits));
	bool kept = reaches(over);
	std::printf("the kernel's table with 256 others: the 257th %s\n", kept ? "was kept" : "was refused");
	EXPECT_FALSE(kept);
	fits.send_event(SYS_EVENT_BYE, {});
	EXPECT_EQ(crowd.end(), n);
}

TEST(KvelaApi, TimeDebugAndGuards)
{
	// The conversion adds a fixed 8 hours in unsigned 32-bit arithmetic, with the month counted
	// from 0 and the year from 1900. For 4294967295 the sum wraps to 28799, which is 07:59:59 on 1
	// January 1970; 4294938000 gives 4294966800, just below the wrap, and lands in 2106.
	struct Case {
		const char* secs;
		const char* tm;	// sec min hour mday mon year
	} cases[] = {
		{"0", "0 0 8 1 0 70"},
		{"-28800", "0 0 0 1 0 70"},
		{"1700000000", "20 13 6 15 10 123"},
		{"2147483647", "7 14 11 19 0 138"},	// past 2^31 once 8 h are added
		{"4294938000", "0 20 6 7 1 206"},
		{"4294967295", "59 59 7 1 0 70"},	// the 32-bit sum wraps
	};
	for (const Case& c : cases)
		EXPECT_EQ(ctl(std::string("localtime ") + c.secs), c.tm) << c.secs;
	EXPECT_EQ(ctl("localtime null"), "null");

	std::istringstream t(ctl("time"));
	// Starting at -1 makes a reply with fewer than three numbers fail, even though r and stored
	// would agree at 0.
	long r = 0, stored = 0, null_result = -1;
	t >> r >> stored >> null_result;
	EXPECT_EQ(r, stored);
	EXPECT_EQ(null_result, 0);
	EXPECT_LE(std::labs(r - static_cast<long>(time(nullptr))), 5);

	EXPECT_EQ(ctl("debug"), "0");
	EXPECT_EQ(ctl("fd"), "1");
	EXPECT_EQ(ctl("recv 0"), "-1") << "not socket 0";
	EXPECT_EQ(ctl("recv 1"), "-6") << "nothing pending outside the input function";
	EXPECT_EQ(ctl("refused"), "0");
}

TEST_F(KvelaLoaded, MalformedFramesAreDropped)
{
	attach(120);
	Port p(6005);
	ASSERT_TRUE(p.ok());
	const auto data = pattern(120, 16);
	const auto good = frame(6005, 0, 120, data.data(), data.size());
	auto altered = [&](size_t at) {
		auto f = good;
		f[at] ^= 0x01;
		return f;
	};
	struct Case {
		const char* what;
		std::vector<uint8_t> bytes;
		std::optional<uint32_t> nl_len;
		std::optional<uint32_t> nl_pid;
		bool delivered;
	};
	auto padded = good;
	padded.resize(MSG_FRAME_MAX + 100);
	const Case cases[] = {
		{"valid", good, {}, {}, true},
		{"check value altered", altered(good.size() - 2), {}, {}, false},
		{"payload altered", altered(MSG_HEADER_SIZE + 3), {}, {}, false},
		{"magic altered", altered(0), {}, {}, false},
		{"nlmsg_len above 8216", padded, MSG_FRAME_MAX + 1, {}, false},
		{"nlmsg_len beyond the data", good, static_cast<uint32_t>(good.size() + 4), {}, false},
		{"nlmsg_len short of the frame", good, static_cast<uint32_t>(good.size() - 1), {}, false},
		{"sender id of another port", good, {}, 5000u, false},
		{"valid again", good, {}, {}, true},
	};
	int expect = 0;
	for (const Case& c : cases) {
		ASSERT_TRUE(p.send(c.bytes, c.nl_len, c.nl_pid)) << c.what;
		expect += c.delivered;
		EXPECT_EQ(delivered(120), expect) << c.what;
	}

	// Twelve bytes: too short even for an envelope, ignored.
	std::vector<uint8_t> twelve(good.begin(), good.begin() + 12);
	EXPECT_TRUE(p.send_raw(twelve));
	EXPECT_EQ(delivered(120), expect);
	// The kernel handler still answers.
	auto ids = kernel_list(p);
	ASSERT_TRUE(ids);
	EXPECT_EQ(*ids, (std::vector<uint32_t>{120}));
}

TEST_F(KvelaLoaded, SelfSendFromACallbackIsDeliveredAfterIt)
{
	attach(300);
	attach(301);
	ASSERT_EQ(ctl("chain 300 301"), "0");
	EXPECT_EQ(ctl("send 300 4"), "0");
	// 301 is sent while 300 is delivered: it comes after the sync frame.
	EXPECT_TRUE(guest::wait_for([] { return count_of(301) == 1; }));
	EXPECT_EQ(delivered(300), 1);
	EXPECT_EQ(delivered(301), 1);
	// The same from a frame that a user handler sent.
	Port p(6006);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(300, pattern(300, 2)));
	EXPECT_TRUE(guest::wait_for([] { return count_of(301) == 2; }));
	EXPECT_EQ(delivered(301), 2);
	EXPECT_EQ(ctl("chained"), "0");
	EXPECT_EQ(ctl("chain 0 0"), "0");
}

TEST_F(KvelaLoaded, KernelThreadsAndUserSendersAtOnce)
{
	attach(130);
	constexpr int kSenders = 3;
	std::atomic<bool> stop{false};
	std::atomic<int> sent{0}, failed{0};
	std::vector<std::thread> users;
	for (int s = 0; s < kSenders; s++) {
		users.emplace_back([&, s] {
			Port p(6100 + s);
			if (!p.ok()) {
				failed++;
				return;
			}
			const auto data = pattern(130, 24);
			for (int i = 0; !stop; i++) {
				if (p.send_event(130, data))
					sent++;
				else
					failed++;
				if (i % 10 == 0) {
					// Lists and hellos change and read the kernel's tables.
					p.send_event(SYS_EVENT_LIST, id_list({static_cast<uint32_t>(7000 + s)}));
					p.send_event(SYS_EVENT_HELLO, {});
					p.drain();
				}
			}
			p.send_event(SYS_EVENT_BYE, {});
		});
	}
	std::string r = ctl("stress 4 1000");
	stop = true;
	for (auto& t : users)
		t.join();
	EXPECT_EQ(r.substr(0, 3), "ok ") << r;
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(delivered(130), sent.load()) << "every user frame dispatched once";

	// The tables are whole: exactly the events attached here are left.
	Port p(6007);
	ASSERT_TRUE(p.ok());
	auto ids = kernel_list(p);
	ASSERT_TRUE(ids);
	EXPECT_EQ(*ids, (std::vector<uint32_t>{130}));
}

double ms_since(double start)
{
	return (guest::now_s() - start) * 1000;
}

// A callback that sends its own event: each delivery would send the next
// for ever. The chain ends at its bound, no sender waits for it, and other
// frames keep flowing while it runs.
TEST_F(KvelaLoaded, SelfSendingCallbackChainEndsAndTrafficFlows)
{
	constexpr int kChainMax = 16;	// MSG_SELF_CHAIN_MAX of kvela.h
	attach(150);
	attach(151);
	ASSERT_EQ(ctl("chain 150 150"), "0");
	Port p(6011);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, id_list({152})));
	// The kernel takes the list in its own time; it must know the port
	// before it sends 152.
	sync_delivery();
	KernelLog log;
	ASSERT_TRUE(log.ok());

	double start = guest::now_s();
	EXPECT_EQ(ctl("send 150 1"), "0");
	double kernel_send_ms = ms_since(start);
	start = guest::now_s();
	ASSERT_TRUE(p.send_event(150, pattern(150, 1)));
	double user_send_ms = ms_since(start);
	// Meanwhile: frames to the kernel, and from it.
	for (int i = 0; i < 5; i++)
		ASSERT_TRUE(p.send_event(151, pattern(151, 3)));
	EXPECT_EQ(ctl("send 152 4"), "0");
	auto r = p.receive(5000);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->event(), 152);

	const int bound = 2 * (1 + kChainMax);
	EXPECT_TRUE(guest::wait_for([&] { return count_of(150) >= bound; }));
	EXPECT_EQ(delivered(150), bound) << "each chain stops at its bound";
	EXPECT_EQ(delivered(150), bound) << "and stays stopped";
	EXPECT_EQ(count_of(151), 5);
	EXPECT_EQ(ctl("chained"), "2") << "the send beyond the bound was refused, once per chain";
	auto lines = log.fresh();
	EXPECT_GE(lines_with(lines, "self-delivery chain cut after 17 frames"), 1) << "the cut is logged";
	EXPECT_EQ(first_splat(lines), "");
	std::printf("self-sending event: 2 frames gave %d deliveries; kernel send %.1f ms, "
		    "user sendto %.1f ms\n", count_of(150), kernel_send_ms, user_send_ms);
	EXPECT_EQ(ctl("chain 0 0"), "0");
	ASSERT_TRUE(p.send_event(SYS_EVENT_BYE, {}));
}

// While a callback runs, senders do not wait for it and the kernel's other
// functions work; a detach returns only once the callback has returned.
TEST_F(KvelaLoaded, RunningCallbackBlocksNobodyButItsDetach)
{
	attach(176);
	ASSERT_EQ(ctl("hold 175"), "0");
	Port p(6016);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(SYS_EVENT_LIST, id_list({177})));
	sync_delivery();

	ASSERT_TRUE(p.send_event(175, {}));
	ASSERT_TRUE(guest::wait_for([] { return ctl("held") == "1"; }));
	ASSERT_TRUE(p.send_event(176, pattern(176, 2))) << "a user sender";
	EXPECT_EQ(ctl("send 177 4"), "0") << "a kernel sender";
	auto r = p.receive(10000);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->event(), 177);
	EXPECT_EQ(ctl("pushlog 3 10"), "0");

	std::atomic<bool> returned{false};
	std::string detach;
	std::thread t([&] {
		detach = ctl("unhold");
		returned = true;
	});
	// A detach that returned now would leave its callback running.
	EXPECT_FALSE(guest::wait_for([&] { return returned.load(); }, 0.5));
	EXPECT_TRUE(guest::put(kCtl, "release"));
	t.join();
	EXPECT_EQ(detach, "0 2") << "detach returned with the callback still waiting";
	EXPECT_EQ(delivered(176), 1) << "the frame queued behind the callback";
}

// An unprivileged process floods the kernel handler while its delivery is
// held up by a callback: the queue stays bounded, so does the memory, and each
// flooding sendto waits at most about a second.
TEST_F(KvelaLoaded, UnprivilegedFloodWhileDeliveryIsHeldStaysBounded)
{
	// A few frames more than kvela queues (256): each of those waits a second.
	constexpr int kThreads = 4, kEach = 66, kLen = 1024;
	attach(179);
	ASSERT_EQ(ctl("hold 178"), "0");
	Port p(6017);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(178, {}));
	ASSERT_TRUE(guest::wait_for([] { return ctl("held") == "1"; }));
	long before = unreclaimable_slab_kib();

	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(out[0]);
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		std::atomic<int> sent{0};
		std::atomic<long> longest_us{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++) {
			threads.emplace_back([&, t] {
				Port flood(9100 + t);
				const auto data = pattern(179, kLen);
				for (int i = 0; flood.ok() && i < kEach; i++) {
					double start = guest::now_s();
					sent += flood.send_event(179, data);
					long us = (guest::now_s() - start) * 1e6;
					long seen = longest_us;
					while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {
					}
				}
			});
		}
		for (auto& t : threads)
			t.join();
		long result[2] = {sent.load(), longest_us.load()};
		_exit(write(out[1], result, sizeof(result)) == sizeof(result) ? 0 : 3);
	}
	close(out[1]);
	int status = -1;
	bool ended = guest::wait_for([&] { return waitpid(child, &status, WNOHANG) == child; }, 120);
	if (!ended) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
	long during = unreclaimable_slab_kib();
	long result[2] = {-1, -1};
	bool got = read(out[0], result, sizeof(result)) == sizeof(result);
	close(out[0]);
	EXPECT_TRUE(guest::put(kCtl, "release"));
	EXPECT_EQ(ctl("unhold"), "0 2");
	int delivered_frames = delivered(179);

	ASSERT_TRUE(ended) << "the flood did not end in 120 s";
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flooder status " << status;
	ASSERT_TRUE(got);
	std::printf("unprivileged flood of %ld frames (%d bytes) while delivery was held: "
		    "%d delivered, %ld dropped, longest sendto %.0f ms, slab %+ld KiB\n",
		    result[0], kLen, delivered_frames, result[0] - delivered_frames,
		    result[1] / 1000.0, during - before);
	EXPECT_EQ(result[0], kThreads * kEach) << "every sendto succeeded";
	EXPECT_GT(delivered_frames, 0);
	EXPECT_LT(delivered_frames, kThreads * kEach) << "the queue was never full";
	EXPECT_LT(result[1], 10 * 1000 * 1000) << "a sender was held for long";
	EXPECT_LT(during - before, 16 * 1024);
}

// Subscribers that never read (as many as the kernel keeps) fail every
// unicast once their buffers are full; the console gets a few lines, not one
// per failed unicast, and a send costs the unicasts alone.
TEST_F(KvelaLoaded, SilentSubscribersDoNotFloodTheConsole)
{
	constexpr int kSilent = 256, kSends = 20;
	std::vector<std::unique_ptr<Port>> silent;
	for (int i = 0; i < kSilent; i++) {
		silent.push_back(std::make_unique<Port>(8000 + i));
		ASSERT_TRUE(silent.back()->ok()) << i;
		ASSERT_TRUE(silent.back()->shrink_receive_buffer()) << i;
		ASSERT_TRUE(silent.back()->send_event(SYS_EVENT_LIST, id_list({170})));
	}
	sync_delivery();

	KernelLog log;
	ASSERT_TRUE(log.ok());
	int refused = 0;
	double start = guest::now_s();
	for (int i = 0; i < kSends; i++)
		refused += ctl("send 170 64") != "0";
	double per_send_ms = ms_since(start) / kSends;
	auto lines = log.fresh();
	int errors = lines_with(lines, "| error");
	std::printf("%d silent subscribers, %d kernel sends (%d reported a failure): "
		    "%d error lines, %d suppressed notes, %.2f ms per send\n",
		    kSilent, kSends, refused, errors, lines_with(lines, "suppressed"),
		    per_send_ms);
	EXPECT_GT(refused, 0) << "the full buffers were never reached";
	EXPECT_LE(errors, 30) << "one line per failed unicast";
	EXPECT_EQ(first_splat(lines), "");
}

// A module that goes without detaching its callback, as a faulty one would;
// kvela_guest.sh unloads the selftest module between the two halves.
TEST(KvelaModuleGone, LeavesACallbackAttached)
{
	ASSERT_EQ(ctl("abandon 140"), "0");
	Port p(6013);
	ASSERT_TRUE(p.ok());
	auto ids = kernel_list(p);
	ASSERT_TRUE(ids);
	EXPECT_EQ(*ids, (std::vector<uint32_t>{140}));
}

TEST(KvelaModuleGone, FramesOfItsEventFindNoCallback)
{
	KernelLog log;
	ASSERT_TRUE(log.ok());
	Port p(6014);
	ASSERT_TRUE(p.ok());
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(p.send_event(140, pattern(140, 8)));
	// No events left to list: the hello goes unanswered, but it is
	// dispatched after the three frames.
	auto ids = kernel_list(p, 2000);
	ASSERT_TRUE(ids);
	EXPECT_TRUE(ids->empty());
	EXPECT_EQ(first_splat(log.fresh()), "");
}

// Run after each load of the selftest module: it works, and what an earlier
// instance attached is gone.
TEST(KvelaModuleGone, ReloadedModuleWorks)
{
	EXPECT_EQ(ctl("attach 141"), "0");
	Port p(6015);
	ASSERT_TRUE(p.ok());
	auto ids = kernel_list(p);
	ASSERT_TRUE(ids);
	EXPECT_EQ(*ids, (std::vector<uint32_t>{141}));
	ASSERT_TRUE(p.send_event(141, pattern(141, 4)));
	EXPECT_EQ(delivered(141), 1);
	EXPECT_EQ(ctl("stress 2 50").substr(0, 3), "ok ");
	// Left attached on purpose: unloading detaches it.
}

// After an unload: no thread the selftest module started is left.
TEST(KvelaModuleGone, NoSelftestThreadsLeft)
{
	DIR* d = opendir("/proc");
	ASSERT_NE(d, nullptr);
	std::vector<std::string> left;
	while (dirent* e = readdir(d)) {
		std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
		std::string name;
		if (std::getline(comm, name) && name.rfind("kvela_stress", 0) == 0)
			left.push_back(name);
	}
	closedir(d);
	EXPECT_TRUE(left.empty()) << left.size() << " threads, the first " << left[0];
}

TEST(KvelaUnloaded, SocketIsReleased)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, kUnit);
	// Saved at once, because close() may overwrite errno.
	int err = errno;
	if (fd >= 0)
		close(fd);
	EXPECT_LT(fd, 0) << "unit 30 still served";
	EXPECT_EQ(err, EPROTONOSUPPORT);
}

}  // namespace
