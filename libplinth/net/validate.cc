#include <plinth/net.h>

#include <arpa/inet.h>

#include <string.h>

namespace {

unsigned first_octet(uint32_t addr)
{
	return ntohl(addr) >> 24;
}

constexpr bool host_name_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       c == '_' || c == '.' || c == '-';
}

bool usable_unicast(uint32_t addr)
{
	return valid_ip_addr(addr) && !is_multi_ip(addr);
}

} // namespace

extern "C" {

int ip_network_id(uint32_t addr)
{
	unsigned o = first_octet(addr);
	if (o < 128)
		return 'A';
	if (o < 192)
		return 'B';
	if (o < 224)
		return 'C';
	if (o < 240)
		return 'D';
	return 'E';
}

int valid_ip_addr(uint32_t addr)
{
	unsigned o = first_octet(addr);
	return o != 0 && o != 127 && o < 240;
}

int is_multi_ip(uint32_t addr)
{
	return (first_octet(addr) & 0xf0) == 0xe0;
}

int valid_mask(uint32_t mask)
{
	uint32_t m = ntohl(mask);
	if (m == 0)
		return 0;
	uint32_t lowest = m & (~m + 1);
	// A contiguous run from the top plus its lowest bit wraps to zero.
	return static_cast<uint32_t>(m + lowest) == 0;
}

int valid_ip_mask_pair(uint32_t addr, uint32_t mask)
{
	if (!usable_unicast(addr))
		return 0;
	uint32_t a = ntohl(addr);
	uint32_t m = ntohl(mask);
	uint32_t net = a & m;
	if (net == 0 || net == m)
		return 0;
	uint32_t host = a & ~m;
	if (host == 0 || host == ~m)
		return 0;
	uint32_t class_net;
	switch (ip_network_id(addr)) {
	case 'A':
		class_net = a & 0xff000000u;
		break;
	case 'B':
		class_net = a & 0xffff0000u;
		break;
	default: // only C is left once multicast and class E are out
		class_net = a & 0xffffff00u;
		break;
	}
	return class_net < m;
}

int valid_domain(const char *name)
{
	if (!name)
		return 0;
	size_t len = strnlen(name, 256);
	if (len == 0 || len > 254)
		return 0;
	size_t label = 0;
	for (size_t i = 0; i < len; i++) {
		char c = name[i];
		if (!host_name_char(c))
			return 0;
		if (c != '.') {
			if (++label > 63)
				return 0;
			continue;
		}
		if (label == 0) // a leading dot or two in a row
			return 0;
		label = 0;
	}
	return label != 0; // 0 here means a trailing dot
}

int check_valid_param(unsigned int mtu, uint32_t addr, uint32_t mask, uint32_t gateway)
{
	if (mtu < 576 || mtu > 1500)
		return -1;
	if (!usable_unicast(addr) || !valid_mask(mask) || !valid_ip_mask_pair(addr, mask))
		return -1;
	if (gateway != 0 && !usable_unicast(gateway))
		return -1;
	return 0;
}

} // extern "C"
