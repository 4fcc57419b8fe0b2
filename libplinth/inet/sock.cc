#include <plinth/inet.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int create_inet(int type, uint32_t addr, uint16_t port)
{
	const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("socket()");
		return -1;
	}
	if (port == 0)
		return fd;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(addr);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		perror("bind()");
		return -1;
	}
	return fd;
}

int set_fionbio(int fd, int on)
{
	return ioctl(fd, FIONBIO, &on);
}

int membership(int fd, int option, uint32_t if_addr, uint32_t group_addr)
{
	ip_mreq m{};
	m.imr_multiaddr.s_addr = group_addr;
	m.imr_interface.s_addr = if_addr;
	return setsockopt(fd, IPPROTO_IP, option, &m, sizeof m);
}

bool local_address(int fd, sockaddr_in *a)
{
	socklen_t len = sizeof *a;
	*a = sockaddr_in{};
	return getsockname(fd, reinterpret_cast<sockaddr *>(a), &len) == 0;
}

} // namespace

extern "C" {

int sock_create_udp(uint32_t addr, uint16_t port)
{
	return create_inet(SOCK_DGRAM, addr, port);
}

int sock_create_tcp(uint32_t addr, uint16_t port)
{
	return create_inet(SOCK_STREAM, addr, port);
}

int sock_non_block(int fd)
{
	return set_fionbio(fd, 1);
}

int sock_block(int fd)
{
	return set_fionbio(fd, 0);
}

int sock_broad_cast(int fd)
{
	const int on = 1;
	return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

// Port in host order, 0 while unbound; the failure value 0xffff is also port 65535.
int sock_port_get(int fd)
{
	sockaddr_in a;
	return local_address(fd, &a) ? ntohs(a.sin_port) : 0xffff;
}

int sock_addr_get(int fd)
{
	sockaddr_in a;
	return local_address(fd, &a) ? static_cast<int>(ntohl(a.sin_addr.s_addr)) : -1;
}

int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr)
{
	return membership(fd, IP_ADD_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr)
{
	return membership(fd, IP_DROP_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_if(int fd, uint32_t if_addr)
{
	in_addr a{};
	a.s_addr = if_addr;
	return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int sock_mcast_ttl(int fd, int ttl)
{
	// Only the low eight bits count: 256 is set as 0.
	const auto byte = static_cast<unsigned char>(ttl & 0xff);
	return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &byte, sizeof byte);
}

// fd must be a packet socket, since the bind uses a link-layer address; protocol is in host order.
int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname)
{
	if (ifname == nullptr || fd < 0)
		return -1;
	ifreq req{};
	// The kernel ends the name at its last byte itself.
	strncpy(req.ifr_name, ifname, sizeof req.ifr_name);
	// The bind takes an interface index, so the name is looked up first; an unknown name fails
	// here.
	if (ioctl(fd, SIOCGIFINDEX, &req) != 0)
		return -1;
	sockaddr_ll a{};
	a.sll_family = AF_PACKET;
	a.sll_protocol = htons(protocol);
	a.sll_ifindex = req.ifr_ifindex;
	return bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

int sock_create_raw(uint16_t protocol, const char *ifname)
{
	// Refused before a socket exists: an unbound packet socket hears every interface.
	if (ifname == nullptr)
		return -1;
	const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
	if (fd < 0)
		return -1;
	if (sock_bind_to_device(fd, protocol, ifname) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

} // extern "C"
