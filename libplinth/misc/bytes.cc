#include <plinth/misc.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include <sys/uio.h>

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table()
{
	std::array<uint16_t, 256> t{};
	for (unsigned i = 0; i < 256; i++) {
		uint16_t c = static_cast<uint16_t>(i);
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
		t[i] = c;
	}
	return t;
}

constexpr auto crc16_table = make_crc16_table();
static_assert(crc16_table[1] == 0xC0C1 && crc16_table[255] == 0x4040);

uint16_t crc16_run(uint16_t crc, std::span<const unsigned char> bytes)
{
	for (unsigned char b : bytes)
		crc = static_cast<uint16_t>(crc16_table[(crc ^ b) & 0xFF] ^ (crc >> 8));
	return crc;
}

std::span<const unsigned char> byte_span(const void *p, size_t n)
{
	return {static_cast<const unsigned char *>(p), n};
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Two hex digits at p into *out; false on a bad digit (a NUL counts as one).
bool hex_pair(const char *p, unsigned char *out)
{
	int hi = hex_value(p[0]);
	if (hi < 0)
		return false;
	int lo = hex_value(p[1]);
	if (lo < 0)
		return false;
	*out = static_cast<unsigned char>(hi << 4 | lo);
	return true;
}

bool utf8_continuation(unsigned char c)
{
	return (c & 0xC0) == 0x80;
}

constexpr char upper_hex[] = "0123456789ABCDEF";

constexpr unsigned kDumpLimit = 16384;
constexpr unsigned kDumpShown = 4096;

// One 16-byte line of the dump; positions outside [begin, end) stay blank.
void dump_line(uintptr_t line, uintptr_t begin, uintptr_t end)
{
	char hex[16 * 3 + 2 + 1];
	char text[16 + 1 + 1];
	char *h = hex, *t = text;
	for (unsigned i = 0; i < 16; i++) {
		uintptr_t a = line + i;
		if (a >= begin && a < end) {
			unsigned char b = *reinterpret_cast<const unsigned char *>(a);
			*h++ = upper_hex[b >> 4];
			*h++ = upper_hex[b & 0xF];
			*h++ = ' ';
			*t++ = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
		} else {
			*h++ = ' ';
			*h++ = ' ';
			*h++ = ' ';
			*t++ = ' ';
		}
		if (i == 7) {
			*h++ = '-';
			*h++ = ' ';
			*t++ = ' ';
		}
	}
	*h = '\0';
	*t = '\0';
	printf("%0*zx\n", 8, static_cast<size_t>(line));
	printf("%s\t  %s\n", hex, text);
}

} // namespace

extern "C" {

int mem_dump(const void *addr, unsigned size)
{
	if (size > kDumpLimit) {
		puts("\r\nWarning:max segment is 16K, show only first 4K.\r");
		size = kDumpShown;
	}
	const uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
	const uintptr_t end = begin + size;
	const uintptr_t first = begin & ~uintptr_t{15};
	const uintptr_t last = size ? (end - 1) & ~uintptr_t{15} : first;
	for (uintptr_t line = first; line <= last; line += 16)
		dump_line(line, begin, end);
	return 0;
}

int checksum(const void *data, unsigned len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// 64 bits so that buffers beyond 128 KiB cannot overflow the sum.
	uint64_t sum = 0;
	for (; len > 1; p += 2, len -= 2) {
		uint16_t w;
		memcpy(&w, p, 2);
		sum += w;
	}
	if (len) {
		const unsigned char odd[2] = {*p, 0};
		uint16_t w;
		memcpy(&w, odd, 2);
		sum += w;
	}
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<int>(~sum & 0xFFFF);
}

uint16_t crc16(const void *data, int len)
{
	if (!data || len <= 0)
		return 0;
	return crc16_run(0, byte_span(data, static_cast<size_t>(len)));
}

uint16_t crc16_second(const void *data1, int len1, const void *data2, int len2)
{
	if (!data1 || !data2 || len1 <= 0 || len2 <= 0)
		return 0;
	uint16_t crc = crc16_run(0, byte_span(data1, static_cast<size_t>(len1)));
	return crc16_run(crc, byte_span(data2, static_cast<size_t>(len2)));
}

uint16_t crc16v(const struct iovec *iov, int count)
{
	if (!iov || count <= 0)
		return 0;
	uint16_t crc = 0;
	for (const iovec &piece : std::span(iov, static_cast<size_t>(count)))
		if (piece.iov_len)
			crc = crc16_run(crc, byte_span(piece.iov_base, piece.iov_len));
	return crc;
}

uint64_t (htonll)(uint64_t v)
{
	return __builtin_bswap64(v);
}

uint64_t (ntohll)(uint64_t v)
{
	return __builtin_bswap64(v);
}

int mac_to_hex(const char *text, unsigned char *mac)
{
	if (!text || !mac)
		return -1;
	for (int i = 0; i < 6; i++) {
		if (*text == '-')
			text++;
		if (!hex_pair(text, &mac[i]))
			return -1;
		text += 2;
	}
	return 0;
}

int hex_to_mac(char *out, int size, const unsigned char *mac)
{
	if (!out || !mac || size < 18)
		return -1;
	snprintf(out, static_cast<size_t>(size), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
		 mac[3], mac[4], mac[5]);
	return 0;
}

int bytes_to_hex_str(const void *data, int n, char *out, unsigned size)
{
	if (!data || !out || n < 0 || size < 2 * static_cast<uint64_t>(n) + 1)
		return -1;
	for (unsigned char b : byte_span(data, static_cast<size_t>(n))) {
		*out++ = upper_hex[b >> 4];
		*out++ = upper_hex[b & 0xF];
	}
	*out = '\0';
	return 0;
}

int hex_str_to_bytes(unsigned char *out, const char *text, int n)
{
	if (!out || !text || n < 0)
		return -1;
	const size_t digits = 2 * static_cast<size_t>(n);
	if (strnlen(text, digits) < digits)
		return -1;
	memset(out, 0, static_cast<size_t>(n));
	for (int i = 0; i < n; i++, text += 2)
		if (!hex_pair(text, &out[i]))
			return -1;
	return 0;
}

// A cut that lands inside a character drops that character: step back over
// at most six continuation bytes to its lead byte and cut there. Bytes that
// cannot lead (0xFE, 0xFF, or no lead within reach) are cut at the limit.
unsigned utf8_truncate(char *str, unsigned max)
{
	if (!str)
		return 0;
	const size_t len = strlen(str);
	if (len <= max)
		return static_cast<unsigned>(len);
	const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
	unsigned cut = max;
	if (utf8_continuation(s[max])) {
		for (unsigned back = 1; back < 6 && back <= max; back++) {
			unsigned k = max - back;
			if (!utf8_continuation(s[k])) {
				if (s[k] != 0xFE && s[k] != 0xFF)
					cut = k;
				break;
			}
		}
	}
	str[cut] = '\0';
	return cut;
}

} // extern "C"
