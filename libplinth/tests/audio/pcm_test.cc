/*
 * Tests the in-place halving and doubling of 16-bit sample buffers, where lengths and results
 * count bytes, not samples. The doubling cases mostly run through Doubler, which keeps one state
 * record per stream, so a test can feed a signal in pieces and compare output and state with those
 * of a single call. The other cases call the functions directly to test refusals, odd byte counts
 * and initialisation.
 */
#include <plinth/audio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using testing::Each;
using testing::ElementsAre;

// Returns the buffer at its input length, so callers also see what lies behind the converted
// samples.
std::vector<int16_t> halve(std::vector<int16_t> in, int len_bytes, int *result)
{
	*result = audio_pcm_half_downsample(in.data(), len_bytes);
	return in;
}

// -3 and -4 sum to -7 and give -3, where rounding down would give -4. The full-scale pairs need a
// sum wider than 16 bits: 32767 + 32767 is 65534.
TEST(PcmHalve, AveragesPairsTruncatingTowardZero)
{
	struct Case {
		std::vector<int16_t> in;
		std::vector<int16_t> out;
	};
	const Case cases[] = {
		{{100, 200, -3, -4}, {150, -3}},
		{{1, 2, -1, -2, 3, -4}, {1, -1, 0}},
		{{32767, 32767, -32768, -32768, 32767, -32768}, {32767, -32768, 0}},
	};
	for (const auto &c : cases) {
		const int len = static_cast<int>(c.in.size() * 2);
		int rc;
		auto buf = halve(c.in, len, &rc);
		EXPECT_EQ(rc, len / 2);
		buf.resize(c.out.size());
		EXPECT_EQ(buf, c.out);
	}
}

TEST(PcmHalve, KeepsALoneLastSampleAndReportsHalfTheBytes)
{
	int rc;
	// 10 and 20 average to 15, the unpaired 7 is kept, and the last 7 is untouched input. The
	// result is 6 / 2 = 3 although two samples, four bytes, are written.
	auto buf = halve({10, 20, 7}, 6, &rc);
	EXPECT_EQ(rc, 3);
	EXPECT_THAT(buf, ElementsAre(15, 7, 7));
	buf = halve({10, 20, 7, 99}, 7, &rc);
	EXPECT_EQ(rc, 3);
	EXPECT_EQ(buf[0], 15);
	EXPECT_EQ(buf[1], 7);
	buf = halve({-9}, 2, &rc);
	EXPECT_EQ(rc, 1);
	EXPECT_EQ(buf[0], -9);
}

TEST(PcmHalve, RefusesNullAndEmpty)
{
	int16_t s[2] = {1, 2};
	EXPECT_EQ(audio_pcm_half_downsample(nullptr, 4), -1);
	EXPECT_EQ(audio_pcm_half_downsample(s, 0), -1);
	EXPECT_EQ(audio_pcm_half_downsample(s, -4), -1);
	EXPECT_EQ(s[0], 1);
}

// A stream doubled through one state record; each block sits in a buffer of
// exactly twice its size, so the sanitizer build sees any write beyond it.
class Doubler {
public:
	Doubler() { EXPECT_EQ(audio_pcm_double_upsample_init(&state_, sizeof(state_)), 0); }

	std::vector<int16_t> block(const std::vector<int16_t> &in)
	{
		const int len = static_cast<int>(in.size() * 2);
		// The same number serves as two units: in.size() * 2 elements here, room for the doubled
		// output, but in.size() * 2 bytes in the copy below.
		auto buf = std::make_unique<int16_t[]>(in.size() * 2);
		memcpy(buf.get(), in.data(), in.size() * 2);
		EXPECT_EQ(audio_pcm_double_upsample(buf.get(), len, &state_), 2 * len);
		return std::vector<int16_t>(buf.get(), buf.get() + in.size() * 2);
	}

	std::vector<int16_t> constant(int16_t v, size_t n) { return block(std::vector<int16_t>(n, v)); }

	pcm_upsample_state state_;
};

// An empty first list skips the check of the opening outputs. The settled value is one above the
// input, 1000 giving 1001, except at 32767, which has no room above it.
TEST(PcmDouble, FreshStateOnSteadyInput)
{
	struct Case {
		int16_t input;
		std::vector<int16_t> first;
		int16_t settled;
	};
	const Case cases[] = {
		{0, {0, 0, 0, 0, 1, 1}, 1},
		{1000, {13, 97, 336, 737, 1131, 1265}, 1001},
		{-1000, {}, -999},
		{32767, {}, 32767},
		{-32768, {}, -32767},
	};
	for (const auto &c : cases) {
		Doubler d;
		auto out = d.constant(c.input, 200);
		ASSERT_EQ(out.size(), 400u);
		for (size_t i = 0; i < c.first.size(); ++i)
			EXPECT_EQ(out[i], c.first[i]) << c.input << " output " << i;
		EXPECT_THAT(std::vector<int16_t>(out.end() - 40, out.end()), Each(c.settled))
			<< c.input;
	}
}

TEST(PcmDouble, SaturatesAtBothEnds)
{
	Doubler hi;
	auto out = hi.constant(32767, 200);
	EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
	Doubler lo;
	out = lo.constant(-32768, 200);
	// This input settles at -32767 in the test above, so the minimum must come from the outputs
	// before that.
	EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
	// A full-scale square wave drives every section hard; outputs stay clamped.
	std::vector<int16_t> square(400);
	for (size_t i = 0; i < square.size(); ++i)
		square[i] = (i / 3) % 2 ? 32767 : -32768;
	Doubler sq;
	out = sq.block(square);
	EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
	EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

std::vector<int16_t> test_signal(size_t n)
{
	std::vector<int16_t> s(n);
	uint32_t r = 12345;
	for (size_t i = 0; i < n; ++i) {
		r = r * 1103515245u + 12345u;
		// Noise over a slow ramp that sweeps the whole range.
		const int ramp = static_cast<int>(i * 65535 / n) - 32768;
		// Half the ramp and the noise each stay within -16384 to 16383, so their sum fits 16 bits.
		int v = ramp / 2 + static_cast<int>((r >> 16) & 0x7fff) - 16384;
		s[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
	}
	return s;
}

TEST(PcmDouble, BlocksCarryTheStateLikeOneSignal)
{
	const auto signal = test_signal(1000);
	Doubler whole;
	const auto want = whole.block(signal);

	const std::vector<std::vector<size_t>> splits = {
		{1}, {2}, {3}, {500}, {999}, {7, 7, 7, 7, 100, 1}, {250, 250, 250},
	};
	for (const auto &cuts : splits) {
		Doubler d;
		std::vector<int16_t> got;
		size_t at = 0;
		for (size_t i = 0; at < signal.size(); ++i) {
			// After the listed cuts the rest goes in one block: {7, 7, 7, 7, 100, 1} uses 129
			// samples and leaves 871.
			const size_t n = i < cuts.size() ? std::min(cuts[i], signal.size() - at)
							 : signal.size() - at;
			auto out = d.block(std::vector<int16_t>(signal.begin() + at,
								signal.begin() + at + n));
			got.insert(got.end(), out.begin(), out.end());
			at += n;
		}
		EXPECT_EQ(got, want) << "first cut " << cuts[0];
		EXPECT_EQ(memcmp(&d.state_, &whole.state_, sizeof(d.state_)), 0);
	}

	// A re-zeroed record starts a new stream.
	ASSERT_EQ(audio_pcm_double_upsample_init(&whole.state_, sizeof(whole.state_)), 0);
	EXPECT_EQ(whole.block(signal), want);
}

TEST(PcmDouble, RefusesBadArgumentsAndIgnoresAHalfSample)
{
	pcm_upsample_state st{};
	int16_t buf[4] = {0x1234, 0x5678, 0, 0};
	EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &st), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, 0, &st), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, -2, &st), -1);

	// One byte holds no whole sample: the result is still twice the length, but buffer and state
	// stay as they were.
	EXPECT_EQ(audio_pcm_double_upsample(buf, 1, &st), 2);
	EXPECT_THAT(buf, ElementsAre(0x1234, 0x5678, 0, 0));
	const pcm_upsample_state zero{};
	EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);

	// Three bytes: one whole sample is converted, the odd byte is ignored.
	int16_t one[3] = {1000, 0x7f, 0};
	// The state is still zero here, so 1000 gives the fresh-stream outputs 13 and 97.
	EXPECT_EQ(audio_pcm_double_upsample(one, 3, &st), 6);
	EXPECT_EQ(one[0], 13);
	EXPECT_EQ(one[1], 97);
}

TEST(PcmDouble, InitZeroesExactlyTheGivenSize)
{
	unsigned char raw[40];
	memset(raw, 0xee, sizeof(raw));
	EXPECT_EQ(audio_pcm_double_upsample_init(raw, 32), 0);
	EXPECT_THAT(std::vector<unsigned char>(raw, raw + 32), Each(0));
	EXPECT_THAT(std::vector<unsigned char>(raw + 32, raw + 40), Each(0xee));
	EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, 32), -1);
	EXPECT_EQ(audio_pcm_double_upsample_init(raw, 0), -1);
	EXPECT_EQ(audio_pcm_double_upsample_init(raw, -1), -1);
	// Ties the 32 above to the record: a change of its size stops the build.
	static_assert(sizeof(pcm_upsample_state) == 32);
}

} // namespace
