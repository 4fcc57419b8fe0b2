/*
 * Implements the core's platform operations on in-memory queues and records what the core does
 * with them. The operations are handed no bus, so they find it through FakeNet::current, which the
 * constructor sets and the destructor clears; a FakeNet must therefore exist before its contexts
 * and outlive them. fake_send logs a frame and copies it to the queues of bound sockets, where
 * fake_receive or a test finds it later. Failure settings are read on each call, so a test can
 * change them between two steps.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <thread>

FakeNet *FakeNet::current = nullptr;

std::vector<uint32_t> Sent::ids() const
{
	// The division drops trailing bytes: a payload of 6 bytes yields one id.
	std::vector<uint32_t> out(f()->len / 4);
	std::memcpy(out.data(), f()->payload, out.size() * 4);
	return out;
}

FakeNet::FakeNet() { current = this; }
FakeNet::~FakeNet() { current = nullptr; }

void FakeNet::inject(uint32_t port, std::vector<uint8_t> bytes, uint32_t sender, int claimed_size)
{
	for (auto &[token, s] : socks) {
		if (s.bound && s.port == port) {
			// The size is read before the move below empties the vector. A claimed size is stored
			// as given, even when it disagrees with the data.
			uint32_t size = claimed_size < 0 ? bytes.size() : uint32_t(claimed_size);
			s.queue.push_back({std::move(bytes), size, sender});
			return;
		}
	}
	ADD_FAILURE() << "no socket bound to " << port;
}

size_t FakeNet::pending(uint32_t port) const
{
	for (auto &[token, s] : socks)
		if (s.bound && s.port == port)
			return s.queue.size();
	return 0;
}

std::vector<Sent> FakeNet::sent_events(uint16_t event) const
{
	std::vector<Sent> out;
	for (auto &s : log)
		if (s.f()->event == event)
			out.push_back(s);
	return out;
}

namespace {

FakeNet &net() { return *FakeNet::current; }

bool failing(const char *op)
{
	return net().fail_op == op;
}

int fake_open(msg_context *)
{
	// "open2" lets the first socket open and fails the next, so the caller has one to close again.
	if (failing("open") || (failing("open2") && net().opens == 1))
		return -1;
	net().opens++;
	int token = net().next_sock++;
	// Indexing creates the entry, unbound: nothing is queued for it until fake_bind gives it a
	// port.
	net().socks[token];
	return token;
}

int fake_config(msg_context *, int)
{
	net().calls.push_back("config");
	return failing("config") ? -1 : 0;
}

int fake_buffer(msg_context *, int, int bytes)
{
	net().calls.push_back("buffer " + std::to_string(bytes));
	return failing("buffer") ? -1 : 0;
}

int fake_timeout(msg_context *, int, int value)
{
	net().calls.push_back("timeout " + std::to_string(value));
	return failing("timeout") ? -1 : 0;
}

int fake_bind(msg_context *, int sock, uint32_t id, uint32_t groups)
{
	net().calls.push_back("bind " + std::to_string(id) + " " + std::to_string(groups));
	if (failing("bind"))
		return -1;
	auto &s = net().socks.at(sock);
	s.bound = true;
	s.port = id;
	s.groups = groups;
	return 0;
}

int fake_send(msg_context *, int sock, const void *frame, uint32_t size, uint32_t target,
	      uint32_t groups, uint32_t source)
{
	auto *p = static_cast<const uint8_t *>(frame);
	std::vector<uint8_t> bytes(p, p + size);
	// Logged before the outcome is known, so refused and unheard frames are in the log too.
	net().log.push_back({sock, target, groups, source, bytes});
	// Groups are a bit mask: a socket bound with 7 hears 1, 2 and 4. The sender's own port is
	// skipped, and refuse_ports has no effect on broadcasts.
	if (groups) {
		int heard = 0;
		for (auto &[token, s] : net().socks) {
			if (s.bound && (s.groups & groups) && s.port != source) {
				s.queue.push_back({bytes, size, source});
				heard++;
			}
		}
		return heard || !net().broadcast_needs_listener ? 0 : -1;
	}
	// Tested before the socket lookup, so a refused port reports a full queue even when no socket
	// holds it.
	if (net().refuse_ports.count(target))
		return MSG_SEND_FULL;
	for (auto &[token, s] : net().socks) {
		if (s.bound && s.port == target) {
			s.queue.push_back({bytes, size, source});
			return 0;
		}
	}
	// Like netlink: nobody holds the port.
	return MSG_SEND_GONE;
}

int fake_receive(msg_context *, int sock, void *buf, uint32_t size, uint32_t *size_out,
		 uint32_t *sender_out)
{
	auto &s = net().socks.at(sock);
	// erase() returns 1 only when the port was listed, so a loss is reported once and the queue
	// stays as it was.
	if (s.bound && net().overflow_ports.erase(s.port))
		return MSG_RECV_LOST;
	auto &q = s.queue;
	if (q.empty())
		return -1;
	// The datagram leaves the queue before its size is checked, so a rejected one is not seen
	// again.
	FakeNet::Datagram d = std::move(q.front());
	q.pop_front();
	// Like the kernel binding: a claimed size beyond the buffer or the data is dropped.
	if (d.size > size || d.size > d.bytes.size())
		return -1;
	if (d.size)
		std::memcpy(buf, d.bytes.data(), d.size);
	*size_out = d.size;
	*sender_out = d.sender;
	return 0;
}

void fake_close(msg_context *, int sock)
{
	net().closes++;
	net().socks.erase(sock);
}

// A spin lock that also catches a thread taking a lock it already holds,
// which would hang on a real platform.
struct FakeLock {
	std::atomic<int> held;
	std::atomic<size_t> owner;
};
// The fake lock is built inside the core's msg_lock storage, so it has to fit there.
static_assert(sizeof(FakeLock) <= sizeof(msg_lock));

FakeLock *as_fake(msg_lock *l) { return reinterpret_cast<FakeLock *>(l); }
size_t self_id() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

int fake_lock_init(msg_lock *l)
{
	if (!l || failing("lock_init"))
		return -1;
	new (as_fake(l)) FakeLock{};
	return 0;
}

int fake_lock_destroy(msg_lock *l)
{
	return l ? 0 : -1;
}

void fake_lock(msg_lock *l)
{
	FakeLock *f = as_fake(l);
	if (f->held.load() && f->owner.load() == self_id()) {
		ADD_FAILURE() << "lock taken twice by one thread";
		std::abort();
	}
	// A failed exchange stores the value it saw in expected. Without the reset the next try would
	// swap 1 for 1 and take a lock that is held.
	int expected = 0;
	while (!f->held.compare_exchange_weak(expected, 1)) {
		expected = 0;
		sched_yield();
	}
	f->owner = self_id();
	net().lock_takes++;
}

void fake_unlock(msg_lock *l)
{
	FakeLock *f = as_fake(l);
	// The owner goes first: once held is 0 another thread may store its own id, which a later
	// clear would wipe.
	f->owner = 0;
	f->held = 0;
}

void *fake_zalloc(size_t size)
{
	// Failed calls count too, so setting fail_alloc_at to alloc_count fails just the next
	// allocation.
	int n = net().alloc_count++;
	if (net().fail_alloc_at >= 0 && n == net().fail_alloc_at)
		return nullptr;
	net().live_allocs++;
	return std::calloc(1, size);
}

void fake_free(void *p)
{
	if (p)
		net().live_allocs--;
	std::free(p);
}

void fake_note(msg_context *, const char *text, uint32_t id)
{
	net().notes.push_back(std::string(text) + " " + std::to_string(id));
}

uint32_t fake_now(msg_context *)
{
	return net().now;
}

void fake_wake(msg_context *ctx, uint32_t ms)
{
	net().wakes.push_back({ctx->id, ms});
}

const platform_ops fake_ops = {
	fake_open, fake_config, fake_buffer, fake_timeout, fake_bind, fake_send, fake_receive,
	fake_close, fake_lock_init, fake_lock_destroy, fake_lock, fake_unlock,
	fake_zalloc, fake_free, nullptr, fake_note, fake_now, fake_wake,
};

} // namespace

const platform_ops *FakeNet::ops() { return &fake_ops; }

msg_context *fake_create(uint32_t id, msg_registry *registry)
{
	return msg_core_create(&fake_ops, nullptr, id, registry);
}

int fake_drain(msg_context *ctx)
{
	int rc;
	do
		rc = msg_core_recv(ctx);
	while (rc == 0);
	return rc;
}

bool fake_unlocked(msg_context *ctx)
{
	// Reads the flags without locking, so a lock held by another thread also gives false.
	return !as_fake(&ctx->lock_a)->held.load() && !as_fake(&ctx->lock_b)->held.load();
}
