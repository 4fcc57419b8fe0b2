#include <plinth/net.h>

#include "unique_fd.h"
#include <plinth/time.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// The request as it goes on the wire, and every received frame read into the same layout.
struct arp_frame {
	uint8_t dst[6];
	uint8_t src[6];
	uint8_t ethertype[2];
	uint8_t htype[2];
	uint8_t ptype[2];
	uint8_t hlen;
	uint8_t plen;
	uint8_t op[2];
	uint8_t sender_mac[6];
	uint8_t sender_ip[4];
	uint8_t target_mac[6];
	uint8_t target_ip[4];
	uint8_t pad[18];
};
static_assert(sizeof(arp_frame) == 60);

// Bytes a frame must hold before its operation and sender fields mean anything.
constexpr size_t arp_min_len = offsetof(arp_frame, pad);
static_assert(arp_min_len == 42);

void put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

arp_frame build_request(uint32_t target, uint32_t source, const unsigned char *source_mac)
{
	arp_frame f;
	memset(&f, 0, sizeof(f));
	memset(f.dst, 0xff, sizeof(f.dst));
	memcpy(f.src, source_mac, 6);
	put16(f.ethertype, ETH_P_ARP);
	put16(f.htype, ARPHRD_ETHER);
	put16(f.ptype, ETH_P_IP);
	f.hlen = 6;
	f.plen = 4;
	put16(f.op, ARPOP_REQUEST);
	memcpy(f.sender_mac, source_mac, 6);
	memcpy(f.sender_ip, &source, 4); // both already in network order
	memcpy(f.target_ip, &target, 4);
	return f;
}

bool answers(const arp_frame &f, size_t len, uint32_t target)
{
	return len >= arp_min_len && f.op[0] == 0 && f.op[1] == ARPOP_REPLY &&
	       memcmp(f.sender_ip, &target, 4) == 0;
}

int64_t elapsed_ms(uint64_t since_us)
{
	return static_cast<int64_t>((tuvo_get_us() - since_us) / 1000u);
}

} // namespace

extern "C" {

int arpping(uint32_t target, const unsigned char *ignored_mac, uint32_t source,
	    const unsigned char *source_mac, const char *ifname, unsigned int timeout_ms)
{
	// Without these there is nothing to send: the same outcome as a failed send.
	if (!source_mac || !ifname)
		return 1;

	plinth::unique_fd sock(socket(AF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP)));
	if (sock.get() < 0)
		return -1;

	int on = 1;
	if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)
		return 1;

	arp_frame req = build_request(target, source, source_mac);
	// The old packet interface names the device in sa_data; the kernel
	// ends the name at its 14th byte, so 13 characters is all that fits.
	struct sockaddr to;
	memset(&to, 0, sizeof(to));
	strncpy(to.sa_data, ifname, sizeof(to.sa_data) - 1);
	if (sendto(sock.get(), &req, sizeof(req), 0, &to, sizeof(to)) < 0)
		return 1;

	int64_t remaining = timeout_ms;
	do {
		uint64_t start = tuvo_get_us();
		pollfd pfd{sock.get(), POLLIN, 0};
		int timeout = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
		int n = poll(&pfd, 1, timeout);
		if (n < 0) {
			if (errno != EINTR && errno != ENOMEM)
				return 1;
			// Count the time spent before the interruption, so a caller
			// with a periodic signal still gets its answer on time.
			remaining -= elapsed_ms(start) + 1;
			continue;
		}
		if (n > 0) {
			arp_frame f;
			ssize_t len;
			do
				len = read(sock.get(), &f, sizeof(f));
			while (len < 0 && errno == EINTR);
			if (len < 0)
				return 1;
			if (answers(f, static_cast<size_t>(len), target)) {
				if (!ignored_mac)
					return 0;
				return memcmp(f.sender_mac, ignored_mac, 6) == 0 ? 1 : 0;
			}
		}
		remaining -= elapsed_ms(start) + 1;
	} while (remaining >= 0);
	return 1;
}

} // extern "C"
