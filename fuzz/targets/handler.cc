// The handler core's receive path on the fake bus: three handlers get frames
// built from the input (well-formed ones with any event, event lists, hellos
// and goodbyes from any sender id, and raw bytes with any claimed size),
// send, attach, detach and come back, in any order. Checked after each step:
// an event list that was kept is the one sent, the subscriber table stays
// under its ceiling; at the end nothing is left allocated or open.
#include "input.h"

#include "fake_platform.h"
#include "frame_bytes.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kIds[] = {5000, 6000, 7000};
constexpr int kHandlers = 3;
constexpr int kSteps = 48;

int callback(msg_context *, const void *data, uint16_t len, uint32_t)
{
	// Touch every payload byte, so a payload that runs past the frame is seen.
	volatile uint8_t sum = 0;
	for (uint16_t i = 0; i < len; i++)
		sum = sum + static_cast<const uint8_t *>(data)[i];
	return 0;
}

int other_callback(msg_context *, const void *, uint16_t, uint32_t)
{
	return 0;
}

msg_fn fn(msg_callback cb)
{
	return reinterpret_cast<msg_fn>(cb);
}

uint32_t pick_sender(fuzz::Input &in)
{
	uint8_t k = in.u8();
	if (k < 0xC0)
		return kIds[k % kHandlers];
	if (k < 0xE0)
		return 10000 + (k & 0x1F); // strangers that are not on the bus
	return in.u32();
}

uint32_t pick_event(fuzz::Input &in)
{
	static const uint32_t common[] = {SYS_EVENT_LIST, SYS_EVENT_BYE, SYS_EVENT_HELLO, 34, 38, 40, 338, 20481};
	uint8_t k = in.u8();
	if (k < 0xF0)
		return common[k % (sizeof common / sizeof common[0])];
	return in.u16();
}

msg_context *make(uint32_t id)
{
	msg_context *c = fake_create(id);
	FUZZ_CHECK(c != nullptr);
	FUZZ_CHECK(msg_core_attach(c, 40, fn(callback)) == 0);
	return c;
}

void settle(FakeNet &net, msg_context *const (&h)[kHandlers])
{
	// Hellos are answered and answers are not: a few rounds empty the bus.
	for (int round = 0; round < 8; round++) {
		bool any = false;
		for (int i = 0; i < kHandlers; i++) {
			if (net.pending(kIds[i])) {
				any = true;
				while (net.pending(kIds[i]))
					msg_core_recv(h[i]);
			}
		}
		if (!any)
			return;
	}
	FUZZ_CHECK(!"the bus never became quiet");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	FakeNet net;
	net.broadcast_needs_listener = false;
	msg_context *h[kHandlers];
	for (int i = 0; i < kHandlers; i++)
		h[i] = make(kIds[i]);
	settle(net, h);

	for (int step = 0; step < kSteps && !in.empty(); step++) {
		int at = in.u8() % kHandlers;
		msg_context *to = h[at];
		uint32_t sender = pick_sender(in);
		bool list_sent = false;
		std::vector<uint32_t> list;
		switch (in.u8() % 8) {
		case 0: { // any event, well formed
			uint32_t event = pick_event(in);
			auto payload = in.bytes(in.u16() % (MSG_MAX_PAYLOAD + 1));
			net.inject(kIds[at], frame_bytes(sender, kIds[at], uint16_t(event), payload), sender);
			break;
		}
		case 1: { // raw bytes, whatever size the envelope claims
			auto raw = in.bytes(in.u16() % (MSG_FRAME_MAX + 64));
			int claimed = in.u8() & 1 ? int(raw.size()) : int(in.u16());
			net.inject(kIds[at], std::move(raw), sender, claimed);
			break;
		}
		case 2: { // an event list, any ids
			uint32_t n = in.u8() % 64;
			for (uint32_t i = 0; i < n; i++)
				list.push_back(in.u8() < 0x20 ? in.u32() : 33 + in.u8() % 16);
			auto payload = id_list(list);
			auto extra = in.bytes(in.u8() % 4);
			payload.insert(payload.end(), extra.begin(), extra.end());
			net.inject(kIds[at], frame_bytes(sender, kIds[at], SYS_EVENT_LIST, payload), sender);
			list_sent = true;
			break;
		}
		case 3:
			net.inject(kIds[at], frame_bytes(sender, kIds[at], SYS_EVENT_BYE, {}), sender);
			break;
		case 4:
			net.inject(kIds[at], frame_bytes(sender, kIds[at], SYS_EVENT_HELLO, {}), sender);
			break;
		case 5: { // the handler sends; dead subscribers are found on the way
			uint32_t event = pick_event(in);
			auto payload = in.bytes(in.u8());
			int rc = msg_core_send(to, event, payload.data(), payload.size());
			FUZZ_CHECK(rc == 0 || rc == MSG_ERR_REFUSED || rc == MSG_ERR_ARG);
			break;
		}
		case 6: { // attach or detach
			uint32_t event = pick_event(in);
			msg_fn cb = in.u8() & 1 ? fn(callback) : fn(other_callback);
			if (in.u8() & 1)
				msg_core_attach(to, event, cb);
			else
				msg_core_detach(to, event, cb, 1);
			break;
		}
		case 7: // gone and back, with or without a goodbye
			if (in.u8() & 1) {
				// A crash: the port is released, nobody hears a goodbye.
				int sock = to->sock0;
				to->sock0 = -1;
				FakeNet::ops()->close_socket(to, sock);
			}
			msg_core_destroy(to, nullptr);
			h[at] = make(kIds[at]);
			break;
		}
		settle(net, h);

		if (list_sent) {
			bool valid = !list.empty();
			for (uint32_t id : list)
				valid = valid && id != 0;
			std::vector<uint32_t> kept(MSG_MAX_EVENTS);
			int n = msg_core_subscriber_events(h[at], sender, kept.data(), kept.size());
			// A stranger may find the table full, and nobody keeps its own list.
			if (valid && n >= 0) {
				kept.resize(n);
				FUZZ_CHECK(kept == list);
			}
		}
		for (msg_context *c : h)
			FUZZ_CHECK(msg_core_subscriber_ids(c, nullptr, 0) <= MSG_MAX_SUBSCRIBERS);
	}

	for (msg_context *c : h)
		msg_core_destroy(c, nullptr);
	FUZZ_CHECK(net.live_allocs == 0);
	FUZZ_CHECK(net.opens == net.closes);
	return 0;
}
