// libvela over netlink unit 2 in a private network namespace.
#include "burst.h"
#include "bus.h"

#include "frame_bytes.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <kvela/handler.h>
#include <linux/netlink.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <plinth_test/wait_until.h>

namespace {

using bus::Peer;

struct Got {
	uint16_t event;
	uint32_t sender;
	std::string data; // hex
	char who;
	pthread_t thread;
};
std::vector<Got> got;

template <char W>
int collect(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	got.push_back({vela_current_event(h), sender, bus::hex(data, len), W, pthread_self()});
	return 0;
}

bool knows(vela_handler *h, uint32_t id, uint32_t event)
{
	auto s = bus::subscriptions(h, id);
	return std::find(s.begin(), s.end(), event) != s.end();
}

// A bare netlink socket on unit 2, for frames libvela would never send.
struct RawSocket {
	int fd;
	explicit RawSocket(uint32_t port)
	{
		fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = port;
		BUS_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
	}
	~RawSocket() { close(fd); }

	// Sends an envelope whose length field reads claimed_len, followed by frame.
	void send(uint32_t to, const std::vector<uint8_t> &frame, uint32_t claimed_len,
		  uint32_t claimed_pid)
	{
		msg_envelope env{claimed_len, MSG_NETLINK_TYPE, 0, 0, claimed_pid};
		std::vector<uint8_t> buf(sizeof(env) + frame.size());
		std::memcpy(buf.data(), &env, sizeof(env));
		std::memcpy(buf.data() + sizeof(env), frame.data(), frame.size());
		sockaddr_nl a{};
		a.nl_family = AF_NETLINK;
		a.nl_pid = to;
		BUS_CHECK(sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&a),
				 sizeof(a)) == ssize_t(buf.size()));
	}
};

bool readable(int fd, int timeout_ms)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, timeout_ms) > 0;
}

TEST(VelaBus, HandlersInSeparateProcessesFindEachOtherAndDeliverToSubscribersOnly)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		Peer early(6001, {40, 41}); // there before the publisher: learnt from its hello answer
		vela_handler *p = vela_create_handler(6000);
		BUS_CHECK(p != nullptr);
		if (!p)
			return;
		BUS_CHECK_EQ(vela_attach_event(p, 40, collect<'p'>), 0);
		BUS_CHECK(bus::pump_until(p, [&] { return knows(p, 6001, 41); }));
		BUS_CHECK_EQ(bus::subscriptions(p, 6001), (std::vector<uint32_t>{40, 41}));

		Peer late(6002, {40}); // after the publisher: learnt from its announcement
		BUS_CHECK(bus::pump_until(p, [&] { return knows(p, 6002, 40); }));

		got.clear();
		BUS_CHECK_EQ(vela_send(p, 40, "ab", 2), 0);
		BUS_CHECK_EQ(early.next_line(), std::string("40 from 6000 len 2 6162"));
		BUS_CHECK_EQ(late.next_line(), std::string("40 from 6000 len 2 6162"));
		BUS_CHECK(bus::pump_until(p, [] { return !got.empty(); }));
		BUS_CHECK(got.size() == 1 && got[0].sender == 6000 && got[0].data == "6162");

		BUS_CHECK_EQ(vela_send(p, 41, "c", 1), 0);
		BUS_CHECK_EQ(early.next_line(), std::string("41 from 6000 len 1 63"));

		// A peer's send reaches the publisher, which subscribes to 40.
		late.command("send 40 0102");
		BUS_CHECK_EQ(late.next_line(), std::string("sent 0"));
		BUS_CHECK_EQ(late.next_line(), std::string("40 from 6002 len 2 0102")); // its own copy
		BUS_CHECK_EQ(early.next_line(), std::string("40 from 6002 len 2 0102"));
		got.clear();
		BUS_CHECK(bus::pump_until(p, [] { return !got.empty(); }));
		BUS_CHECK(got.size() == 1 && got[0].sender == 6002);

		late.command("detach 40");
		BUS_CHECK_EQ(late.next_line(), std::string("detached 0"));
		BUS_CHECK(bus::pump_until(p, [&] { return !knows(p, 6002, 40); }));
		BUS_CHECK_EQ(vela_send(p, 40, "d", 1), 0);
		BUS_CHECK_EQ(early.next_line(), std::string("40 from 6000 len 1 64"));
		BUS_CHECK_EQ(late.next_line(300), std::string()); // nothing for the detached one

		BUS_CHECK_EQ(early.finish(), 0);
		BUS_CHECK(bus::pump_until(p, [&] { return bus::subscriptions(p, 6001).empty(); }));
		BUS_CHECK_EQ(vela_subscriber_events(p, 6001, nullptr, 0), -1);
		// Forgotten, so no send to its closed port fails.
		BUS_CHECK_EQ(vela_send(p, 41, "e", 1), 0);
		BUS_CHECK_EQ(late.finish(), 0);
		vela_destroy_handler(p);
	});
}

// Ten thousand members that announce a list and end without a goodbye: the
// table never holds more than its ceiling, the first send to each vanished
// one drops it, and the process's heap does not grow with them.
TEST(VelaBus, TenThousandShortLivedSendersKeepTheTableBounded)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *p = vela_create_handler(6000);
		BUS_CHECK(p != nullptr);
		if (!p)
			return;
		std::vector<uint32_t> events(MSG_MAX_PAYLOAD / 4, 40);
		auto list = id_list(events);
		size_t heap_before = mallinfo2().uordblks, heap_peak = heap_before;
		uint32_t most = 0;
		int sends_failed = 0;
		for (uint32_t i = 0; i < 10000; i++) {
			{
				RawSocket s(100000 + i);
				s.send(6000, frame_bytes(100000 + i, 6000, SYS_EVENT_LIST, list),
				       MSG_OVERHEAD + list.size(), 100000 + i);
			}
			BUS_CHECK(readable(vela_get_sockfd(p), 5000));
			BUS_CHECK_EQ(vela_receive(p), 0);
			most = std::max(most, vela_subscriber_ids(p, nullptr, 0));
			// Every 1000 senders one send finds them all gone.
			if (i % 1000 == 999) {
				heap_peak = std::max(heap_peak, size_t(mallinfo2().uordblks));
				sends_failed += vela_send(p, 40, "x", 1) != 0;
				BUS_CHECK_EQ(vela_subscriber_ids(p, nullptr, 0), 0u);
			}
		}
		std::printf("10000 senders: at most %u kept, heap %zu KiB before, %zu KiB at most\n",
			    most, heap_before / 1024, heap_peak / 1024);
		BUS_CHECK_EQ(most, uint32_t(MSG_MAX_SUBSCRIBERS));
		BUS_CHECK_EQ(sends_failed, 10);
		// 256 full lists are 2 MiB; 10,000 would be 80.
		BUS_CHECK(heap_peak - heap_before < 4u * 1024 * 1024);
		vela_destroy_handler(p);
	});
}

// A subscriber that is killed in the middle of a stream, fifty times over:
// the publisher's first send after each death drops it, later sends succeed,
// and the subscriber that comes back under the same id is learnt again and
// gets the stream.
TEST(VelaBus, APeerDyingWithoutGoodbyeMidStreamHealsEveryTime)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *p = vela_create_handler(6000);
		BUS_CHECK(p != nullptr);
		if (!p)
			return;
		int healed = 0, delivered = 0;
		for (int round = 0; round < 50; round++) {
			int ready[2];
			BUS_CHECK(pipe(ready) == 0);
			pid_t child = fork();
			if (child == 0) {
				close(ready[0]);
				vela_handler *s = vela_create_handler(7000);
				static int got;
				got = 0;
				auto count = [](vela_handler *, const void *, uint32_t, uint32_t) {
					got++;
					return 0;
				};
				if (!s || vela_attach_event(s, 40, count) != 0)
					_exit(1);
				for (;;) {
					pollfd pf{vela_get_sockfd(s), POLLIN, 0};
					if (poll(&pf, 1, 1000) > 0)
						vela_receive(s);
					// The first frames of the stream say it listens.
					if (got > 0 && ready[1] >= 0) {
						if (write(ready[1], "r", 1) != 1)
							_exit(1);
						close(ready[1]);
						ready[1] = -1;
					}
				}
			}
			close(ready[1]);
			BUS_CHECK(bus::pump_until(p, [&] { return knows(p, 7000, 40); }));
			// Mid-stream: sends until the subscriber shows it got one.
			bool listening = false;
			for (int i = 0; i < 500 && !listening; i++) {
				BUS_CHECK_EQ(vela_send(p, 40, "s", 1), 0);
				listening = readable(ready[0], 10);
			}
			BUS_CHECK(listening);
			delivered += listening;
			kill(child, SIGKILL);
			waitpid(child, nullptr, 0);
			close(ready[0]);
			// The port is gone with the process: one failed send, then none.
			int first = vela_send(p, 40, "s", 1);
			BUS_CHECK_EQ(first, -1);
			BUS_CHECK(bus::subscriptions(p, 7000).empty());
			BUS_CHECK_EQ(vela_send(p, 40, "s", 1), 0);
			healed += first == -1 && bus::subscriptions(p, 7000).empty();
		}
		std::printf("50 deaths mid-stream: %d streams reached their subscriber, %d healed\n",
			    delivered, healed);
		vela_destroy_handler(p);
	});
}

// 255 members in processes of their own join in one instant, beside a
// publisher that was there first: hellos and lists overflow the queues, and
// every member still learns every other, and the publisher all of them. Then
// the table's ceiling: the 256th other handler is kept, the 257th refused.
TEST(VelaBus, TwoHundredFiftyFiveJoiningAtOnceAllLearnEachOther)
{
	SKIP_WITHOUT_BUS();
	bus::run(
		[] {
			constexpr int n = 255;
			constexpr uint32_t first = 20000;
			burst::Crowd crowd(n, first, 40);
			BUS_CHECK_EQ(crowd.forked(), n);
			vela_handler *p = vela_create_handler(6000);
			BUS_CHECK(p != nullptr);
			if (!p)
				return;
			BUS_CHECK_EQ(vela_attach_event(p, 41, collect<'p'>), 0);
			double publisher_ms = -1;
			burst::Outcome o = crowd.release(60000, [&] {
				bus::pump(p, 5);
				if (burst::known(p, first, n, 40) < n)
					return false;
				publisher_ms = crowd.since_release_ms();
				return true;
			});
			std::printf("%d handlers joined at once: %d knew all %d others, the last after "
				    "%.0f ms (median %.0f ms); the publisher knew all %d after %.0f ms\n",
				    n, o.complete, n - 1, o.slowest_ms, o.median_ms, n, publisher_ms);
			for (auto &lines : {o.failures, o.waiting})
				for (auto &line : lines)
					std::printf("member: %s\n", line.c_str());
			BUS_CHECK_EQ(o.created, n);
			BUS_CHECK_EQ(o.complete, n);
			BUS_CHECK(publisher_ms >= 0);
			// And the publisher's events reach every one of them. A queue
			// still full of late repair traffic may refuse one copy (the
			// send says so): a later send reaches that member too.
			int reached = 0, sends = 0;
			for (; sends < 20 && reached < n; sends++) {
				vela_send(p, 40, "e", 1);
				reached = crowd.wait_heard(6000, 1000);
			}
			std::printf("events from the publisher reached %d of %d after %d sends\n",
				    reached, n, sends);
			BUS_CHECK_EQ(reached, n);

			// The publisher holds 255; one more fits, the next does not.
			vela_handler *last = vela_create_handler(6001), *over = nullptr;
			// Both answer hellos while the publisher waits.
			auto both = [&] {
				bus::pump(last, 0);
				if (over)
					bus::pump(over, 0);
				return false;
			};
			BUS_CHECK(last != nullptr);
			if (last) {
				BUS_CHECK_EQ(vela_attach_event(last, 40, collect<'l'>), 0);
				BUS_CHECK(bus::pump_until(p, [&] { return both() || knows(p, 6001, 40); }, 20000));
				over = vela_create_handler(6002);
				BUS_CHECK(over != nullptr);
			}
			if (last && over) {
				BUS_CHECK_EQ(vela_attach_event(over, 40, collect<'o'>), 0);
				bus::pump_until(p, both, 1000);
				std::printf("after two more: the publisher keeps %u others; the 257th %s\n",
					    vela_subscriber_ids(p, nullptr, 0),
					    knows(p, 6002, 40) ? "was kept" : "was refused");
				BUS_CHECK_EQ(vela_subscriber_ids(p, nullptr, 0), uint32_t(MSG_MAX_SUBSCRIBERS));
				BUS_CHECK(!knows(p, 6002, 40));
			}
			if (over)
				vela_destroy_handler(over);
			if (last)
				vela_destroy_handler(last);
			BUS_CHECK_EQ(crowd.end(), n);
			vela_destroy_handler(p);
		},
		180);
}

// A handler that did not read while a flood of broadcasts overflowed its
// queue, and so lost a newcomer's list and hello: once it has read what was
// left, nothing more arrives for it, yet it asks again and tells its own list
// by itself, and the two know each other.
TEST(VelaBus, AnOverflowedHandlerRepairsWithoutFurtherTraffic)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *a = vela_create_handler(7000);
		BUS_CHECK(a != nullptr);
		if (!a)
			return;
		BUS_CHECK_EQ(vela_attach_event(a, 40, collect<'a'>), 0);
		RawSocket flood(7100);
		sockaddr_nl group{};
		group.nl_family = AF_NETLINK;
		group.nl_groups = 1u << (SYS_EVENT_LIST - 1);
		auto noise = frame_bytes(7100, 0, 50, {1, 2, 3, 4});
		msg_envelope env{uint32_t(noise.size()), MSG_NETLINK_TYPE, 0, 0, 7100};
		std::vector<uint8_t> buf(sizeof(env) + noise.size());
		std::memcpy(buf.data(), &env, sizeof(env));
		std::memcpy(buf.data() + sizeof(env), noise.data(), noise.size());
		for (int i = 0; i < 2000; i++)
			sendto(flood.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&group),
			       sizeof(group));

		Peer b(7001, {41}); // its list and hello find a's queue full
		int frames = 0;
		while (bus::pump(a, 0))
			frames++;
		BUS_CHECK(!knows(a, 7001, 41));
		double start = burst::now_ms();
		// Only what arrives wakes this loop: a's repair has to start by itself.
		bool learnt = bus::pump_until(a, [&] { return knows(a, 7001, 41); }, 20000);
		std::printf("%d receives emptied the overflowed queue; the newcomer %s after %.0f ms\n",
			    frames, learnt ? "was learnt" : "was still unknown", burst::now_ms() - start);
		BUS_CHECK(learnt);
		b.command("send 40 0a");
		BUS_CHECK_EQ(b.next_line(), std::string("sent 0"));
		got.clear();
		BUS_CHECK(bus::pump_until(a, [] { return !got.empty(); }));
		BUS_CHECK(!got.empty() && got[0].sender == 7001);
		BUS_CHECK_EQ(b.finish(), 0);
		vela_destroy_handler(a);
	});
}

TEST(VelaBus, DamagedFramesAreDroppedWithTheirCodeAndNoCallbackRuns)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *r = vela_create_handler(7000);
		BUS_CHECK(r != nullptr);
		if (!r)
			return;
		BUS_CHECK_EQ(vela_attach_event(r, 40, collect<'r'>), 0);
		RawSocket raw(7001);
		const auto good = frame_bytes(7001, 7000, 40, {1, 2, 3, 4});
		struct Case {
			const char *what;
			size_t offset;
			uint8_t flip;
			int claimed_delta; // added to the envelope's length field
			int want;
		} cases[] = {
			{"magic", 0, 0x01, 0, -8},
			{"version", 4, 0x03, 0, -8},
			{"payload length", 18, 0x02, 0, -7},
			{"payload byte", 20, 0x80, 0, -9},
			{"check value", 24, 0x01, 0, -9},
			{"envelope claims less", 0, 0, -1, -7},
			{"envelope claims more than arrived", 0, 0, 1, 0},
			{"intact", 0, 0, 0, 0},
		};
		for (const Case &c : cases) {
			got.clear();
			auto bytes = good;
			bytes[c.offset] ^= c.flip;
			raw.send(7000, bytes, uint32_t(int(bytes.size()) + c.claimed_delta), 7001);
			BUS_CHECK(readable(vela_get_sockfd(r), 2000));
			int rc = vela_receive(r);
			if (rc != c.want)
				std::printf("case %s: %d, want %d\n", c.what, rc, c.want);
			BUS_CHECK_EQ(rc, c.want);
			BUS_CHECK_EQ(got.size(), size_t(std::string(c.what) == "intact"));
		}

		// The sender is the port the kernel saw, whatever the envelope claims.
		got.clear();
		raw.send(7000, good, uint32_t(good.size()), 5000);
		BUS_CHECK(bus::pump_until(r, [] { return !got.empty(); }));
		BUS_CHECK(!got.empty() && got[0].sender == 7001);
		vela_destroy_handler(r);
	});
}

TEST(VelaBus, EventListsWithAZeroIdAreRefusedAndTheOldListKept)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *r = vela_create_handler(7000);
		BUS_CHECK(r != nullptr);
		if (!r)
			return;
		RawSocket raw(7001);
		auto list = [&](std::vector<uint32_t> v) {
			auto f = frame_bytes(7001, 0, SYS_EVENT_LIST, id_list(v));
			raw.send(7000, f, uint32_t(f.size()), 7001);
			BUS_CHECK(bus::pump(r, 2000));
			return bus::subscriptions(r, 7001);
		};
		BUS_CHECK_EQ(list({40, 338}), (std::vector<uint32_t>{40, 338}));
		BUS_CHECK_EQ(list({41, 0}), (std::vector<uint32_t>{40, 338}));
		BUS_CHECK_EQ(list({0}), (std::vector<uint32_t>{40, 338}));
		BUS_CHECK_EQ(list({42}), (std::vector<uint32_t>{42}));
		vela_destroy_handler(r);
	});
}

TEST(VelaBus, RefusedIdsPayloadLimitsAndNewestCallbackFirst)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *a = vela_create_handler(7100);
		vela_handler *b = vela_create_handler(7101);
		BUS_CHECK(a && b);
		if (!a || !b)
			return;
		// 65536 + 40 would be event 40 once cut to the frame's 16 bits.
		for (uint32_t id : {0, 1, 3, 32, 12289, 16000, 20480, 65536 + 40}) {
			BUS_CHECK_EQ(vela_attach_event(b, id, collect<'x'>), -1);
			BUS_CHECK_EQ(vela_detach_event(b, id, collect<'x'>), -1);
			BUS_CHECK_EQ(vela_send(a, id, "x", 1), -1);
			BUS_CHECK_EQ(vela_sendto(a, id, "x", 1, 7101), -1);
		}
		for (uint16_t id : {33, 12288, 20481, 65535})
			BUS_CHECK_EQ(vela_attach_event(b, id, collect<'x'>), 0);
		BUS_CHECK_EQ(vela_attach_event(b, 33, collect<'x'>), -3);

		BUS_CHECK_EQ(vela_attach_event(b, 40, collect<'1'>), 0);
		BUS_CHECK_EQ(vela_attach_event(b, 40, collect<'2'>), 0);
		BUS_CHECK(bus::pump_until(a, [&] { return knows(a, 7101, 40); }));

		std::vector<uint8_t> big(VELA_MAX_PAYLOAD + 1);
		for (size_t i = 0; i < big.size(); i++)
			big[i] = uint8_t(i * 13 + 1);
		for (size_t len : {size_t(0), size_t(VELA_MAX_PAYLOAD)}) {
			got.clear();
			BUS_CHECK_EQ(vela_send(a, 40, big.data(), uint32_t(len)), 0);
			BUS_CHECK(bus::pump_until(b, [] { return got.size() >= 2; }));
			BUS_CHECK_EQ(got.size(), size_t(2));
			if (got.size() == 2) {
				BUS_CHECK_EQ(std::string(1, got[0].who) + got[1].who, std::string("21"));
				BUS_CHECK(got[0].data == bus::hex(big.data(), len));
			}
		}
		BUS_CHECK_EQ(vela_send(a, 40, big.data(), uint32_t(big.size())), -7);
		BUS_CHECK_EQ(vela_sendto(a, 40, big.data(), uint32_t(big.size()), 7101), -7);
		got.clear();
		BUS_CHECK(!bus::pump(b, 200));
		BUS_CHECK(got.empty());

		// One id is one port: a second handler with it cannot bind.
		BUS_CHECK(vela_create_handler(7100) == nullptr);
		vela_destroy_handler(a);
		vela_destroy_handler(b);
	});
}

TEST(VelaBus, SendIsSafeAgainstAConcurrentReceiveAndCallbacksRunInTheReceivingThread)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *h = vela_create_handler(7200);
		vela_handler *peer = vela_create_handler(7201);
		BUS_CHECK(h && peer);
		if (!h || !peer)
			return;
		BUS_CHECK_EQ(vela_attach_event(h, 50, collect<'h'>), 0);
		static std::atomic<int> peer_got;
		peer_got = 0;
		auto count = [](vela_handler *, const void *, uint32_t, uint32_t) {
			peer_got++;
			return 0;
		};
		BUS_CHECK_EQ(vela_attach_event(peer, 51, count), 0);
		BUS_CHECK(bus::pump_until(h, [&] { return knows(h, 7201, 51); }));
		got.clear();

		constexpr int rounds = 3000;
		std::atomic<bool> done{false};
		std::thread sender([&] {
			for (int i = 0; i < rounds; i++) {
				uint32_t v = uint32_t(i);
				// Self delivery into the queue the main thread is reading,
				// and a unicast out of the same handle. A full queue refuses
				// the copy for oneself at once; try again, but not for ever:
				// a reader that gave up leaves the queue full.
				plinth_test::wait_until([&] { return vela_send(h, 50, &v, sizeof(v)) == 0; },
							std::chrono::seconds(10), std::chrono::microseconds(200));
				vela_send(h, 51, &v, sizeof(v));
			}
			done = true;
		});
		std::thread peer_reader([&] {
			while (!done || bus::pump(peer, 200))
				bus::pump(peer, 50);
		});
		pthread_t me = pthread_self();
		while (got.size() < size_t(rounds) && bus::pump(h, 5000))
			;
		sender.join();
		peer_reader.join();
		BUS_CHECK_EQ(got.size(), size_t(rounds));
		BUS_CHECK(peer_got.load() > 0);
		bool in_order = true, same_thread = true;
		for (size_t i = 0; i < got.size(); i++) {
			uint32_t v = uint32_t(i);
			in_order = in_order && got[i].data == bus::hex(&v, sizeof(v));
			same_thread = same_thread && pthread_equal(got[i].thread, me);
		}
		BUS_CHECK(in_order);
		BUS_CHECK(same_thread);
		vela_destroy_handler(peer);
		vela_destroy_handler(h);
	});
}

} // namespace

namespace {

struct Heard {
	int rc;
	vela_sender who;
};
std::vector<Heard> heard;

int note_sender(vela_handler *h, const void *, uint32_t, uint32_t)
{
	Heard e{};
	e.rc = vela_current_sender(h, &e.who);
	heard.push_back(e);
	return 0;
}

TEST(VelaBus, CallbacksLearnTheSendersCredentialsAndOnlyThere)
{
	bus::run([] {
		heard.clear();
		vela_handler *h = vela_create_handler(700);
		BUS_CHECK(h != nullptr);
		BUS_CHECK_EQ(vela_attach_event(h, 40, note_sender), 0);
		vela_sender outside{-5, 5, 5};
		BUS_CHECK_EQ(vela_current_sender(h, &outside), -1);
		BUS_CHECK_EQ(outside.pid, -5);

		// One frame from a process of its own, over a bare socket.
		fflush(stdout);
		pid_t child = fork();
		if (child == 0) {
			RawSocket raw(701);
			raw.send(700, frame_bytes(701, 700, 40, {1, 2}), 26, 701);
			_exit(bus::failures);
		}
		int status = -1;
		waitpid(child, &status, 0);
		BUS_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		BUS_CHECK(bus::pump_until(h, [] { return heard.size() == 1; }));
		// And one to itself.
		BUS_CHECK_EQ(vela_sendto(h, 40, "x", 1, 700), 0);
		BUS_CHECK(bus::pump_until(h, [] { return heard.size() == 2; }));
		BUS_CHECK_EQ(heard.size(), 2u);
		if (heard.size() == 2) {
			BUS_CHECK_EQ(heard[0].rc, 0);
			BUS_CHECK_EQ(heard[0].who.pid, child);
			BUS_CHECK_EQ(heard[0].who.uid, getuid());
			BUS_CHECK_EQ(heard[0].who.gid, getgid());
			BUS_CHECK_EQ(heard[1].rc, 0);
			BUS_CHECK_EQ(heard[1].who.pid, getpid());
		}
		BUS_CHECK_EQ(vela_current_sender(h, &outside), -1);
		vela_destroy_handler(h);
	});
}

} // namespace
