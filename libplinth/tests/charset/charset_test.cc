/*
 * Checks conversions among UTF-8, little-endian UCS-2 and GB2312, the tables behind them, and the
 * functions that guess a text's encoding. The table tests come first, because later expectations
 * about single pairs and misses rest on the layout they fix. A typical string test copies its
 * bytes into an ExactInput, passes a lambda around the conversion to run_into, and compares the
 * returned Result with the expected length and bytes. Table-driven cases pin the edge behaviour;
 * the closing random test checks only bounds and terminators. The tests share no changing state,
 * so they can run in any order.
 */
#include <plinth/charset.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iconv.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fill differs from 0x00 and 0xFF, the bytes of terminators and of the FF FF miss mark, so
// writing one of those over untouched memory shows up.
constexpr uint8_t kFill = 0xCC;
constexpr int kSlack = 32;

Bytes bytes_of(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// Puts the low byte first whatever the host's byte order: 0x4E2D becomes 2D 4E. No terminator is
// added, so a case that needs one lists 0 as its last unit.
Bytes ucs2_of(const std::vector<uint16_t> &units)
{
	Bytes b;
	for (uint16_t u : units) {
		b.push_back(static_cast<uint8_t>(u));
		b.push_back(static_cast<uint8_t>(u >> 8));
	}
	return b;
}

std::string hex(const Bytes &b)
{
	std::string s;
	// Holds two digits, a space and the NUL that snprintf writes.
	char tmp[4];
	for (uint8_t c : b) {
		snprintf(tmp, sizeof tmp, "%02X ", c);
		s += tmp;
	}
	return s;
}

// Input held in a heap block of exactly its size, so the sanitizer build
// catches any read past it.
class ExactInput {
public:
	// size_ must stay declared before data_: members are initialised in declaration order and the
	// allocation in the body depends on it. With nul_ended the block is one byte longer than b,
	// and that extra byte is the last one a converter may read.
	ExactInput(const Bytes &b, bool nul_ended) : size_(b.size() + (nul_ended ? 1 : 0))
	{
		data_.reset(new uint8_t[size_ ? size_ : 1]);
		// An empty vector may return a null data(), which memcpy does not accept even for a length
		// of zero.
		if (!b.empty())
			memcpy(data_.get(), b.data(), b.size());
		if (nul_ended)
			data_[b.size()] = 0;
	}
	const char *text() const { return reinterpret_cast<const char *>(data_.get()); }
	const void *data() const { return data_.get(); }

private:
	size_t size_;
	std::unique_ptr<uint8_t[]> data_;
};

// ret keeps the converter's raw answer even when it is out of range, while written is clamped to
// what the buffer holds.
struct Result {
	int ret;
	Bytes written; // the first `ret` bytes of the output
};

// Runs a conversion into a buffer with a guard zone past out_size and checks
// that nothing outside [0, out_size) was touched, and that 0 means untouched.
Result run_into(int out_size, const std::function<int(uint8_t *, int)> &convert)
{
	// Only the buffer size is clamped to zero; convert still receives the original out_size, so a
	// case with -5 really tests a negative size.
	size_t room = static_cast<size_t>(out_size > 0 ? out_size : 0);
	// The slack keeps the buffer non-empty even for a size of zero, so the converter gets a real
	// pointer and must refuse because of the size, not because of a null output.
	Bytes buf(room + kSlack, kFill);
	int ret = convert(buf.data(), out_size);
	for (size_t k = room; k < buf.size(); k++) {
		if (buf[k] != kFill) {
			ADD_FAILURE() << "wrote past out_size " << out_size << " at offset " << k;
			// One report per call is enough; a long overrun would otherwise add a failure for each
			// guard byte.
			break;
		}
	}
	EXPECT_GE(ret, 0);
	EXPECT_LE(ret, out_size > 0 ? out_size : 0);
	if (ret == 0) {
		for (size_t k = 0; k < room; k++)
			EXPECT_EQ(buf[k], kFill) << "result 0 but offset " << k << " was written";
	}
	// The EXPECT checks above do not stop the function, so a ret that is negative or too large
	// still gets here and must not push the copy outside buf.
	size_t n = ret > 0 ? std::min(static_cast<size_t>(ret), buf.size()) : 0;
	return {ret, Bytes(buf.begin(), buf.begin() + n)};
}

// Needs offset + 1 to be inside b; vector indexing does not check it. Bytes 2D 4E at offset 0 give
// 0x4E2D.
uint16_t unit_at(const Bytes &b, size_t offset)
{
	return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

// ---- Tables ----

TEST(CharsetTables, RowsAreLaidOutAsNinetyFourCellsEach)
{
	// Counts the cells handed out so far. Row 0xA1 must cover 0 to 93 and 0xA2 94 to 187, with end
	// inclusive. The empty rows take no cells, so 0xB0 starts at 846, straight after 0xA9, which
	// ends at 845.
	int next = 0;
	for (int k = 0; k < CHARSET_GB2312_ROWS; k++) {
		int lead = 0xA1 + k;
		SCOPED_TRACE(lead);
		if (lead >= 0xAA && lead <= 0xAF) {
			EXPECT_EQ(gSectionTable[k].start, -1);
			EXPECT_EQ(gSectionTable[k].end, -1);
			continue;
		}
		EXPECT_EQ(gSectionTable[k].start, next);
		EXPECT_EQ(gSectionTable[k].end, next + 93);
		next += 94;
	}
	EXPECT_EQ(next, CHARSET_GB2312_CELLS);
	// Pins the tables' memory size: 87 rows of 4 bytes make 348, and 81 filled rows of 94 two-byte
	// cells make 15228. Widening a member of gb2312_section changes the total and fails here.
	EXPECT_EQ(sizeof gSectionTable + sizeof gUCS2Table, 15576u);
}

TEST(CharsetTables, KnownCellsAndUnassignedOnes)
{
	struct Case {
		uint8_t lead, trail;
		uint16_t unit;
	};
	const Case cases[] = {
		{0xA1, 0xA1, 0x3000}, {0xA1, 0xA4, 0x30FB}, {0xA1, 0xAA, 0x2015}, {0xA3, 0xA4, 0xFFE5},
		{0xA9, 0xA4, 0x2500}, {0xB0, 0xA1, 0x554A}, {0xF7, 0xFE, 0x9F44}, {0xD6, 0xD0, 0x4E2D},
		{0xA8, 0xA6, 0x00E9}, {0xA2, 0xA1, 0x0000}, {0xD7, 0xFA, 0x0000},
	};
	for (const Case &c : cases) {
		// Traced for D6 D0: the row index is 53, six empty rows lie before it, so start is 47 * 94
		// = 4418; the trail adds 47, and cell 4465 must hold 0x4E2D.
		const gb2312_section &row = gSectionTable[c.lead - 0xA1];
		EXPECT_EQ(gUCS2Table[row.start + c.trail - 0xA1], c.unit)
			<< std::hex << int(c.lead) << int(c.trail);
	}

	// A unit held by two cells would make the way back ambiguous: the reverse conversion yields
	// the first cell, so the second could not survive a round trip. Zero marks an unassigned cell
	// and is exempt, but its count is fixed below.
	std::set<uint16_t> seen;
	int zeros = 0;
	for (uint16_t u : gUCS2Table) {
		if (u == 0) {
			zeros++;
			continue;
		}
		EXPECT_TRUE(seen.insert(u).second) << "U+" << std::hex << u << " appears twice";
	}
	EXPECT_EQ(zeros, 169);
}

// Owns one conversion descriptor. iconv_open reports failure as -1 cast to iconv_t, not as null,
// and the destructor must not close that value. Keep it as one local object, since a copy would
// close the same descriptor again.
class Iconv {
public:
	Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
	~Iconv()
	{
		if (ok())
			iconv_close(cd_);
	}
	bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
	iconv_t get() const { return cd_; }

private:
	iconv_t cd_;
};

// Checks the committed tables against the C library's own EUC-CN converter.
TEST(CharsetTables, EveryCellMatchesSystemIconv)
{
	Iconv cd("UCS-2LE", "EUC-CN");
	if (!cd.ok())
		GTEST_SKIP() << "iconv has no EUC-CN to UCS-2LE converter here (" << strerror(errno)
			     << "): the C library's gconv modules for this target are not installed";
	int compared = 0;
	for (int k = 0; k < CHARSET_GB2312_ROWS; k++) {
		const gb2312_section &row = gSectionTable[k];
		// The test on row.start keeps empty rows out: with start and end both -1 the loop would
		// otherwise run once and index the table at -1.
		for (int j = row.start; row.start >= 0 && j <= row.end; j++) {
			char in[2] = {static_cast<char>(0xA1 + k), static_cast<char>(0xA1 + j - row.start)};
			uint8_t out[4] = {};
			// iconv moves these pointers and lowers the counts as it works, so they are set up
			// afresh for each cell.
			char *ip = in, *op = reinterpret_cast<char *>(out);
			size_t il = sizeof in, ol = sizeof out;
			// A call with null buffers resets the descriptor to its initial state, so a cell that
			// failed cannot affect the next one.
			iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
			size_t r = iconv(cd.get(), &ip, &il, &op, &ol);
			// Stays 0 when iconv rejects the pair, which is how the table marks an unassigned
			// cell; both sides must therefore agree on the gaps too.
			uint16_t expect = 0;
			if (r != static_cast<size_t>(-1)) {
				ASSERT_EQ(sizeof out - ol, 2u);
				expect = static_cast<uint16_t>(out[0] | out[1] << 8);
			}
			EXPECT_EQ(gUCS2Table[j], expect)
				<< "cell " << std::hex << 0xA1 + k << ' ' << 0xA1 + j - row.start;
			compared++;
		}
	}
	// Guards against passing without work: if the row bounds were wrong, the loops could skip
	// cells and still report no mismatch.
	EXPECT_EQ(compared, CHARSET_GB2312_CELLS);
}

// Every assigned cell survives GB2312 -> UCS-2 -> GB2312.
TEST(CharsetTables, EveryAssignedCellRoundTrips)
{
	for (int k = 0; k < CHARSET_GB2312_ROWS; k++) {
		const gb2312_section &row = gSectionTable[k];
		for (int j = row.start; row.start >= 0 && j <= row.end; j++) {
			if (!gUCS2Table[j])
				continue;
			// The third byte is there for the memcmp below, which also checks the terminator; the
			// conversion itself is given a length of 2.
			const char gb[3] = {static_cast<char>(0xA1 + k),
					    static_cast<char>(0xA1 + j - row.start), 0};
			uint8_t ucs[4];
			ASSERT_EQ(charsetGB2312ToUCS2String(ucs, sizeof ucs, gb, 2), 4);
			ASSERT_EQ(unit_at(Bytes(ucs, ucs + 2), 0), gUCS2Table[j]);
			char back[3];
			// The length of 4 includes the two-byte terminator, and the result counts the pair and
			// its NUL. back has exactly those three bytes, the least that can hold a pair.
			ASSERT_EQ(charsetUCS2ToGB2312String(back, sizeof back, ucs, 4), 3);
			ASSERT_EQ(memcmp(back, gb, 3), 0) << "cell " << std::hex << 0xA1 + k << ' '
							  << 0xA1 + j - row.start;
		}
	}
}

// The plain walk over the public tables: the first cell holding the unit,
// in its row; FF FF when no cell does. First cells are found in one pass.
Bytes walk_tables(uint16_t unit)
{
	static const std::vector<int> first = [] {
		std::vector<int> f(65536, -1);
		// Runs from the last cell down so that a lower index overwrites a higher one, which leaves
		// the first cell for each unit. Units without a cell keep -1. Entry 0 ends up naming an
		// unassigned cell, so the caller deals with unit 0 itself.
		for (int j = CHARSET_GB2312_CELLS - 1; j >= 0; j--)
			f[gUCS2Table[j]] = j;
		return f;
	}();
	const int j = first[unit];
	// A unit with no cell has j at -1, so the loop does not start and the FF FF below is returned.
	for (int k = 0; j >= 0 && k < CHARSET_GB2312_ROWS; k++) {
		const gb2312_section &row = gSectionTable[k];
		if (row.start >= 0 && row.start <= j && j <= row.end)
			return {static_cast<uint8_t>(0xA1 + k), static_cast<uint8_t>(0xA1 + j - row.start)};
	}
	return {0xFF, 0xFF};
}

// Below 0x80 a unit is its own byte and 0 ends the text; the rest go through
// the reverse index, which must agree with the walk for every unit.
TEST(CharsetTables, EveryUnitConvertsAsTheTableWalkSays)
{
	for (uint32_t u = 0; u <= 0xFFFF; u++) {
		const auto unit = static_cast<uint16_t>(u);
		// Unit 0 expects no bytes before the NUL, 0x41 expects 41, and 0x4E2D expects D6 D0; the
		// push_back then adds the terminator, which the returned length includes.
		Bytes want = unit == 0 ? Bytes{} : unit < 0x80 ? Bytes{static_cast<uint8_t>(unit)}
							       : walk_tables(unit);
		want.push_back(0);
		const Bytes in = ucs2_of({unit});
		uint8_t out[3] = {kFill, kFill, kFill};
		// ASSERT stops at the first wrong unit, since a broken index could otherwise report
		// thousands of them.
		ASSERT_EQ(charsetUCS2ToGB2312String(reinterpret_cast<char *>(out), sizeof out,
						    in.data(), 2),
			  static_cast<int>(want.size()))
			<< "unit " << std::hex << u;
		ASSERT_EQ(hex(Bytes(out, out + want.size())), hex(want)) << "unit " << std::hex << u;
	}
}

// ---- Single characters ----

TEST(CharsetUTF8StringLen, CountsCharactersByLeadBytes)
{
	struct Case {
		std::string in;
		int count;
	};
	// Some literals are split because a \x escape takes in as many hex digits as follow, so an A
	// or B right after it would join the number. Counting stops at a stray continuation byte or a
	// cut character. A lead takes its followers unchecked: E4 41 42 counts as one.
	const Case cases[] = {
		{"", 0},
		{"\xEF\xBB\xBF", 0},
		{"\xEF\xBB\xBF"
		 "A",
		 1},
		{"a\xE4\xB8\xAD", 2},
		{"\x80"
		 "A",
		 0},
		{"A\x80"
		 "B",
		 1},
		{"A\xE4\xB8", 1},
		{"\xEF\xBB", 0},
		{"\xF0\x9F\x98\x80"
		 "A",
		 2},
		{"\xE4"
		 "AB",
		 1},
	};
	for (const Case &c : cases) {
		ExactInput in(bytes_of(c.in), true);
		EXPECT_EQ(charsetUTF8StringLen(in.text()), c.count) << hex(bytes_of(c.in));
	}
	EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
}

TEST(CharsetUTF8ToUCS2, DecodesOneCharacterByItsLeadByte)
{
	struct Case {
		std::string in;
		uint16_t unit;
		int consumed;
	};
	// The length comes from the lead byte even when the text ends early: E4 alone reports 3, so a
	// caller must check for the end before advancing. 0xFFFF can be an error or a real EF BF BF,
	// so the unit alone cannot tell them apart. In E4 B8 41 the last byte acts as 0x41 with its
	// top bit flipped, 0xC1, giving 0x4EC1; masking to six bits would give 0x4E01.
	const Case cases[] = {
		{"A", 0x0041, 1},
		{std::string(1, '\0'), 0x0000, 1},
		{"\xC3\xA9", 0x00E9, 2},
		{"\xE4\xB8\xAD", 0x4E2D, 3},
		{"\xEF\xBF\xBF", 0xFFFF, 3},
		{"\xE4\xB8"
		 "A",
		 0x4EC1, 3},
		{"\xC0\x80", 0x0000, 2},
		{"\xF0\x9F\x98\x80", 0xFFFF, 4},
		{"\x80", 0xFFFF, 1},
		{"\xC3", 0xFFFF, 2},
		{"\xE4", 0xFFFF, 3},
		{"\xE4\xB8", 0xFFFF, 3},
	};
	for (const Case &c : cases) {
		Bytes in = bytes_of(c.in);
		// ExactInput adds the NUL itself, so the lone zero is removed here. The block is then one
		// byte long and a decoder that looks at a second byte is caught.
		if (in.size() == 1 && in[0] == 0)
			in.clear();
		ExactInput exact(in, true);
		uint8_t out[2] = {kFill, kFill};
		EXPECT_EQ(charsetUTF8ToUCS2(out, exact.text()), c.consumed) << hex(in);
		EXPECT_EQ(unit_at(Bytes(out, out + 2), 0), c.unit) << hex(in);
	}
}

TEST(CharsetUCS2ToUTF8, EncodesOneUnit)
{
	struct Case {
		uint16_t unit;
		std::string out;
	};
	// The pairs around 0x7F/0x80 and 0x7FF/0x800 sit on the borders where the length grows. A
	// surrogate such as 0xD800 is encoded like any other unit.
	const Case cases[] = {
		{0x0041, "A"},
		{0x007F, "\x7F"},
		{0x0080, "\xC2\x80"},
		{0x07FF, "\xDF\xBF"},
		{0x0800, "\xE0\xA0\x80"},
		{0x4E2D, "\xE4\xB8\xAD"},
		{0xD800, "\xED\xA0\x80"},
		{0xFFFF, "\xEF\xBF\xBF"},
	};
	for (const Case &c : cases) {
		char out[4];
		memset(out, kFill, sizeof out);
		int n = charsetUCS2ToUTF8(out, c.unit);
		// Must be an ASSERT: n is used as an index below. The longest case is 3 bytes, which
		// leaves out[3] as the guard.
		ASSERT_EQ(n, static_cast<int>(c.out.size())) << std::hex << c.unit;
		EXPECT_EQ(std::string(out, n), c.out) << std::hex << c.unit;
		EXPECT_EQ(static_cast<uint8_t>(out[n]), kFill) << "terminated or overran";
	}
}

// ---- Strings ----

struct StringCase {
	Bytes in;
	int in_len; // -1: the input's own length
	int out_size;
	Bytes out;
	const char *why;
};

// Only a negative in_len means the whole input; 0 is a real length, used for the cases with
// nothing to read. The NUL that ExactInput may add is not counted.
int len_of(const StringCase &c)
{
	return c.in_len >= 0 ? c.in_len : static_cast<int>(c.in.size());
}

TEST(CharsetUTF8ToUCS2String, ConvertsCutsAndMarks)
{
	// Sizes count bytes and an odd one loses its last: 7 becomes 6, room for two units and the
	// two-byte terminator. A bad byte inside the text gives FF FF but at the end gives nothing,
	// while a genuine U+FFFF there is kept. An in_len of 40 over a shorter text must stop at the
	// NUL, or the read leaves the exact block.
	const StringCase cases[] = {
		{bytes_of("A"), -1, 256, {0x41, 0, 0, 0}, "plain"},
		{bytes_of("A"), -1, 2, {0, 0}, "room for the terminator only"},
		{bytes_of("A"), -1, 3, {0, 0}, "odd size rounds down"},
		{bytes_of("A"), -1, 1, {}, "no room"},
		{bytes_of("A"), -1, 0, {}, "no room"},
		{bytes_of("A"), -1, -5, {}, "negative size"},
		{bytes_of(""), -1, 256, {0, 0}, "empty"},
		{bytes_of("\xEF\xBB\xBF"), -1, 256, {0, 0}, "mark alone"},
		{bytes_of("\xEF\xBB\xBF"
			  "A"),
		 -1, 256, {0x41, 0, 0, 0}, "mark skipped"},
		{bytes_of("\xE4\xB8\xAD"), -1, 256, {0x2D, 0x4E, 0, 0}, "three bytes"},
		{bytes_of("A\xE4\xB8"), 3, 256, {0x41, 0, 0, 0}, "cut character at the end vanishes"},
		{bytes_of("\x80"), -1, 256, {0, 0}, "lone continuation at the end vanishes"},
		{bytes_of("\xE4\xB8"
			  "A"),
		 -1, 256, {0xC1, 0x4E, 0, 0}, "continuations unchecked"},
		{bytes_of("A\x80"
			  "B"),
		 -1, 256, {0x41, 0, 0xFF, 0xFF, 0x42, 0, 0, 0}, "lone continuation inside"},
		{bytes_of("A\xF0\x9F\x98\x80"
			  "B"),
		 -1, 256, {0x41, 0, 0xFF, 0xFF, 0x42, 0, 0, 0}, "four-byte character inside"},
		{bytes_of("\xEF\xBF\xBF"), -1, 256, {0xFF, 0xFF, 0, 0}, "real U+FFFF kept at the end"},
		{bytes_of("ABC"), -1, 6, {0x41, 0, 0x42, 0, 0, 0}, "cut when full"},
		{bytes_of("ABC"), -1, 7, {0x41, 0, 0x42, 0, 0, 0}, "cut when full, odd size"},
		{bytes_of("ABC"), -1, 8, {0x41, 0, 0x42, 0, 0x43, 0, 0, 0}, "just fits"},
		{bytes_of("A\xE4"), 40, 256, {0x41, 0, 0, 0}, "in_len past the NUL: stops at the NUL"},
		{bytes_of("\xE4\xB8"), 40, 256, {0, 0}, "in_len past the NUL: cut character vanishes"},
		{bytes_of("\xF0"), 40, 256, {0, 0}, "in_len past the NUL: four-byte lead"},
	};
	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.why);
		ExactInput in(c.in, true);
		Result r = run_into(c.out_size, [&](uint8_t *out, int size) {
			return charsetUTF8ToUCS2String(out, size, in.text(), len_of(c));
		});
		EXPECT_EQ(r.ret, static_cast<int>(c.out.size()));
		EXPECT_EQ(hex(r.written), hex(c.out));
	}
	uint8_t out[4];
	EXPECT_EQ(charsetUTF8ToUCS2String(out, sizeof out, nullptr, 0), 0);
	EXPECT_EQ(charsetUTF8ToUCS2String(nullptr, 4, "A", 1), 0);
}

TEST(CharsetUCS2ToUTF8String, ConvertsWholeCharactersOnly)
{
	// Output ends at the first character that does not fit, even if a later one would: with 4
	// bytes, A leaves 3, but 0x4E2D needs 3 plus the NUL, so the result is A alone and B is not
	// tried.
	const StringCase cases[] = {
		{ucs2_of({0x41, 0x42, 0}), -1, 256, bytes_of(std::string("AB\0", 3)), "plain"},
		{ucs2_of({0x4E2D, 0}), -1, 3, {0}, "three bytes and NUL do not fit"},
		{ucs2_of({0x4E2D, 0}), -1, 4, {0xE4, 0xB8, 0xAD, 0}, "just fits"},
		{ucs2_of({0xE9, 0}), -1, 256, {0xC3, 0xA9, 0}, "two bytes"},
		{ucs2_of({0x41, 0x4E2D, 0x42, 0}), -1, 4, {0x41, 0}, "ends before a character that does not fit"},
		{ucs2_of({0x41, 0x42, 0x43, 0}), -1, 3, {0x41, 0x42, 0}, "full"},
		{ucs2_of({0x41, 0x42}), 2, 256, {0x41, 0}, "in_len ends it"},
		{ucs2_of({0x41, 0x42}), 3, 256, {0x41, 0}, "odd in_len: last half unit unread"},
		{Bytes{0x41}, 1, 256, {0}, "half a unit is not read"},
		{ucs2_of({0x41}), 0, 256, {0}, "nothing to read"},
		{ucs2_of({0}), -1, 256, {0}, "empty"},
		{ucs2_of({0x41, 0}), -1, 1, {0}, "room for the NUL only"},
		{ucs2_of({0x41, 0}), -1, 0, {}, "no room: nothing written"},
	};
	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.why);
		// Cuts the block to in_len so that units beyond it do not exist in memory. With a length
		// of 2 a look at the second unit is then an out-of-bounds read, not just a wrong result.
		Bytes in(c.in.begin(), c.in.begin() + std::min<size_t>(c.in.size(), len_of(c)));
		ExactInput exact(in, false);
		Result r = run_into(c.out_size, [&](uint8_t *out, int size) {
			return charsetUCS2ToUTF8String(reinterpret_cast<char *>(out), size, exact.data(),
						       len_of(c));
		});
		EXPECT_EQ(r.ret, static_cast<int>(c.out.size()));
		EXPECT_EQ(hex(r.written), hex(c.out));
	}
}

TEST(CharsetGB2312ToUCS2String, MapsPairsAndDropsInvalidBytes)
{
	// An invalid lead is dropped alone and the next byte is looked at afresh: A1 41 gives A. In AA
	// A1 the AA goes first, then A1 is a high last byte and ends the text. A zero byte does not
	// end it, unlike in the UTF-8 input. A length of 0 returns 0 with no terminator written.
	const StringCase cases[] = {
		{Bytes{0xD6, 0xD0}, -1, 256, {0x2D, 0x4E, 0, 0}, "hanzi"},
		{Bytes{0xA1, 0xA1}, -1, 256, {0x00, 0x30, 0, 0}, "ideographic space"},
		{Bytes{0xF7, 0xFE}, -1, 256, {0x44, 0x9F, 0, 0}, "last cell"},
		{Bytes{0xA2, 0xA1}, -1, 256, {0, 0, 0, 0}, "unassigned cell gives 0x0000"},
		{Bytes{0xAA, 0xA1}, -1, 256, {0, 0}, "empty row, then a last high byte"},
		{Bytes{0xA1, 0x41}, -1, 256, {0x41, 0, 0, 0}, "invalid trail"},
		{Bytes{0xA1, 0xFF, 0x41}, -1, 256, {0x41, 0, 0, 0}, "trail past the row"},
		{Bytes{0x80, 0xF8, 0xA1, 0x41}, -1, 256, {0x41, 0, 0, 0}, "leads outside the rows"},
		{Bytes{0x41, 0xD6}, -1, 256, {0x41, 0, 0, 0}, "high last byte ends it"},
		{Bytes{0x41, 0x00, 0x42}, 3, 256, {0x41, 0, 0, 0, 0x42, 0, 0, 0}, "NUL goes on"},
		{bytes_of("ABC"), -1, 5, {0x41, 0, 0, 0}, "cut when full, odd size"},
		{bytes_of("ABC"), -1, 2, {0, 0}, "room for the terminator only"},
		{bytes_of("ABC"), -1, 1, {}, "no room"},
		{bytes_of("ABC"), 0, 256, {}, "no input"},
		{bytes_of("ABC"), -1, 8, {0x41, 0, 0x42, 0, 0x43, 0, 0, 0}, "just fits"},
	};
	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.why);
		// Without a NUL behind the input, looking for the trail byte of a final D6 would read past
		// the block.
		ExactInput in(c.in, false);
		Result r = run_into(c.out_size, [&](uint8_t *out, int size) {
			return charsetGB2312ToUCS2String(out, size, in.text(), len_of(c));
		});
		EXPECT_EQ(r.ret, static_cast<int>(c.out.size()));
		EXPECT_EQ(hex(r.written), hex(c.out));
	}
	uint8_t out[4];
	EXPECT_EQ(charsetGB2312ToUCS2String(out, sizeof out, nullptr, 2), 0);
	EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 4, "AB", 2), 0);
}

TEST(CharsetUCS2ToGB2312String, SearchesTheTableAndMarksMisses)
{
	// Each character needs room for a pair plus the NUL, even when it is ASCII. So A does not fit
	// in 2 bytes, and ABC in 3 bytes stops after A, whereas a hanzi fills those 3 exactly.
	const StringCase cases[] = {
		{ucs2_of({0x4E2D, 0}), -1, 256, {0xD6, 0xD0, 0}, "hanzi"},
		{ucs2_of({0x3000, 0}), -1, 256, {0xA1, 0xA1, 0}, "ideographic space"},
		{ucs2_of({0xE9, 0}), -1, 256, {0xA8, 0xA6, 0}, "latin in row 0xA8"},
		{ucs2_of({0xC0, 0}), -1, 256, {0xFF, 0xFF, 0}, "missing latin"},
		{ucs2_of({0x20AC, 0}), -1, 256, {0xFF, 0xFF, 0}, "missing euro sign"},
		{ucs2_of({0xFFFF, 0}), -1, 256, {0xFF, 0xFF, 0}, "error unit"},
		{ucs2_of({0x41, 0x7F, 0x4E2D, 0x42, 0}), -1, 256, {0x41, 0x7F, 0xD6, 0xD0, 0x42, 0}, "mixed"},
		{ucs2_of({0x41, 0x42}), 3, 256, {0x41, 0}, "half a unit left over"},
		{ucs2_of({0x41, 0x42}), 1, 256, {0}, "less than a unit"},
		{ucs2_of({0x41, 0}), -1, 2, {0}, "room for the NUL only"},
		{ucs2_of({0x41, 0}), -1, 1, {}, "no room"},
		{ucs2_of({0x41, 0x42, 0x43, 0}), -1, 3, {0x41, 0}, "full"},
		{ucs2_of({0x4E2D, 0x41, 0}), -1, 3, {0xD6, 0xD0, 0}, "pair at the last place"},
		{ucs2_of({0x41, 0x4E2D, 0x42, 0}), -1, 4, {0x41, 0xD6, 0xD0, 0}, "pair before the NUL"},
	};
	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.why);
		ExactInput in(c.in, false);
		Result r = run_into(c.out_size, [&](uint8_t *out, int size) {
			return charsetUCS2ToGB2312String(reinterpret_cast<char *>(out), size, in.data(),
							 len_of(c));
		});
		EXPECT_EQ(r.ret, static_cast<int>(c.out.size()));
		EXPECT_EQ(hex(r.written), hex(c.out));
	}
	char out[4];
	EXPECT_EQ(charsetUCS2ToGB2312String(out, sizeof out, nullptr, 2), 0);
}

TEST(CharsetGB2312Strings, HoldOutputTo32767Bytes)
{
	// Larger than the 32767-byte limit, so the limit and not out_size is what cuts the output.
	const int big = 40000;
	std::string gb(30000, 'A');
	Result r = run_into(big, [&](uint8_t *out, int size) {
		return charsetGB2312ToUCS2String(out, size, gb.c_str(), static_cast<int>(gb.size()));
	});
	// 32767 is rounded down to an even 32766: 16382 units take 32764 bytes and the terminator sits
	// at offset 32764.
	EXPECT_EQ(r.ret, 32766);
	EXPECT_EQ(unit_at(r.written, 32764), 0);

	Bytes ucs = ucs2_of(std::vector<uint16_t>(20000, 0x4E2D));
	ucs.push_back(0);
	ucs.push_back(0);
	r = run_into(big, [&](uint8_t *out, int size) {
		return charsetUCS2ToGB2312String(reinterpret_cast<char *>(out), size, ucs.data(),
						 static_cast<int>(ucs.size()));
	});
	// 16383 pairs take 32766 bytes and the NUL is the last one, so here the odd limit is used in
	// full.
	EXPECT_EQ(r.ret, 32767);
	EXPECT_EQ(r.written.back(), 0);
}

TEST(CharsetCombined, ConvertThroughUCS2)
{
	struct Case {
		bool to_gb;
		Bytes in;
		int out_size;
		Bytes out;
		const char *why;
	};
	// The two directions treat empty input differently. Empty UTF-8 still yields a terminator, so
	// the result is a lone NUL; empty GB2312 makes the first step return 0, and the whole call
	// then returns 0 and writes nothing.
	const Case cases[] = {
		{true, bytes_of("\xE4\xB8\xAD"
				"A"),
		 256, {0xD6, 0xD0, 0x41, 0}, "UTF-8 to GB2312"},
		{true, bytes_of("\xEF\xBB\xBF\xC3\xA9"), 256, {0xA8, 0xA6, 0}, "mark skipped"},
		{true, bytes_of("\xE2\x82\xAC"), 256, {0xFF, 0xFF, 0}, "missing character"},
		{true, bytes_of(""), 256, {0}, "empty"},
		{true, bytes_of("A"), 1, {}, "no room"},
		{false, Bytes{0xD6, 0xD0, 0x41}, 256, {0xE4, 0xB8, 0xAD, 0x41, 0}, "GB2312 to UTF-8"},
		{false, Bytes{0xD6, 0xD0, 0x41}, 4, {0xE4, 0xB8, 0xAD, 0}, "cut before what does not fit"},
		{false, Bytes{}, 256, {}, "nothing from the first step"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		ExactInput in(c.in, true);
		int in_len = static_cast<int>(c.in.size());
		Result r = run_into(c.out_size, [&](uint8_t *out, int size) {
			char *o = reinterpret_cast<char *>(out);
			return c.to_gb ? charsetUTF8ToGB2312String(o, size, in.text(), in_len)
				       : charsetGB2312ToUTF8String(o, size, in.text(), in_len);
		});
		EXPECT_EQ(r.ret, static_cast<int>(c.out.size()));
		EXPECT_EQ(hex(r.written), hex(c.out));
	}
}

TEST(CharsetCombined, KeepTheFirst127Characters)
{
	std::string utf8, gb;
	for (int k = 0; k < 200; k++) {
		utf8 += "\xE4\xB8\xAD";
		gb += "\xD6\xD0";
	}
	// Even all 200 characters would need at most 601 bytes, so out_size does not cause the cut.
	// The limit counts characters, not output bytes: the same 127 give 255 bytes in GB2312 and 382
	// in UTF-8.
	std::vector<char> out(1024);
	int n = charsetUTF8ToGB2312String(out.data(), 1024, utf8.c_str(), static_cast<int>(utf8.size()));
	ASSERT_EQ(n, 127 * 2 + 1);
	EXPECT_EQ(std::string(out.data()), gb.substr(0, 127 * 2));

	n = charsetGB2312ToUTF8String(out.data(), 1024, gb.c_str(), static_cast<int>(gb.size()));
	ASSERT_EQ(n, 127 * 3 + 1);
	EXPECT_EQ(std::string(out.data()), utf8.substr(0, 127 * 3));
}

// ---- Guesses ----

TEST(CharsetGuess, UTF8Byte)
{
	struct Case {
		Bytes p;
		int follow;
		int len;
	};
	// follow is how many bytes may be read after the first. Even ASCII needs one, so 41 with
	// follow 0 gives 0. Four-byte leads and the overlong forms C0 80 and E0 80 80 are rejected,
	// although the decoder tested above accepts C0 80.
	const Case cases[] = {
		{{0x41, 0}, 1, 1},
		{{0x41}, 0, 0},
		{{0x7F, 0}, 1, 0},
		{{0xC3, 0xA9}, 1, 2},
		{{0xDF, 0xBF}, 1, 2},
		{{0xC0, 0x80}, 1, 0},
		{{0xC3, 0x41}, 1, 0},
		{{0xE4, 0xB8, 0xAD}, 2, 3},
		{{0xE4, 0xB8}, 1, 0},
		{{0xE0, 0xA0, 0x80}, 2, 3},
		{{0xE0, 0x80, 0x80}, 2, 0},
		{{0xE4, 0x41, 0xAD}, 2, 0},
		{{0xF0, 0x9F, 0x98, 0x80}, 3, 0},
		{{0x80, 0x80}, 1, 0},
	};
	for (const Case &c : cases) {
		ExactInput p(c.p, false);
		EXPECT_EQ(isUTF8Byte(p.text(), c.follow), c.len) << hex(c.p) << "follow " << c.follow;
	}
	EXPECT_EQ(isUTF8Byte(nullptr, 3), 0);
}

TEST(CharsetGuess, GB2312Byte)
{
	struct Case {
		Bytes p;
		int follow;
		int len;
	};
	// Checks rows and trail range: 0xAA to 0xAF and 0xF8 fail as leads, and a trail must lie
	// within 0xA1 to 0xFE.
	const Case cases[] = {
		{{0xD6, 0xD0}, 1, 2}, {{0xD6, 0xD0}, 0, 0}, {{0xA1, 0xA1}, 1, 2}, {{0xA9, 0xFE}, 1, 2},
		{{0xF7, 0xFE}, 1, 2}, {{0xAA, 0xA1}, 1, 0}, {{0xAF, 0xA1}, 1, 0}, {{0xF8, 0xA1}, 1, 0},
		{{0xB0, 0xA0}, 1, 0}, {{0xA1, 0xFF}, 1, 0}, {{0x41, 0x42}, 1, 0},
	};
	for (const Case &c : cases) {
		ExactInput p(c.p, false);
		EXPECT_EQ(isGB2312Byte(p.text(), c.follow), c.len) << hex(c.p) << "follow " << c.follow;
	}
}

TEST(CharsetGuess, WholeTexts)
{
	struct Case {
		Bytes p;
		int utf8, gb2312;
	};
	// A leading mark settles it for UTF-8 even when GB2312 bytes follow. A single ASCII letter is
	// neither, while two letters count as UTF-8. One UTF-8 character after a GB2312 pair is enough
	// to turn the answer to UTF-8.
	const Case cases[] = {
		{bytes_of("ab"), 1, 0},
		{bytes_of("a"), 0, 0},
		{bytes_of("abc"), 1, 0},
		{bytes_of("\xEF\xBB\xBF"
			  "A"),
		 1, 0},
		{bytes_of("\xEF\xBB\xBF\xD6\xD0"), 1, 0},
		{bytes_of("\xE4\xB8\xAD"), 1, 0},
		{Bytes{0xD6, 0xD0}, 0, 1},
		{Bytes{0xD6, 0xD0, 0x30}, 0, 1},
		{Bytes{0xD6, 0xD0, 0x41, 0x42}, 0, 1},
		{Bytes{0xD6, 0xD0, 0xE4, 0xB8, 0xAD}, 1, 0},
		{Bytes{0xAA, 0x41, 0xAB, 0x42}, 0, 0},
		{Bytes{0xD6, 0xD0, 0xD6, 0xD0, 0xD6, 0xD0, 0xD6, 0xD0}, 0, 1},
	};
	for (const Case &c : cases) {
		ExactInput p(c.p, false);
		int len = static_cast<int>(c.p.size());
		EXPECT_EQ(isUTF8Bytes(p.text(), len), c.utf8) << hex(c.p);
		EXPECT_EQ(isGB2312Bytes(p.text(), len), c.gb2312) << hex(c.p);
	}
	EXPECT_EQ(isUTF8Bytes(nullptr, 4), 0);
	EXPECT_EQ(isGB2312Bytes(nullptr, 4), 0);
}

// ---- Bounds under random input ----

// Random bytes biased toward the interesting ranges: ASCII, UTF-8 leads and
// continuations, GB2312 rows, and NUL where the input allows it.
Bytes random_bytes(std::mt19937 &rng, size_t n, bool allow_nul)
{
	static const uint8_t picks[] = {0x41, 0x7F, 0x80, 0xBF, 0xC3, 0xE4, 0xEF, 0xF0,
					0xA1, 0xAA, 0xB0, 0xD6, 0xF7, 0xFE, 0xFF, 0x00};
	Bytes b(n);
	for (uint8_t &c : b) {
		c = rng() % 2 ? picks[rng() % sizeof picks] : static_cast<uint8_t>(rng());
		// A zero inside the text would end it early; replacing it keeps exactly n bytes before the
		// added NUL.
		if (!allow_nul && c == 0)
			c = 0x20;
	}
	return b;
}

TEST(CharsetBounds, NoConversionWritesPastOutSizeOrReadsPastItsInput)
{
	// A fixed seed with plain remainders gives the same inputs on each run, so a failure can be
	// repeated.
	std::mt19937 rng(20240531);
	for (int round = 0; round < 200; round++) {
		size_t n = rng() % 24;
		Bytes text = random_bytes(rng, n, false);
		Bytes raw = random_bytes(rng, n, true);
		ExactInput text_in(text, true);
		ExactInput raw_in(raw, false);
		int text_len = static_cast<int>(n);
		// Stays within 0 to n because raw_in has no NUL to stop a reader.
		int raw_len = static_cast<int>(rng() % (n + 1));
		// May pass the end by up to 7 bytes; it is used only for charsetUTF8ToUCS2String, which
		// has to stop at the NUL.
		int loose_len = static_cast<int>(rng() % (n + 8));
		SCOPED_TRACE(hex(text) + "/ " + hex(raw));
		for (int size = -1; size < 48; size++) {
			Result r = run_into(size, [&](uint8_t *o, int s) {
				return charsetUTF8ToUCS2String(o, s, text_in.text(), loose_len);
			});
			if (r.ret) {
				EXPECT_EQ(unit_at(r.written, r.ret - 2), 0);
			}
			r = run_into(size, [&](uint8_t *o, int s) {
				return charsetGB2312ToUCS2String(o, s, raw_in.text(), raw_len);
			});
			if (r.ret) {
				EXPECT_EQ(unit_at(r.written, r.ret - 2), 0);
			}
			auto ends_in_nul = [](const Result &res) {
				// A result of 0 leaves written empty, and back() on an empty vector is undefined.
				if (res.ret) {
					EXPECT_EQ(res.written.back(), 0);
				}
			};
			ends_in_nul(run_into(size, [&](uint8_t *o, int s) {
				return charsetUCS2ToUTF8String(reinterpret_cast<char *>(o), s, raw_in.data(),
							       raw_len);
			}));
			ends_in_nul(run_into(size, [&](uint8_t *o, int s) {
				return charsetUCS2ToGB2312String(reinterpret_cast<char *>(o), s,
								 raw_in.data(), raw_len);
			}));
			ends_in_nul(run_into(size, [&](uint8_t *o, int s) {
				return charsetUTF8ToGB2312String(reinterpret_cast<char *>(o), s,
								 text_in.text(), text_len);
			}));
			ends_in_nul(run_into(size, [&](uint8_t *o, int s) {
				return charsetGB2312ToUTF8String(reinterpret_cast<char *>(o), s,
								 raw_in.text(), raw_len);
			}));
		}
		// The answers are ignored, as random input has no expected one; these calls matter for the
		// sanitizer build, which sees stray reads. The length count takes no size, so it gets the
		// NUL-ended block.
		charsetUTF8StringLen(text_in.text());
		isUTF8Bytes(raw_in.text(), raw_len);
		isGB2312Bytes(raw_in.text(), raw_len);
	}
}

} // namespace
