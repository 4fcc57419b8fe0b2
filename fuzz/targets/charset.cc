// Every conversion on text from anyone, into output buffers of any size that
// are exact heap blocks (a write at out + out_size is caught), and the round
// trips that must hold: UCS-2 through UTF-8 and back, GB2312 through UCS-2
// and back, and UCS-2 that GB2312 can carry through GB2312 and back.
#include "input.h"

#include <plinth/charset.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A buffer of exactly out_size bytes (at least one, so data() is usable).
struct Out {
	explicit Out(int size) : bytes(size > 0 ? size : 1), size(size) {}
	std::vector<uint8_t> bytes;
	int size;
	char *c() { return reinterpret_cast<char *>(bytes.data()); }
};

std::vector<uint8_t> ucs2_bytes(const std::vector<uint16_t> &units)
{
	std::vector<uint8_t> out;
	for (uint16_t u : units) {
		out.push_back(uint8_t(u));
		out.push_back(uint8_t(u >> 8));
	}
	out.push_back(0);
	out.push_back(0);
	return out;
}

std::vector<uint16_t> units_of(const uint8_t *p, int bytes)
{
	std::vector<uint16_t> out;
	for (int i = 0; i + 1 < bytes; i += 2) {
		uint16_t u = uint16_t(p[i] | p[i + 1] << 8);
		if (!u)
			break;
		out.push_back(u);
	}
	return out;
}

// with_gb2312: also the conversions into GB2312, which search the table for
// every unit and so cost a hundred times the others.
void every_conversion(const std::vector<uint8_t> &text, int out_size, bool with_gb2312)
{
	std::vector<char> s(text.begin(), text.end());
	s.push_back('\0');
	int len = int(strlen(s.data()));

	FUZZ_CHECK(charsetUTF8StringLen(s.data()) <= len);
	uint8_t unit[2];
	FUZZ_CHECK(charsetUTF8ToUCS2(unit, s.data()) >= 1);

	using Conv = int (*)(char *, int, const char *, int);
	struct Step {
		Conv fn;
		bool nul_ended;
	};
	const Step steps[] = {
		{[](char *o, int n, const char *i, int l) { return charsetUTF8ToUCS2String(o, n, i, l); },
		 true},
		{[](char *o, int n, const char *i, int l) { return charsetGB2312ToUCS2String(o, n, i, l); },
		 false},
		{charsetUTF8ToGB2312String, true},
		{charsetGB2312ToUTF8String, false},
	};
	for (const Step &st : steps) {
		if (st.fn == charsetUTF8ToGB2312String && !with_gb2312)
			continue;
		Out out(out_size);
		int n = st.nul_ended ? st.fn(out.c(), out.size, s.data(), len)
				     : st.fn(out.c(), out.size, s.data(), int(text.size()));
		FUZZ_CHECK(n >= 0 && n <= (out.size > 0 ? out.size : 0));
	}
	// The same bytes read as UCS-2 units, a whole number of them.
	std::vector<uint8_t> ucs(text.begin(), text.end() - (text.size() & 1));
	if (!ucs.empty()) {
		Out a(out_size), b(out_size);
		int n = charsetUCS2ToUTF8String(a.c(), a.size, ucs.data(), int(ucs.size()));
		FUZZ_CHECK(n <= (a.size > 0 ? a.size : 0));
		if (with_gb2312) {
			n = charsetUCS2ToGB2312String(b.c(), b.size, ucs.data(), int(ucs.size()));
			FUZZ_CHECK(n >= 0 && n <= (b.size > 0 ? b.size : 0));
		}
	}
	for (int follow = 0; follow < int(text.size()); follow++) {
		// follow bytes may be read after the first: an exact block of follow + 1.
		std::vector<char> p(text.begin(), text.begin() + follow + 1);
		int u = isUTF8Byte(p.data(), follow);
		FUZZ_CHECK(u >= 0 && u <= 3 && u <= follow + 1);
		int g = isGB2312Byte(p.data(), follow);
		FUZZ_CHECK(g == 0 || g == 2);
		if (follow > 3)
			break;
	}
	std::vector<char> whole(text.begin(), text.end());
	FUZZ_CHECK(isUTF8Bytes(whole.data(), int(whole.size())) >= 0);
	FUZZ_CHECK(isGB2312Bytes(whole.data(), int(whole.size())) >= 0);
}

// UCS-2 without 0x0000 and not starting with a byte-order mark (which the
// way back skips) comes back whole from UTF-8.
void utf8_round_trip(const std::vector<uint16_t> &units)
{
	if (units.empty() || units[0] == 0xFEFF)
		return;
	std::vector<uint8_t> in = ucs2_bytes(units);
	Out utf8(int(units.size()) * 3 + 1);
	int n = charsetUCS2ToUTF8String(utf8.c(), utf8.size, in.data(), int(in.size()) - 2);
	FUZZ_CHECK(n >= 1 && utf8.c()[n - 1] == '\0');
	Out back(int(units.size()) * 2 + 8);
	int m = charsetUTF8ToUCS2String(back.c(), back.size, utf8.c(), n - 1);
	FUZZ_CHECK(m == int(units.size()) * 2 + 2);
	FUZZ_CHECK(units_of(back.bytes.data(), m) == units);
}

// Assigned GB2312 cells and ASCII come back byte for byte.
void gb2312_round_trip(fuzz::Input &in)
{
	std::vector<uint16_t> units;
	std::vector<uint8_t> gb;
	for (int k = in.u8() % 64; k > 0; k--) {
		uint16_t pick = in.u16();
		if (pick & 1) {
			uint8_t c = uint8_t(1 + (pick >> 1) % 0x7F);
			gb.push_back(c);
			units.push_back(c);
			continue;
		}
		int row = (pick >> 1) % CHARSET_GB2312_ROWS;
		const gb2312_section &sec = gSectionTable[row];
		if (sec.start < 0)
			continue;
		int cell = (pick >> 8) % (sec.end - sec.start + 1);
		uint16_t u = gUCS2Table[sec.start + cell];
		if (!u)
			continue;
		gb.push_back(uint8_t(0xA1 + row));
		gb.push_back(uint8_t(0xA1 + cell));
		units.push_back(u);
	}
	if (units.empty())
		return;
	Out ucs(int(gb.size()) * 2 + 4);
	std::vector<char> text(gb.begin(), gb.end());
	int n = charsetGB2312ToUCS2String(ucs.c(), ucs.size, text.data(), int(text.size()));
	FUZZ_CHECK(n == int(units.size()) * 2 + 2);
	FUZZ_CHECK(units_of(ucs.bytes.data(), n) == units);

	std::vector<uint8_t> in_units = ucs2_bytes(units);
	Out back(int(gb.size()) + 3);
	int m = charsetUCS2ToGB2312String(back.c(), back.size, in_units.data(), int(in_units.size()));
	FUZZ_CHECK(m == int(gb.size()) + 1);
	FUZZ_CHECK(memcmp(back.bytes.data(), gb.data(), gb.size()) == 0 && back.bytes[gb.size()] == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// UCS-2 to GB2312 searches the table for every unit: short texts keep
	// the rate up, and the combined conversions stop at 127 characters anyway.
	if (size > 1024)
		return -1;
	fuzz::Input in(data, size);
	int out_size = int(in.u16() % 600) - 2;
	uint8_t mode = in.u8();
	if (mode & 1) {
		gb2312_round_trip(in);
		return 0;
	}
	std::vector<uint8_t> text = in.rest();
	every_conversion(text, out_size, mode & 2);
	utf8_round_trip(units_of(text.data(), int(text.size())));
	return 0;
}
