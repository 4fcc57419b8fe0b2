// Wire bytes for tests of the core and of its users.
#pragma once

#include <kvela/frame.h>

#include <cstdint>
#include <cstring>
#include <vector>

// A whole, checked frame as it goes on the wire.
inline std::vector<uint8_t> frame_bytes(uint32_t source, uint32_t target, uint16_t event,
					const std::vector<uint8_t> &payload)
{
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4);
	int size = msg_frame_build(buf.data(), MSG_FRAME_MAX, source, target, event, payload.data(),
				   payload.size());
	auto *p = reinterpret_cast<uint8_t *>(buf.data());
	return std::vector<uint8_t>(p, p + size);
}

// The payload of an event list.
inline std::vector<uint8_t> id_list(const std::vector<uint32_t> &ids)
{
	std::vector<uint8_t> out(ids.size() * 4);
	if (!ids.empty())
		std::memcpy(out.data(), ids.data(), out.size());
	return out;
}
