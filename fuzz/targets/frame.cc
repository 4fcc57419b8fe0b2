// The frame check on bytes from anyone, and the frames we build: each passes
// its own check, survives a change of target, and no single flipped bit
// passes.
#include "input.h"

extern "C" {
#include <kvela/frame.h>
}

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > MSG_FRAME_MAX + 64)
		return -1;

	// As received: the check reads nothing past the size it is given.
	std::vector<uint8_t> raw = fuzz::exact(data, size);
	int rc = msg_frame_check(raw.data(), raw.size());
	FUZZ_CHECK(rc == 0 || rc == -7 || rc == -8 || rc == -9);
	if (rc == 0) {
		auto *f = reinterpret_cast<const msg_frame *>(raw.data());
		std::vector<uint32_t> again(MSG_FRAME_MAX / 4);
		int n = msg_frame_build(again.data(), MSG_FRAME_MAX, f->source, f->target, f->event,
					f->payload, f->len);
		// Only the reserved field is not carried over by a rebuild.
		if (f->reserved == 0) {
			FUZZ_CHECK(n == static_cast<int>(size));
			FUZZ_CHECK(memcmp(again.data(), raw.data(), size) == 0);
		}
	}

	fuzz::Input in(data, size);
	uint32_t source = in.u32(), target = in.u32();
	uint16_t event = in.u16();
	uint32_t flip = in.u32();
	std::vector<uint8_t> payload = in.bytes(MSG_MAX_PAYLOAD);
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4);
	int n = msg_frame_build(buf.data(), MSG_FRAME_MAX, source, target, event, payload.data(),
				payload.size());
	FUZZ_CHECK(n == static_cast<int>(MSG_OVERHEAD + payload.size()));
	FUZZ_CHECK(msg_frame_check(buf.data(), n) == 0);
	msg_frame_retarget(buf.data(), ~target);
	FUZZ_CHECK(msg_frame_check(buf.data(), n) == 0);

	auto *bytes = reinterpret_cast<uint8_t *>(buf.data());
	bytes[(flip >> 3) % n] ^= static_cast<uint8_t>(1u << (flip & 7));
	// A flipped length bit may make the frame claim more than was received:
	// the size given to the check stays the received one.
	FUZZ_CHECK(msg_frame_check(buf.data(), n) != 0);
	return 0;
}
