// MAC and hex text from anyone, and the round trips between the text and
// byte forms; the two CRC-16 forms over pieces agree with the one over the
// whole; cutting UTF-8 never leaves more than asked for.
#include "input.h"

#include <plinth/misc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/uio.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	fuzz::Input in(data, size);
	int n = in.u8() % 40 - 2;
	unsigned cut = in.u16() % 300;
	std::vector<uint8_t> rest = in.rest();
	std::vector<char> text = fuzz::c_string(rest.data(), rest.size());

	unsigned char mac[6];
	if (mac_to_hex(text.data(), mac) == 0) {
		char shown[18];
		FUZZ_CHECK(hex_to_mac(shown, sizeof shown, mac) == 0);
		unsigned char again[6];
		FUZZ_CHECK(mac_to_hex(shown, again) == 0 && memcmp(mac, again, 6) == 0);
	}

	std::vector<unsigned char> bytes(n > 0 ? n : 1);
	if (hex_str_to_bytes(bytes.data(), text.data(), n) == 0) {
		FUZZ_CHECK(n >= 0);
		std::vector<char> hex(2 * n + 1);
		FUZZ_CHECK(bytes_to_hex_str(bytes.data(), n, hex.data(), hex.size()) == 0);
		for (int i = 0; i < 2 * n; i++)
			FUZZ_CHECK(hex[i] == toupper(static_cast<unsigned char>(text[i])));
		FUZZ_CHECK(hex[2 * n] == '\0');
	}
	// One byte short of room is refused.
	if (n > 0 && !rest.empty()) {
		std::vector<char> small(2 * n);
		FUZZ_CHECK(bytes_to_hex_str(rest.data(), std::min<int>(n, rest.size()), small.data(),
					    small.size()) == (int(rest.size()) >= n ? -1 : 0));
	}

	size_t half = rest.size() / 2;
	uint16_t whole = crc16(rest.data(), int(rest.size()));
	// Either piece empty gives 0, by contract.
	if (half > 0)
		FUZZ_CHECK(crc16_second(rest.data(), int(half), rest.data() + half,
					int(rest.size() - half)) == whole);
	iovec iov[3] = {{rest.data(), half / 2}, {rest.data() + half / 2, 0},
			{rest.data() + half / 2, rest.size() - half / 2}};
	FUZZ_CHECK(crc16v(iov, 3) == whole);
	checksum(rest.data(), unsigned(rest.size()));

	size_t len = strlen(text.data());
	unsigned kept = utf8_truncate(text.data(), cut);
	FUZZ_CHECK(kept <= cut || (kept == len && len <= cut));
	FUZZ_CHECK(strlen(text.data()) == kept);
	return 0;
}
