// Host names, addresses, masks and interface settings from anyone, each
// against a plain reading of its rule.
#include "input.h"

#include <plinth/net.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// Walks the name once, splitting it at dots: each label needs 1 to 63 bytes, and the whole name 1
// to 254. A trailing dot is refused up front, so the last label needs no emptiness check after the
// loop.
bool model_domain(const char *s)
{
	size_t len = strlen(s);
	if (len == 0 || len > 254 || s[len - 1] == '.')
		return false;
	size_t label = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c == '.') {
			if (label == 0)
				return false;
			label = 0;
			continue;
		}
		// isalnum depends on the locale, so bytes above 0x7F are ruled out separately.
		if (!isalnum(c) || c > 0x7F) {
			if (c != '_' && c != '-')
				return false;
		}
		if (++label > 63)
			return false;
	}
	return true;
}

// Compares against the 32 contiguous masks, /1 to /32. A zero mask matches none of them and is
// refused.
bool model_mask(uint32_t net_order)
{
	uint32_t m = ntohl(net_order);
	// Prefix 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00. Prefix 32 is spelled out because shifting
	// a 32-bit value by 32 is undefined.
	for (int prefix = 1; prefix <= 32; prefix++)
		if (m == (prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix)))
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// -1 tells libFuzzer not to add the input to its corpus.
	if (size > 1024)
		return -1;
	fuzz::Input in(data, size);
	unsigned mtu = in.u16();
	uint32_t addr = in.u32(), mask = in.u32(), gw = in.u32();
	std::vector<uint8_t> rest = in.rest();
	std::vector<char> name = fuzz::c_string(rest.data(), rest.size());

	FUZZ_CHECK(valid_domain(name.data()) == (model_domain(name.data()) ? 1 : 0));
	FUZZ_CHECK(valid_mask(mask) == (model_mask(mask) ? 1 : 0));
	int id = ip_network_id(addr);
	FUZZ_CHECK(id >= 'A' && id <= 'E');
	unsigned first = ntohl(addr) >> 24;
	FUZZ_CHECK(valid_ip_addr(addr) == (first != 0 && first != 127 && first < 240));
	FUZZ_CHECK(is_multi_ip(addr) == (first >= 224 && first < 240));
	int pair = valid_ip_mask_pair(addr, mask);
	int ok = check_valid_param(mtu, addr, mask, gw);
	FUZZ_CHECK(ok == 0 || ok == -1);
	if (ok == 0)
		FUZZ_CHECK(pair == 1 && valid_mask(mask) && mtu >= 576 && mtu <= 1500);
	return 0;
}
