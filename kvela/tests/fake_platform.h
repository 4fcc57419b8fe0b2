// An in-process stand-in for the netlink layer, so the handler core can be
// driven deterministically: every context created with FakeNet::ops() lives on
// one fake bus, frames wait in per-socket queues until a test receives them.
#pragma once

#include <kvela/handler.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct Sent {
	int sock;
	uint32_t target;
	uint32_t groups;
	uint32_t source;
	std::vector<uint8_t> frame;

	const msg_frame *f() const { return reinterpret_cast<const msg_frame *>(frame.data()); }
	std::vector<uint32_t> ids() const; // payload read as uint32 ids
};

struct FakeNet {
	struct Datagram {
		std::vector<uint8_t> bytes; // the frame as the receive operation copies it
		uint32_t size;              // what the envelope claims
		uint32_t sender;
	};
	struct Sock {
		bool bound = false;
		uint32_t port = 0;
		uint32_t groups = 0;
		std::deque<Datagram> queue;
	};

	FakeNet();
	~FakeNet();

	static const platform_ops *ops();

	// Puts raw bytes in the queue of the socket bound to `port`.
	void inject(uint32_t port, std::vector<uint8_t> bytes, uint32_t sender, int claimed_size = -1);
	size_t pending(uint32_t port) const;
	void clear_log() { log.clear(); }
	std::vector<Sent> sent_events(uint16_t event) const;

	// Knobs.
	int fail_alloc_at = -1;              // the n-th zalloc from now on (0-based) returns NULL
	std::string fail_op;                 // "open", "open2", "config", "buffer", "timeout", "bind", "lock_init"
	std::set<uint32_t> refuse_ports;     // unicasts there fail as a full queue would;
	                                     // those to a port no socket holds report it gone
	std::set<uint32_t> overflow_ports;   // the next receive there reports frames lost
	uint32_t now = 1000;                 // the platform's millisecond clock
	bool broadcast_needs_listener = true; // like the kernel: a broadcast nobody hears fails

	// Observations.
	std::map<int, Sock> socks;
	std::vector<Sent> log;
	std::vector<std::string> calls; // "buffer 32768", "timeout 10", "config", "bind 5000 7", ...
	std::vector<std::string> notes; // the core's diagnostic lines, each with its handler id
	std::vector<std::pair<uint32_t, uint32_t>> wakes; // (handler, ms) the core asked for
	int live_allocs = 0;
	int opens = 0;
	int closes = 0;
	int next_sock = 100;
	int alloc_count = 0;
	std::atomic<long> lock_takes{0}; // every lock taken, by any thread

	static FakeNet *current;
};

// Creates a context on the current fake net.
msg_context *fake_create(uint32_t id, msg_registry *registry = nullptr);
// Receives everything pending for a context; returns the last core result.
int fake_drain(msg_context *ctx);
// True when neither lock of the context is held.
bool fake_unlocked(msg_context *ctx);
