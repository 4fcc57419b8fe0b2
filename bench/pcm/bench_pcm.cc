// Input samples per second of libplinth's PCM doubling and halving against
// speexdsp's resampler at quality 3, on the same 16 kHz mono input, in
// blocks of 20 ms as an audio path hands them over. Prints the ratios.
//
// Targets: doubling at least 3x speexdsp, or within 1.2x of its own floor;
// halving at least 3x speexdsp. The doubler's every output is the end of
// three allpass sections in a row, each needing its own previous output: a
// serial chain no reordering shortens. The floor runs those two chains (one
// per output phase) alone, on the same input, with nothing stored.
#include <plinth/audio.h>

#include <speex/speex_resampler.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

// Builds one synthetic signal, then runs it through four conversions: doubling and halving, each
// by both libraries. Every conversion is a lambda handed to rate_of, which owns the clock and the
// block loop, while buffers and resampler state live in the caller and carry over between passes.
// Results feed a checksum into a shared volatile. The exit status is 0 only when both ratios reach
// 10.
constexpr int rate = 16000;
constexpr int block = 320;   // 20 ms
constexpr int seconds = 60;  // of audio per timed pass
constexpr int passes = 5;    // the best pass counts

double now_s()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<int16_t> make_input()
{
	std::vector<int16_t> s(static_cast<size_t>(rate) * seconds);
	uint32_t r = 1;
	// The fixed seed gives the same signal on every run. The shift leaves noise of -2048 to 2047,
	// so the peak stays within 9000 + 6000 + 2048 = 17048, inside the 16-bit range.
	for (size_t i = 0; i < s.size(); ++i) {
		r = r * 1664525u + 1013904223u;
		const double t = static_cast<double>(i) / rate;
		const double v = 9000 * sin(2 * M_PI * 440 * t) + 6000 * sin(2 * M_PI * 3100 * t) +
				 static_cast<double>(static_cast<int32_t>(r) >> 20);
		s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
	}
	return s;
}

// Volatile accesses must really happen, so the compiler cannot drop the conversions whose output
// ends up here.
volatile uint32_t sink;

uint32_t checksum(const int16_t *p, size_t n)
{
	uint32_t h = 0;
	// Sampling every 61st value keeps the check cheap inside the timed loop: 11 reads for 640
	// samples.
	for (size_t i = 0; i < n; i += 61)
		h = h * 31 + static_cast<uint16_t>(p[i]);
	return h;
}

// Best input samples per second over the passes.
template <class F> double rate_of(const std::vector<int16_t> &input, F convert_block)
{
	double best = 0;
	for (int p = 0; p < passes; ++p) {
		const double t0 = now_s();
		// 960000 samples make exactly 3000 blocks with no remainder, so dividing the full input
		// size by the time is exact.
		for (size_t at = 0; at + block <= input.size(); at += block)
			convert_block(&input[at]);
		const double dt = now_s() - t0;
		best = std::max(best, static_cast<double>(input.size()) / dt);
	}
	return best;
}

double plinth_double(const std::vector<int16_t> &input)
{
	pcm_upsample_state state;
	audio_pcm_double_upsample_init(&state, sizeof(state));
	int16_t buf[2 * block];
	return rate_of(input, [&](const int16_t *in) {
		// The conversion works in place and the input is const, so this copy is part of the
		// measured time.
		memcpy(buf, in, sizeof(int16_t) * block);
		audio_pcm_double_upsample(buf, block * 2, &state);
		sink = sink + checksum(buf, 2 * block);
	});
}

double plinth_halve(const std::vector<int16_t> &input)
{
	int16_t buf[block];
	return rate_of(input, [&](const int16_t *in) {
		memcpy(buf, in, sizeof(int16_t) * block);
		// 320 samples of two bytes give 640; the result is the first 160 samples.
		audio_pcm_half_downsample(buf, block * 2);
		sink = sink + checksum(buf, block / 2);
	});
}

double speex(const std::vector<int16_t> &input, int out_rate)
{
	int err = 0;
	SpeexResamplerState *st = speex_resampler_init(1, rate, out_rate, 3, &err);
	if (!st) {
		fprintf(stderr, "speex_resampler_init: %s\n", speex_resampler_strerror(err));
		return 0;
	}
	speex_resampler_skip_zeros(st);
	int16_t buf[2 * block + 16];
	const double r = rate_of(input, [&](const int16_t *in) {
		// Both lengths are in/out arguments, overwritten with samples consumed and written, so
		// they are set afresh for each block.
		spx_uint32_t in_len = block;
		spx_uint32_t out_len = sizeof(buf) / sizeof(buf[0]);
		speex_resampler_process_int(st, 0, in, &in_len, buf, &out_len);
		sink = sink + checksum(buf, out_len);
	});
	speex_resampler_destroy(st);
	return r;
}

// The two branches' recurrences and nothing else: wrapping Q14 arithmetic as
// the doubler does it, input read, outputs folded into one word.
template <int32_t c1, int32_t c2, int32_t c3> struct chain {
	uint32_t in = 0, s1 = 0, s2 = 0, s3 = 0;
	static int32_t down(uint32_t v)
	{
		const int32_t r = int32_t(v) >> 14;
		return r + (r < 0);
	}
	uint32_t step(uint32_t x)
	{
		const uint32_t t1 = in + uint32_t(c1) * uint32_t(int32_t(x - s1 + 8192) >> 14);
		const uint32_t t2 = s1 + uint32_t(c2) * uint32_t(down(t1 - s2));
		const uint32_t y = s2 + uint32_t(c3) * uint32_t(down(t2 - s3));
		in = x;
		s1 = t1;
		s2 = t2;
		s3 = y;
		return y;
	}
};

double chain_floor(const std::vector<int16_t> &input)
{
	chain<821, 6110, 12382> even;
	chain<3050, 9368, 15063> odd;
	return rate_of(input, [&](const int16_t *in) {
		uint32_t fold = 0;
		for (int k = 0; k < block; ++k) {
			const uint32_t x = uint32_t(in[k] * 16384 + 16384);
			fold ^= even.step(x) ^ odd.step(x);
		}
		sink = sink + fold;
	});
}

const char *verdict(bool met)
{
	return met ? "met" : "MISSED";
}

} // namespace

int main()
{
	const auto input = make_input();
	printf("16 kHz mono input, %d-sample blocks, %d s of audio per pass, best of %d\n", block,
	       seconds, passes);
	const double d_ours = plinth_double(input), d_speex = speex(input, 2 * rate);
	const double d_floor = chain_floor(input);
	const double h_ours = plinth_halve(input), h_speex = speex(input, rate / 2);
	const bool d_met = d_ours >= 3 * d_speex || d_floor <= 1.2 * d_ours;
	const bool h_met = h_ours >= 3 * h_speex;
	printf("double   plinth %8.1f M samples/s   speexdsp q3 %7.1f M samples/s   ratio %5.2fx\n"
	       "         floor (the two serial allpass chains alone) %7.1f M samples/s: plinth takes "
	       "%.2fx its time\n"
	       "         target: >= 3x speexdsp, or <= 1.2x the floor's time: %s\n",
	       d_ours / 1e6, d_speex / 1e6, d_ours / d_speex, d_floor / 1e6, d_floor / d_ours,
	       verdict(d_met));
	printf("halve    plinth %8.1f M samples/s   speexdsp q3 %7.1f M samples/s   ratio %5.2fx\n"
	       "         target: >= 3x speexdsp: %s\n",
	       h_ours / 1e6, h_speex / 1e6, h_ours / h_speex, verdict(h_met));
	return d_met && h_met ? 0 : 1;
}
