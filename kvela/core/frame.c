/* Frame building and checking, and the CRC-32/BZIP2 behind the check value. */
#include <kvela/frame.h>

#include "port.h"

#define CRC_POLY 0x04C11DB7u

/* Slicing by sixteen: crc_table[k][n] is the CRC of byte n followed by k zero bytes. */
static uint32_t crc_table[16][256];
/* x^(8 * 2^k) modulo the polynomial: what 2^k zero bytes do to a register. */
#define ZERO_STEPS 14
static uint32_t zero_step[ZERO_STEPS];
static int crc_ready;

/* a * b modulo the polynomial, bit 31 being the x^31 term. */
static uint32_t gf2_mulmod(uint32_t a, uint32_t b)
{
	uint32_t r = 0;
	int i;

	for (i = 31; i >= 0; i--) {
		r = (r << 1) ^ (CRC_POLY & (0u - (r >> 31)));
		r ^= b & (0u - ((a >> i) & 1));
	}
	return r;
}

/* Building twice from two threads writes the same values, so only the
 * publication needs ordering. */
static void crc_build(void)
{
	uint32_t n, c;
	int k;

	for (n = 0; n < 256; n++) {
		c = n << 24;
		for (k = 0; k < 8; k++)
			c = (c & 0x80000000u) ? (c << 1) ^ CRC_POLY : c << 1;
		crc_table[0][n] = c;
	}
	for (n = 0; n < 256; n++) {
		c = crc_table[0][n];
		for (k = 1; k < 16; k++) {
			c = (c << 8) ^ crc_table[0][c >> 24];
			crc_table[k][n] = c;
		}
	}
	zero_step[0] = 1u << 8;
	for (k = 1; k < ZERO_STEPS; k++)
		zero_step[k] = gf2_mulmod(zero_step[k - 1], zero_step[k - 1]);
	core_store_release(&crc_ready, 1);
}

/* A register (from a zero start) carried over `bytes` zero bytes, in at most
 * fourteen multiplications instead of a lookup per byte. */
static uint32_t crc_over_zeros(uint32_t crc, uint32_t bytes)
{
	int k;

	for (k = 0; bytes && k < ZERO_STEPS; k++, bytes >>= 1)
		if (bytes & 1)
			crc = gf2_mulmod(crc, zero_step[k]);
	return crc;
}

static inline uint32_t load_be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The four bytes of w, each looked up k + 3 .. k positions from the end of a block. */
#define CRC_WORD(w, k) \
	((crc_table[(k) + 3][(w) >> 24] ^ crc_table[(k) + 2][((w) >> 16) & 0xff]) ^ \
	 (crc_table[(k) + 1][((w) >> 8) & 0xff] ^ crc_table[(k)][(w) & 0xff]))

static uint32_t crc_sliced(uint32_t crc, const uint8_t *p, size_t len)
{
	uint32_t rest, head;

	while (len >= 16) {
		/* Only the first word depends on the running value: the other
		 * twelve lookups proceed while it is still being computed. */
		rest = CRC_WORD(load_be32(p + 4), 8) ^
		       (CRC_WORD(load_be32(p + 8), 4) ^ CRC_WORD(load_be32(p + 12), 0));
		head = crc ^ load_be32(p);
		crc = rest ^ CRC_WORD(head, 12);
		p += 16;
		len -= 16;
	}
	while (len--)
		crc = (crc << 8) ^ crc_table[0][(crc >> 24) ^ *p++];
	return crc;
}

#if defined(__x86_64__) && !defined(__KERNEL__)
#include <immintrin.h>

/* On a PC, long frames are folded sixteen bytes at a time with carry-less
 * multiplication; the last sixteen folded bytes and any tail go through the
 * tables. Same polynomial, same result. */
#define FOLD_MIN 64

static int fold_ready; /* 1: the processor has it, -1: it has not */
static uint32_t fold_k128, fold_k192; /* x^128 and x^192 modulo the polynomial */

__attribute__((target("pclmul,ssse3")))
static uint32_t crc_folded(uint32_t crc, const uint8_t *p, size_t len)
{
	const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	const __m128i k = _mm_set_epi64x(fold_k192, fold_k128);
	uint8_t last[16];
	__m128i x;

	/* The register enters as the first four message bytes XOR-ed with it,
	 * the rest then starting from a zero register. */
	x = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), swap);
	x = _mm_xor_si128(x, _mm_set_epi32((int)crc, 0, 0, 0));
	p += 16;
	len -= 16;
	while (len >= 16) {
		/* x * x^128 = high * x^192 + low * x^128, modulo the polynomial */
		x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11),
						_mm_clmulepi64_si128(x, k, 0x00)),
				  _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), swap));
		p += 16;
		len -= 16;
	}
	_mm_storeu_si128((__m128i *)last, _mm_shuffle_epi8(x, swap));
	return crc_sliced(crc_sliced(0, last, sizeof(last)), p, len);
}

static int fold_usable(void)
{
	int ready = core_load_acquire(&fold_ready);

	if (!ready) {
		ready = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") ? 1 : -1;
		fold_k128 = crc_over_zeros(1, 16);
		fold_k192 = crc_over_zeros(1, 24);
		core_store_release(&fold_ready, ready);
	}
	return ready > 0;
}
#endif

static uint32_t crc_update(uint32_t crc, const uint8_t *p, size_t len)
{
	if (!core_load_acquire(&crc_ready))
		crc_build();
#ifdef FOLD_MIN
	if (len >= FOLD_MIN && fold_usable())
		return crc_folded(crc, p, len);
#endif
	return crc_sliced(crc, p, len);
}


uint32_t msg_crc32(const void *data, size_t len)
{
	return crc_update(0xFFFFFFFFu, (const uint8_t *)data, len) ^ 0xFFFFFFFFu;
}

/* The check value covers the whole frame with its own field read as zero. */
static uint32_t frame_crc(const struct msg_frame *f)
{
	static const uint8_t zero[MSG_CHECK_SIZE];
	uint32_t crc;

	crc = crc_update(0xFFFFFFFFu, (const uint8_t *)f, MSG_HEADER_SIZE + (size_t)f->len);
	return crc_update(crc, zero, sizeof(zero)) ^ 0xFFFFFFFFu;
}

static void store_check(struct msg_frame *f)
{
	uint32_t crc = frame_crc(f);

	core_copy(f->payload + f->len, &crc, sizeof(crc));
}

uint32_t msg_frame_check_value(const void *frame)
{
	const struct msg_frame *f = (const struct msg_frame *)frame;
	uint32_t crc;

	core_copy(&crc, f->payload + f->len, sizeof(crc));
	return crc;
}

int msg_frame_build(void *buf, size_t bufsize, uint32_t source, uint32_t target,
		    uint16_t event, const void *data, size_t len)
{
	struct msg_frame *f = (struct msg_frame *)buf;

	if (!buf || (!data && len))
		return -2;
	if (len > MSG_MAX_PAYLOAD || bufsize < MSG_OVERHEAD + len)
		return -7;
	f->magic = MSG_MAGIC;
	f->version = MSG_VERSION;
	f->reserved = 0;
	f->source = source;
	f->target = target;
	f->event = event;
	f->len = (uint16_t)len;
	/* Callers may have written the payload in place already. */
	if (len && data != f->payload)
		core_copy(f->payload, data, len);
	store_check(f);
	return (int)(MSG_OVERHEAD + len);
}

/* Payloads from which the check value is cheaper to correct than to compute. */
#define RETARGET_BY_DIFFERENCE 512

void msg_frame_retarget(void *frame, uint32_t target)
{
	struct msg_frame *f = (struct msg_frame *)frame;
	uint32_t diff, crc;
	uint8_t bytes[4];

	diff = f->target ^ target;
	f->target = target;
	if (f->len < RETARGET_BY_DIFFERENCE) {
		store_check(f);
		return;
	}
	/* The CRCs of two frames of one length differ by the CRC, from a zero
	 * register and without the final XOR, of the frames' difference: here
	 * the four target bytes, followed by everything behind them. */
	core_copy(bytes, &diff, sizeof(diff));
	crc = crc_update(0, bytes, sizeof(bytes));
	crc = crc_over_zeros(crc, MSG_HEADER_SIZE -
				       (__builtin_offsetof(struct msg_frame, target) + sizeof(target)) +
				       f->len + MSG_CHECK_SIZE);
	crc ^= msg_frame_check_value(f);
	core_copy(f->payload + f->len, &crc, sizeof(crc));
}

int msg_frame_check(const void *frame, size_t size)
{
	const struct msg_frame *f = (const struct msg_frame *)frame;

	if (size < 8)
		return -7;
	if (f->magic != MSG_MAGIC || f->version != MSG_VERSION)
		return -8;
	if (size < MSG_OVERHEAD || size != MSG_OVERHEAD + (size_t)f->len)
		return -7;
	if (msg_frame_check_value(f) != frame_crc(f))
		return -9;
	return 0;
}
