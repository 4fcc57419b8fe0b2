// Question lengths and response reading, without a network. Responses are
// copied into heap blocks of exactly their length, so the sanitizer build
// catches any read past the bytes received.
#include <plinth/dns.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Checks how long a DNS question gets for a given host name, and how the two response readers cope
// with good, cut and inconsistent packets. The helper header starts a packet with the question for
// ab.cd, answer appends one record at a time, and read_all hands a prefix of the result to the
// multi-address reader. Expected addresses come from addr in network byte order, the form in which
// the readers deliver them.
extern "C" int dns_test_code_from_c(void);

namespace {

using Bytes = std::vector<uint8_t>;

// Each dot becomes the length byte of the label after it, so a host of n characters needs n bytes
// plus a first length byte, a closing zero, and two bytes each for type and class. For
// abcdefgh.com/path/x the host ends at the slash: 12 + 6 = 18.
TEST(DnsFieldLength, CountsTheHostPartPlusSix)
{
	struct Case {
		const char *name;
		int want;
	} cases[] = {
		{nullptr, 0},
		{"", 0},
		{"/path", 6},
		{"a", 7},
		{"camera.local", 18},
		{"abcdefgh.com/path/x", 18},
		{"a.b.c/", 11},
	};
	for (const Case &c : cases)
		EXPECT_EQ(dns_query_field_length(c.name), c.want) << (c.name ? c.name : "NULL");
}

TEST(DnsHeader, ServesCCallers)
{
	EXPECT_EQ(dns_test_code_from_c(), 9);
}

void put16(Bytes &b, unsigned v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

// Question "ab.cd" A IN: 11 bytes, as dns_query_field_length("ab.cd") says.
const Bytes question = {2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1};

// The result is 23 bytes: 12 of header and 11 of question. The count is written as given and not
// checked against the records added later, which lets a test claim more or fewer answers than it
// appends.
Bytes header(unsigned answers)
{
	Bytes b;
	put16(b, 0x1234);
	put16(b, 0x8180);
	put16(b, 1);
	put16(b, answers);
	put16(b, 0);
	put16(b, 0);
	b.insert(b.end(), question.begin(), question.end());
	return b;
}

// With the two-byte pointer as owner and a four-byte address, a record takes 2 + 10 + 4 = 16
// bytes. The length field is taken from data, so a wrong length has to be patched in afterwards.
void answer(Bytes &b, const Bytes &owner, unsigned type, const Bytes &data)
{
	b.insert(b.end(), owner.begin(), owner.end());
	put16(b, type);
	put16(b, 1);
	b.insert(b.end(), {0, 0, 0, 60});
	put16(b, static_cast<unsigned>(data.size()));
	b.insert(b.end(), data.begin(), data.end());
}

const Bytes ptr = {0xc0, 0x0c};
const Bytes full = {2, 'a', 'b', 2, 'c', 'd', 0};
const Bytes a1 = {10, 0, 0, 1}, a2 = {10, 0, 0, 2}, a3 = {10, 0, 0, 3};

uint32_t addr(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

// out has room for 8 addresses, so max must not exceed 8. A negative result counts as no
// addresses.
std::vector<uint32_t> read_all(const Bytes &pkt, size_t len, int max = 8)
{
	// Exactly len bytes on the heap, so a read past them is caught.
	std::unique_ptr<unsigned char[]> copy(new unsigned char[len ? len : 1]);
	std::copy(pkt.begin(), pkt.begin() + static_cast<long>(len), copy.get());
	std::vector<uint32_t> out(8, 0);
	const int n = get_muti_ip_addr_from_response_pkt(copy.get(), len,
							 static_cast<int>(question.size()), out.data(), max);
	out.resize(n < 0 ? 0 : n);
	return out;
}

TEST(DnsResponse, ReadsTypeOneAnswersWithinTheBytesReceived)
{
	struct Case {
		const char *what;
		Bytes pkt;
		std::vector<uint32_t> want;
	};
	std::vector<Case> cases;
	{
		Bytes b = header(3);
		answer(b, ptr, 1, a1);
		answer(b, full, 1, a2);
		answer(b, ptr, 1, a3);
		cases.push_back({"pointer and full owner names", b,
				 {addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3")}});
	}
	{
		Bytes b = header(3);
		answer(b, ptr, 5, full); // CNAME
		answer(b, ptr, 28, Bytes(16, 0xfe));
		answer(b, full, 1, a2);
		cases.push_back({"other types skipped by their length", b, {addr("10.0.0.2")}});
	}
	{
		Bytes b = header(5);
		answer(b, ptr, 1, a1);
		cases.push_back({"count larger than the answers present", b, {addr("10.0.0.1")}});
	}
	{
		Bytes b = header(2);
		answer(b, ptr, 1, a1);
		answer(b, ptr, 1, a2);
		b.resize(b.size() - 2);
		cases.push_back({"second answer cut in its data", b, {addr("10.0.0.1")}});
	}
	{
		Bytes b = header(2);
		answer(b, ptr, 1, a1);
		answer(b, ptr, 1, a2);
		// The low length byte sits just before the four address bytes, so the record now claims
		// 255 bytes where 4 remain.
		b[b.size() - 5] = 0xff; // data length of the last answer
		cases.push_back({"data length pointing past the end", b, {addr("10.0.0.1")}});
	}
	{
		Bytes b = header(2);
		answer(b, ptr, 1, {10, 0});
		answer(b, ptr, 1, a3);
		cases.push_back({"address record too short for an address", b, {addr("10.0.0.3")}});
	}
	{
		Bytes b = header(1);
		b.insert(b.end(), {3, 'a', 'b', 'c'}); // owner name runs to the end
		cases.push_back({"unterminated owner name", b, {}});
	}
	{
		Bytes b = header(0);
		answer(b, ptr, 1, a1);
		cases.push_back({"answer count 0", b, {}});
	}
	const Bytes bare = header(0);
	cases.push_back({"header only", Bytes(bare.begin(), bare.begin() + 12), {}});
	cases.push_back({"shorter than a header", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1}, {}});

	for (const Case &c : cases)
		EXPECT_EQ(read_all(c.pkt, c.pkt.size()), c.want) << c.what;
}

TEST(DnsResponse, EveryPrefixOfAResponseIsReadSafely)
{
	Bytes b = header(4);
	answer(b, full, 5, full);
	answer(b, ptr, 1, a1);
	// This owner is a label followed by a pointer. The records with addresses end at 63, 81 and 97
	// bytes, so the count may only rise as the prefix grows.
	answer(b, {1, 'x', 0xc0, 0x0c}, 1, a2);
	answer(b, ptr, 1, a3);
	size_t last = 0;
	for (size_t len = 0; len <= b.size(); len++) {
		const size_t n = read_all(b, len).size();
		EXPECT_GE(n, last) << "prefix " << len;
		last = n;
	}
	EXPECT_EQ(last, 3u);
}

TEST(DnsResponse, StopsAtTheMaximum)
{
	Bytes b = header(3);
	answer(b, ptr, 1, a1);
	answer(b, ptr, 1, a2);
	answer(b, ptr, 1, a3);
	EXPECT_EQ(read_all(b, b.size(), 2), (std::vector<uint32_t>{addr("10.0.0.1"), addr("10.0.0.2")}));
	EXPECT_TRUE(read_all(b, b.size(), 0).empty());
	uint32_t out = 0;
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(nullptr, 100, 11, &out, 1), 0);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(b.data(), b.size(), 11, nullptr, 1), 0);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(b.data(), b.size(), 4000, &out, 1), 0);
}

TEST(DnsResponse, FirstAddressTakesPointersOnlyAtTheFirstByte)
{
	Bytes b = header(2);
	answer(b, full, 5, full);
	answer(b, ptr, 1, a2);
	EXPECT_EQ(dns_query_ip(b.data(), b.size(), static_cast<int>(question.size())),
		  addr("10.0.0.2"));
	// The last byte is still in the vector, so 0 shows that the length argument is what bounds the
	// read.
	EXPECT_EQ(dns_query_ip(b.data(), b.size() - 1, static_cast<int>(question.size())), 0u);
	Bytes none = header(1);
	answer(none, ptr, 5, full);
	EXPECT_EQ(dns_query_ip(none.data(), none.size(), static_cast<int>(question.size())), 0u);
	EXPECT_EQ(dns_query_ip(nullptr, 0, 0), 0u);
}

} // namespace
