/*
 * Pins down the wire format: the CRC against a known value and a bitwise reference, then the
 * building, retargeting and checking of frames, and last the event id ranges that are refused.
 * build() and check() keep frames in uint32_t vectors, so the frame functions get 4-aligned
 * memory, while the tests work on byte vectors they can damage or resize. Expected results are
 * exact codes, so a frame refused for the wrong reason fails as well.
 */
#include <kvela/frame.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Builds a frame from 5000 to 77. A failed build is reported but does not stop the test: the
// result is then an empty vector, not a range with a negative end.
std::vector<uint8_t> build(const std::vector<uint8_t> &payload, uint16_t event = 40)
{
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4 + 1);
	int size = msg_frame_build(buf.data(), MSG_FRAME_MAX, 5000, 77, event, payload.data(),
				   payload.size());
	EXPECT_GT(size, 0);
	auto *p = reinterpret_cast<uint8_t *>(buf.data());
	return std::vector<uint8_t>(p, p + (size > 0 ? size : 0));
}

// Copies instead of casting, since fields may lie unaligned: behind a 3-byte payload the check
// value starts at offset 23.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t off)
{
	uint32_t v;
	std::memcpy(&v, b.data() + off, 4);
	return v;
}

uint16_t u16_at(const std::vector<uint8_t> &b, size_t off)
{
	uint16_t v;
	std::memcpy(&v, b.data() + off, 2);
	return v;
}

// Checks a copy held in 4-aligned storage, as the receive buffers are.
int check(const std::vector<uint8_t> &bytes, size_t size)
{
	// The size handed to the check is separate from the number of bytes copied, so a case can lie
	// about it; storage behind the copy reads as zeros.
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4 + 2, 0);
	std::memcpy(buf.data(), bytes.data(), std::min(bytes.size(), sizeof(uint32_t) * buf.size()));
	return msg_frame_check(buf.data(), size);
}

TEST(Crc32Bzip2, MatchesTheCatalogueCheckValue)
{
	const char *digits = "123456789";
	EXPECT_EQ(msg_crc32(digits, 9), 0xFC891918u);
	// With no input the start value meets the equal final XOR: 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
	EXPECT_EQ(msg_crc32("", 0), 0u);
}

TEST(Crc32Bzip2, SlicedPathAgreesWithBitwiseAtEveryLengthAndOffset)
{
	// Reference version, one bit at a time with the highest bit first. It uses no tables, so it
	// cannot share an error with a table-driven path.
	auto bitwise = [](const uint8_t *p, size_t n) {
		uint32_t c = 0xFFFFFFFFu;
		while (n--) {
			c ^= uint32_t(*p++) << 24;
			for (int k = 0; k < 8; k++)
				c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
		}
		return c ^ 0xFFFFFFFFu;
	};
	// Long enough for every path a length can take: bytes, sixteen-byte
	// slices and, where the processor folds, whole folded blocks and tails.
	std::vector<uint8_t> data(MSG_FRAME_MAX + 8);
	// i * 37 alone repeats every 256 bytes; adding i >> 8 makes the blocks differ, so a path that
	// swaps or rereads blocks is noticed.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 37 + 11 + (i >> 8));
	for (size_t off = 0; off < 8; off++)
		for (size_t n = 0; n <= 300; n++)
			ASSERT_EQ(msg_crc32(data.data() + off, n), bitwise(data.data() + off, n))
				<< "offset " << off << " length " << n;
	// The largest offset used here is 6, which still fits because data has 8 bytes more than the
	// largest frame.
	for (size_t n : {size_t(1023), size_t(4096), size_t(4097), size_t(MSG_FRAME_MAX)})
		for (size_t off = 0; off < 8; off += 3)
			ASSERT_EQ(msg_crc32(data.data() + off, n), bitwise(data.data() + off, n))
				<< "offset " << off << " length " << n;
}

TEST(Frame, LayoutIsHostOrderWithTheCheckValueBehindThePayload)
{
	auto f = build({0xAA, 0xBB, 0xCC}, 338);
	// 20 header bytes + 3 payload bytes + 4 check bytes = 27; the check value follows at offset 23
	// without padding.
	ASSERT_EQ(f.size(), 27u);
	EXPECT_EQ(u32_at(f, 0), 0x20180921u);
	EXPECT_EQ(u16_at(f, 4), 1);
	EXPECT_EQ(u16_at(f, 6), 0);
	EXPECT_EQ(u32_at(f, 8), 5000u);
	EXPECT_EQ(u32_at(f, 12), 77u);
	EXPECT_EQ(u16_at(f, 16), 338);
	EXPECT_EQ(u16_at(f, 18), 3);
	EXPECT_EQ(f[20], 0xAA);
	EXPECT_EQ(f[22], 0xCC);
	// The check value is the CRC of the frame with its own field zeroed.
	std::vector<uint8_t> zeroed = f;
	std::memset(zeroed.data() + 23, 0, 4);
	EXPECT_EQ(u32_at(f, 23), msg_crc32(zeroed.data(), zeroed.size()));
	EXPECT_EQ(check(f, f.size()), 0);
}

// The frame adds 24 bytes, so 100 payload bytes need a buffer of 124 and 123 is refused. For the
// payload one over the maximum the stated buffer would be large enough, which leaves the payload
// limit as the only ground for -7.
TEST(Frame, PayloadSizeLimits)
{
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4);
	std::vector<uint8_t> data(MSG_MAX_PAYLOAD + 1, 0x5A);
	struct Case {
		size_t len;
		size_t bufsize;
		int want;
	} cases[] = {
		{0, MSG_FRAME_MAX, 24},
		{MSG_MAX_PAYLOAD, MSG_FRAME_MAX, MSG_FRAME_MAX},
		{MSG_MAX_PAYLOAD + 1, MSG_FRAME_MAX + 4, -7},
		{100, 123, -7},
		{100, 124, 124},
	};
	for (const Case &c : cases)
		EXPECT_EQ(msg_frame_build(buf.data(), c.bufsize, 1, 2, 40, data.data(), c.len), c.want)
			<< "len " << c.len << " buffer " << c.bufsize;
	EXPECT_EQ(msg_frame_build(nullptr, MSG_FRAME_MAX, 1, 2, 40, data.data(), 1), -2);
	EXPECT_EQ(msg_frame_build(buf.data(), MSG_FRAME_MAX, 1, 2, 40, nullptr, 1), -2);
}

TEST(Frame, RetargetKeepsTheFrameValid)
{
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4);
	int size = msg_frame_build(buf.data(), MSG_FRAME_MAX, 1, 2, 40, "hello", 5);
	msg_frame_retarget(buf.data(), 9);
	EXPECT_EQ(reinterpret_cast<msg_frame *>(buf.data())->target, 9u);
	EXPECT_EQ(msg_frame_check(buf.data(), size), 0);
}

// Short payloads get their check value computed anew, long ones corrected
// for the changed target: either way the frame must be the one a fresh build
// for that target gives, through a chain of retargets.
TEST(Frame, RetargetGivesTheFrameAFreshBuildWouldGive)
{
	const size_t lengths[] = {0, 5, 511, 512, 513, 4096, MSG_MAX_PAYLOAD};
	// Each retarget starts from the result of the one before, so an error in a corrected check
	// value would carry on. The closing 9 returns to a target used earlier.
	const uint32_t targets[] = {9, 0, 0xFFFFFFFFu, 5000, 0x80000001u, 9};
	std::vector<uint8_t> data(MSG_MAX_PAYLOAD);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 2654435761u >> 24);
	std::vector<uint32_t> buf(MSG_FRAME_MAX / 4), fresh(MSG_FRAME_MAX / 4);
	for (size_t len : lengths) {
		const int size = msg_frame_build(buf.data(), MSG_FRAME_MAX, 1, 2, 40, data.data(), len);
		ASSERT_EQ(size, int(MSG_OVERHEAD + len));
		for (uint32_t target : targets) {
			msg_frame_retarget(buf.data(), target);
			ASSERT_EQ(msg_frame_build(fresh.data(), MSG_FRAME_MAX, 1, target, 40, data.data(),
						  len),
				  size);
			ASSERT_EQ(std::memcmp(buf.data(), fresh.data(), size_t(size)), 0)
				<< "payload " << len << ", target " << target;
			EXPECT_EQ(msg_frame_check(buf.data(), size_t(size)), 0);
		}
	}
}

TEST(Frame, CheckRejectsDamageWithItsCode)
{
	// Eight payload bytes make a 32-byte frame. A damage function gets the bytes and the size
	// separately, so "one byte short" claims 31 while the bytes stay as they are.
	const auto good = build({1, 2, 3, 4, 5, 6, 7, 8});
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &, size_t &)> damage;
		int want;
	} cases[] = {
		{"intact", [](auto &, auto &) {}, 0},
		{"magic", [](auto &b, auto &) { b[0] ^= 1; }, -8},
		{"version", [](auto &b, auto &) { b[4] = 2; }, -8},
		{"payload bit", [](auto &b, auto &) { b[21] ^= 0x10; }, -9},
		{"check value", [](auto &b, auto &n) { b[n - 1] ^= 0x80; }, -9},
		{"target", [](auto &b, auto &) { b[12] ^= 1; }, -9},
		{"length field larger", [](auto &b, auto &) { b[18] = 9; }, -7},
		{"length field smaller", [](auto &b, auto &) { b[18] = 7; }, -7},
		{"one byte short", [](auto &, auto &n) { n -= 1; }, -7},
		{"one byte long", [](auto &b, auto &n) { b.push_back(0); n += 1; }, -7},
		{"header only", [](auto &, auto &n) { n = 20; }, -7},
		{"shorter than magic and version", [](auto &, auto &n) { n = 7; }, -7},
		{"empty", [](auto &, auto &n) { n = 0; }, -7},
	};
	for (const Case &c : cases) {
		std::vector<uint8_t> b = good;
		size_t n = b.size();
		c.damage(b, n);
		EXPECT_EQ(check(b, n), c.want) << c.what;
	}
}

TEST(Frame, ShortFrameWithAHugeLengthFieldIsNotRead)
{
	// A 24-byte frame that claims 8192 payload bytes must be refused on its
	// size alone, before any CRC would walk past the data.
	auto f = build({});
	// The length field sits at offset 18. It would call for 8192 + 24 = 8216 bytes where 24 are
	// given.
	uint16_t big = 8192;
	std::memcpy(f.data() + 18, &big, 2);
	EXPECT_EQ(check(f, f.size()), -7);
}

TEST(EventIds, RefusedRanges)
{
	// The ids stand on both sides of each border: 32 is refused and 33 allowed, 12288 allowed and
	// 12289 refused, 20480 refused and 20481 allowed.
	struct Case {
		uint32_t id;
		int refused;
	} cases[] = {{0, 1}, {1, 1}, {3, 1}, {32, 1}, {33, 0}, {338, 0}, {12288, 0},
		     {12289, 1}, {20480, 1}, {20481, 0}, {65535, 0}};
	for (const Case &c : cases)
		EXPECT_EQ(msg_event_refused(c.id), c.refused) << c.id;
}

} // namespace
