/*
 * Drives the handler core through conversations on the fake bus and checks the frames sent, the
 * callbacks run and the result codes. Sending only queues a frame; a test delivers it by draining
 * one handler or by settle(), which drains all of them, so the test decides the order of events.
 * Callbacks append to the global calls list and the bus logs each send, and tests clear either one
 * before the step they measure. Time passes only when a test moves net.now. Contexts made through
 * the Core class are destroyed at teardown, which then checks that memory and sockets balance.
 */
#include "fake_platform.h"
#include "frame_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <plinth_test/wait_until.h>

namespace {

using plinth_test::wait_until;

// One callback run as record() saw it. The payload is copied, so it can be checked after the
// receive has returned.
struct Call {
	char who;
	msg_context *ctx;
	uint16_t event;
	std::vector<uint8_t> data;
	uint32_t sender;
};
std::vector<Call> calls;

// The letter makes each instance a function of its own, so two of them can be attached to one
// event and told apart in calls. The event is taken from the context's current frame because the
// callback's arguments do not carry it.
template <char W>
int record(msg_context *ctx, const void *data, uint16_t len, uint32_t sender)
{
	EXPECT_TRUE(fake_unlocked(ctx)) << "callback runs with a lock held";
	auto *p = static_cast<const uint8_t *>(data);
	calls.push_back({W, ctx, msg_core_current_frame(ctx)->event,
			 std::vector<uint8_t>(p, p + len), sender});
	return 0;
}

msg_fn fn(msg_callback cb) { return reinterpret_cast<msg_fn>(cb); }

const msg_fn A = fn(record<'a'>);
const msg_fn B = fn(record<'b'>);

// Gives an empty list both for an unknown handler and for a known one without events. Where the
// difference matters, a test calls msg_core_subscriber_events() itself and looks for -1.
std::vector<uint32_t> subscriptions(msg_context *ctx, uint32_t id)
{
	std::vector<uint32_t> out(MSG_MAX_EVENTS);
	int n = msg_core_subscriber_events(ctx, id, out.data(), out.size());
	if (n < 0)
		return {};
	out.resize(n);
	return out;
}

class Core : public ::testing::Test {
protected:
	FakeNet net;
	std::vector<msg_context *> made;

	void SetUp() override { calls.clear(); }

	void TearDown() override
	{
		// Runs while net still exists, since destroying a context closes its sockets and frees its
		// memory through the bus.
		for (msg_context *c : made)
			msg_core_destroy(c, nullptr);
		EXPECT_EQ(net.live_allocs, 0) << "memory left behind";
		EXPECT_EQ(net.opens, net.closes) << "sockets left open";
	}

	// Each attach broadcasts a new list, so a handler made with two events leaves three lists in
	// the log. Nothing is delivered to the others until they are drained.
	msg_context *make(uint32_t id, std::initializer_list<uint32_t> events = {})
	{
		msg_context *c = fake_create(id);
		EXPECT_NE(c, nullptr);
		for (uint32_t e : events)
			EXPECT_EQ(msg_core_attach(c, e, A), 0);
		made.push_back(c);
		return c;
	}

	void destroy(msg_context *c)
	{
		// Taken off the list first, or TearDown would destroy the context a second time.
		made.erase(std::find(made.begin(), made.end(), c));
		msg_core_destroy(c, nullptr);
	}

	// Lets every handler read what is waiting for it until the bus is quiet.
	void settle()
	{
		// Draining one handler can queue frames for another already passed in this round, as an
		// answer to a hello does, so the rounds go on until one finds nothing waiting. Callbacks
		// must not add to or remove from made, which is being walked here.
		for (bool busy = true; busy;) {
			busy = false;
			for (msg_context *c : made) {
				if (net.pending(c->id)) {
					busy = true;
					fake_drain(c);
				}
			}
		}
	}
};

TEST_F(Core, CreationConfiguresBindsAnnouncesAndSaysHello)
{
	msg_context *a = make(5000);
	// Three sockets are configured, but only one gets the buffer size and only one is bound. Group
	// mask 7 is 1, 2 and 4 together: lists, goodbyes and hellos.
	std::vector<std::string> want = {"buffer 32768", "config", "timeout 10", "config",
					 "timeout 10",   "config", "timeout 10", "bind 5000 7"};
	EXPECT_EQ(net.calls, want);
	// Nobody listens yet, so both broadcasts fail; creation does not.
	ASSERT_EQ(net.log.size(), 2u);
	EXPECT_EQ(net.log[0].f()->event, SYS_EVENT_LIST);
	EXPECT_EQ(net.log[0].groups, 1u);
	EXPECT_EQ(net.log[0].ids(), (std::vector<uint32_t>{1, 2, 3}));
	EXPECT_EQ(net.log[1].f()->event, SYS_EVENT_HELLO);
	EXPECT_EQ(net.log[1].groups, 4u);
	EXPECT_EQ(net.log[1].f()->len, 0);
	EXPECT_EQ(a->groups, 7u);
}

TEST_F(Core, AttachAnnouncesTheWholeTableInTableOrder)
{
	msg_context *a = make(5000, {40, 41});
	auto lists = net.sent_events(SYS_EVENT_LIST);
	// One list from the creation and one from each of the two attaches; each carries the whole
	// table, not the change.
	ASSERT_EQ(lists.size(), 3u);
	EXPECT_EQ(lists.back().ids(), (std::vector<uint32_t>{1, 2, 3, 40, 41}));
	EXPECT_EQ(a->groups, 7u);
}

TEST_F(Core, HelloIsAnsweredWithOwnIdsToTheNewcomerAlone)
{
	msg_context *a = make(5000);
	ASSERT_EQ(msg_core_attach(a, 40, A), 0);
	ASSERT_EQ(msg_core_attach(a, 40, B), 0);
	ASSERT_EQ(msg_core_attach(a, 41, A), 0);
	ASSERT_EQ(msg_core_attach(a, 30000, A), 0); // local: announced, but not in answers
	msg_context *quiet = make(5500);            // has no ids to answer with
	settle();
	net.clear_log();

	msg_context *b = make(6000);
	settle();
	std::vector<Sent> answers;
	// Lists with groups set are the broadcasts from creation and attach; an answer is a unicast,
	// with groups 0.
	for (const Sent &s : net.sent_events(SYS_EVENT_LIST))
		if (s.groups == 0)
			answers.push_back(s);
	ASSERT_EQ(answers.size(), 1u) << "only the handler with ids answers";
	EXPECT_EQ(answers[0].source, 5000u);
	EXPECT_EQ(answers[0].target, 6000u);
	EXPECT_EQ(answers[0].ids(), (std::vector<uint32_t>{40, 40, 41}));
	// The newcomer was not there for the older broadcasts and knows 5000 from the answer alone,
	// which leaves out the system ids 1 to 3 and the local 30000. The older handlers heard the
	// newcomer's broadcast list, system ids included.
	EXPECT_EQ(subscriptions(b, 5000), (std::vector<uint32_t>{40, 40, 41}));
	EXPECT_EQ(subscriptions(b, 5500), std::vector<uint32_t>{});
	EXPECT_EQ(subscriptions(a, 6000), (std::vector<uint32_t>{1, 2, 3}));
	EXPECT_EQ(subscriptions(quiet, 6000), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Core, SendReachesItselfFirstThenEachSubscriberOfTheEvent)
{
	msg_context *a = make(5000, {40});
	msg_context *b = make(6000, {40});
	make(7000, {41});
	msg_context *d = make(8000, {40, 41});
	settle();
	net.clear_log();

	ASSERT_EQ(msg_core_send(a, 40, "xy", 2), 0);
	// One copy to itself and one each to 6000 and 8000; 7000 wants only 41. The own copy must come
	// first, while the order among subscribers is left open, hence the sort.
	ASSERT_EQ(net.log.size(), 3u);
	EXPECT_EQ(net.log[0].sock, a->sock1);
	EXPECT_EQ(net.log[0].target, 5000u);
	std::vector<uint32_t> targets = {net.log[1].target, net.log[2].target};
	std::sort(targets.begin(), targets.end());
	EXPECT_EQ(targets, (std::vector<uint32_t>{6000, 8000}));
	for (const Sent &s : net.log) {
		EXPECT_EQ(msg_frame_check(s.frame.data(), s.frame.size()), 0);
		EXPECT_EQ(s.f()->target, s.target);
		EXPECT_EQ(s.f()->source, 5000u);
	}
	settle();
	std::vector<msg_context *> got;
	for (const Call &c : calls) {
		got.push_back(c.ctx);
		EXPECT_EQ(c.data, (std::vector<uint8_t>{'x', 'y'}));
		EXPECT_EQ(c.sender, 5000u);
	}
	std::sort(got.begin(), got.end());
	std::vector<msg_context *> want = {a, b, d};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);
}

TEST_F(Core, EventsNobodyWantsSendNothing)
{
	msg_context *a = make(5000);
	make(6000, {41});
	settle();
	net.clear_log();
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), 0);
	EXPECT_TRUE(net.log.empty());
}

TEST_F(Core, LocalEventsNeverLeaveTheHandler)
{
	msg_context *a = make(5000, {30000});
	// A peer claims to want the local event. inject() needs no socket for the sender, so 6000
	// exists only as an entry in the table.
	net.inject(5000, frame_bytes(6000, 0, SYS_EVENT_LIST, id_list({30000})), 6000);
	settle();
	net.clear_log();
	EXPECT_EQ(msg_core_send(a, 30000, "x", 1), 0);
	ASSERT_EQ(net.log.size(), 1u);
	EXPECT_EQ(net.log[0].target, 5000u);
	// Naming another handler as the target of a local id is an error, while naming the sender
	// itself is allowed.
	EXPECT_EQ(msg_core_sendto(a, 30000, "x", 1, 6000), -1);
	EXPECT_EQ(msg_core_sendto(a, 30000, "x", 1, 5000), 0);
}

TEST_F(Core, OneVanishedSubscriberDoesNotCostTheOthersTheirCopy)
{
	msg_context *a = make(5000);
	make(6000, {40});
	make(7000, {40});
	make(8000, {40});
	settle();
	calls.clear();
	net.refuse_ports = {7000};
	// The result tells of the one failed copy although the walk went on: 6000 and 8000 still get
	// theirs.
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), -1);
	settle();
	std::vector<uint32_t> got;
	for (const Call &c : calls)
		got.push_back(c.ctx->id);
	std::sort(got.begin(), got.end());
	EXPECT_EQ(got, (std::vector<uint32_t>{6000, 8000}));
}

// A handler that ended without a goodbye: its port is free, so the first
// unicast to it reports it gone, and its entry goes with it on every path
// that unicasts. A full queue (refused) is no sign of that and keeps it.
TEST_F(Core, EntriesOfHandlersWhosePortIsGoneAreDropped)
{
	struct Case {
		const char *path;
		bool gone; // no socket holds 9000; else its queue refuses
		std::function<void(msg_context *)> unicast;
	};
	// The first four are the ways a unicast can leave: the walk over subscribers, a named target,
	// the log path and the answer to a hello. The last reaches a port that exists but is full, and
	// the entry must survive it.
	const Case cases[] = {
		{"send walk", true, [](msg_context *a) { EXPECT_EQ(msg_core_send(a, 40, "x", 1), -1); }},
		{"sendto", true,
		 [](msg_context *a) { EXPECT_EQ(msg_core_sendto(a, 41, "x", 1, 9000), -1); }},
		{"send if subscribed", true,
		 [](msg_context *a) {
			 EXPECT_EQ(msg_core_send_if_subscribed(a, MSG_SOCK_LOG, 40, "x", 1, 9000), -1);
		 }},
		{"hello answer", true,
		 [this](msg_context *) {
			 net.inject(5000, frame_bytes(9000, 5000, SYS_EVENT_HELLO, {}), 9000);
			 settle();
		 }},
		{"full queue", false, [](msg_context *a) { EXPECT_EQ(msg_core_send(a, 40, "x", 1), -1); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// Event 50 gives the handler an id of its own to answer with; without one it would not
		// reply to the hello, and no unicast would find the port gone.
		msg_context *a = make(5000, {50});
		make(6000, {40});
		settle();
		net.inject(5000, frame_bytes(9000, 5000, SYS_EVENT_LIST, id_list({40})), 9000);
		settle();
		// With no buffer the call only counts: 6000 from its broadcast and 9000 from the injected
		// list.
		ASSERT_EQ(msg_core_subscriber_ids(a, nullptr, 0), 2u);
		// Tokens from fake_open start at 100 and go up, so the key -9000 cannot meet a real
		// socket.
		if (!c.gone) {
			// A socket holds the port but takes nothing.
			net.socks[-9000].bound = true;
			net.socks[-9000].port = 9000;
			net.refuse_ports = {9000};
		}
		calls.clear();
		c.unicast(a);
		EXPECT_EQ(subscriptions(a, 9000).empty(), c.gone);
		EXPECT_EQ(subscriptions(a, 6000), (std::vector<uint32_t>{1, 2, 3, 40}));
		EXPECT_TRUE(fake_unlocked(a));
		net.socks.erase(-9000);
		net.refuse_ports.clear();
		// Ports 5000 and 6000 are used again by the next case, so this one's contexts have to go
		// first.
		while (!made.empty())
			destroy(made.back());
	}
}

TEST_F(Core, AGoneHandlerThatComesBackIsKnownAgainFromItsList)
{
	msg_context *a = make(5000);
	msg_context *b = make(6000, {40});
	settle();
	// b crashes: its port goes without a goodbye.
	int sock = b->sock0;
	// The bound socket is closed by hand below. Clearing the field keeps destroy() from closing it
	// again, which would upset the count of opens and closes in TearDown.
	b->sock0 = -1;
	FakeNet::ops()->close_socket(b, sock);
	destroy(b);
	// Nothing was drained since the crash, so the entry is still there and the send runs into the
	// missing port. That failure removes the entry.
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), -1);
	EXPECT_EQ(msg_core_subscriber_ids(a, nullptr, 0), 0u);

	make(6000, {40});
	settle();
	calls.clear();
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), 0);
	settle();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].ctx->id, 6000u);
}

TEST_F(Core, DistinctSendersKeptStopAtTheCeilingWithOneNote)
{
	msg_context *a = make(5000);
	auto list_from = [&](uint32_t id, uint32_t event) {
		net.inject(5000, frame_bytes(id, 5000, SYS_EVENT_LIST, id_list({event})), id);
		settle();
	};
	// Ten senders more than the table holds. Only the first one turned away, 100000 +
	// MSG_MAX_SUBSCRIBERS, is noted; the nine after it add no line.
	for (uint32_t i = 0; i < MSG_MAX_SUBSCRIBERS + 10; i++)
		list_from(100000 + i, 40);
	EXPECT_EQ(msg_core_subscriber_ids(a, nullptr, 0), uint32_t(MSG_MAX_SUBSCRIBERS));
	EXPECT_EQ(net.notes, std::vector<std::string>{
				     "subscriber table full, event list not kept " +
				     std::to_string(100000 + MSG_MAX_SUBSCRIBERS)});
	EXPECT_TRUE(subscriptions(a, 100000 + MSG_MAX_SUBSCRIBERS).empty());

	// Those already known still change their lists.
	list_from(100000, 41);
	EXPECT_EQ(subscriptions(a, 100000), std::vector<uint32_t>{41});

	// Room again after a goodbye: the next newcomer is kept, and a full
	// table is noted once more.
	net.inject(5000, frame_bytes(100001, 5000, SYS_EVENT_BYE, {}), 100001);
	// The goodbye above is still queued. The drain in here handles it first and so makes room for
	// the list that follows.
	list_from(200000, 40);
	EXPECT_EQ(subscriptions(a, 200000), std::vector<uint32_t>{40});
	list_from(200001, 40);
	EXPECT_EQ(net.notes.size(), 2u);
	EXPECT_EQ(msg_core_subscriber_ids(a, nullptr, 0), uint32_t(MSG_MAX_SUBSCRIBERS));
}

TEST_F(Core, ForgetDropsOneEntry)
{
	msg_context *a = make(5000);
	make(6000, {40});
	make(7000, {40});
	settle();
	EXPECT_EQ(msg_core_forget(a, 6000), 0);
	// The second call finds no entry and says so with -1; a NULL context gives -2. The handler
	// itself is still running: only what is known about it was dropped.
	EXPECT_EQ(msg_core_forget(a, 6000), -1);
	EXPECT_TRUE(subscriptions(a, 6000).empty());
	EXPECT_EQ(subscriptions(a, 7000), (std::vector<uint32_t>{1, 2, 3, 40}));
	EXPECT_EQ(msg_core_forget(nullptr, 7000), -2);
}

TEST_F(Core, SelfDeliveryFailureFailsTheSend)
{
	msg_context *a = make(5000, {40});
	make(6000, {40});
	settle();
	net.refuse_ports = {5000};
	net.clear_log();
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), -1);
	// The fake logs refused sends too, so the single entry is the failed own copy.
	EXPECT_EQ(net.log.size(), 1u) << "subscribers are not tried after the own copy failed";
}

TEST_F(Core, PayloadsOfNoneAndTheMaximumArriveAndOneMoreIsRefused)
{
	msg_context *a = make(5000);
	msg_context *b = make(6000, {40});
	settle();
	std::vector<uint8_t> big(MSG_MAX_PAYLOAD + 1);
	// Neighbouring bytes differ, so a payload that arrives shifted or cut would not compare equal.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = uint8_t(i * 7);
	for (size_t len : {size_t(0), size_t(MSG_MAX_PAYLOAD)}) {
		calls.clear();
		ASSERT_EQ(msg_core_send(a, 40, big.data(), len), 0);
		settle();
		ASSERT_EQ(calls.size(), 1u) << len;
		EXPECT_EQ(calls[0].ctx, b);
		EXPECT_EQ(calls[0].data, std::vector<uint8_t>(big.begin(), big.begin() + len));
	}
	net.clear_log();
	size_t over = MSG_MAX_PAYLOAD + 1;
	// Each of the five ways to send refuses the long payload with the same code, and the empty log
	// below shows that none let a frame out first.
	EXPECT_EQ(msg_core_send(a, 40, big.data(), over), -7);
	EXPECT_EQ(msg_core_sendto(a, 40, big.data(), over, 6000), -7);
	EXPECT_EQ(msg_core_send_one(a, MSG_SOCK_MAIN, 40, big.data(), over, 6000), -7);
	EXPECT_EQ(msg_core_broadcast(a, 3, big.data(), over), -7);
	EXPECT_EQ(msg_core_send_if_subscribed(a, MSG_SOCK_LOG, 40, big.data(), over, 6000), -7);
	EXPECT_TRUE(net.log.empty());
}

TEST_F(Core, DamagedFramesAreDroppedWithTheirCodeBeforeAnyCallback)
{
	// The offsets below fall into a frame with 4 payload bytes: the length field at 18, the
	// payload from 20 and the check value after it, 28 bytes in all.
	msg_context *a = make(5000, {40});
	const auto good = frame_bytes(6000, 5000, 40, {1, 2, 3, 4});
	struct Case {
		const char *what;
		size_t offset;
		uint8_t flip;
		int claimed; // -1: the real size
		int want;
	} cases[] = {
		{"magic", 0, 0x01, -1, -8},
		{"version", 4, 0x02, -1, -8},
		{"payload length", 18, 0x01, -1, -7},
		{"payload", 21, 0x40, -1, -9},
		{"check value", 26, 0x01, -1, -9},
		{"claims more than arrived", 0, 0, 40, -6},
		{"claims more than a frame", 0, 0, MSG_FRAME_MAX + 1, -6},
		{"claims less", 0, 0, 27, -7},
		{"intact", 0, 0, -1, 0},
	};
	for (const Case &c : cases) {
		calls.clear();
		auto bytes = good;
		bytes[c.offset] ^= c.flip;
		// Leaves one byte fewer than claimed: a claim of 40 gets 39 bytes. The fake receive
		// refuses such a datagram, which the core reports as -6, while a claim of 27 passes the
		// receive and fails the frame check with -7.
		if (c.claimed > int(bytes.size()))
			bytes.resize(std::min(c.claimed - 1, MSG_FRAME_MAX + 8));
		net.inject(5000, bytes, 6000, c.claimed);
		EXPECT_EQ(msg_core_recv_one(a), c.want) << c.what;
		EXPECT_EQ(calls.size(), c.want ? 0u : 1u) << c.what;
	}
}

TEST_F(Core, EventListsReplaceOlderOnesAndBadOnesLeaveThemInPlace)
{
	msg_context *a = make(5000);
	// The sender has no context, so its entry can come only from these injected lists, and each
	// result shows what the last one left behind.
	auto list = [&](std::vector<uint8_t> payload) {
		net.inject(5000, frame_bytes(6000, 0, SYS_EVENT_LIST, payload), 6000);
		fake_drain(a);
		return subscriptions(a, 6000);
	};
	EXPECT_EQ(list(id_list({40, 41})), (std::vector<uint32_t>{40, 41}));
	// One 0 spoils the whole list: 42 is not kept either, and the older 40 and 41 stay.
	EXPECT_EQ(list(id_list({42, 0})), (std::vector<uint32_t>{40, 41})) << "a 0 id";
	EXPECT_EQ(list(id_list({0})), (std::vector<uint32_t>{40, 41})) << "only 0";
	EXPECT_EQ(list({1, 0, 0}), (std::vector<uint32_t>{40, 41})) << "shorter than one id";
	EXPECT_EQ(list({}), (std::vector<uint32_t>{40, 41})) << "empty";
	auto odd = id_list({43});
	odd.push_back(0xFF);
	odd.push_back(0xFF);
	// Six bytes hold one whole id, 43; the two left over do not make the list bad.
	EXPECT_EQ(list(odd), (std::vector<uint32_t>{43})) << "trailing bytes are ignored";
	EXPECT_EQ(msg_core_subscriber_ids(a, nullptr, 0), 1u);
}

TEST_F(Core, GoodbyeForgetsTheSender)
{
	msg_context *a = make(5000);
	msg_context *b = make(6000, {40});
	settle();
	ASSERT_EQ(subscriptions(a, 6000), (std::vector<uint32_t>{1, 2, 3, 40}));
	net.clear_log();
	destroy(b);
	auto byes = net.sent_events(SYS_EVENT_BYE);
	ASSERT_EQ(byes.size(), 1u);
	EXPECT_EQ(byes[0].groups, 2u);
	settle();
	// -1 means that the sender is unknown, which an empty result from subscriptions() would not
	// prove.
	EXPECT_EQ(msg_core_subscriber_events(a, 6000, nullptr, 0), -1);
	net.clear_log();
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), 0);
	EXPECT_TRUE(net.log.empty());
}

TEST_F(Core, DetachAnnouncesTheShorterListAndStopsDelivery)
{
	msg_context *a = make(5000);
	msg_context *b = make(6000, {40, 41});
	settle();
	EXPECT_EQ(msg_core_detach(b, 40, A, 1), 0);
	// Detaching what is not attached succeeds and changes nothing. The callback is part of the
	// match: B on 41 does not remove A.
	EXPECT_EQ(msg_core_detach(b, 40, A, 1), 0) << "nothing left to detach";
	EXPECT_EQ(msg_core_detach(b, 41, B, 1), 0) << "another callback";
	settle();
	EXPECT_EQ(subscriptions(a, 6000), (std::vector<uint32_t>{1, 2, 3, 41}));
	EXPECT_FALSE(msg_core_has_event(b, 40));
	EXPECT_TRUE(msg_core_has_event(b, 41));
	EXPECT_EQ(b->groups, 7u);
	calls.clear();
	EXPECT_EQ(msg_core_send(a, 41, "x", 1), 0);
	EXPECT_EQ(msg_core_send(a, 40, "x", 1), 0);
	settle();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].event, 41);
}

TEST_F(Core, TwoCallbacksOnOneIdRunNewestFirstAndTheSameOneTwiceIsRefused)
{
	msg_context *a = make(5000);
	ASSERT_EQ(msg_core_attach(a, 40, A), 0);
	ASSERT_EQ(msg_core_attach(a, 40, B), 0);
	// An entry is the pair of id and callback, so only the exact repeat is refused. The entry
	// attached next shares the bucket but not the id, and must stay silent when 40 arrives.
	EXPECT_EQ(msg_core_attach(a, 40, A), -3);
	ASSERT_EQ(msg_core_attach(a, 40 + MSG_EVENT_BUCKETS, A), 0); // same bucket, other id
	ASSERT_EQ(msg_core_send(a, 40, "x", 1), 0);
	settle();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].who, 'b');
	EXPECT_EQ(calls[1].who, 'a');
}

TEST_F(Core, AttachAndDetachGuards)
{
	msg_context *a = make(5000);
	EXPECT_EQ(msg_core_attach(nullptr, 40, A), -2);
	EXPECT_EQ(msg_core_attach(a, 40, nullptr), -2);
	// Ids up to 32 belong to the system and give -12, for detach as well; 33 is the first one a
	// user may attach.
	EXPECT_EQ(msg_core_attach(a, 1, A), -12);
	EXPECT_EQ(msg_core_attach(a, 32, A), -12);
	EXPECT_EQ(msg_core_detach(a, 3, fn(record<'a'>), 1), -12);
	// The event field of a frame has 16 bits, so 65535 is the largest id it can carry.
	EXPECT_EQ(msg_core_attach(a, 65536, A), -1) << "does not fit the frame";
	// Broadcast groups are numbered from 1 to 32, one for each bit of the mask, so 0 and 33 are
	// both refused.
	EXPECT_EQ(msg_core_broadcast(a, 33, nullptr, 0), -2);
	EXPECT_EQ(msg_core_broadcast(a, 0, nullptr, 0), -2);

	net.clear_log();
	// Arms the very next allocation, the one attach makes for its entry.
	net.fail_alloc_at = net.alloc_count;
	EXPECT_EQ(msg_core_attach(a, 40, A), -4);
	EXPECT_FALSE(msg_core_has_event(a, 40));
	EXPECT_TRUE(net.log.empty()) << "nothing changed, nothing announced";
}

TEST_F(Core, TheTableHoldsNoMoreEntriesThanOneListFrameCarries)
{
	msg_context *a = make(5000);
	// Three system entries are there already.
	for (uint32_t e = 0; e < MSG_MAX_EVENTS - 3; e++)
		ASSERT_EQ(msg_core_attach(a, 33 + e, A), 0) << e;
	// This id was not attached before, so the refusal comes from the full table and not from a
	// duplicate. The last list sent holds exactly MSG_MAX_EVENTS ids.
	EXPECT_EQ(msg_core_attach(a, 33 + MSG_MAX_EVENTS, A), -7);
	auto lists = net.sent_events(SYS_EVENT_LIST);
	EXPECT_EQ(lists.back().ids().size(), size_t(MSG_MAX_EVENTS));
}

TEST_F(Core, ACallbackMaySendAndDetachItself)
{
	static int runs;
	runs = 0;
	// Detaching its own entry from inside the callback: waiting would never end.
	struct Own {
		static int cb(msg_context *ctx, const void *, uint16_t, uint32_t)
		{
			runs++;
			EXPECT_EQ(msg_core_send(ctx, 41, "y", 1), 0);
			// The last argument 0 means do not wait for a running callback. Here the running
			// callback is the caller, so waiting would not end.
			EXPECT_EQ(msg_core_detach(ctx, 40, reinterpret_cast<msg_fn>(cb), 0), 0);
			EXPECT_FALSE(msg_core_has_event(ctx, 40));
			return 0;
		}
	};
	msg_context *self = make(5000, {41});
	ASSERT_EQ(msg_core_attach(self, 40, reinterpret_cast<msg_fn>(Own::cb)), 0);
	ASSERT_EQ(msg_core_send(self, 40, "x", 1), 0);
	ASSERT_EQ(msg_core_send(self, 40, "x", 1), 0); // queued before the detach
	settle();
	// Two frames for 40 were queued, but the first run removed the entry, so the second frame
	// finds no callback.
	EXPECT_EQ(runs, 1);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].event, 41);
}

TEST_F(Core, DetachFromAnotherThreadWaitsForTheRunningCallback)
{
	// The steps of the handshake: 1 when the callback has started, 2 when the test lets it go on,
	// 3 when it is about to return.
	static std::atomic<int> phase;
	phase = 0;
	struct Slow {
		static int cb(msg_context *, const void *, uint16_t, uint32_t)
		{
			phase = 1;
			wait_until([] { return phase.load() == 2; });
			phase = 3;
			return 0;
		}
	};
	msg_context *a = make(5000);
	ASSERT_EQ(msg_core_attach(a, 40, reinterpret_cast<msg_fn>(Slow::cb)), 0);
	ASSERT_EQ(msg_core_send(a, 40, "x", 1), 0);
	std::thread receiver([&] { fake_drain(a); });
	EXPECT_TRUE(wait_until([] { return phase.load() == 1; })) << "the callback never ran";
	std::atomic<bool> detached{false};
	// The receiver now sits in the callback and takes no locks, so from here on the count grows
	// through the detaching thread alone.
	const long takes = net.lock_takes.load();
	std::thread detacher([&] {
		EXPECT_EQ(msg_core_detach(a, 40, reinterpret_cast<msg_fn>(Slow::cb), 1), 0);
		EXPECT_EQ(phase.load(), 3) << "detach returned while its callback ran";
		detached = true;
	});
	// The platform offers locks only, so a detach that waits keeps taking
	// them; one that does not returns after a few.
	wait_until([&] { return detached.load() || net.lock_takes.load() - takes > 100; });
	EXPECT_FALSE(detached.load());
	// Released only after the check above. Joining the detacher before this would hang, since it
	// waits for the callback and the callback waits for 2.
	phase = 2;
	detacher.join();
	receiver.join();
	EXPECT_TRUE(detached.load());
}

TEST_F(Core, ReceiveHandlesAtMostTwentyFramesPerCall)
{
	msg_context *a = make(5000, {40});
	for (int i = 0; i < 25; i++)
		ASSERT_EQ(msg_core_send(a, 40, "x", 1), 0);
	// The first call stops at its limit of 20 and returns 0, so more may be waiting. The second
	// handles the other 5 and returns -6 on finding the queue empty.
	EXPECT_EQ(msg_core_recv(a), 0);
	EXPECT_EQ(calls.size(), 20u);
	EXPECT_EQ(msg_core_recv(a), -6);
	EXPECT_EQ(calls.size(), 25u);
}

TEST_F(Core, SendIfSubscribedGoesToTheGivenTargetOnlyWhenSomeoneWantsIt)
{
	msg_context *k = make(0);
	make(5000); // the monitor, which has not attached 34 yet
	settle();
	std::vector<uint8_t> record(204, 0x11);
	net.clear_log();
	EXPECT_EQ(msg_core_send_if_subscribed(k, MSG_SOCK_LOG, 34, record.data(), 204, 5000), 0);
	EXPECT_TRUE(net.log.empty());

	make(6000, {34});
	settle();
	net.clear_log();
	// The subscription of 6000 opens the gate, but the record goes to the target given in the
	// call, 5000, which has not asked for event 34 itself.
	EXPECT_EQ(msg_core_send_if_subscribed(k, MSG_SOCK_LOG, 34, record.data(), 204, 5000), 0);
	ASSERT_EQ(net.log.size(), 1u);
	EXPECT_EQ(net.log[0].target, 5000u);
	EXPECT_EQ(net.log[0].sock, k->sock2);
	EXPECT_EQ(net.log[0].f()->len, 204);

	net.clear_log();
	EXPECT_EQ(msg_core_send_if_subscribed(k, MSG_SOCK_LOG, 30000, "x", 1, 5000), 0);
	EXPECT_EQ(net.log.size(), 1u) << "local ids need no subscriber";
}

TEST_F(Core, DestroySaysGoodbyeClosesAllSocketsAndFreesEverything)
{
	msg_context *a = make(5000, {40});
	net.inject(5000, frame_bytes(6000, 0, SYS_EVENT_LIST, id_list({40})), 6000);
	fake_drain(a);
	net.clear_log();
	destroy(a);
	// The goodbye is the only frame: no shorter list is announced while the entries are torn down.
	ASSERT_EQ(net.log.size(), 1u);
	EXPECT_EQ(net.log[0].f()->event, SYS_EVENT_BYE);
	EXPECT_EQ(net.opens, 3);
	EXPECT_EQ(net.closes, 3);
	EXPECT_EQ(net.live_allocs, 0);
}

// The membership repair: frames lost to a full queue are made good with the
// system frames, in paced rounds.
class Repair : public Core {
protected:
	// Runs a's receive over whatever is queued; the wait it then asks for.
	uint32_t drain_and_wait(msg_context *a)
	{
		// Old requests are cleared, so the wait returned was asked for by this receive; 0 means
		// that it asked for none.
		net.wakes.clear();
		fake_drain(a);
		for (auto &[id, ms] : net.wakes)
			if (id == a->id)
				return ms;
		return 0;
	}
	std::vector<Sent> sent_by(uint32_t id)
	{
		std::vector<Sent> out;
		for (const Sent &s : net.log)
			if (s.source == id)
				out.push_back(s);
		return out;
	}
	// Writes frames as short words to compare: "list*" is a broadcast list and "list@7000" one
	// sent to that port alone.
	static std::string kinds(const std::vector<Sent> &sent)
	{
		std::string out;
		for (const Sent &s : sent)
			out += std::string(out.empty() ? "" : " ") +
			       (s.f()->event == SYS_EVENT_HELLO ? "hello" : s.f()->event == SYS_EVENT_LIST ? "list" : "?") +
			       (s.groups ? "*" : "@" + std::to_string(s.target));
		return out;
	}
};

// A newcomer's list and hello both vanish in the publisher's overflowed
// queue: the publisher learns of the loss from the receive, waits a little,
// asks everyone again and tells its own list, and both know each other.
TEST_F(Repair, AnOverflowedQueueAsksEveryoneAgainAndTellsItsOwnList)
{
	msg_context *p = make(5000, {50});
	make(6000, {40});
	settle();
	msg_context *n = make(7000, {40});
	net.socks.at(p->sock0).queue.clear(); // what the full queue dropped
	net.overflow_ports = {5000};
	// The publisher's queue is empty now, so settle() passes it by and the loss stays unreported
	// until drain_and_wait() below.
	settle(); // everyone else hears the newcomer
	ASSERT_TRUE(subscriptions(p, 7000).empty());
	ASSERT_TRUE(subscriptions(n, 5000).empty());

	net.clear_log();
	uint32_t wait = drain_and_wait(p);
	EXPECT_GE(wait, 20u);
	EXPECT_LT(wait, 500u);
	EXPECT_TRUE(net.log.empty()) << "not before the pause";
	// A call before the time sends nothing and returns what is left of the wait, so calling early
	// is harmless.
	EXPECT_EQ(msg_core_repair(p), wait) << "nothing is due early";
	net.now += wait;
	uint32_t trail = msg_core_repair(p);
	EXPECT_EQ(kinds(sent_by(5000)), "list* hello*");
	// Twice more after the loss, for what the kernel did not report.
	for (int i = 0; i < 2; i++) {
		EXPECT_GE(trail, 500u) << "a following round " << i;
		net.now += trail;
		net.clear_log();
		trail = msg_core_repair(p);
		EXPECT_EQ(kinds(sent_by(5000)), "list* hello*") << "a following round " << i;
	}
	EXPECT_EQ(trail, 0u) << "nothing left after the rounds";
	settle();
	// The broadcast hello made 6000 and 7000 answer, and answers carry own ids only, hence a bare
	// 40. The newcomer learned of 5000 from its broadcast list, which has the system ids too.
	EXPECT_EQ(subscriptions(p, 7000), (std::vector<uint32_t>{40}));
	EXPECT_EQ(subscriptions(p, 6000), (std::vector<uint32_t>{40}));
	EXPECT_EQ(subscriptions(n, 5000), (std::vector<uint32_t>{1, 2, 3, 50}));
	EXPECT_EQ(msg_core_repair(p), 0u);
	EXPECT_TRUE(fake_unlocked(p));
}

// However often the queue overflows, one round per pause, and the pause
// doubles up to its ceiling; after a quiet spell the first round is soon again.
TEST_F(Repair, RoundsArePacedAndCoalesced)
{
	msg_context *p = make(5000, {50});
	make(6000, {40});
	settle();
	struct Round {
		uint32_t quiet;      // ms since the last round when the loss is seen
		int losses;          // overflows seen before the round is due
		uint32_t min_wait;   // the wait at least, from the last round
		uint32_t max_wait;
	} rounds[] = {
		// Each round is followed by two of its own, which double the
		// pause too.
		{0, 1, 20, 500},       {0, 5, 2000, 4000},   {50, 3, 8000, 16000},
		{0, 1, 8000, 16000},   {0, 1, 8000, 16000},  {40000, 1, 20, 500},
	};
	uint32_t last = net.now;
	for (const Round &r : rounds) {
		SCOPED_TRACE(testing::Message() << "round with " << r.losses << " losses after " << r.quiet);
		net.now += r.quiet;
		net.clear_log();
		uint32_t wait = 0;
		for (int i = 0; i < r.losses; i++) {
			net.overflow_ports = {5000};
			wait = drain_and_wait(p);
			net.now += 1;
		}
		// Takes back the last step of the loop, as the wait counts from the moment of the last
		// receive. With 5 losses the clock has then moved 4 ms since the first.
		net.now -= 1;
		uint32_t due = net.now + wait;
		// After more than 30000 ms of quiet the pause starts afresh and is measured from the first
		// loss; otherwise it is measured from the last round sent.
		uint32_t from = r.quiet > 30000 ? net.now - (r.losses - 1) : last;
		EXPECT_GE(due - from, r.min_wait);
		EXPECT_LT(due - from, r.max_wait);
		EXPECT_TRUE(net.log.empty());
		net.now = due;
		uint32_t trail = msg_core_repair(p);
		EXPECT_EQ(kinds(sent_by(5000)), "list* hello*") << "one round for all losses";
		int following = 0;
		// The limit of 5 ends the loop even if the core kept asking for rounds; the check below
		// then fails instead of the test hanging.
		for (; trail && following < 5; following++) {
			net.now += trail;
			trail = msg_core_repair(p);
		}
		EXPECT_EQ(following, 2) << "two rounds follow each loss";
		// Set after the two following rounds, since the next pause is counted from the latest of
		// them.
		last = net.now;
		settle();
	}
}

// Replies to a newcomer's hello that its full queue refused are sent again,
// to it alone; a queue that stays full gets the list by broadcast instead, as
// does everyone when more replies are owed than are kept.
TEST_F(Repair, RefusedListRepliesAreSentAgainLater)
{
	struct Case {
		const char *what;
		// 0 frees the queue before the first retry and 2 before the third. With 10 the core gives
		// up on the unicast before the queue is ever freed.
		int full_rounds;  // rounds in which the newcomer's queue still refuses
		int newcomers;
		std::string last_round; // what the publisher sends in the round that reaches them
	};
	const Case cases[] = {
		{"free at the first retry", 0, 1, "list@7000"},
		{"free at the third", 2, 1, "list@7000"},
		{"full for good", 10, 1, "list@7000 list*"},
		{"more than are kept", 0, MSG_REPAIR_OWED + 1, "list*"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		msg_context *p = make(5000, {40, 41});
		settle();
		std::vector<msg_context *> news;
		for (int i = 0; i < c.newcomers; i++) {
			// Refused before the newcomer exists, so the first answer to its hello already meets a
			// full queue.
			net.refuse_ports.insert(7000 + i);
			news.push_back(make(7000 + i, {60}));
		}
		net.clear_log();
		uint32_t wait = drain_and_wait(p);
		ASSERT_GT(wait, 0u);
		ASSERT_EQ(net.log.size(), size_t(c.newcomers)) << "the refused replies";
		settle();
		EXPECT_TRUE(subscriptions(news[0], 5000).empty());

		std::string sent;
		// sent is overwritten in each round and ends as what the final round sent. The loop stops
		// when the core asks for no further wait.
		for (int round = 0; round <= 10 && wait; round++) {
			if (round == c.full_rounds)
				net.refuse_ports.clear();
			net.clear_log();
			net.now += wait;
			wait = msg_core_repair(p);
			sent = kinds(sent_by(5000));
		}
		EXPECT_EQ(wait, 0u);
		// Only the end is compared when there are many newcomers, because single replies may stand
		// before the broadcast in the same round.
		if (c.newcomers == 1)
			EXPECT_EQ(sent, c.last_round);
		else
			EXPECT_EQ(sent.substr(sent.size() - 5), c.last_round);
		settle();
		// A reply holds the own ids 40 and 41, so 2; a broadcast list adds the three system ids,
		// so 5. In the fake a broadcast also reaches a port that refuses unicasts.
		for (msg_context *n : news)
			EXPECT_EQ(subscriptions(n, 5000).size(), c.last_round == "list@7000" ? 2u : 5u);
		net.refuse_ports.clear();
		while (!made.empty())
			destroy(made.back());
	}
}

TEST(CoreCreate, EveryFailureUndoesWhatWasDoneAndSaysNothing)
{
	for (std::string op : {"open", "open2", "config", "buffer", "timeout", "bind", "lock_init"}) {
		// A new bus for each operation starts the counters at 0, which "open2" relies on to tell
		// the second socket from the first.
		FakeNet net;
		net.fail_op = op;
		EXPECT_EQ(fake_create(5000), nullptr) << op;
		EXPECT_EQ(net.live_allocs, 0) << op;
		EXPECT_EQ(net.opens, net.closes) << op;
		EXPECT_TRUE(net.log.empty()) << op;
	}
	// Fails the first allocation, then the second, and so on, each on a new bus. The first
	// creation that succeeds means that n has passed the last allocation, which ends the loop.
	for (int n = 0;; n++) {
		FakeNet net;
		net.fail_alloc_at = n;
		msg_context *c = fake_create(5000);
		if (c) {
			EXPECT_GE(n, 5) << "context, table and three system entries";
			msg_core_destroy(c, nullptr);
			EXPECT_EQ(net.live_allocs, 0);
			break;
		}
		EXPECT_EQ(net.live_allocs, 0) << n;
		EXPECT_EQ(net.opens, net.closes) << n;
	}
}

TEST(CoreRegistry, HoldsOneContextPerIdAndLosesNoneToADuplicate)
{
	FakeNet net;
	msg_registry reg{};
	msg_context *first = fake_create(0, &reg);
	// A second context with the same id is created all the same, but the registry keeps the first.
	msg_context *dup = fake_create(0, &reg);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(msg_registry_find(&reg, 0), first);
	// Destroying the duplicate must leave the entry alone: it belongs to the first context
	// although both have id 0.
	msg_core_destroy(dup, &reg);
	EXPECT_EQ(msg_registry_find(&reg, 0), first);
	msg_core_destroy(first, &reg);
	EXPECT_EQ(msg_registry_find(&reg, 0), nullptr);
	EXPECT_EQ(net.live_allocs, 0);
}

} // namespace
