#include <plinth/audio.h>

#include <limits.h>
#include <string.h>

namespace {

// The filter is defined on wrapping 32-bit arithmetic; doing it unsigned
// keeps that exact without signed overflow.
inline int32_t add(int32_t a, int32_t b)
{
	return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t sub(int32_t a, int32_t b)
{
	return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t mul(int32_t coefficient, int32_t v)
{
	return static_cast<int32_t>(static_cast<uint32_t>(coefficient) * static_cast<uint32_t>(v));
}

// Q14 to integer, one step toward zero for negative values.
inline int32_t down(int32_t v)
{
	const int32_t r = v >> 14;
	return r + (r < 0);
}

inline int16_t saturate(int32_t v)
{
	const int32_t r = v >> 14;
	// One test for both bounds, and a branch that audio rarely takes.
	if (__builtin_expect(static_cast<uint32_t>(r) + 32768u > 65535u, 0))
		return static_cast<int16_t>((r >> 31) ^ 32767);
	return static_cast<int16_t>(r);
}

// One branch of the half-band interpolator: three first-order allpass
// sections in Q14. Words: previous input, then each section's previous output.
template <int32_t c1, int32_t c2, int32_t c3> struct branch {
	int32_t in, s1, s2, s3;

	explicit branch(const int32_t (&w)[4]) : in(w[0]), s1(w[1]), s2(w[2]), s3(w[3]) {}

	void store(int32_t (&w)[4]) const
	{
		w[0] = in;
		w[1] = s1;
		w[2] = s2;
		w[3] = s3;
	}

	int16_t step(int32_t x)
	{
		const int32_t t1 = add(in, mul(c1, add(sub(x, s1), 8192) >> 14));
		const int32_t t2 = add(s1, mul(c2, down(sub(t1, s2))));
		const int32_t y = add(s2, mul(c3, down(sub(t2, s3))));
		in = x;
		s1 = t1;
		s2 = t2;
		s3 = y;
		return saturate(y);
	}
};

} // namespace

extern "C" {

int audio_pcm_half_downsample(int16_t *buf, int len)
{
	if (!buf || len <= 0)
		return -1;
	const int n = len / 2;
	const int pairs = n / 2;
	for (int i = 0; i < pairs; ++i)
		buf[i] = static_cast<int16_t>((buf[2 * i] + buf[2 * i + 1]) / 2);
	// A lone last sample is kept as it is, so the bytes reported hold data.
	if (n % 2)
		buf[pairs] = buf[n - 1];
	return len / 2;
}

int audio_pcm_double_upsample_init(void *state, int size)
{
	if (!state || size <= 0)
		return -1;
	memset(state, 0, static_cast<size_t>(size));
	return 0;
}

int audio_pcm_double_upsample(int16_t *buf, int len, pcm_upsample_state *state)
{
	if (!buf || !state || len <= 0 || len > INT_MAX / 2)
		return -1;
	const int n = len / 2;
	// Output pair k ends before input sample k + 1 of the copy starts, so
	// each input sample is read before anything overwrites it. The copy
	// sits at the end of the whole samples, which keeps it aligned.
	int16_t *in = buf + n;
	memmove(in, buf, static_cast<size_t>(n) * sizeof(*buf));
	branch<821, 6110, 12382> even(state->even);
	branch<3050, 9368, 15063> odd(state->odd);
	for (int k = 0; k < n; ++k) {
		const int32_t x = in[k] * 16384 + 16384;
		buf[2 * k] = even.step(x);
		buf[2 * k + 1] = odd.step(x);
	}
	even.store(state->even);
	odd.store(state->odd);
	return 2 * len;
}

} // extern "C"
