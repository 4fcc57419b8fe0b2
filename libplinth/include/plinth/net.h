/* IPv4 address and interface-setting checks, and an ARP probe.
 * Addresses and masks are uint32_t in network byte order, as inet_pton
 * gives them. */
#ifndef PLINTH_NET_H
#define PLINTH_NET_H

#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Classful network of the first octet: 'A', 'B', 'C', 'D' or 'E'. */
PLINTH_API int ip_network_id(uint32_t addr);
/* 1 unless the first octet is 0, 127 or 240 and above. Multicast passes. */
PLINTH_API int valid_ip_addr(uint32_t addr);
PLINTH_API int is_multi_ip(uint32_t addr);
/* 1 for a contiguous mask of prefix length 1 to 32. */
PLINTH_API int valid_mask(uint32_t mask);
/* 1 when addr can be a host address in the subnet mask gives. */
PLINTH_API int valid_ip_mask_pair(uint32_t addr, uint32_t mask);
/* 1 for a host name of 1 to 254 characters from A-Z a-z 0-9 _ . -
 * made of labels of 1 to 63 characters, without a trailing dot. */
PLINTH_API int valid_domain(const char *name);
/* 0 when MTU (576 to 1500), address, mask and gateway (0 = none) are
 * acceptable together; else -1. */
PLINTH_API int check_valid_param(unsigned int mtu, uint32_t addr, uint32_t mask,
				 uint32_t gateway);

/* Broadcasts one ARP request for target on ifname (cut to 13 characters)
 * and waits up to timeout_ms for a reply from it. ignored_mac (6 bytes, or
 * NULL) is a host whose reply does not count. Returns 0 when the address is
 * taken, 1 when no counting reply came or sending or waiting failed, -1 when
 * the packet socket could not be opened. Blocks the caller. */
PLINTH_API int arpping(uint32_t target, const unsigned char *ignored_mac, uint32_t source,
		       const unsigned char *source_mac, const char *ifname,
		       unsigned int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
