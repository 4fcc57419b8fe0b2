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

// The context is one heap block: the public struct first, then what only this
// file uses. Callers see the public layout unchanged.
struct HandlerBlock {
	inet_handler pub;
	plinth::IdSet sock_ids;
	plinth::IdSet timer_ids;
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

template <typename Record> Record *new_record(inet_handler *h)
{
	// malloc, not calloc: glibc's calloc passes its per-thread cache by.
	auto *r = static_cast<Record *>(malloc(sizeof(Record)));
	if (r == nullptr)
		return nullptr;
	memset(r, 0, sizeof *r);
	plinth::IdSet &ids = ids_of(h, r);
	r->id = plinth::draw_unique_id(ids, r, random);
	if (!ids.insert(r->id)) {
		free(r);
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
	if (!ids_of(h, static_cast<const Record *>(nullptr)).contains(id))
		return nullptr;
	list_link *head = std::is_same_v<Record, inet_timer> ? &h->timer_list : &h->sock_list;
	for (list_link *l = head->next; l != head; l = l->next)
		if (record_of<Record>(l)->id == id)
			return record_of<Record>(l);
	return nullptr;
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

// Runs due timers; returns the wait until the next expiry, in microseconds.
uint64_t timer_pass(inet_handler *h)
{
	Lock lock(&h->mutex);
	uint64_t wait = longest_wait_us;
	list_link *head = &h->timer_list;
	for (list_link *l = head->next, *next = l->next; l != head; l = next, next = l->next) {
		inet_timer *t = record_of<inet_timer>(l);
		const uint64_t now = tuvo_get_us();
		if (t->callback == nullptr) {
			free_record(h, t);
		} else if (now < t->expire_us) {
			wait = std::min(wait, t->expire_us - now);
		} else if (t->mode == INET_TIMER_PERIODIC) {
			// Catch up on every period missed, keeping the phase of the first expiry.
			const uint64_t period = ms_to_us(t->interval_ms);
			const uint64_t late = now - t->expire_us;
			const uint64_t count = late / period + 1;
			const uint64_t until_next = period - late % period;
			wait = std::min(wait, until_next);
			t->expire_us = add_saturating(now, until_next);
			// Re-read each time: a call may remove the timer.
			for (uint64_t i = 0; i < count && t->callback != nullptr; i++)
				t->callback(t->arg);
		} else {
			t->callback(t->arg);
			free_record(h, t);
		}
	}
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
	t->callback = nullptr;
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
