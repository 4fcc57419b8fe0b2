// What runs without a sandbox: no loop context (its socket path is fixed
// under /tmp) and only loopback sockets.
#include <plinth/inet.h>
#include "../common/open_fds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t loopback = 0x7f000001;

// A port that was free a moment ago, from the kernel's ephemeral range.
uint16_t free_port(int type)
{
	// The port in a stays zero from the value initialisation, so bind makes the kernel choose one
	// and getsockname reads that choice back. The caller passes the type because TCP and UDP ports
	// are separate spaces: a port free for one may be taken for the other.
	const int fd = socket(AF_INET, type, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(loopback);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

// Owns one descriptor and closes it at the end of the scope, also when a failed ASSERT returns
// early. Copying is deleted because two owners would close the same number twice.
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		// A negative value is what a failed socket or create call returns, so there is nothing to
		// close.
		if (fd_ >= 0)
			close(fd_);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

} // namespace

TEST(SockFdAdd, AddsOnlyDescriptorsThatFitAboveZero)
{
	struct Case {
		int fd, highest, result;
		bool in_set;
	};
	// The result is the new highest descriptor: 5 over -1 gives 5, while 3 under 7 leaves 7.
	// Refused descriptors (0, negative, 1024 and up) hand the old highest back, even when that is
	// -1.
	const Case cases[] = {
		{5, -1, 5, true},   {3, 7, 7, true},    {1023, 2, 1023, true},
		{0, 4, 4, false},   {-1, 4, 4, false},  {1024, 4, 4, false},
		{4096, -1, -1, false},
	};
	for (const Case &c : cases) {
		fd_set set;
		FD_ZERO(&set);
		EXPECT_EQ(sock_fd_add(c.fd, c.highest, &set), c.result) << c.fd;
		// FD_ISSET may not be asked about a number outside the set, so refused values such as -1
		// and 1024 are checked by result alone.
		if (c.fd >= 0 && c.fd < FD_SETSIZE) {
			EXPECT_EQ(FD_ISSET(c.fd, &set) != 0, c.in_set) << c.fd;
		}
	}
	EXPECT_EQ(sock_fd_add(5, 2, nullptr), 2);
}

TEST(InetdDebug, PrintsFunctionLineAndTextWithoutNewline)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(inetd_debug("probe", 42, "x=%d %s", 3, "ok"), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "[probe()]:[42]:x=3 ok");

	testing::internal::CaptureStdout();
	EXPECT_EQ(inetd_debug("f", 1, "%s", std::string(800, 'a').c_str()), 0);
	// Of 800 characters 498 follow the prefix: overlong text is cut, yet the call still returns 0.
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "[f()]:[1]:" + std::string(498, 'a'));

	testing::internal::CaptureStdout();
	EXPECT_EQ(inetd_debug(nullptr, 1, "x"), -1);
	EXPECT_EQ(inetd_debug("f", 1, nullptr), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(InetLoop, EverythingRefusesANullContext)
{
	auto cb = [](int) {};
	auto tcb = [](void *) {};
	// Starting the loop reports refusal with 0, unlike the -1 of the calls below. Stopping returns
	// nothing, so that line checks just that the call comes back.
	EXPECT_EQ(inet_start_loop_core(nullptr), 0);
	inet_stop_loop_core(nullptr);
	EXPECT_EQ(inet_add_socket_core(nullptr, 3, cb, nullptr, nullptr), -1);
	EXPECT_EQ(inet_del_socket_core(nullptr, 1), -1);
	EXPECT_EQ(inet_add_timer_core(nullptr, tcb, nullptr, 1, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_add_high_precision_timer_core(nullptr, tcb, nullptr, 1, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_del_timer_core(nullptr, 1), -1);
}

// This binary never calls inet_init.
TEST(InetLoop, ProcessWideCallsFailBeforeInit)
{
	auto cb = [](int) {};
	auto tcb = [](void *) {};
	EXPECT_EQ(inet_start_loop(), 0);
	EXPECT_EQ(inet_add_socket(3, cb, nullptr, nullptr), -1);
	EXPECT_EQ(inet_del_socket(0), -1);
	EXPECT_EQ(inet_add_timer(tcb, nullptr, 1, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_add_high_precision_timer(tcb, nullptr, 1, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_del_timer(0), -1);
}

TEST(SockCreate, PortZeroLeavesTheSocketUnbound)
{
	for (auto create : {sock_create_udp, sock_create_tcp}) {
		Fd s(create(loopback, 0));
		ASSERT_GE(s.get(), 0);
		// Port 0 skips the bind altogether, so the loopback address is not applied either. A real
		// bind to port 0 would have shown a nonzero port here.
		EXPECT_EQ(sock_port_get(s.get()), 0);
		EXPECT_EQ(sock_addr_get(s.get()), 0);
	}
}

TEST(SockCreate, BindsAddressAndPortInHostOrder)
{
	struct Case {
		int (*create)(uint32_t, uint16_t);
		int type;
	};
	for (const Case &c : {Case{sock_create_udp, SOCK_DGRAM}, Case{sock_create_tcp, SOCK_STREAM}}) {
		const uint16_t port = free_port(c.type);
		Fd s(c.create(loopback, port));
		ASSERT_GE(s.get(), 0);
		// Reading the type back tells the two create functions apart, since address and port would
		// look the same on either kind of socket.
		int type = 0;
		socklen_t len = sizeof type;
		getsockopt(s.get(), SOL_SOCKET, SO_TYPE, &type, &len);
		EXPECT_EQ(type, c.type);
		EXPECT_EQ(sock_port_get(s.get()), port);
		EXPECT_EQ(static_cast<uint32_t>(sock_addr_get(s.get())), loopback);
	}
}

TEST(SockCreate, PortInUseClosesTheSocketAndSaysBind)
{
	Fd taken(socket(AF_INET, SOCK_STREAM, 0));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(loopback);
	ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	// On Linux a listening socket keeps its port even from a second socket that sets SO_REUSEADDR,
	// so the bind below has to fail.
	ASSERT_EQ(listen(taken.get(), 1), 0);
	const auto port = static_cast<uint16_t>(sock_port_get(taken.get()));

	// Counted while taken is already open, so an equal count afterwards shows that the failed
	// create closed its own socket.
	const int before = open_fds();
	testing::internal::CaptureStderr();
	EXPECT_EQ(sock_create_tcp(loopback, port), -1);
	// rfind with position 0 is a prefix test; the error text after the colon is left unchecked.
	EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("bind(): ", 0), 0u);
	EXPECT_EQ(open_fds(), before);
}

TEST(SockOptions, SetWhatTheyNameAndPassFailuresOn)
{
	Fd s(sock_create_udp(loopback, 0));
	ASSERT_GE(s.get(), 0);

	// Setting the flag first matters: sock_block could not be seen to clear it on a socket that
	// was blocking already.
	EXPECT_EQ(sock_non_block(s.get()), 0);
	EXPECT_NE(fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(sock_block(s.get()), 0);
	EXPECT_EQ(fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);

	int on = 0;
	socklen_t len = sizeof on;
	EXPECT_EQ(sock_broad_cast(s.get()), 0);
	getsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, &len);
	EXPECT_EQ(on, 1);

	struct TtlCase {
		int given, kept;
	};
	// The value is narrowed to one byte without an error: 300 - 256 leaves 44, and 256 leaves 0.
	for (const TtlCase &c : {TtlCase{1, 1}, TtlCase{255, 255}, TtlCase{300, 44}, TtlCase{256, 0}}) {
		EXPECT_EQ(sock_mcast_ttl(s.get(), c.given), 0);
		// 0xAA is none of the expected values, so a getsockopt that wrote nothing cannot pass.
		unsigned char ttl = 0xAA;
		len = sizeof ttl;
		getsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
		EXPECT_EQ(ttl, c.kept) << c.given;
	}

	const int bad = 1000000;
	struct {
		const char *name;
		// Filled in while the array is initialised, so the calls have all run before the loop
		// compares them.
		int result;
	} failures[] = {
		{"non_block", sock_non_block(bad)},
		{"block", sock_block(bad)},
		{"broad_cast", sock_broad_cast(bad)},
		{"mcast_ttl", sock_mcast_ttl(bad, 1)},
		{"mcast_if", sock_mcast_if(bad, 0)},
		{"mcast_group", sock_mcast_group(bad, 0, htonl(0xef010203))},
		{"mcast_leave_group", sock_mcast_leave_group(bad, 0, htonl(0xef010203))},
	};
	for (const auto &f : failures)
		EXPECT_EQ(f.result, -1) << f.name;
}

TEST(SockOptions, MulticastInterfaceTakesTheAddressAsGiven)
{
	Fd s(sock_create_udp(loopback, 0));
	ASSERT_GE(s.get(), 0);
	// The address goes in already in network order, while sock_create_udp above takes host order.
	// Reading the same bytes back shows that no second swap took place.
	const int r = sock_mcast_if(s.get(), htonl(loopback));
	if (r == -1 && errno == ENOPROTOOPT)
		GTEST_SKIP() << "IP_MULTICAST_IF not available here (qemu-user lacks it)";
	EXPECT_EQ(r, 0);
	in_addr chosen{};
	socklen_t len = sizeof chosen;
	getsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &chosen, &len);
	EXPECT_EQ(chosen.s_addr, htonl(loopback));
}

TEST(SockAddress, FailedLookupsGiveTheirMarkers)
{
	EXPECT_EQ(sock_port_get(-1), 0xffff);
	EXPECT_EQ(sock_addr_get(-1), -1);
	// An open descriptor that is no socket fails for another reason than -1 does, but must give
	// the same markers.
	Fd notsock(open("/dev/null", O_RDONLY));
	EXPECT_EQ(sock_port_get(notsock.get()), 0xffff);
	EXPECT_EQ(sock_addr_get(notsock.get()), -1);
}

// Refused before any packet socket exists, so safe outside a network namespace.
TEST(SockRaw, RefusesMissingNameOrSocket)
{
	EXPECT_EQ(sock_bind_to_device(-1, 0x0806, "lo"), -1);
	EXPECT_EQ(sock_bind_to_device(3, 0x0806, nullptr), -1);
	const int before = open_fds();
	EXPECT_EQ(sock_create_raw(0x0806, nullptr), -1);
	EXPECT_EQ(open_fds(), before);
}
