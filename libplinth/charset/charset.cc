// UTF-8, UCS-2 and GB2312 conversions and guesses. UCS-2 is the pivot: UTF-8
// and GB2312 never meet directly. Every walk stops at its output bound and
// at the input's end, whichever comes first.
#include <plinth/charset.h>

#include "gb2312_reverse.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

namespace {

// Bytes a character spans, by the top four bits of its lead byte; 0 for a
// continuation byte, which cannot start one.
constexpr uint8_t kLeadLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

// The GB2312 results were 16-bit in earlier releases; keeping the buffers to
// that size keeps every result within it.
constexpr int kMaxGbOut = 32767;

// Size of the UCS-2 buffer between the two steps of the combined conversions.
constexpr int kPivotSize = 256;

int lead_length(uint8_t b)
{
	return kLeadLength[b >> 4];
}

bool is_continuation(uint8_t b)
{
	return (b & 0xC0) == 0x80;
}

void put_unit(uint8_t *out, uint16_t unit)
{
	out[0] = static_cast<uint8_t>(unit);
	out[1] = static_cast<uint8_t>(unit >> 8);
}

uint16_t get_unit(const uint8_t *in)
{
	return static_cast<uint16_t>(in[0] | in[1] << 8);
}

// Safe on NUL-ended text: the comparison stops at the first byte that differs.
bool starts_with_bom(const uint8_t *p)
{
	return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

uint16_t decode2(const uint8_t *p)
{
	return static_cast<uint16_t>((p[0] & 0x1F) << 6 | (p[1] ^ 0x80));
}

// Only the low 16 bits survive, so the lead byte's top nibble drops out.
uint16_t decode3(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 12 | (p[1] ^ 0x80) << 6 | (p[2] ^ 0x80));
}

// Decodes one character; *span is its length by the lead byte.
uint16_t decode_utf8(const uint8_t *p, int *span)
{
	int n = lead_length(p[0]);
	*span = n;
	switch (n) {
	case 0:
		*span = 1;
		return CHARSET_ERROR_UNIT;
	case 1:
		return p[0];
	case 2:
		return p[1] ? decode2(p) : CHARSET_ERROR_UNIT;
	case 3:
		// p[2] is read only when p[1] is not the terminator.
		return p[1] && p[2] ? decode3(p) : CHARSET_ERROR_UNIT;
	default:
		return CHARSET_ERROR_UNIT;
	}
}

// Bytes of the span before a NUL: a character cut short by the terminator
// must not carry the walk past it.
int present(const uint8_t *p, int span)
{
	int k = 1;
	while (k < span && p[k])
		k++;
	return k;
}

int utf8_length_of(uint16_t unit)
{
	return unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
}

int encode_utf8(uint8_t *out, uint16_t unit)
{
	if (unit <= 0x7F) {
		out[0] = static_cast<uint8_t>(unit);
		return 1;
	}
	if (unit < 0x800) {
		out[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
		out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
		return 2;
	}
	out[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
	out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
	out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
	return 3;
}

bool encode_gb2312(uint16_t unit, uint8_t *lead, uint8_t *trail)
{
	const uint16_t code = plinth::gb2312_code_of(unit);
	if (code == 0)
		return false;
	*lead = static_cast<uint8_t>(code >> 8);
	*trail = static_cast<uint8_t>(code);
	return true;
}

const uint8_t *bytes(const void *p)
{
	return static_cast<const uint8_t *>(p);
}

uint8_t *bytes(void *p)
{
	return static_cast<uint8_t *>(p);
}

} // namespace

extern "C" {

int charsetUTF8StringLen(const char *s)
{
	if (!s)
		return 0;
	const uint8_t *p = bytes(s);
	int len = 0;
	while (p[len])
		len++;
	if (len > 2 && starts_with_bom(p)) {
		p += 3;
		len -= 3;
	}
	if (!p[0] || len <= 0)
		return 0;
	int k = lead_length(p[0]);
	if (k == 0 || k > len)
		return 0;
	int count = 0;
	for (;;) {
		p += k;
		len -= k;
		count++;
		if (!p[0] || len <= 0)
			break;
		k = lead_length(p[0]);
		if (k == 0 || k > len)
			break;
	}
	return count;
}

int charsetUTF8ToUCS2(void *out, const char *in)
{
	if (!out || !in)
		return 0;
	int span;
	put_unit(bytes(out), decode_utf8(bytes(in), &span));
	return span;
}

int charsetUCS2ToUTF8(char *out, uint16_t unit)
{
	if (!out)
		return 0;
	return encode_utf8(bytes(out), unit);
}

int charsetUTF8ToUCS2String(void *out_buf, int out_size, const char *in_text, int in_len)
{
	if (!out_buf || !in_text)
		return 0;
	uint8_t *out = bytes(out_buf);
	const uint8_t *p = bytes(in_text);
	if (in_len > 2 && starts_with_bom(p)) {
		p += 3;
		in_len -= 3;
	}
	if (out_size < 2)
		return 0;
	out_size &= ~1;
	if (!p[0] || out_size == 2) {
		put_unit(out, 0);
		return 2;
	}
	const int limit = out_size - 2;
	int i = 0;
	int offset = 0;
	for (;;) {
		int span = 1;
		uint16_t unit = p[0];
		if (unit >= 0x80) {
			unit = decode_utf8(p, &span);
			if (unit == CHARSET_ERROR_UNIT) {
				// Only an error unit can be cut short by the NUL.
				int avail = present(p, span);
				// A character cut short at the end of the text vanishes; the
				// end is in_len or the NUL, whichever comes first. EF BF BF
				// is a real U+FFFF.
				if ((offset + span >= in_len || avail < span) &&
				    !(p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBF)) {
					put_unit(out + i, 0);
					return i + 2;
				}
				span = avail;
			}
		}
		put_unit(out + i, unit);
		p += span;
		offset += span;
		if (!p[0] || i + 2 >= limit) {
			put_unit(out + i + 2, 0);
			return i + 4;
		}
		i += 2;
	}
}

int charsetUCS2ToUTF8String(char *out_buf, int out_size, const void *in_buf, int in_len)
{
	if (!out_buf || !in_buf || out_size < 1)
		return 0;
	uint8_t *out = bytes(out_buf);
	const uint8_t *in = bytes(in_buf);
	int pos = 0;
	// Only whole units inside in_len are read.
	for (int used = 0; used + 2 <= in_len; used += 2) {
		uint16_t unit = get_unit(in + used);
		if (unit == 0 || pos + utf8_length_of(unit) >= out_size)
			break;
		pos += encode_utf8(out + pos, unit);
		if (pos >= out_size - 1)
			break;
	}
	out[pos] = 0;
	return pos + 1;
}

int charsetGB2312ToUCS2String(void *out_buf, int out_size, const char *in_text, int in_len)
{
	if (!out_buf || !in_text || in_len <= 0 || out_size < 2)
		return 0;
	uint8_t *out = bytes(out_buf);
	const uint8_t *in = bytes(in_text);
	out_size = std::min(out_size, kMaxGbOut) & ~1;
	const int limit = out_size - 2;
	int i = 0;
	int pos = 0;
	while (pos < in_len && i < limit) {
		uint8_t b1 = in[pos];
		if (b1 < 0x80) {
			put_unit(out + i, b1);
			pos++;
			i += 2;
			continue;
		}
		if (pos + 1 >= in_len)
			break;
		uint8_t b2 = in[pos + 1];
		if (b1 >= 0xA1 && b1 <= 0xF7 && b2 >= 0xA1) {
			const gb2312_section &row = gSectionTable[b1 - 0xA1];
			int index = row.start + (b2 - 0xA1);
			if (row.start >= 0 && index <= row.end) {
				put_unit(out + i, gUCS2Table[index]);
				pos += 2;
				i += 2;
				continue;
			}
		}
		pos++;
	}
	put_unit(out + i, 0);
	return i + 2;
}

int charsetUCS2ToGB2312String(char *out_buf, int out_size, const void *in_buf, int in_len)
{
	if (!out_buf || out_size <= 1 || !in_buf)
		return 0;
	uint8_t *out = bytes(out_buf);
	const uint8_t *in = bytes(in_buf);
	if (in_len < 2) {
		out[0] = 0;
		return 1;
	}
	out_size = std::min(out_size, kMaxGbOut);
	// A two-byte character may start at limit - 1, leaving room for the NUL.
	const int limit = out_size - 2;
	int i = 0;
	for (int used = 0; in_len - used >= 2; used += 2) {
		uint16_t unit = get_unit(in + used);
		if (unit == 0 || i >= limit)
			break;
		if (unit < 0x80) {
			out[i++] = static_cast<uint8_t>(unit);
			continue;
		}
		uint8_t lead = 0xFF, trail = 0xFF;
		encode_gb2312(unit, &lead, &trail);
		out[i++] = lead;
		out[i++] = trail;
	}
	out[i] = 0;
	return i + 1;
}

int charsetUTF8ToGB2312String(char *out, int out_size, const char *in, int in_len)
{
	uint8_t pivot[kPivotSize] = {};
	int n = charsetUTF8ToUCS2String(pivot, kPivotSize, in, in_len);
	if (n <= 0)
		return 0;
	return charsetUCS2ToGB2312String(out, out_size, pivot, n);
}

int charsetGB2312ToUTF8String(char *out, int out_size, const char *in, int in_len)
{
	uint8_t pivot[kPivotSize] = {};
	int n = charsetGB2312ToUCS2String(pivot, kPivotSize, in, in_len);
	if (n <= 0)
		return 0;
	return charsetUCS2ToUTF8String(out, out_size, pivot, n);
}

int isUTF8Byte(const char *text, int follow)
{
	if (!text || follow <= 0)
		return 0;
	const uint8_t *p = bytes(text);
	if (p[0] <= 0x7E)
		return 1;
	if ((p[0] & 0xF0) == 0xE0) {
		if (follow == 1 || !is_continuation(p[1]) || !is_continuation(p[2]))
			return 0;
		return decode3(p) > 0x7FF ? 3 : 0;
	}
	if ((p[0] & 0xE0) == 0xC0) {
		if (!is_continuation(p[1]))
			return 0;
		uint16_t v = decode2(p);
		return v >= 0x80 && v <= 0x7FF ? 2 : 0;
	}
	return 0;
}

int isUTF8Bytes(const char *text, int len)
{
	if (!text || len < 2)
		return 0;
	const uint8_t *p = bytes(text);
	if (len > 3 && starts_with_bom(p))
		return 1;
	int sum = 0;
	for (int a = 0; a < len;) {
		int n = isUTF8Byte(text + a, len - a - 1);
		if (n > 0) {
			sum += n;
			a += n;
		} else {
			a++;
		}
	}
	return sum > len / 4;
}

int isGB2312Byte(const char *text, int follow)
{
	if (!text || follow <= 0)
		return 0;
	const uint8_t *p = bytes(text);
	bool lead_row = (p[0] >= 0xA1 && p[0] <= 0xA9) || (p[0] >= 0xB0 && p[0] <= 0xF7);
	return lead_row && p[1] >= 0xA1 && p[1] <= 0xFE ? 2 : 0;
}

int isGB2312Bytes(const char *text, int len)
{
	if (!text || len < 2)
		return 0;
	const uint8_t *p = bytes(text);
	if (len > 3 && starts_with_bom(p))
		return 0;
	bool found = false;
	for (int pos = 0; pos < len;) {
		if (p[pos] <= 0x7E) {
			pos++;
			continue;
		}
		// A well-formed three-byte UTF-8 character rules GB2312 out.
		if (len - pos > 2 && isUTF8Byte(text + pos, len - pos - 1) == 3)
			return 0;
		int n = isGB2312Byte(text + pos, len - pos - 1);
		if (n > 0) {
			found = true;
			pos += n;
		} else {
			pos++;
		}
	}
	return found ? 1 : 0;
}

} // extern "C"
