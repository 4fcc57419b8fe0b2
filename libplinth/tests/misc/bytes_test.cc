// System headers that declare byte-order helpers come first on purpose:
// the library's header must still compile after them.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <plinth/misc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Defined in a file compiled as C, so the declaration needs C linkage for the names to match at
// link time.
extern "C" uint64_t bytes_test_htonll_from_c(uint64_t v);

namespace {

using Bytes = std::vector<unsigned char>;

// The 16-bit result as it lies in memory, i.e. as it goes on the wire.
Bytes wire(int sum)
{
	// Copying the bytes out as they lie in memory lets the expected values be written in wire
	// order, whatever the byte order of the host.
	uint16_t v = static_cast<uint16_t>(sum);
	Bytes b(2);
	memcpy(b.data(), &v, 2);
	return b;
}

TEST(Checksum, Table)
{
	// A valid IPv4 header (checksum B8 61 in place) and the same with the field cleared.
	const Bytes ip = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			  0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	Bytes ip_zeroed = ip;
	ip_zeroed[10] = ip_zeroed[11] = 0;
	struct Case {
		const char *name;
		Bytes data;
		Bytes want;
	};
	// The result is the complement of the folded sum of 16-bit words. For 01 02 03 the words are
	// 0102 and 0300, their sum is 0402 and the complement FBFD. For FFFF + 0001 the sum is 10000,
	// the carry folds to 0001, and the complement is FFFE.
	const Case cases[] = {
		{"header with its checksum", ip, {0x00, 0x00}},
		{"header with the field cleared", ip_zeroed, {0xb8, 0x61}},
		{"nothing", {}, {0xff, 0xff}},
		{"one byte", {0x01}, {0xfe, 0xff}},
		{"odd length pads the last byte with zero", {0x01, 0x02, 0x03}, {0xfb, 0xfd}},
		{"carry folds back in", {0xff, 0xff, 0x00, 0x01}, {0xff, 0xfe}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(wire(checksum(c.data.data(), static_cast<unsigned>(c.data.size()))), c.want);
	}
	// No bytes means a sum of 0, whose complement is FFFF. The int result must have its upper bits
	// clear, so it is 65535 and not -1.
	EXPECT_EQ(checksum(nullptr, 0), 0xFFFF);
	EXPECT_EQ(checksum("\x01", 1) & ~0xFFFF, 0);
}

TEST(Checksum, LongBufferDoesNotOverflowTheSum)
{
	// 70000 words of 0xFFFF: a 32-bit running sum wraps and ends one off.
	const Bytes ones(140000, 0xff);
	// Adding FFFF with the carry folded in leaves a sum of FFFF unchanged, so any number of such
	// words ends at FFFF, with complement 0.
	EXPECT_EQ(checksum(ones.data(), static_cast<unsigned>(ones.size())), 0x0000);
}

TEST(Crc16, OneBufferTable)
{
	struct Case {
		const char *name;
		const void *data;
		int len;
		uint16_t want;
	};
	const unsigned char one = 0x01, ff = 0xff;
	// The CRC starts from 0, so a single byte selects its table entry directly. Missing data or a
	// length that is not positive gives 0.
	const Case cases[] = {
		{"check value", "123456789", 9, 0xBB3D},
		{"byte 01 is table entry 1", &one, 1, 0xC0C1},
		{"byte FF is table entry 255", &ff, 1, 0x4040},
		{"NULL", nullptr, 9, 0},
		{"length 0", "123", 0, 0},
		{"negative length", "123", -1, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(crc16(c.data, c.len), c.want);
	}
}

TEST(Crc16, TwoBuffersRunOnAsOne)
{
	struct Case {
		const char *a;
		int la;
		const char *b;
		int lb;
		uint16_t want;
	};
	// Both splits must give the value of the undivided text, so the state carries over from one
	// buffer to the next. If either buffer is missing or has no positive length, the result is 0
	// and not the CRC of the other.
	const Case cases[] = {
		{"1234", 4, "56789", 5, 0xBB3D},
		{"1", 1, "23456789", 8, 0xBB3D},
		{nullptr, 4, "56789", 5, 0},
		{"1234", 4, nullptr, 5, 0},
		{"1234", 0, "56789", 5, 0},
		{"1234", 4, "56789", -2, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.a ? c.a : "NULL") << "/" << c.la << " + "
						<< (c.b ? c.b : "NULL") << "/" << c.lb);
		EXPECT_EQ(crc16_second(c.a, c.la, c.b, c.lb), c.want);
	}
}

TEST(Crc16, Pieces)
{
	// iov_base is a plain void pointer, so const has to be cast away even for data that is just
	// read.
	auto piece = [](const void *p, size_t n) { return iovec{const_cast<void *>(p), n}; };
	// An empty piece's pointer is never read, even when it is not valid.
	void *const bogus = reinterpret_cast<void *>(uintptr_t{1});
	const iovec split[] = {piece("12", 2), piece(nullptr, 0), piece(bogus, 0), piece("3456789", 7)};
	EXPECT_EQ(crc16v(split, 4), 0xBB3D);
	const iovec whole[] = {piece("123456789", 9)};
	EXPECT_EQ(crc16v(whole, 1), 0xBB3D);
	// The count limits how many pieces are used: with 1, the bytes after "12" do not enter the
	// result.
	EXPECT_EQ(crc16v(split, 1), crc16("12", 2));
	EXPECT_EQ(crc16v(nullptr, 3), 0);
	EXPECT_EQ(crc16v(split, 0), 0);
	EXPECT_EQ(crc16v(split, -1), 0);
}

TEST(ByteOrder, SixtyFourBitReversal)
{
	// The constants are those of a little-endian host, where conversion to network order reverses
	// all eight bytes.
	EXPECT_EQ(htonll(0x0102030405060708ull), 0x0807060504030201ull);
	EXPECT_EQ(ntohll(0x0807060504030201ull), 0x0102030405060708ull);
	EXPECT_EQ(ntohll(htonll(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
	// Network order: most significant byte first in memory.
	uint64_t n = htonll(0x0102030405060708ull);
	unsigned char b[8];
	memcpy(b, &n, 8);
	EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
	// The same function is reached from C code while a macro of the same name is defined.
	EXPECT_EQ(bytes_test_htonll_from_c(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(Mac, TextToBytes)
{
	const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
	struct Case {
		const char *text;
		int result;
		Bytes out; // the six bytes afterwards; EE was there before
	};
	// Up to one hyphen may stand before each pair of digits; a colon or a second hyphen fails.
	// Reading stops after six pairs, so trailing text is ignored. Bytes are stored pair by pair,
	// so a failure leaves the earlier ones behind: 00-1A-2G stores 00 and 1A, then returns -1.
	const Case cases[] = {
		{"00-1A-2b-3C-4d-5E", 0, mac},
		{"001A2B3C4D5E", 0, mac},
		{"001a2b-3c4D-5e", 0, mac},
		{"-001A2B3C4D5E", 0, mac},
		{"00-1A-2B-3C-4D-5E:trailing", 0, mac},
		{"00:1A:2B:3C:4D:5E", -1, {0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"00--1A-2B-3C-4D-5E", -1, {0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"00-1A-2G-3C-4D-5E", -1, {0x00, 0x1A, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"00-1A-2B-3C-4D", -1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEE}},
		{"00-1A-2B-3C-4D-5", -1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEE}},
		{"", -1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		// EE does not occur in the address, so a byte that was not written stays visible.
		Bytes out(6, 0xEE);
		EXPECT_EQ(mac_to_hex(c.text, out.data()), c.result);
		EXPECT_EQ(out, c.out);
	}
	unsigned char out[6];
	EXPECT_EQ(mac_to_hex(nullptr, out), -1);
	EXPECT_EQ(mac_to_hex("001A2B3C4D5E", nullptr), -1);
}

TEST(Mac, BytesToText)
{
	const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	struct Case {
		int size;
		int result;
		const char *text; // buffer afterwards; it held 'x's before
	};
	// Six pairs and five hyphens make 17 characters, and the terminator makes 18 the smallest size
	// accepted. A smaller or negative size leaves the buffer untouched.
	const Case cases[] = {
		{18, 0, "00-1A-2B-3C-4D-5E"},
		{32, 0, "00-1A-2B-3C-4D-5E"},
		{17, -1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
		{0, -1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
		{-1, -1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		char buf[32];
		memset(buf, 'x', sizeof buf - 1);
		buf[sizeof buf - 1] = '\0';
		EXPECT_EQ(hex_to_mac(buf, c.size, mac), c.result);
		EXPECT_STREQ(buf, c.text);
	}
	char buf[18];
	EXPECT_EQ(hex_to_mac(nullptr, 18, mac), -1);
	EXPECT_EQ(hex_to_mac(buf, 18, nullptr), -1);
}

TEST(HexText, BytesToText)
{
	const unsigned char data[] = {0x0A, 0xFF, 0x00, 0x7c};
	struct Case {
		int n;
		unsigned size;
		int result;
		const char *text; // buffer afterwards; it held 'x's before
	};
	// n bytes need 2n + 1 characters: two bytes fit in 5 but not in 4. Zero bytes still need room
	// for the terminator, so size 1 gives an empty string and size 0 fails.
	const Case cases[] = {
		{2, 5, 0, "0AFF"},
		{4, 9, 0, "0AFF007C"},
		{2, 4, -1, "xxxxxxxxxxxxxxx"},
		{0, 1, 0, ""},
		{0, 0, -1, "xxxxxxxxxxxxxxx"},
		{-1, 16, -1, "xxxxxxxxxxxxxxx"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "n=" << c.n << " size=" << c.size);
		char buf[16];
		memset(buf, 'x', sizeof buf - 1);
		buf[sizeof buf - 1] = '\0';
		EXPECT_EQ(bytes_to_hex_str(data, c.n, buf, c.size), c.result);
		EXPECT_STREQ(buf, c.text);
	}
	char buf[8];
	EXPECT_EQ(bytes_to_hex_str(nullptr, 1, buf, sizeof buf), -1);
	EXPECT_EQ(bytes_to_hex_str(data, 1, nullptr, sizeof buf), -1);
	// 2n + 1 must not wrap for the largest n.
	EXPECT_EQ(bytes_to_hex_str(data, 0x7fffffff, buf, 0xfffffffeu), -1);
}

TEST(HexText, TextToBytes)
{
	struct Case {
		const char *text;
		int n;
		int result;
		Bytes out; // the four bytes afterwards; EE was there before
	};
	// Exactly 2n characters are read, so text after them is ignored, while text that is too short
	// fails before anything is written. After a bad digit that byte and those after it come out as
	// 0: G0AB gives 00 00 although AB is valid.
	const Case cases[] = {
		{"0aFF", 2, 0, {0x0A, 0xFF, 0xEE, 0xEE}},
		{"0aFFzz", 2, 0, {0x0A, 0xFF, 0xEE, 0xEE}},
		{"0G", 1, -1, {0x00, 0xEE, 0xEE, 0xEE}},
		{"AB0G", 2, -1, {0xAB, 0x00, 0xEE, 0xEE}},
		{"G0AB", 2, -1, {0x00, 0x00, 0xEE, 0xEE}},
		{"0a", 2, -1, {0xEE, 0xEE, 0xEE, 0xEE}},
		{"", 0, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
		{"00", -1, -1, {0xEE, 0xEE, 0xEE, 0xEE}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.text << " n=" << c.n);
		Bytes out(4, 0xEE);
		EXPECT_EQ(hex_str_to_bytes(out.data(), c.text, c.n), c.result);
		EXPECT_EQ(out, c.out);
	}
	unsigned char out[1];
	EXPECT_EQ(hex_str_to_bytes(nullptr, "00", 1), -1);
	EXPECT_EQ(hex_str_to_bytes(out, nullptr, 1), -1);
}

TEST(Utf8, TruncateTable)
{
	const std::string zhong = "\xE4\xB8\xAD"; // one three-byte character
	struct Case {
		const char *name;
		std::string s;
		unsigned max;
		unsigned result;
		std::string after;
	};
	// The limit counts bytes, and a character that would cross it is dropped whole: two three-byte
	// characters with limit 4 keep 3 bytes. The search for a lead goes back five bytes at most.
	// With limit 6, FC at offset 1 is just reached and the cut falls there; without a lead in
	// reach, the cut stays at the limit.
	const Case cases[] = {
		{"cut inside the second character", zhong + zhong, 4, 3, zhong},
		{"cut on a character boundary", zhong + zhong, 3, 3, zhong},
		{"fits", zhong + zhong, 10, 6, zhong + zhong},
		{"exactly fits", zhong + zhong, 6, 6, zhong + zhong},
		{"ascii", "abcdef", 2, 2, "ab"},
		{"limit 0", "abc", 0, 0, ""},
		{"first character does not fit", zhong, 1, 0, ""},
		{"four-byte character dropped whole", "ab\xF0\x9F\x98\x80", 5, 2, "ab"},
		{"two-byte character kept", "a\xC3\xA9z", 3, 3, "a\xC3\xA9"},
		{"FE cannot lead: cut at the limit", "\xFE\x80\x80", 2, 2, "\xFE\x80"},
		{"FF cannot lead: cut at the limit", "a\xFF\x80\x80", 3, 3, "a\xFF\x80"},
		{"no lead within six bytes", "a\x80\x80\x80\x80\x80\x80\x80", 6, 6, "a\x80\x80\x80\x80\x80"},
		{"lead five back is found", "a\xFC\x80\x80\x80\x80\x80", 6, 1, "a"},
		{"stray continuation bytes from the start", "\x80\x80\x80", 2, 2, "\x80\x80"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The function cuts in place by writing a terminator, so it needs a writable copy that
		// ends in one.
		std::vector<char> buf(c.s.begin(), c.s.end());
		buf.push_back('\0');
		EXPECT_EQ(utf8_truncate(buf.data(), c.max), c.result);
		EXPECT_EQ(std::string(buf.data()), c.after);
	}
	EXPECT_EQ(utf8_truncate(nullptr, 3), 0u);
}

// ---- mem_dump ----

std::string dump(const void *p, unsigned size)
{
	testing::internal::CaptureStdout();
	mem_dump(p, size);
	// Moves output still buffered by stdio into the capture before it is read.
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

std::string address_line(const void *line)
{
	char buf[32];
	// Matches an address padded with zeros to at least eight hex digits; longer addresses print in
	// full.
	snprintf(buf, sizeof buf, "%08zx\n", reinterpret_cast<size_t>(line));
	return buf;
}

struct MemDump : ::testing::Test {
	// Dump lines begin at multiples of 16. The alignment puts the first one exactly at buf, so the
	// tests can tell line and column from the offset alone.
	alignas(16) unsigned char buf[80];
	void SetUp() override
	{
		// The letters start again after 26 bytes, so offset 26 holds 61 once more.
		for (unsigned i = 0; i < sizeof buf; i++)
			buf[i] = static_cast<unsigned char>('a' + i % 26);
	}
};

TEST_F(MemDump, EightBytesInsideOneLine)
{
	// Covers the edges of the text column: 00, 1F and 80 appear as dots, while 20, 7E and 7F are
	// printed as they are. Starting at offset 3 leaves three blank cells of three characters in
	// front.
	const unsigned char bytes[] = {0x41, 0x42, 0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80};
	memcpy(buf + 3, bytes, sizeof bytes);
	std::string want = address_line(buf) +
			   "         41 42 00 1F 20 - 7E 7F 80                " +
			   "\t     AB..  ~\x7F.     \n";
	EXPECT_EQ(dump(buf + 3, 8), want);
}

TEST_F(MemDump, SeveralLinesWithPartialEnds)
{
	// 40 bytes from offset 5: 11 on the first line, 16, then 13.
	std::string want = address_line(buf) +
			   "               66 67 68 - 69 6A 6B 6C 6D 6E 6F 70 " + "\t       fgh ijklmnop\n" +
			   address_line(buf + 16) +
			   "71 72 73 74 75 76 77 78 - 79 7A 61 62 63 64 65 66 " + "\t  qrstuvwx yzabcdef\n" +
			   address_line(buf + 32) +
			   "67 68 69 6A 6B 6C 6D 6E - 6F 70 71 72 73          " + "\t  ghijklmn opqrs   \n";
	EXPECT_EQ(dump(buf + 5, 40), want);
}

TEST_F(MemDump, EndingOnALineBoundaryAddsNoLine)
{
	std::string want = address_line(buf) +
			   "61 62 63 64 65 66 67 68 - 69 6A 6B 6C 6D 6E 6F 70 " + "\t  abcdefgh ijklmnop\n" +
			   address_line(buf + 16) +
			   "71 72 73 74 75 76 77 78 - 79 7A 61 62 63 64 65 66 " + "\t  qrstuvwx yzabcdef\n";
	// The data ends where a third line would begin, and neither an address nor a blank row may
	// follow.
	EXPECT_EQ(dump(buf, 32), want);
}

TEST_F(MemDump, SizeZeroIsOneBlankLine)
{
	// Eight cells of three blanks stand on each side of the dash, and the text column is 16 blanks
	// plus the gap in the middle.
	std::string want = address_line(buf) + std::string(24, ' ') + "- " + std::string(24, ' ') +
			   "\t  " + std::string(17, ' ') + "\n";
	EXPECT_EQ(dump(buf + 3, 0), want);
}

TEST(MemDumpLarge, OverSixteenKiBWarnsAndShowsFourKiB)
{
	std::vector<unsigned char> big(20000, 0x5A);
	const std::string warning = "\r\nWarning:max segment is 16K, show only first 4K.\r\n";
	// Dumped from the same address as the calls below, so the printed addresses match as well.
	const std::string four_k = dump(big.data(), 4096);
	EXPECT_EQ(dump(big.data(), 20000), warning + four_k);
	// One byte over 16384 is the smallest size that triggers the warning.
	EXPECT_EQ(dump(big.data(), 16385), warning + four_k);
	// 16 KiB itself is shown whole: one address line and one data line per 16 bytes.
	std::string whole = dump(big.data(), 16384);
	EXPECT_NE(whole.substr(0, 2), "\r\n");
	const auto lines = std::count(whole.begin(), whole.end(), '\n');
	// 16384 bytes fill 1024 rows of two lines each when the vector starts on a 16-byte boundary.
	// Otherwise the data touches one more row, hence the upper bound of 1025.
	EXPECT_GE(lines, 2 * 1024);
	EXPECT_LE(lines, 2 * 1025);
}

} // namespace
