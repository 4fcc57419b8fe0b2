#include <plinth/inet.h>
#include <plinth/time.h>

#include <algorithm>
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

// The record with this id, marked ones included, or nullptr.
template <typename Record> Record *find_by_id(list_link *head, int id)
{
	for (list_link *l = head->next; l != head; l = l->next)
		if (record_of<Record>(l)->id == id)
			return record_of<Record>(l);
	return nullptr;
}

// Unique within the list, marked records included, and never negative.
template <typename Record> int draw_id(list_link *head, const Record *r)
{
	const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r) & 0x7fffffff);
	int id;
	do {
		id = static_cast<int>(low ^ static_cast<uint32_t>(random()));
	} while (id == -1 || find_by_id<Record>(head, id));
	return id;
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

void wake(const inet_handler *h)
{
	// The socket is connected to its own address, so send needs no path
	// lookup. A full queue already holds a wake-up; the result does not matter.
	if (h->timer_triger_fd >= 0)
		(void)send(h->timer_triger_fd, " ", 1, 0);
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
			list_del(l);
			free(s);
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
			list_del(l);
			free(s);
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
			list_del(l);
			free(t);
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
			list_del(l);
			free(t);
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

// select over the watched descriptors and the wake-up socket; -1 when it
// failed or there was nothing to wait on.
int wait_ready(int watched, int triger, uint64_t wait_us, fd_set *rs, fd_set *ws)
{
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
	timeval tv = to_timeval(wait_us);
	return select(highest + 1, rs, ws, nullptr, &tv);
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
	auto *h = static_cast<inet_handler *>(calloc(1, sizeof(inet_handler)));
	if (h == nullptr)
		return nullptr;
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
	for (const RunningLoop *r = t_running; r != nullptr; r = r->outer) {
		if (r->h == h) {
			puts("inet_start_loop_core(): loop already runs on this thread.");
			return -1;
		}
	}
	const RunningLoop self{h, t_running};
	t_running = &self;

	prctl(PR_SET_NAME, h->name, 0, 0, 0);
	__atomic_store_n(&h->running, 1, __ATOMIC_RELAXED);
	uint64_t wait_us = shortest_wait_us;
	for (;;) {
		fd_set rs, ws;
		FD_ZERO(&rs);
		FD_ZERO(&ws);
		const int watched = build_sets(h, &rs, &ws);
		const int triger = h->timer_triger_fd;
		const int ready = wait_ready(watched, triger, wait_us, &rs, &ws);
		if (ready > 0) {
			if (in_set(triger, &rs)) {
				char drain[32];
				(void)recv(triger, drain, sizeof drain, 0);
			}
			dispatch(h, &rs, &ws);
		}
		wait_us = timer_pass(h);
		if (ready == -1)
			sleep_us(wait_us);
		if (__atomic_load_n(&h->running, __ATOMIC_RELAXED) == 0)
			break;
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
	auto *s = static_cast<inet_socket *>(calloc(1, sizeof(inet_socket)));
	if (s == nullptr)
		return -1;
	s->id = draw_id(head, s);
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
	inet_socket *s = find_by_id<inet_socket>(&h->sock_list, id);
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
	auto *t = static_cast<inet_timer *>(calloc(1, sizeof(inet_timer)));
	if (t == nullptr)
		return -1;
	list_link *head = &h->timer_list;
	t->id = draw_id(head, t);
	t->mode = mode;
	t->arg = arg;
	t->interval_ms = ms;
	t->callback = callback;
	// Saturates, so an interval too long to express never comes round early.
	t->expire_us = add_saturating(tuvo_get_us(), ms_to_us(ms));
	list_add(&t->link, head);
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
	inet_timer *t = find_by_id<inet_timer>(&h->timer_list, id);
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
