// On the board, one core with kvela loaded: one publisher to 1, 8 and 64
// subscribing processes over libvela against raw netlink on the same unit
// (the floor). Under emulation the times themselves mean little; the ratio
// of two transports measured in turns on one board does. Exits 1 when a case
// misses its target.
#include "bus_harness.h"

#include <csignal>
#include <cstdio>
#include <memory>

using namespace bus;

int main()
{
	signal(SIGPIPE, SIG_IGN);
	// The unit kvela serves, for both: libvela's default, named for the floor.
	unsetenv("VELA_NETLINK_UNIT");
	const Kind kinds[] = {
		{"raw netlink", [] { return std::unique_ptr<Transport>(new RawNetlink(MSG_NETLINK_UNIT)); }},
		{"libvela", [] { return std::unique_ptr<Transport>(new Vela); }},
		// Shown, not a target: how much of the gap the sender's credentials,
		// which libvela takes with every frame, make on this board.
		{"raw + creds",
		 [] { return std::unique_ptr<Transport>(new RawNetlink(MSG_NETLINK_UNIT, true)); },
		 false},
	};
	// Fewer probes than on a PC: the emulated core is some ten times slower.
	const Scale scales[] = {
		{1, 9, 50, 150, 1000, 250, true},
		{8, 9, 20, 60, 250, 60, true},
		{64, 5, 5, 10, 40, 10, true},
	};
	const Placement one{"one core", 0, 0};
	printf("one publisher, N subscribing processes on netlink unit %d (kvela loaded);\n"
	       "latency one way, probes paced by acks; rounds (9 at 1 and 8 subscribers, 5 at 64),\n"
	       "raw netlink, libvela and raw netlink taking each message's credentials as\n"
	       "libvela does (raw + creds: shown, no target) in turns; median and spread of\n"
	       "the rounds' medians.\n"
	       "Emulated times: the ratios, measured on this one board, are what counts\n\n",
	       MSG_NETLINK_UNIT);
	print_table_head();
	int missed = 0;
	for (const Scale &sc : scales)
		missed += run_scale(kinds, 3, one, sc);
	printf("\nbus latency on the board, every case: %s\n", missed ? "MISSED" : "met");
	return missed ? 1 : 0;
}
