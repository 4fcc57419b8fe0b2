#include <plinth/inet.h>
#include <plinth/time.h>

#include "id_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <type_traits>
#include <utility>
#include <unistd.h>

namespace {

constexpr char default_name[] = "inet_loop";
constexpr uint64_t longest_wait_us = 1000000;
constexpr uint64_t shortest_wait_us = 1000;

inet_handler *g_inet_handler;
// Serialises inet_init so two threads racing at start-up make one context.
pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;

class Lock {
public:
	explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~Lock() { pthread_mutex_unlock(m_); }
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;

private:
	pthread_mutex_t *m_;
};

// The loops running on this thread, innermost first. A callback that starts
// the loop it is called from would free records the outer walk still holds.
struct RunningLoop {
	const inet_handler *h;
	const RunningLoop *outer;
};
thread_local const RunningLoop *t_running;

bool fits_set(int fd)
{
	return fd >= 0 && fd < FD_SETSIZE;
}

bool in_set(int fd, const fd_set *set)
{
	return fits_set(fd) && FD_ISSET(fd, set);
}

uint64_t add_saturating(uint64_t a, uint64_t b)
{
	return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t ms_to_us(uint64_t ms)
{
	return ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000;
}

template <typename Record> Record *record_of(list_link *l)
{
	return list_entry(l, Record, link);
}

constexpr uint32_t not_queued = UINT32_MAX;

// A timer is one heap block: the public record first, then what only this
// file uses. The list keeps every record, newest first; the queue below keeps
// the live ones that are not being handled by a pass, soonest first, so that
// a pass reads only the timers that are due.
struct TimerRec {
	inet_timer pub;
	uint32_t queue_pos; // index in the queue, or not_queued
	bool freed_by_pass; // removed, and freed once the pass in progress reaches it
	uint64_t seq;	    // order of adding: newer timers have larger ones
};

struct QueueEntry {
	uint64_t expire_us; // a copy, so that ordering reads no record
	TimerRec *t;
};

// A due timer as a pass holds it; seq copied for the same reason.
struct DueEntry {
	uint64_t seq;
	TimerRec *t;
};

// A growable array of plain entries; growth that fails leaves it as it was.
template <typename T> struct Array {
	T *v = nullptr;
	uint32_t n = 0, cap = 0;

	bool reserve(uint32_t want)
	{
		if (want <= cap)
			return true;
		uint32_t c = cap != 0 ? cap : 16;
		while (c < want) {
			if (c > UINT32_MAX / 2 / sizeof(T))
				return false;
			c *= 2;
		}
		T *to = static_cast<T *>(realloc(v, c * sizeof(T)));
		if (to == nullptr)
			return false;
		v = to;
		cap = c;
		return true;
	}
	// Gives back memory a burst made the array take, once it is mostly empty.
	void trim()
	{
		if (cap <= 64 || n * 4 > cap)
			return;
		uint32_t c = cap / 2;
		while (c > 64 && n * 4 <= c)
			c /= 2;
		if (T *to = static_cast<T *>(realloc(v, c * sizeof(T)))) {
			v = to;
			cap = c;
		}
	}
};

// The context is one heap block: the public struct first, then what only this
// file uses. Callers see the public layout unchanged.
struct HandlerBlock {
	inet_handler pub;
	plinth::IdSet sock_ids;
	plinth::IdSet timer_ids;
	Array<QueueEntry> queue; // binary min-heap on expire_us
	uint64_t next_seq;
	Array<TimerRec *> removed; // taken out of the queue, to be freed by the next pass
	// A pass's scratch: timers due in it, newest first, then those that came
	// due during its callbacks, and those it puts back when it ends.
	Array<DueEntry> due, late, back;
	// While a pass runs timers from the queue: the walk's position. A timer
	// older than it that is removed meanwhile is freed when the pass ends,
	// as the walk would have freed it on reaching it.
	uint64_t pass_pos;
	Array<TimerRec *> removed_in_pass;
	// 1 from a wake-up's send until the loop takes a wake-up off the socket.
	// While it is 1 a datagram is queued, so the next wait that blocks ends at
	// once and is followed by a timer pass: a further send would add nothing.
	int wake_pending;
	// A wake-up nobody needed to send: no other thread ran the loop, so the
	// loop's next wait that blocks is sure to come after it. That wait then
	// ends at once with the wake-up socket readable, as the datagram would
	// have made it, without the two system calls.
	int wake_owed;
	int loops_running; // threads inside inet_start_loop_core; under mutex
};

HandlerBlock *block_of(inet_handler *h)
{
	return reinterpret_cast<HandlerBlock *>(h);
}

plinth::IdSet &ids_of(inet_handler *h, const inet_socket *)
{
	return block_of(h)->sock_ids;
}

plinth::IdSet &ids_of(inet_handler *h, const inet_timer *)
{
	return block_of(h)->timer_ids;
}

// The block a record of this kind lives in.
template <typename Record> struct BlockOf {
	using type = Record;
};
template <> struct BlockOf<inet_timer> {
	using type = TimerRec;
};

template <typename Record> Record *new_record(inet_handler *h)
{
	using Block = typename BlockOf<Record>::type;
	// malloc, not calloc: glibc's calloc passes its per-thread cache by.
	auto *b = static_cast<Block *>(malloc(sizeof(Block)));
	if (b == nullptr)
		return nullptr;
	memset(b, 0, sizeof *b);
	auto *r = reinterpret_cast<Record *>(b);
	plinth::IdSet &ids = ids_of(h, r);
	r->id = plinth::draw_unique_id(ids, r, random);
	if (!ids.insert(r->id, r)) {
		free(b);
		return nullptr;
	}
	return r;
}

// Unlinks and frees a record; its id may be drawn again from now on.
template <typename Record> void free_record(inet_handler *h, Record *r)
{
	ids_of(h, r).remove(r->id);
	list_del(&r->link);
	free(r);
}

// The record with this id, marked ones included, or nullptr.
template <typename Record> Record *find_by_id(inet_handler *h, int id)
{
	return static_cast<Record *>(ids_of(h, static_cast<const Record *>(nullptr)).find(id));
}

TimerRec *timer_rec(inet_timer *t)
{
	return reinterpret_cast<TimerRec *>(t);
}

// ---- the queue: a binary min-heap on expiry, each timer knowing its index

void queue_set(Array<QueueEntry> &q, uint32_t i, QueueEntry e)
{
	q.v[i] = e;
	e.t->queue_pos = i;
}

void queue_up(Array<QueueEntry> &q, uint32_t i, QueueEntry e)
{
	while (i > 0) {
		const uint32_t parent = (i - 1) / 2;
		if (q.v[parent].expire_us <= e.expire_us)
			break;
		queue_set(q, i, q.v[parent]);
		i = parent;
	}
	queue_set(q, i, e);
}

void queue_down(Array<QueueEntry> &q, uint32_t i, QueueEntry e)
{
	for (;;) {
		uint32_t child = 2 * i + 1;
		if (child >= q.n)
			break;
		if (child + 1 < q.n && q.v[child + 1].expire_us < q.v[child].expire_us)
			child++;
		if (e.expire_us <= q.v[child].expire_us)
			break;
		queue_set(q, i, q.v[child]);
		i = child;
	}
	queue_set(q, i, e);
}

// Room must have been reserved.
void queue_push(Array<QueueEntry> &q, TimerRec *t)
{
	queue_up(q, q.n++, QueueEntry{t->pub.expire_us, t});
}

// Out of order, for a heap that is built anew afterwards.
void queue_append(Array<QueueEntry> &q, TimerRec *t)
{
	queue_set(q, q.n++, QueueEntry{t->pub.expire_us, t});
}

void queue_erase(Array<QueueEntry> &q, TimerRec *t)
{
	const uint32_t i = t->queue_pos;
	t->queue_pos = not_queued;
	const QueueEntry last = q.v[--q.n];
	if (i < q.n) {
		if (i > 0 && last.expire_us < q.v[(i - 1) / 2].expire_us)
			queue_up(q, i, last);
		else
			queue_down(q, i, last);
	}
}

TimerRec *queue_pop(Array<QueueEntry> &q)
{
	TimerRec *t = q.v[0].t;
	queue_erase(q, t);
	return t;
}

sockaddr_un triger_address(const inet_handler *h)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	const size_t n = strnlen(h->triger_path, sizeof h->triger_path);
	memcpy(a.sun_path, h->triger_path, std::min(n, sizeof a.sun_path - 1));
	return a;
}

int open_triger_socket(inet_handler *h)
{
	snprintf(h->triger_path, sizeof h->triger_path, "/tmp/inet_triger_%d_%zu", getpid(),
		 reinterpret_cast<size_t>(h));
	const sockaddr_un a = triger_address(h);
	const auto *sa = reinterpret_cast<const sockaddr *>(&a);
	// Close-on-exec: programs the camera starts must not hold the loop's socket.
	const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		puts("create sock failed!");
		return -1;
	}
	const int flags = fcntl(fd, F_GETFL);
	if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
		puts("udp set nonblock socket failed!");
		close(fd);
		return -1;
	}
	if (bind(fd, sa, sizeof a) != 0) {
		puts("udp set bind socket failed!");
		close(fd);
		return -1;
	}
	// Connected to itself, the socket takes datagrams from no other sender.
	if (connect(fd, sa, sizeof a) != 0) {
		puts("udp set bind socket failed!");
		unlink(a.sun_path);
		close(fd);
		return -1;
	}
	// Datagrams to oneself ignore the queue limit; a small send buffer keeps
	// wake-ups that pile up while the loop is busy to a few (the kernel's minimum).
	const int one = 1;
	(void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
	return fd;
}

bool runs_here(const inet_handler *h)
{
	for (const RunningLoop *r = t_running; r != nullptr; r = r->outer)
		if (r->h == h)
			return true;
	return false;
}

// Called with the mutex held, which orders it against the loop's count and
// its timer passes.
void wake(inet_handler *h)
{
	HandlerBlock *b = block_of(h);
	if (h->timer_triger_fd < 0 || __atomic_load_n(&b->wake_pending, __ATOMIC_RELAXED) != 0)
		return;
	if (b->loops_running == 0 || (b->loops_running == 1 && runs_here(h))) {
		__atomic_store_n(&b->wake_owed, 1, __ATOMIC_RELAXED);
		return;
	}
	__atomic_store_n(&b->wake_pending, 1, __ATOMIC_RELAXED);
	// The socket is connected to its own address, so send needs no path
	// lookup. A full queue already holds a wake-up.
	if (send(h->timer_triger_fd, " ", 1, 0) != 1 && errno != EAGAIN)
		__atomic_store_n(&b->wake_pending, 0, __ATOMIC_RELAXED);
}

// The wake-up socket was readable, for real or by an owed wake-up; a datagram
// stands in for the owed one as well. The flag is cleared before the
// receive: a timer added after this sends a wake-up of its own.
void drain_wake(inet_handler *h, bool datagram)
{
	HandlerBlock *b = block_of(h);
	__atomic_store_n(&b->wake_owed, 0, __ATOMIC_RELAXED);
	if (!datagram)
		return;
	__atomic_store_n(&b->wake_pending, 0, __ATOMIC_SEQ_CST);
	char drain[32];
	(void)recv(h->timer_triger_fd, drain, sizeof drain, 0);
}

// Frees marked watches and fills the sets. Returns the highest descriptor.
int build_sets(inet_handler *h, fd_set *rs, fd_set *ws)
{
	Lock lock(&h->mutex);
	int highest = -1;
	list_link *head = &h->sock_list;
	for (list_link *l = head->next, *next = l->next; l != head; l = next, next = l->next) {
		inet_socket *s = record_of<inet_socket>(l);
		if (s->callback == nullptr) {
			free_record(h, s);
			continue;
		}
		highest = sock_fd_add(s->fd, highest, rs);
		if (s->fdset_hook != nullptr)
			highest = s->fdset_hook(highest, rs, ws);
	}
	// A hook's answer beyond the sets would make select read past them.
	return std::min(highest, FD_SETSIZE - 1);
}

void dispatch(inet_handler *h, fd_set *rs, fd_set *ws)
{
	Lock lock(&h->mutex);
	list_link *head = &h->sock_list;
	for (list_link *l = head->next, *next = l->next; l != head; l = next, next = l->next) {
		inet_socket *s = record_of<inet_socket>(l);
		if (s->callback == nullptr) {
			free_record(h, s);
			continue;
		}
		if (in_set(s->fd, rs) || in_set(s->fd, ws))
			s->callback(s->fd);
		if (s->post_hook != nullptr)
			s->post_hook(rs);
	}
}

void free_timer(inet_handler *h, TimerRec *t)
{
	free_record(h, &t->pub);
}

bool queued(const Array<QueueEntry> &q, const TimerRec *t)
{
	return t->queue_pos < q.n && q.v[t->queue_pos].t == t;
}

// Notes a removed timer out of the queue for freeing; false when there is
// no memory to note it.
bool set_aside(Array<TimerRec *> &to, TimerRec *t)
{
	if (!to.reserve(to.n + 1))
		return false;
	to.v[to.n++] = t;
	return true;
}

void free_all(inet_handler *h, Array<TimerRec *> &list)
{
	for (uint32_t i = 0; i < list.n; i++)
		free_timer(h, list.v[i]);
	list.n = 0;
	list.trim();
}

// Back into the queue, which has room for every timer there is.
void put_back(HandlerBlock *b, TimerRec *t)
{
	queue_push(b->queue, t);
}

// Takes out of the queue every timer due at `now`: those older than the
// walk's position `pos` are to be handled in this pass, the others (passed
// by the walk, or added during the pass) are put back when it ends. Stops
// early, leaving timers queued for the next pass, when memory runs out.
void take_due(HandlerBlock *b, uint64_t now, uint64_t pos, Array<DueEntry> &to)
{
	Array<QueueEntry> &q = b->queue;
	while (q.n > 0 && q.v[0].expire_us <= now) {
		TimerRec *t = q.v[0].t;
		Array<DueEntry> &dest = t->seq < pos ? to : b->back;
		if (!dest.reserve(dest.n + 1))
			return;
		queue_pop(q);
		dest.v[dest.n++] = DueEntry{t->seq, t};
	}
}

// How many timers are due at `now`, counting no further than `limit`: the
// due ones are the top of the heap, so this reads only them and their children.
uint32_t count_due(const Array<QueueEntry> &q, uint32_t i, uint64_t now, uint32_t limit)
{
	if (i >= q.n || q.v[i].expire_us > now || limit == 0)
		return 0;
	uint32_t n = 1;
	n += count_due(q, 2 * i + 1, now, limit - n);
	if (n < limit)
		n += count_due(q, 2 * i + 2, now, limit - n);
	return n;
}

void heapify(Array<QueueEntry> &q)
{
	for (uint32_t i = q.n / 2; i-- > 0;)
		queue_down(q, i, q.v[i]);
}

bool newer(const DueEntry &x, const DueEntry &y)
{
	return x.seq > y.seq;
}

// For the heap of late ones, whose top is then the newest.
bool older(const DueEntry &x, const DueEntry &y)
{
	return x.seq < y.seq;
}

// Calls a due timer, found due at `now`, and frees a one-shot one. Returns
// whether a callback ran; *again tells that a periodic timer is to be queued
// again, for its next expiry, which the call has set.
bool fire(inet_handler *h, TimerRec *t, uint64_t now, bool *again)
{
	inet_timer *p = &t->pub;
	*again = false;
	if (p->callback == nullptr) {
		free_timer(h, t);
		return false;
	}
	if (p->mode == INET_TIMER_PERIODIC) {
		// Catch up on every period missed, keeping the phase of the first expiry.
		const uint64_t period = ms_to_us(p->interval_ms);
		const uint64_t late = now - p->expire_us;
		p->expire_us = add_saturating(now, period - late % period);
		*again = true;
		return true;
	}
	p->callback(p->arg);
	free_timer(h, t);
	return true;
}

// The calls of a periodic timer whose expiry fire() has moved on.
void call_periodic(TimerRec *t, uint64_t count)
{
	inet_timer *p = &t->pub;
	// Re-read each time: a call may remove the timer.
	for (uint64_t i = 0; i < count && p->callback != nullptr; i++)
		p->callback(p->arg);
}

uint64_t periodic_count(const inet_timer *p, uint64_t now)
{
	return (now - p->expire_us) / ms_to_us(p->interval_ms) + 1;
}

// Handles one due timer; true when a callback ran. A periodic one goes to
// `back`, or straight into the queue when `back` cannot grow.
bool handle(inet_handler *h, TimerRec *t, uint64_t now)
{
	HandlerBlock *b = block_of(h);
	const uint64_t count = t->pub.callback != nullptr && t->pub.mode == INET_TIMER_PERIODIC
				       ? periodic_count(&t->pub, now)
				       : 0;
	bool again;
	const bool called = fire(h, t, now, &again);
	if (!again)
		return called;
	// A walk handles a timer once: queued again when the pass ends.
	if (b->back.reserve(b->back.n + 1))
		b->back.v[b->back.n++] = DueEntry{t->seq, t};
	else
		put_back(b, t);
	call_periodic(t, count);
	return true;
}

// The periodic timers a pass has run, and the timers it found passed by its
// walk. One removed by its own callback waits for the next pass, as it would
// if the walk had gone past it.
void put_back_handled(HandlerBlock *b)
{
	for (uint32_t i = 0; i < b->back.n; i++) {
		TimerRec *t = b->back.v[i].t;
		if (t->pub.callback == nullptr && set_aside(b->removed, t))
			continue;
		put_back(b, t); // a removed one comes out again when due
	}
	b->back.n = 0;
}

// Few timers due: they are taken out of the queue and run newest first; a
// timer that comes due during their callbacks runs too if it is older than
// the one whose callback ran, as in a walk of the list.
uint64_t pass_from_queue(inet_handler *h, uint64_t now)
{
	HandlerBlock *b = block_of(h);
	uint64_t pos = b->next_seq; // timers from here on came during the pass
	b->due.n = b->late.n = b->back.n = 0;
	b->pass_pos = pos;
	take_due(b, now, pos, b->due);
	std::sort(b->due.v, b->due.v + b->due.n, newer);
	uint32_t next = 0;
	for (;;) {
		// The newest of the due timers the walk has not reached.
		TimerRec *t;
		if (b->late.n > 0 && (next == b->due.n || b->late.v[0].seq > b->due.v[next].seq)) {
			std::pop_heap(b->late.v, b->late.v + b->late.n, older);
			t = b->late.v[--b->late.n].t;
		} else if (next < b->due.n) {
			t = b->due.v[next++].t;
		} else {
			break;
		}
		pos = b->pass_pos = t->seq;
		if (handle(h, t, now)) {
			now = tuvo_get_us();
			const uint32_t before = b->late.n;
			take_due(b, now, pos, b->late);
			for (uint32_t i = before; i < b->late.n; i++)
				std::push_heap(b->late.v, b->late.v + i + 1, older);
		}
	}
	put_back_handled(b);
	b->pass_pos = 0;
	free_all(h, b->removed_in_pass);
	b->due.n = b->late.n = 0;
	b->due.trim();
	b->late.trim();
	b->back.trim();
	return now;
}

// Many timers due: the list is walked from its head, as the loop always
// did, and the queue is built anew from the timers that stay.
uint64_t pass_over_list(inet_handler *h, uint64_t now)
{
	HandlerBlock *b = block_of(h);
	Array<QueueEntry> &q = b->queue;
	q.n = 0; // every position held by a timer is stale now
	b->removed.n = 0; // the walk frees them as it reaches them
	b->removed.trim();
	b->back.n = 0;
	list_link *head = &h->timer_list;
	// Timers added during the walk land behind it, at the head.
	for (list_link *l = head->next, *next = l->next; l != head; l = next, next = l->next) {
		TimerRec *t = timer_rec(record_of<inet_timer>(l));
		if (t->pub.callback != nullptr && now < t->pub.expire_us) {
			queue_append(q, t);
		} else if (handle(h, t, now)) {
			now = tuvo_get_us();
		}
	}
	put_back_handled(b);
	b->back.trim();
	heapify(q);
	return now;
}

// Runs due timers; returns the wait until the next expiry, in microseconds.
// Timers due together run newest first, and a timer added during the pass
// waits for the next one, as in a walk of the list from its head with the
// clock read at each timer; the clock is read again after each callback,
// since only callbacks take time.
uint64_t timer_pass(inet_handler *h)
{
	Lock lock(&h->mutex);
	HandlerBlock *b = block_of(h);
	Array<QueueEntry> &q = b->queue;
	uint64_t now = tuvo_get_us();
	if (q.n > 0 && q.v[0].expire_us <= now) {
		// Taking one out of the queue costs a climb down the heap; a walk
		// costs a step per timer. Walk when one in sixteen is due.
		const uint32_t many = std::max<uint32_t>(64, q.n / 16);
		if (count_due(q, 0, now, many) < many) {
			// Removed ones are freed as the walk would reach them.
			for (uint32_t i = 0; i < b->removed.n; i++)
				b->removed.v[i]->freed_by_pass = true;
			std::swap(b->removed, b->removed_in_pass);
			now = pass_from_queue(h, now);
		} else {
			now = pass_over_list(h, now);
		}
	} else {
		free_all(h, b->removed);
	}
	q.trim();
	uint64_t wait = longest_wait_us;
	if (q.n > 0)
		wait = std::min(wait, q.v[0].expire_us > now ? q.v[0].expire_us - now : 0);
	return std::max(wait, shortest_wait_us);
}

timeval to_timeval(uint64_t us)
{
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(us / 1000000);
	tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
	return tv;
}

bool only_triger(int triger, const fd_set *rs, const fd_set *ws)
{
	fd_set just{}, none{};
	FD_ZERO(&just);
	FD_ZERO(&none);
	FD_SET(triger, &just);
	return memcmp(rs, &just, sizeof just) == 0 && memcmp(ws, &none, sizeof none) == 0;
}

// select over the watched descriptors and the wake-up socket; -1 when it
// failed or there was nothing to wait on. *owed_only tells that the wake-up
// socket is in the read set for an owed wake-up alone.
int wait_ready(inet_handler *h, int watched, int triger, uint64_t wait_us, fd_set *rs,
	       fd_set *ws, bool *owed_only)
{
	*owed_only = false;
	if (watched > 0) {
		// A busy loop mostly finds descriptors ready at once. A poll that does
		// not wait registers on no wait queue and leaves the wake-up socket
		// out; a pending wake-up is drained by the next wait that blocks.
		const fd_set rs_all = *rs, ws_all = *ws;
		timeval now{};
		const int ready = select(watched + 1, rs, ws, nullptr, &now);
		if (ready != 0)
			return ready;
		*rs = rs_all;
		*ws = ws_all;
	}
	const int highest = triger != -1 ? sock_fd_add(triger, watched, rs) : watched;
	if (highest <= 0)
		return -1;
	const bool owed = in_set(triger, rs) &&
			  __atomic_load_n(&block_of(h)->wake_owed, __ATOMIC_RELAXED) != 0;
	if (owed && only_triger(triger, rs, ws)) {
		// What select would answer, the wake-up socket being readable.
		*owed_only = true;
		return 1;
	}
	timeval tv = to_timeval(owed ? 0 : wait_us);
	int ready = select(highest + 1, rs, ws, nullptr, &tv);
	if (owed && ready >= 0 && !FD_ISSET(triger, rs)) {
		FD_SET(triger, rs);
		ready++;
		*owed_only = true;
	}
	return ready;
}

void sleep_us(uint64_t us)
{
	timespec ts{};
	ts.tv_sec = static_cast<time_t>(us / 1000000);
	ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
	nanosleep(&ts, nullptr);
}

inet_handler *global()
{
	return __atomic_load_n(&g_inet_handler, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

int sock_fd_add(int fd, int highest, fd_set *set)
{
	if (fd <= 0 || fd >= FD_SETSIZE || set == nullptr)
		return highest;
	FD_SET(fd, set);
	return std::max(fd, highest);
}

int inetd_debug(const char *func, int line, const char *fmt, ...)
{
	if (func == nullptr || fmt == nullptr)
		return -1;
	char buf[500] = {};
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, 499, fmt, ap);
	va_end(ap);
	printf("[%s()]:[%d]:%s", func, line, buf);
	return 0;
}

inet_handler *inet_init_core(int, const char *name)
{
	auto *b = static_cast<HandlerBlock *>(calloc(1, sizeof(HandlerBlock)));
	if (b == nullptr)
		return nullptr;
	b->sock_ids.init();
	b->timer_ids.init();
	inet_handler *h = &b->pub;
	h->timer_triger_fd = -1;
	if (name != nullptr)
		memcpy(h->name, name, strnlen(name, 16));
	else
		memcpy(h->name, default_name, sizeof default_name);
	INIT_LIST_HEAD(&h->sock_list);
	INIT_LIST_HEAD(&h->timer_list);
	pthread_mutexattr_init(&h->mutex_attr);
	pthread_mutexattr_settype(&h->mutex_attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&h->mutex, &h->mutex_attr);
	h->initialized = 1;

	h->timer_triger_fd = open_triger_socket(h);
	if (h->timer_triger_fd < 0) {
		puts("init timer_triger_fd error.");
		pthread_mutex_destroy(&h->mutex);
		pthread_mutexattr_destroy(&h->mutex_attr);
		free(h);
		return nullptr;
	}
	return h;
}

int inet_start_loop_core(inet_handler *h)
{
	if (h == nullptr)
		return 0;
	if (runs_here(h)) {
		puts("inet_start_loop_core(): loop already runs on this thread.");
		return -1;
	}
	const RunningLoop self{h, t_running};
	t_running = &self;
	{
		Lock lock(&h->mutex);
		block_of(h)->loops_running++;
	}

	prctl(PR_SET_NAME, h->name, 0, 0, 0);
	__atomic_store_n(&h->running, 1, __ATOMIC_RELAXED);
	uint64_t wait_us = shortest_wait_us;
	for (;;) {
		fd_set rs, ws;
		FD_ZERO(&rs);
		FD_ZERO(&ws);
		const int watched = build_sets(h, &rs, &ws);
		const int triger = h->timer_triger_fd;
		bool owed_only;
		const int ready = wait_ready(h, watched, triger, wait_us, &rs, &ws, &owed_only);
		if (ready > 0) {
			if (in_set(triger, &rs))
				drain_wake(h, !owed_only);
			dispatch(h, &rs, &ws);
		}
		wait_us = timer_pass(h);
		if (ready == -1)
			sleep_us(wait_us);
		if (__atomic_load_n(&h->running, __ATOMIC_RELAXED) == 0)
			break;
	}
	{
		Lock lock(&h->mutex);
		block_of(h)->loops_running--;
	}
	t_running = self.outer;
	return 0;
}

void inet_stop_loop_core(inet_handler *h)
{
	if (h != nullptr)
		__atomic_store_n(&h->running, 0, __ATOMIC_RELAXED);
}

int inet_add_socket_core(inet_handler *h, int fd, inet_socket_cb callback,
			 inet_fdset_hook fdset_hook, inet_post_hook post_hook)
{
	if (h == nullptr || callback == nullptr || fd < 0)
		return -1;
	if (fd >= FD_SETSIZE) {
		printf("inet_add_socket_core():sock %d add failed, above %d.\n", fd, FD_SETSIZE - 1);
		return -1;
	}
	Lock lock(&h->mutex);
	list_link *head = &h->sock_list;
	for (list_link *l = head->next; l != head; l = l->next) {
		if (record_of<inet_socket>(l)->fd == fd) {
			printf("inet_add_socket_core():sock %d add failed, duplicate.\n", fd);
			return -1;
		}
	}
	auto *s = new_record<inet_socket>(h);
	if (s == nullptr)
		return -1;
	s->fd = fd;
	s->callback = callback;
	s->fdset_hook = fdset_hook;
	s->post_hook = post_hook;
	list_add(&s->link, head);
	return s->id;
}

int inet_del_socket_core(inet_handler *h, int id)
{
	if (h == nullptr)
		return -1;
	Lock lock(&h->mutex);
	inet_socket *s = find_by_id<inet_socket>(h, id);
	if (s == nullptr)
		return -1;
	s->fd = -1;
	s->callback = nullptr;
	return 0;
}

int inet_add_high_precision_timer_core(inet_handler *h, inet_timer_cb callback, void *arg,
				       uint64_t ms, int mode)
{
	if (h == nullptr || callback == nullptr || ms == 0 ||
	    (mode != INET_TIMER_PERIODIC && mode != INET_TIMER_ONCE))
		return -1;
	Lock lock(&h->mutex);
	HandlerBlock *b = block_of(h);
	// Room for every timer, also for those a pass in progress has taken
	// out: it puts them back without asking for memory.
	if (!b->queue.reserve(b->timer_ids.count() + 1))
		return -1;
	auto *t = new_record<inet_timer>(h);
	if (t == nullptr)
		return -1;
	t->mode = mode;
	t->arg = arg;
	t->interval_ms = ms;
	t->callback = callback;
	// Saturates, so an interval too long to express never comes round early.
	t->expire_us = add_saturating(tuvo_get_us(), ms_to_us(ms));
	list_add(&t->link, &h->timer_list);
	timer_rec(t)->seq = b->next_seq++;
	queue_push(b->queue, timer_rec(t));
	wake(h);
	return t->id;
}

int inet_add_timer_core(inet_handler *h, inet_timer_cb callback, void *arg, unsigned int seconds,
			int mode)
{
	return inet_add_high_precision_timer_core(h, callback, arg,
						  static_cast<uint64_t>(seconds) * 1000, mode);
}

int inet_del_timer_core(inet_handler *h, int id)
{
	if (h == nullptr)
		return -1;
	Lock lock(&h->mutex);
	inet_timer *t = find_by_id<inet_timer>(h, id);
	if (t == nullptr)
		return -1;
	TimerRec *r = timer_rec(t);
	HandlerBlock *b = block_of(h);
	if (t->callback == nullptr) // removed already; gone once a pass has passed it
		return r->freed_by_pass && r->seq > b->pass_pos ? -1 : 0;
	t->callback = nullptr;
	// Out of a pass's hands the record waits for a pass; in them (not
	// queued), the pass frees it.
	// Short of memory to note it, it stays queued and goes when due.
	if (queued(b->queue, r)) {
		const bool in_reach = r->seq < b->pass_pos;
		Array<TimerRec *> &to = in_reach ? b->removed_in_pass : b->removed;
		if (to.reserve(to.n + 1)) {
			queue_erase(b->queue, r);
			r->freed_by_pass = in_reach;
			to.v[to.n++] = r;
		}
	}
	return 0;
}

int inet_init(int unused, const char *name)
{
	Lock lock(&g_init_mutex);
	inet_handler *h = global();
	if (h != nullptr) {
		if (h->initialized != 1) {
			puts("g_inet_handler init error.");
			return -1;
		}
		puts("inetd has been initialized.");
		return 0;
	}
	h = inet_init_core(unused, name);
	if (h == nullptr) {
		puts("inet_init_core failed.");
		return -1;
	}
	__atomic_store_n(&g_inet_handler, h, __ATOMIC_RELEASE);
	return 0;
}

int inet_start_loop(void)
{
	return inet_start_loop_core(global());
}

int inet_add_socket(int fd, inet_socket_cb callback, inet_fdset_hook fdset_hook,
		    inet_post_hook post_hook)
{
	inet_handler *h = global();
	return h == nullptr ? -1 : inet_add_socket_core(h, fd, callback, fdset_hook, post_hook);
}

int inet_del_socket(int id)
{
	inet_handler *h = global();
	return h == nullptr ? -1 : inet_del_socket_core(h, id);
}

int inet_add_timer(inet_timer_cb callback, void *arg, unsigned int seconds, int mode)
{
	inet_handler *h = global();
	return h == nullptr ? -1 : inet_add_timer_core(h, callback, arg, seconds, mode);
}

int inet_add_high_precision_timer(inet_timer_cb callback, void *arg, uint64_t ms, int mode)
{
	inet_handler *h = global();
	return h == nullptr ? -1 : inet_add_high_precision_timer_core(h, callback, arg, ms, mode);
}

int inet_del_timer(int id)
{
	inet_handler *h = global();
	return h == nullptr ? -1 : inet_del_timer_core(h, id);
}

} // extern "C"
