// Reading the answers of a DNS response from anyone, compared with a plain
// reading of the format: owner names end at a zero byte or after a
// two-byte compression pointer (for dns_query_ip: a name whose first byte is
// 0xC0 is a pointer, any other runs to its zero byte), then type, class and
// TTL, data length and data; type-1 answers give their first four data
// bytes. Nothing past the received bytes is read: the response is an exact
// heap copy.
#include "input.h"

#include <plinth/dns.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Offset after the name at `at`, or 0 when it runs past the end.
size_t model_skip(const std::vector<uint8_t> &p, size_t at, bool pointer_first)
{
	if (pointer_first && at < p.size() && p[at] == 0xC0)
		return at + 2 <= p.size() ? at + 2 : 0;
	for (; at < p.size(); at++) {
		if (p[at] == 0)
			return at + 1;
		if (!pointer_first && (p[at] & 0xC0) == 0xC0)
			return at + 2 <= p.size() ? at + 2 : 0;
	}
	return 0;
}

std::vector<uint32_t> model(const std::vector<uint8_t> &p, int qlen, int max, bool pointer_first)
{
	std::vector<uint32_t> out;
	if (p.size() < 12 || qlen < 0 || max <= 0)
		return out;
	unsigned answers = p[6] << 8 | p[7];
	size_t at = 12 + size_t(qlen);
	for (unsigned i = 0; i < answers && int(out.size()) < max; i++) {
		if (at > p.size() || !(at = model_skip(p, at, pointer_first)))
			break;
		if (p.size() - at < 10)
			break;
		unsigned type = p[at] << 8 | p[at + 1];
		size_t rdlen = p[at + 8] << 8 | p[at + 9];
		at += 10;
		if (rdlen > p.size() - at)
			break;
		if (type == 1 && rdlen >= 4) {
			uint32_t a;
			memcpy(&a, &p[at], 4);
			out.push_back(a);
		}
		at += rdlen;
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	int qlen = in.u8() < 0xF0 ? in.u8() : int(int16_t(in.u16()));
	int max = in.u8() % 12 - 1;
	std::vector<uint8_t> pkt = in.rest();

	std::vector<uint32_t> got(max > 0 ? max : 1);
	int n = get_muti_ip_addr_from_response_pkt(pkt.data(), pkt.size(), qlen, got.data(), max);
	std::vector<uint32_t> want = model(pkt, qlen, max, false);
	FUZZ_CHECK(n == int(want.size()));
	got.resize(n);
	FUZZ_CHECK(got == want);

	uint32_t first = dns_query_ip(pkt.data(), pkt.size(), qlen);
	std::vector<uint32_t> one = model(pkt, qlen, 1, true);
	FUZZ_CHECK(first == (one.empty() ? 0 : one[0]));
	return 0;
}
