// The monitor's messages on the bus, with a peer standing in for the monitor.
#include "bus.h"

#include <vela/monitor.h>

#include <functional>
#include <unistd.h>

namespace {

using bus::Peer;

const std::vector<uint16_t> kMonitorEvents = {38, 61, 69, 70, 71};

// Builds the text that the peer's callback writes for a frame, so one string comparison covers
// event, sender, length and each payload byte.
std::string line(uint16_t event, uint32_t sender, const std::vector<unsigned char> &payload)
{
	return std::to_string(event) + " from " + std::to_string(sender) + " len " +
	       std::to_string(payload.size()) + " " + bus::hex(payload.data(), payload.size());
}

std::vector<unsigned char> action(const char *name, int32_t act, int32_t pid, uint32_t timeout,
				  int32_t hang, int32_t exit, const char *text)
{
	std::vector<unsigned char> p(VELA_PROCESS_ACTION_SIZE);
	vela_pack_process_action(p.data(), p.size(), name, act, pid, timeout, hang, exit, text);
	return p;
}

std::vector<unsigned char> exception(int32_t code, int32_t raise, const char *name)
{
	std::vector<unsigned char> p(VELA_EXCEPTION_SIZE);
	vela_pack_exception(p.data(), p.size(), code, raise, name);
	return p;
}

std::vector<unsigned char> recovery(int32_t code, int32_t kind, int32_t module, int32_t limit,
				    int32_t unregister, const char *owner)
{
	std::vector<unsigned char> p(VELA_RECOVERY_SIZE);
	vela_pack_recovery(p.data(), p.size(), code, kind, module, limit, unregister, owner);
	return p;
}

std::vector<unsigned char> stream(int32_t mask)
{
	std::vector<unsigned char> p(VELA_STREAM_STATE_SIZE);
	vela_pack_stream_state(p.data(), p.size(), mask);
	return p;
}

// True once h has received a non-empty event list from the monitor. That needs h to be pumped, so
// a new handler starts with false.
bool knows_monitor(vela_handler *h)
{
	return !bus::subscriptions(h, VELA_MONITOR_ID).empty();
}

TEST(MonitorClient, EachCallSendsItsPayloadToTheMonitorOnce)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		Peer monitor(VELA_MONITOR_ID, kMonitorEvents);
		const uint32_t me = 7100;
		vela_handler *h = vela_create_handler(me);
		BUS_CHECK(h != nullptr);
		// The sandboxed body's own pid. vela_announce_no_restart() is given 0 and has to send this
		// number, while the 4242 given to vela_announce_alive() has to arrive unchanged.
		const int32_t pid = int32_t(getpid());
		struct Case {
			std::function<int()> call;
			uint16_t event;
			std::vector<unsigned char> payload;
		};
		// The first call goes out before any event list has been received.
		const Case cases[] = {
			{[&] { return vela_announce_start(h, "TUVO", 0, 119, 118, "starting"); }, 38,
			 action("TUVO", 1, pid, 0, 119, 118, "starting")},
			{[&] { return vela_announce_start_done(h, "TUVO", 0, 219, 218, "up"); }, 38,
			 action("TUVO", 2, pid, 0, 219, 218, "up")},
			{[&] { return vela_announce_alive(h, "TUVO", 4242); }, 38,
			 action("TUVO", 3, 4242, 0, 0, 0, nullptr)},
			{[&] { return vela_announce_no_restart(h, "enc", 0); }, 38,
			 action("enc", 4, pid, 0, 0, 0, nullptr)},
			{[&] { return vela_raise_exception(h, 210, nullptr); }, 71, exception(210, 1, "")},
			{[&] { return vela_reply_heartbeat(h, 220, "enc"); }, 69, exception(220, 0, "enc")},
			{[&] { return vela_register_check(h, 210, VELA_ACTION_REPORT); }, 70,
			 recovery(210, 3, 0, 0, 0, nullptr)},
			{[&] { return vela_unregister_check(h, 210, 4); }, 70,
			 recovery(210, 4, 0, 0, 1, nullptr)},
			{[&] { return vela_register_module(h, 220, 0, 5, "enc", nullptr, nullptr); }, 70,
			 recovery(220, 0, 1, 5, 0, "enc")},
			{[&] { return vela_unregister_module(h, 220, 5, "enc"); }, 70,
			 recovery(220, 5, 1, 0, 1, "enc")},
			{[&] { return vela_report_stream(h, VELA_STREAM_STOP_WATCH); }, 61, stream(-1)},
			{[&] { return vela_report_stream(h, 0); }, 61, stream(0)},
		};
		bool first = true;
		for (const Case &c : cases) {
			// h has not been pumped yet, so it cannot know the monitor's events. The first send
			// must reach the monitor all the same.
			if (first)
				BUS_CHECK(!knows_monitor(h));
			first = false;
			BUS_CHECK_EQ(c.call(), 0);
			BUS_CHECK_EQ(monitor.next_line(), line(c.event, me, c.payload));
			// Later calls go the ordinary way, once the list is in.
			bus::pump_until(h, [&] { return knows_monitor(h); });
		}
		BUS_CHECK(knows_monitor(h));
		// Nothing arrived twice.
		BUS_CHECK_EQ(monitor.next_line(300), std::string());
		vela_forget_modules(h);
		vela_destroy_handler(h);
	});
}

TEST(MonitorClient, ListenersOfAnEventGetTheirCopyOnceTheirListIsKnown)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		Peer monitor(VELA_MONITOR_ID, kMonitorEvents);
		Peer listener(7001, {38, 72});
		vela_handler *h = vela_create_handler(7101);
		// Both lists must be in before the send. Without the listener's list h would not know that
		// 7001 wants event 38, and no copy would go there.
		BUS_CHECK(bus::pump_until(h, [&] {
			return knows_monitor(h) && !bus::subscriptions(h, 7001).empty();
		}));
		BUS_CHECK_EQ(vela_announce_alive(h, "TUVO", 77), 0);
		std::string want = line(38, 7101, action("TUVO", 3, 77, 0, 0, 0, nullptr));
		BUS_CHECK_EQ(monitor.next_line(), want);
		BUS_CHECK_EQ(listener.next_line(), want);
		// The monitor is the addressee and also lists 38, yet it must get a single copy; 300 ms of
		// silence stands for that.
		BUS_CHECK_EQ(monitor.next_line(300), std::string());
		vela_destroy_handler(h);
	});
}

TEST(MonitorClient, WithoutAMonitorTheSendFails)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		vela_handler *h = vela_create_handler(7102);
		BUS_CHECK_EQ(vela_announce_start(h, "TUVO", 0, 119, 118, "x"), -1);
		BUS_CHECK_EQ(vela_raise_exception(h, 210, nullptr), -1);
		// A module the monitor never heard of is not answered for later.
		BUS_CHECK_EQ(vela_register_module(h, 230, 3, 0, nullptr, nullptr, nullptr), -1);
		Peer monitor(VELA_MONITOR_ID, {69, 70});
		BUS_CHECK(bus::pump_until(h, [&] { return knows_monitor(h); }));
		BUS_CHECK_EQ(vela_register_module(h, 231, 3, 0, nullptr, nullptr, nullptr), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, 7102, recovery(231, 3, 1, 0, 0, nullptr)));
		monitor.command("send 68");
		BUS_CHECK_EQ(monitor.next_line(), std::string("sent 0"));
		std::string got;
		// Pumping and reading take turns in this thread: a pump lets h answer the query, and the
		// predicate then gives the monitor up to 50 ms to print what it received.
		bus::pump_until(h, [&] { return !(got = monitor.next_line(50)).empty(); });
		// Module 231 was registered without a name. Its registration carries an empty one, but its
		// heartbeat reply carries "TUVO".
		BUS_CHECK_EQ(got, line(69, 7102, exception(231, 0, "TUVO")));
		// Had module 230 been answered as well, its line would show up in place of 231 above or of
		// this 999.
		BUS_CHECK_EQ(vela_reply_heartbeat(h, 999, nullptr), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(69, 7102, exception(999, 0, "")));
		vela_forget_modules(h);
		vela_destroy_handler(h);
	});
}

TEST(MonitorClient, BadArgumentsAreRefusedAndSendNothing)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		Peer monitor(VELA_MONITOR_ID, kMonitorEvents);
		vela_handler *h = vela_create_handler(7103);
		const std::string empty;
		// Each call has one bad argument, often just past a valid one: vela_report_stream() takes
		// -1, 0 and 3 in these tests, so -2 and 4 are tried here, and vela_unregister_check()
		// takes the 4 that vela_register_check() must refuse.
		const std::function<int()> calls[] = {
			[&] { return vela_announce_start(h, nullptr, 0, 119, 118, "t"); },
			[&] { return vela_announce_start(h, "", 0, 119, 118, "t"); },
			[&] { return vela_announce_start_done(h, "TUVO", -1, 119, 118, "t"); },
			[&] { return vela_announce_alive(h, nullptr, 0); },
			[&] { return vela_announce_alive(h, "TUVO", -5); },
			[&] { return vela_announce_no_restart(h, "", 0); },
			[&] { return vela_raise_exception(h, 0, nullptr); },
			[&] { return vela_reply_heartbeat(h, 0, nullptr); },
			[&] { return vela_register_check(h, 0, 3); },
			[&] { return vela_register_check(h, 210, 0); },
			[&] { return vela_register_check(h, 210, 4); },
			[&] { return vela_register_check(h, 210, 7); },
			[&] { return vela_unregister_check(h, 210, 0); },
			[&] { return vela_register_module(h, 0, 3, 0, nullptr, nullptr, nullptr); },
			[&] { return vela_register_module(h, 220, 4, 0, nullptr, nullptr, nullptr); },
			[&] { return vela_register_module(h, 220, 3, -1, nullptr, nullptr, nullptr); },
			[&] { return vela_unregister_module(h, 0, 3, nullptr); },
			[&] { return vela_report_stream(h, -2); },
			[&] { return vela_report_stream(h, 4); },
		};
		int i = 0;
		for (auto &call : calls) {
			int rc = call();
			// The message from the check is the same for each call, so the index is printed to
			// tell which one failed.
			if (rc != -2)
				std::printf("call %d returned %d\n", i, rc);
			BUS_CHECK_EQ(rc, -2);
			i++;
		}
		// The first frame the monitor sees is the one good call.
		BUS_CHECK_EQ(vela_report_stream(h, 3), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(61, 7103, stream(3)));
		vela_destroy_handler(h);
	});
}

// Healthy flags the test flips; a module's check reads its own.
struct Health {
	bool well = true;
	// Needed only by a check that unregisters, since the check function receives nothing but its
	// argument.
	vela_handler *h = nullptr;
	bool unregister_self = false;
};

// Called while h answers a heartbeat query. Nonzero makes h reply for the module; 0 leaves it out
// of that round but does not remove it.
int check_health(void *arg)
{
	auto *m = static_cast<Health *>(arg);
	if (m->unregister_self) {
		m->unregister_self = false;
		// The code, kind and name have to match those of the registration to hit this entry.
		// Returning 0 afterwards means no reply for the module that has just gone.
		vela_unregister_module(m->h, 303, 0, "cam");
		return 0;
	}
	return m->well;
}

TEST(MonitorClient, HeartbeatQueriesAreAnsweredForModulesThatAreWell)
{
	SKIP_WITHOUT_BUS();
	bus::run([] {
		Peer monitor(VELA_MONITOR_ID, {69, 70});
		const uint32_t me = 7104;
		vela_handler *h = vela_create_handler(me);
		Health a, c;
		c.h = h;
		BUS_CHECK_EQ(vela_register_module(h, 301, 3, 0, "cam", check_health, &a), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, me, recovery(301, 3, 1, 0, 0, "cam")));
		BUS_CHECK_EQ(vela_register_module(h, 302, 0, 2, nullptr, nullptr, nullptr), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, me, recovery(302, 0, 1, 2, 0, nullptr)));

		// One query: the replies come in the order of registration. The
		// monitor saw this handler's list before the registrations.
		auto query = [&](const std::vector<std::string> &want) {
			monitor.command("send 68");
			// The replies cannot come ahead of "sent 0", because h is not pumped until the loop
			// below.
			BUS_CHECK_EQ(monitor.next_line(), std::string("sent 0"));
			for (const std::string &w : want) {
				std::string got;
				bus::pump_until(h, [&] { return !(got = monitor.next_line(50)).empty(); });
				BUS_CHECK_EQ(got, w);
			}
			// A marker closes the round, so a missing or extra reply shows.
			BUS_CHECK_EQ(vela_reply_heartbeat(h, 999, nullptr), 0);
			BUS_CHECK_EQ(monitor.next_line(), line(69, me, exception(999, 0, "")));
		};
		const std::string reply301 = line(69, me, exception(301, 0, "cam"));
		const std::string reply302 = line(69, me, exception(302, 0, "TUVO"));
		query({reply301, reply302});

		a.well = false;
		// Module 301 stays registered while its check returns 0: it drops out of this round and is
		// back in the next.
		query({reply302});
		a.well = true;

		// Registering again under the same key keeps one entry.
		BUS_CHECK_EQ(vela_register_module(h, 302, 0, 0, "TUVO", nullptr, nullptr), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, me, recovery(302, 0, 1, 0, 0, "TUVO")));
		// Two replies rather than three, so a missing name and "TUVO" are the same key.
		query({reply301, reply302});

		BUS_CHECK_EQ(vela_unregister_module(h, 302, 0, nullptr), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, me, recovery(302, 0, 1, 0, 1, nullptr)));
		query({reply301});

		// A check may unregister its own module while the query is answered.
		c.unregister_self = true;
		BUS_CHECK_EQ(vela_register_module(h, 303, 0, 0, "cam", check_health, &c), 0);
		BUS_CHECK_EQ(monitor.next_line(), line(70, me, recovery(303, 0, 1, 0, 0, "cam")));
		// Module 303 comes after 301 in the order. Its check sends an unregistration as event 70
		// where the reply as event 69 would be, and the next query finds it gone.
		query({reply301, line(70, me, recovery(303, 0, 1, 0, 1, "cam"))});
		query({reply301});

		vela_forget_modules(h);
		query({});
		vela_destroy_handler(h);
	});
}

} // namespace
