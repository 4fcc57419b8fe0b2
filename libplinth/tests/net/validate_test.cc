/*
 * Runs the address, netmask, host name and interface-setting checks of plinth/net.h over tables of
 * cases. Dotted text goes through ip() into the network-order value the checks take, and labels()
 * builds names of exact length. The loops use EXPECT and stream the input, so a bad row is named
 * and the rest still run.
 */
#include <plinth/net.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The result stays in network order, so on a little-endian machine the first octet is the lowest
// byte.
uint32_t ip(const char *text)
{
	in_addr a{};
	EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
	return a.s_addr;
}

// The length is the sum of the sizes plus one dot between neighbours: {63, 63, 63, 62} gives 251 +
// 3 = 254.
std::string labels(std::initializer_list<size_t> sizes)
{
	std::string s;
	for (size_t n : sizes) {
		if (!s.empty())
			s += '.';
		s.append(n, 'a');
	}
	return s;
}

TEST(AddressClass, FirstOctetInNetworkOrderDecides)
{
	struct Case {
		const char *addr;
		int id, valid, multicast;
	};
	// Class and validity are separate answers: 0.x and 127.x are still 'A' but not valid, while
	// 224 to 239 is both valid and multicast.
	const Case cases[] = {
		{"0.0.0.0", 'A', 0, 0},        {"0.1.2.3", 'A', 0, 0},
		{"1.0.0.0", 'A', 1, 0},        {"10.20.30.40", 'A', 1, 0},
		{"126.255.255.255", 'A', 1, 0}, {"127.0.0.1", 'A', 0, 0},
		{"128.0.0.1", 'B', 1, 0},      {"191.255.0.1", 'B', 1, 0},
		{"192.168.1.10", 'C', 1, 0},   {"223.255.255.255", 'C', 1, 0},
		{"224.0.0.1", 'D', 1, 1},      {"239.255.255.255", 'D', 1, 1},
		{"240.0.0.1", 'E', 0, 0},      {"255.255.255.255", 'E', 0, 0},
		// the last octet must not be taken for the first
		{"1.2.3.224", 'A', 1, 0},      {"10.0.0.127", 'A', 1, 0},
	};
	for (const Case &c : cases) {
		uint32_t a = ip(c.addr);
		EXPECT_EQ(ip_network_id(a), c.id) << c.addr;
		EXPECT_EQ(valid_ip_addr(a), c.valid) << c.addr;
		EXPECT_EQ(is_multi_ip(a), c.multicast) << c.addr;
	}
}

TEST(Netmask, OnlyContiguousPrefixesOfOneTo32Bits)
{
	struct Case {
		const char *mask;
		int valid;
	};
	const Case cases[] = {
		{"255.255.255.255", 1}, {"128.0.0.0", 1},   {"255.255.255.0", 1},
		{"255.255.254.0", 1},   {"255.255.255.252", 1},
		{"0.0.0.0", 0},         {"255.0.255.0", 0}, {"0.255.255.255", 0},
		{"255.255.255.1", 0},   {"0.0.0.255", 0},   {"127.255.255.255", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(valid_mask(ip(c.mask)), c.valid) << c.mask;
}

TEST(AddressMaskPair, AcceptsOnlyHostAddressesOfTheSubnet)
{
	struct Case {
		const char *addr, *mask;
		int valid;
	};
	const Case cases[] = {
		{"10.0.0.1", "255.0.0.0", 1},
		{"192.168.1.10", "255.255.255.0", 1},
		{"172.16.5.4", "255.255.0.0", 1},
		{"192.168.1.10", "255.0.0.0", 1},     // mask shorter than the class
		{"192.168.1.1", "255.255.255.252", 1},
		{"192.168.1.0", "255.255.255.0", 0},   // network address
		{"192.168.1.255", "255.255.255.0", 0}, // broadcast
		{"192.168.1.10", "128.0.0.0", 0},      // network part all ones
		{"10.0.0.1", "0.255.255.255", 0},      // class network not below the mask
		{"10.0.0.1", "0.0.0.0", 0},            // no network part
		{"10.0.0.1", "255.255.255.255", 0},    // no host part
		{"127.0.0.1", "255.0.0.0", 0},
		{"0.0.0.1", "255.0.0.0", 0},
		{"224.0.0.1", "255.255.255.0", 0},
		{"240.0.0.1", "255.255.255.0", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(valid_ip_mask_pair(ip(c.addr), ip(c.mask)), c.valid)
			<< c.addr << " " << c.mask;
}

TEST(HostName, CharactersLengthsAndLabels)
{
	struct Case {
		std::string name;
		int valid;
	};
	// The two limits are probed apart: four labels of 63 are each long enough to pass but total
	// 255, while 254 letters without a dot pass the total and fail as one label.
	const Case cases[] = {
		{"camera", 1},
		{"Cam-01.example.COM", 1},
		{"_srv.-a-.b_", 1},
		{"123.456", 1},
		{"a", 1},
		{labels({63, 63, 63, 62}), 1},  // 254 characters
		{labels({63}), 1},
		{labels({64}), 0},
		{labels({10, 64, 10}), 0},
		{labels({63, 63, 63, 63}), 0},  // 255 characters
		{std::string(254, 'a'), 0},     // one label too long
		{std::string(300, 'a'), 0},
		{"", 0},
		{"a..b", 0},
		{".a", 0},
		{"a.", 0},
		{".", 0},
		{"a b", 0},
		{" ab", 0},
		{"ab ", 0},
		{"ab\t", 0},
		{"ab\n", 0},
		{"a/b", 0},
		{"a@b", 0},
		{"caf\xc3\xa9", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(valid_domain(c.name.c_str()), c.valid)
			<< "'" << c.name << "' (" << c.name.size() << ")";
	// Kept out of the table because a std::string cannot be built from a null pointer.
	EXPECT_EQ(valid_domain(nullptr), 0);
}

TEST(InterfaceSettings, FirstFailingTestGivesMinusOne)
{
	struct Case {
		unsigned mtu;
		const char *addr, *mask, *gateway;
		int result;
	};
	const Case cases[] = {
		{1500, "192.168.1.10", "255.255.255.0", "0.0.0.0", 0},
		{576, "192.168.1.10", "255.255.255.0", "192.168.1.1", 0},
		{1500, "192.168.1.10", "255.255.255.0", "10.9.9.9", 0}, // gateway off the subnet
		{575, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{1501, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{0, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{1500, "127.0.0.1", "255.0.0.0", "0.0.0.0", -1},
		{1500, "224.0.0.1", "255.255.255.0", "0.0.0.0", -1},
		{1500, "10.0.0.1", "0.255.255.255", "0.0.0.0", -1},   // mask not contiguous
		{1500, "192.168.1.0", "255.255.255.0", "0.0.0.0", -1}, // network address
		{1500, "192.168.1.10", "255.255.255.0", "127.0.0.1", -1},
		{1500, "192.168.1.10", "255.255.255.0", "224.0.0.1", -1},
		{1500, "192.168.1.10", "255.255.255.0", "250.0.0.1", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_valid_param(c.mtu, ip(c.addr), ip(c.mask), ip(c.gateway)), c.result)
			<< c.mtu << " " << c.addr << " " << c.mask << " " << c.gateway;
}

} // namespace
