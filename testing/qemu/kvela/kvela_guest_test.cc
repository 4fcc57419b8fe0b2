// kvela.ko in the guest: frames between user handlers and the kernel's,
// driven on the kernel side through the kvela_selftest module.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kvela/frame.h>
#include <vela/vela.h>

namespace {

constexpr int kUnit = 30;
constexpr const char* kCtl = "/sys/kernel/debug/kvela_selftest/ctl";

// One command to the selftest module; its result line.
std::string ctl(const std::string& cmd)
{
	{
		std::ofstream out(kCtl);
		out << cmd;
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
	std::istringstream s(ctl("count " + std::to_string(event)));
	int n = -1;
	s >> n;
	return n;
}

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
	f.resize(n > 0 ? n : 0);
	return f;
}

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
	Port(const Port&) = delete;
	Port& operator=(const Port&) = delete;

	bool ok() const { return fd_ >= 0; }

	// Sends `bytes` behind an envelope to port 0. The envelope's length
	// defaults to the frame's size, as the network expects.
	bool send(const std::vector<uint8_t>& bytes, std::optional<uint32_t> nl_len = {},
		  std::optional<uint32_t> nl_pid = {}) const
	{
		std::vector<uint8_t> buf(NLMSG_HDRLEN + bytes.size());
		nlmsghdr h{};
		h.nlmsg_len = nl_len.value_or(bytes.size());
		h.nlmsg_type = MSG_NETLINK_TYPE;
		h.nlmsg_pid = nl_pid.value_or(id_);
		std::memcpy(buf.data(), &h, sizeof(h));
		std::memcpy(buf.data() + NLMSG_HDRLEN, bytes.data(), bytes.size());
		return send_raw(buf);
	}
	bool send_raw(const std::vector<uint8_t>& buf) const
	{
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		return sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to),
			      sizeof(to)) == static_cast<ssize_t>(buf.size());
	}
	bool send_event(uint16_t event, const std::vector<uint8_t>& payload) const
	{
		return send(frame(id_, 0, event, payload.data(), payload.size()));
	}

	std::optional<Received> receive(int timeout_ms) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return std::nullopt;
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

// The kernel's event list as a hello from `port` brings it back.
std::optional<std::vector<uint32_t>> kernel_list(const Port& port)
{
	port.drain();
	if (!port.send_event(SYS_EVENT_HELLO, {}))
		return std::nullopt;
	for (;;) {
		auto r = port.receive(2000);
		if (!r)
			return std::vector<uint32_t>{};	// no reply: no events
		if (r->env.nlmsg_pid != 0 || r->event() != SYS_EVENT_LIST)
			continue;
		std::vector<uint32_t> ids(r->len() / 4);
		std::memcpy(ids.data(), r->payload(), ids.size() * 4);
		return ids;
	}
}

class KvelaLoaded : public ::testing::Test {
protected:
	void attach(unsigned event)
	{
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
	auto r = p.receive(2000);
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
	for (int i = 0; i < 20 && (!frames || seen.frames < frames); i++) {
		pollfd p{vela_get_sockfd(h), POLLIN, 0};
		if (poll(&p, 1, frames ? 200 : 300) != 1) {
			if (!frames)
				break;
			continue;
		}
		vela_receive(h);
	}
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
	EXPECT_EQ(count_of(110), 1) << "the kernel's list from the hello reached libvela";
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

TEST_F(KvelaLoaded, SubscriberListsReplaceRefuseAndLeave)
{
	Port p(6003);
	ASSERT_TRUE(p.ok());
	auto arrives = [&](unsigned event) {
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
	EXPECT_EQ(ctl("pushlog 3 20"), "0");
	EXPECT_FALSE(monitor.receive(300));
}

TEST(KvelaApi, TimeDebugAndGuards)
{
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
		EXPECT_EQ(count_of(120), expect) << c.what;
	}

	// Twelve bytes: too short even for an envelope, ignored.
	std::vector<uint8_t> twelve(good.begin(), good.begin() + 12);
	EXPECT_TRUE(p.send_raw(twelve));
	EXPECT_EQ(count_of(120), expect);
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
	EXPECT_EQ(count_of(300), 1);
	EXPECT_EQ(count_of(301), 1);
	// The same from a frame that a user handler sent.
	Port p(6006);
	ASSERT_TRUE(p.ok());
	ASSERT_TRUE(p.send_event(300, pattern(300, 2)));
	EXPECT_EQ(count_of(301), 2);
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
	EXPECT_EQ(count_of(130), sent.load()) << "every user frame dispatched once";

	// The tables are whole: exactly the events attached here are left.
	Port p(6007);
	ASSERT_TRUE(p.ok());
	auto ids = kernel_list(p);
	ASSERT_TRUE(ids);
	EXPECT_EQ(*ids, (std::vector<uint32_t>{130}));
}

TEST(KvelaUnloaded, SocketIsReleased)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, kUnit);
	int err = errno;
	if (fd >= 0)
		close(fd);
	EXPECT_LT(fd, 0) << "unit 30 still served";
	EXPECT_EQ(err, EPROTONOSUPPORT);
}

}  // namespace
