#include <plinth/dns.h>
#include <plinth/inet.h>
#include <plinth/list.h>
#include <plinth/time.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Lock order. The loop calls its callbacks and hooks with its own mutex held,
// and they take dns_list_mutex; so nothing here calls into the loop while
// holding dns_list_mutex from a thread other than the loop's. To make that
// possible, attempt sockets are not registered one by one: one permanent
// watch puts every open attempt socket into the loop's read set through its
// hooks. The one-second ticks are one-shot timers whose argument is the
// attempt's serial number, added after the lock is released; a tick of an
// attempt that has ended finds no record and does nothing.

namespace {

constexpr int max_configured = 3;
constexpr int max_asked = 5;
constexpr int cache_size = 8;
constexpr int name_keep = 128;      // record name field, NUL included
constexpr int max_record_host = 126; // host part that leaves the key unambiguous
constexpr int max_host = 253;        // fits the question buffer
constexpr int max_label = 63;
constexpr size_t question_buf = 260;
constexpr size_t recv_buf = 1512;
constexpr int ticks = 5;
constexpr int cache_lifetime_s = 3600;
constexpr unsigned sweep_period_s = 300;
constexpr uint16_t dns_port = 53;

// Asked after the configured servers, in this order.
constexpr const char *fallback_servers[] = {"8.8.8.8", "1.1.1.1"};

struct dns_query_entry {
	list_link link;
	int fd; // -1 when no attempt is in flight
	int8_t pending;
	char name[name_keep];
	uint32_t asked_servers[max_asked]; // 0: free, or already answered
	uint16_t asked_ids[max_asked];     // the identifier sent to each
	int qlen;
	int update_time;
	int countdown;
	unsigned int pos;
	unsigned int count;
	uint32_t addrs[cache_size];
	dns_ok_cb ok_cb;
	dns_fail_cb fail_cb;
	void *arg;
	uint32_t attempt;  // serial of the attempt in flight; 0 when none
	uint64_t start_us; // tuvo_get_us() of the attempt's start
};

pthread_mutex_t dns_list_mutex;
pthread_once_t mutex_once = PTHREAD_ONCE_INIT;
list_link dns_list = {&dns_list, &dns_list};
dns_server_getter dns_server_handle;
uint32_t dns_last_server[max_configured];
uint16_t dns_query_id = 2;
uint32_t attempt_serial;
int ready;

// The loop registrations: 0 none, 1 being made, 2 made.
int loop_state;
int watch_fd = -1;

void make_mutex()
{
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&dns_list_mutex, &a);
	pthread_mutexattr_destroy(&a);
}

class Lock {
public:
	Lock() : held_(true)
	{
		pthread_once(&mutex_once, make_mutex);
		pthread_mutex_lock(&dns_list_mutex);
	}
	~Lock() { unlock(); }
	void unlock()
	{
		if (held_)
			pthread_mutex_unlock(&dns_list_mutex);
		held_ = false;
	}
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;

private:
	bool held_;
};

// Whole seconds since boot, as get_sys_uptime gives them, but from the
// boot-time clock: sysinfo is a system call on every cached answer.
int uptime_s()
{
	return static_cast<int>(tuvo_get_us_boottime() / 1000000);
}

dns_query_entry *entry_of(list_link *l)
{
	return list_entry(l, dns_query_entry, link);
}

uint16_t load16(const unsigned char *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Characters before the name's end (NUL or '/'), counting no further than limit + 1.
size_t host_length(const char *name, size_t limit)
{
	size_t n = 0;
	while (n <= limit && name[n] != '\0' && name[n] != '/')
		n++;
	return n;
}

// Labels of 1 to 63 characters joined by single dots, at most limit in all.
bool host_valid(const char *name, size_t limit)
{
	const size_t n = host_length(name, limit);
	if (n == 0 || n > limit)
		return false;
	size_t label = 0;
	for (size_t i = 0; i < n; i++) {
		if (name[i] == '.') {
			if (label == 0)
				return false;
			label = 0;
		} else if (++label > max_label) {
			return false;
		}
	}
	return label != 0;
}

// The whole request for a valid name; returns its length.
size_t build_request(const char *name, uint16_t id, unsigned char (&buf)[12 + question_buf])
{
	memset(buf, 0, sizeof buf);
	buf[0] = static_cast<unsigned char>(id >> 8);
	buf[1] = static_cast<unsigned char>(id);
	buf[2] = 0x01;
	buf[5] = 1;
	unsigned char *q = buf + 12;
	const size_t n = host_length(name, max_host);
	size_t len_at = 0, run = 0;
	for (size_t i = 0; i < n; i++) {
		if (name[i] == '.') {
			q[len_at] = static_cast<unsigned char>(run);
			len_at = i + 1;
			run = 0;
		} else {
			q[i + 1] = static_cast<unsigned char>(name[i]);
			run++;
		}
	}
	q[len_at] = static_cast<unsigned char>(run);
	q[n + 1] = 0;
	q[n + 3] = 1; // type A
	q[n + 5] = 1; // class IN
	return 12 + n + 6;
}

uint16_t next_query_id()
{
	uint16_t cur = __atomic_load_n(&dns_query_id, __ATOMIC_RELAXED), next;
	do {
		next = static_cast<uint16_t>((cur + 1) % 60000);
	} while (!__atomic_compare_exchange_n(&dns_query_id, &cur, next, true, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	return next;
}

int send_request(const char *name, uint32_t server, int fd, uint16_t *sent_id)
{
	if (name == nullptr || server == 0 || fd < 0 || !host_valid(name, max_host))
		return -1;
	unsigned char buf[12 + question_buf];
	const uint16_t id = next_query_id();
	const size_t len = build_request(name, id, buf);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(dns_port);
	to.sin_addr.s_addr = server;
	if (sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
	    static_cast<ssize_t>(len))
		return -1;
	if (sent_id != nullptr)
		*sent_id = id;
	return 0;
}

int open_and_send(const char *name, uint32_t server, int *fd_out, uint16_t *sent_id)
{
	if (name == nullptr || server == 0 || fd_out == nullptr || !host_valid(name, max_host))
		return -1;
	// Non-blocking from the start: one system call fewer on every cold query.
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	if (send_request(name, server, fd, sent_id) != 0) {
		close(fd);
		return -1;
	}
	*fd_out = fd;
	return 0;
}

// Skips an owner name; returns the offset after it, or len when it runs past the end.
size_t skip_name(const unsigned char *pkt, size_t len, size_t at, bool first_byte_pointer)
{
	if (first_byte_pointer) {
		if (at < len && pkt[at] == 0xc0)
			return at + 2 <= len ? at + 2 : len + 1;
		while (at < len && pkt[at] != 0)
			at++;
		return at < len ? at + 1 : len + 1;
	}
	for (; at < len; at++) {
		if (pkt[at] == 0)
			return at + 1;
		if ((pkt[at] & 0xc0) == 0xc0)
			return at + 2 <= len ? at + 2 : len + 1;
	}
	return len + 1;
}

// Type-1 addresses of the answers, in order; stops at the first answer that
// does not lie wholly within the received bytes.
int read_answers(const unsigned char *pkt, size_t len, int qlen, uint32_t *addrs, int max,
		 bool first_byte_pointer)
{
	if (pkt == nullptr || addrs == nullptr || max <= 0 || qlen < 0 || len < 12)
		return 0;
	const unsigned answers = load16(pkt + 6);
	size_t at = 12 + static_cast<size_t>(qlen);
	int found = 0;
	for (unsigned i = 0; i < answers && found < max; i++) {
		at = skip_name(pkt, len, at, first_byte_pointer);
		if (at > len || len - at < 10)
			break;
		const uint16_t type = load16(pkt + at);
		const size_t rdlen = load16(pkt + at + 8);
		at += 10;
		if (rdlen > len - at)
			break;
		if (type == 1 && rdlen >= 4)
			memcpy(&addrs[found++], pkt + at, 4);
		at += rdlen;
	}
	return found;
}

// The record's key: the name as kept, cut to fit the field.
bool same_name(const dns_query_entry *e, const char *name)
{
	const size_t n = strnlen(name, name_keep - 1);
	return strncmp(e->name, name, n) == 0 && e->name[n] == '\0';
}

dns_query_entry *dns_query_find(const char *name, dns_ok_cb ok, dns_fail_cb fail, void *arg)
{
	if (name == nullptr)
		return nullptr;
	for (list_link *l = dns_list.next; l != &dns_list; l = l->next) {
		dns_query_entry *e = entry_of(l);
		if (e->ok_cb == ok && e->fail_cb == fail && e->arg == arg && same_name(e, name))
			return e;
	}
	return nullptr;
}

dns_query_entry *find_attempt(uint32_t serial)
{
	for (list_link *l = dns_list.next; l != &dns_list; l = l->next)
		if (entry_of(l)->attempt == serial && entry_of(l)->fd >= 0)
			return entry_of(l);
	return nullptr;
}

// The attempt's tick timer goes stale by itself: it finds no attempt with its serial.
void dns_query_close(dns_query_entry *e)
{
	if (e->fd >= 0)
		close(e->fd);
	e->fd = -1;
	e->attempt = 0;
}

void clear_attempt(dns_query_entry *e)
{
	e->pending = 0;
	e->countdown = ticks;
	std::fill(std::begin(e->asked_servers), std::end(e->asked_servers), 0u);
	std::fill(std::begin(e->asked_ids), std::end(e->asked_ids), uint16_t{0});
}

void reset(dns_query_entry *e)
{
	dns_query_close(e);
	clear_attempt(e);
	e->pos = 0;
	e->count = 0;
	std::fill(std::begin(e->addrs), std::end(e->addrs), 0u);
	e->update_time = uptime_s();
}

uint32_t dns_query_next_addr(dns_query_entry *e)
{
	if (e->count == 0 || uptime_s() - e->update_time >= cache_lifetime_s ||
	    e->pos >= e->count)
		return 0;
	return e->addrs[e->pos++];
}

void merge(dns_query_entry *e, const uint32_t *got, int n)
{
	uint32_t taken[cache_size];
	unsigned k = 0;
	for (int i = 0; i < n && e->count + k < cache_size; i++) {
		if (got[i] == 0 || std::find(e->addrs, e->addrs + e->count, got[i]) != e->addrs + e->count)
			continue;
		taken[k++] = got[i];
	}
	bool used[cache_size] = {};
	for (unsigned placed = 0; placed < k; placed++) {
		unsigned j = static_cast<unsigned>(random()) % k;
		while (used[j])
			j = (j + 1) % k;
		used[j] = true;
		e->addrs[e->count + placed] = taken[j];
	}
	e->count += k;
}

void tick(void *arg);

// Delay in ms until the tick that follows `done` ticks of the attempt.
uint64_t tick_delay_ms(const dns_query_entry *e, int done)
{
	const uint64_t due = e->start_us + static_cast<uint64_t>(done + 1) * 1000000;
	const uint64_t now = tuvo_get_us();
	return due > now + 1000 ? (due - now + 999) / 1000 : 1;
}

void *serial_arg(uint32_t serial)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(serial));
}

// Runs on the loop thread: the loop's mutex is held, so adding the next tick is safe here.
void tick(void *arg)
{
	Lock lock;
	dns_query_entry *e = find_attempt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
	if (e == nullptr)
		return;
	if (--e->countdown > 0) {
		if (inet_add_high_precision_timer(tick, arg, tick_delay_ms(e, ticks - e->countdown),
						  INET_TIMER_ONCE) != -1)
			return;
		dns_query_close(e);
		if (e->count == 0 && e->fail_cb != nullptr)
			e->fail_cb(e->arg, DNS_ERR_TIMER);
		return;
	}
	dns_query_close(e);
	if (e->count == 0 && e->fail_cb != nullptr)
		e->fail_cb(e->arg, DNS_ERR_TIMEOUT);
}

unsigned char fold(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The response carries our one question back: the name (letters in any
// case), type and class as sent. Length bytes are below 64 and never fold,
// so the compare cannot line a label up against other bytes.
bool echoes_question(const dns_query_entry *e, const unsigned char *buf, size_t n)
{
	if (load16(buf + 4) != 1)
		return false;
	unsigned char sent[12 + question_buf];
	const size_t len = build_request(e->name, 0, sent);
	if (n < len)
		return false;
	for (size_t i = 12; i < len; i++)
		if (fold(buf[i]) != fold(sent[i]))
			return false;
	return true;
}

// Which asked request a datagram answers; -1 when it answers none. Only a
// response (QR set, standard query opcode) from port 53 of a server asked,
// with the identifier sent to it and the question echoed, counts: anything
// else may be forged by whoever can reach the socket, and is dropped unheard.
int match_sender(dns_query_entry *e, const sockaddr_in &from, socklen_t from_len,
		 const unsigned char *buf, ssize_t n)
{
	if (from_len < sizeof from || from.sin_family != AF_INET || from.sin_port != htons(dns_port) ||
	    n < 12)
		return -1;
	const uint16_t flags = load16(buf + 2);
	if ((flags & 0x8000) == 0 || (flags & 0x7800) != 0 ||
	    !echoes_question(e, buf, static_cast<size_t>(n)))
		return -1;
	const uint16_t id = load16(buf);
	for (int i = 0; i < max_asked; i++)
		if (e->asked_servers[i] != 0 && e->asked_servers[i] == from.sin_addr.s_addr &&
		    e->asked_ids[i] == id)
			return i;
	return -1;
}

// The attempt socket fd is readable. Called on the loop thread with the lock held.
void dns_query_recv(dns_query_entry *e)
{
	unsigned char buf[recv_buf] = {};
	sockaddr_in from{};
	socklen_t from_len = sizeof from;
	const ssize_t n = recvfrom(e->fd, buf, sizeof buf, MSG_DONTWAIT,
				   reinterpret_cast<sockaddr *>(&from), &from_len);
	int code = 0;
	if (n < 0) {
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
			return;
		e->pending--;
		code = DNS_ERR_RECV;
	} else {
		const int which = match_sender(e, from, from_len, buf, n);
		if (which < 0)
			return;
		e->asked_servers[which] = 0;
		e->pending--;
		const uint16_t flags = load16(buf + 2);
		if ((flags & 0x000f) != 0) {
			code = DNS_ERR_RESPONSE;
		} else {
			uint32_t got[cache_size];
			const int found = read_answers(buf, static_cast<size_t>(n), e->qlen, got,
						       cache_size, false);
			if (found > 0 && e->count < cache_size)
				merge(e, got, found);
			if (e->count == 0)
				code = DNS_ERR_NO_ADDRESS;
		}
	}

	if (code != 0) {
		if (e->pending > 0)
			return;
		dns_query_close(e);
		if (e->count == 0 && e->fail_cb != nullptr)
			e->fail_cb(e->arg, code);
		return;
	}
	e->update_time = uptime_s();
	if (e->pending <= 0)
		dns_query_close(e);
	if (e->pos == 0) {
		const uint32_t addr = dns_query_next_addr(e);
		if (addr != 0 && e->ok_cb != nullptr)
			e->ok_cb(addr, e->arg);
	}
}

int watch_fdset(int highest, fd_set *rs, fd_set *)
{
	Lock lock;
	for (list_link *l = dns_list.next; l != &dns_list; l = l->next) {
		const int fd = entry_of(l)->fd;
		if (fd >= 0 && fd < FD_SETSIZE) {
			FD_SET(fd, rs);
			highest = std::max(highest, fd);
		}
	}
	return highest;
}

// Callbacks may free records or start new attempts, so the list is walked
// afresh after each one; each readable socket is served once.
void watch_post(fd_set *rs)
{
	Lock lock;
	fd_set left = *rs;
	for (;;) {
		dns_query_entry *e = nullptr;
		for (list_link *l = dns_list.next; l != &dns_list && e == nullptr; l = l->next) {
			const int fd = entry_of(l)->fd;
			if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &left))
				e = entry_of(l);
		}
		if (e == nullptr)
			return;
		FD_CLR(e->fd, &left);
		dns_query_recv(e);
	}
}

void watch_drain(int fd)
{
	uint64_t v;
	const ssize_t r = read(fd, &v, sizeof v);
	(void)r;
}

void dns_list_sweep(void *)
{
	Lock lock;
	const int now = uptime_s();
	for (list_link *l = dns_list.next, *next = l->next; l != &dns_list; l = next, next = l->next) {
		dns_query_entry *e = entry_of(l);
		if (e->fd < 0 && (now - e->update_time >= cache_lifetime_s || e->pos >= e->count)) {
			list_del(l);
			free(e);
		}
	}
}

// Registers the watch and the sweep with the process-wide loop, once. Takes
// no lock of ours: the loop's mutex may be needed, and the loop thread may
// be waiting for dns_list_mutex.
bool ensure_loop()
{
	int state = __atomic_load_n(&loop_state, __ATOMIC_ACQUIRE);
	if (state == 2)
		return true;
	if (state == 1 || !__atomic_compare_exchange_n(&loop_state, &state, 1, false,
							__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return true; // another thread is making them
	if (watch_fd < 0)
		watch_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (watch_fd < 0 || inet_add_socket(watch_fd, watch_drain, watch_fdset, watch_post) == -1) {
		__atomic_store_n(&loop_state, 0, __ATOMIC_RELEASE);
		return false;
	}
	(void)inet_add_timer(dns_list_sweep, nullptr, sweep_period_s, INET_TIMER_PERIODIC);
	__atomic_store_n(&loop_state, 2, __ATOMIC_RELEASE);
	return true;
}

void report(dns_fail_cb fail, void *arg, int code)
{
	if (fail != nullptr)
		fail(arg, code);
}

// Sends to every configured server, then to each fallback not among them.
void send_all(dns_query_entry *e, const char *name, const uint32_t (&s)[max_configured])
{
	auto ask = [&](uint32_t server) {
		uint16_t id = 0;
		const int r = e->fd < 0 ? open_and_send(name, server, &e->fd, &id)
					: send_request(name, server, e->fd, &id);
		if (r != 0 || e->pending >= max_asked)
			return;
		e->asked_servers[e->pending] = server;
		e->asked_ids[e->pending] = id;
		e->pending++;
	};
	for (uint32_t server : s)
		if (server != 0)
			ask(server);
	for (const char *text : fallback_servers) {
		in_addr a{};
		inet_pton(AF_INET, text, &a);
		if (std::find(std::begin(s), std::end(s), a.s_addr) == std::end(s))
			ask(a.s_addr);
	}
}

bool literal_address(const char *name, uint32_t *addr)
{
	in_addr a{};
	if (inet_pton(AF_INET, name, &a) != 1)
		return false;
	const unsigned first = ntohl(a.s_addr) >> 24;
	if (first == 0 || first == 127 || first >= 240)
		return false;
	*addr = a.s_addr;
	return true;
}

int stop_or_free(const char *name, dns_ok_cb ok, dns_fail_cb fail, void *arg, bool free_it)
{
	if (name == nullptr)
		return -1;
	Lock lock;
	dns_query_entry *e = dns_query_find(name, ok, fail, arg);
	if (e == nullptr)
		return -1;
	dns_query_close(e);
	if (free_it) {
		list_del(&e->link);
		free(e);
	}
	return 0;
}

} // namespace

extern "C" {

int dns_list_init(void)
{
	if (__atomic_load_n(&ready, __ATOMIC_ACQUIRE))
		return 0;
	pthread_once(&mutex_once, make_mutex);
	ensure_loop();
	__atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
	return 0;
}

int register_get_dns_server_handle(dns_server_getter getter)
{
	__atomic_store_n(&dns_server_handle, getter, __ATOMIC_RELEASE);
	return 0;
}

int dns_query_start(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg)
{
	if (name == nullptr || ok_cb == nullptr) {
		report(fail_cb, arg, DNS_ERR_PARAM);
		return 0;
	}
	uint32_t literal;
	if (literal_address(name, &literal)) {
		ok_cb(literal, arg);
		return 0;
	}
	if (!host_valid(name, max_record_host)) {
		report(fail_cb, arg, DNS_ERR_PARAM);
		return 0;
	}
	dns_list_init();
	const bool watched = ensure_loop();

	// Callbacks are called after the lock is released: one that calls into
	// the loop from this thread must not hold it while the loop waits for us.
	Lock lock;
	uint32_t s[max_configured] = {};
	dns_server_getter getter = __atomic_load_n(&dns_server_handle, __ATOMIC_ACQUIRE);
	if (getter == nullptr || getter(&s[0], &s[1], &s[2]) != 0 || (s[0] | s[1] | s[2]) == 0) {
		std::fill(std::begin(dns_last_server), std::end(dns_last_server), 0u);
		lock.unlock();
		report(fail_cb, arg, DNS_ERR_NO_SERVER);
		return 0;
	}
	const bool same_servers = std::equal(std::begin(s), std::end(s), dns_last_server);
	if (!same_servers)
		std::copy(std::begin(s), std::end(s), dns_last_server);

	dns_query_entry *e = dns_query_find(name, ok_cb, fail_cb, arg);
	if (e == nullptr) {
		e = static_cast<dns_query_entry *>(calloc(1, sizeof *e));
		if (e == nullptr) {
			lock.unlock();
			report(fail_cb, arg, DNS_ERR_NOMEM);
			return 0;
		}
		strncpy(e->name, name, name_keep - 1);
		e->qlen = dns_query_field_length(name);
		e->ok_cb = ok_cb;
		e->fail_cb = fail_cb;
		e->arg = arg;
		e->fd = -1;
		clear_attempt(e);
		e->update_time = uptime_s();
		list_add(&e->link, &dns_list);
	} else {
		if (same_servers) {
			const uint32_t addr = dns_query_next_addr(e);
			if (addr != 0) {
				lock.unlock();
				ok_cb(addr, arg);
				return 0;
			}
		}
		reset(e);
	}

	send_all(e, name, s);
	int code = 0;
	if (e->fd < 0)
		code = DNS_ERR_SEND;
	else if (!watched || e->fd >= FD_SETSIZE)
		code = DNS_ERR_WATCH;
	if (code != 0) {
		dns_query_close(e);
		lock.unlock();
		report(fail_cb, arg, code);
		return 0;
	}
	uint32_t serial;
	do
		serial = ++attempt_serial;
	while (serial == 0);
	e->attempt = serial;
	e->start_us = tuvo_get_us();
	lock.unlock();

	// Also wakes the loop, so its next wait covers the new socket.
	if (inet_add_high_precision_timer(tick, serial_arg(serial), 1000, INET_TIMER_ONCE) != -1)
		return 0;
	Lock again;
	e = find_attempt(serial);
	if (e == nullptr)
		return 0; // already answered or ended
	dns_query_close(e);
	const bool silent = e->count != 0;
	again.unlock();
	if (!silent)
		report(fail_cb, arg, DNS_ERR_TIMER);
	return 0;
}

int dns_query_stop(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg)
{
	return stop_or_free(name, ok_cb, fail_cb, arg, false);
}

int dns_query_free(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg)
{
	return stop_or_free(name, ok_cb, fail_cb, arg, true);
}

int dns_query_async(const char *name, uint32_t server, int *fd)
{
	return open_and_send(name, server, fd, nullptr);
}

int send_dns_query_packet(const char *name, uint32_t server, int fd)
{
	return send_request(name, server, fd, nullptr);
}

int dns_query_field_length(const char *name)
{
	if (name == nullptr || name[0] == '\0')
		return 0;
	return static_cast<int>(strcspn(name, "/")) + 6;
}

int get_muti_ip_addr_from_response_pkt(const unsigned char *pkt, size_t len, int qlen,
				       uint32_t *addrs, int max)
{
	return read_answers(pkt, len, qlen, addrs, max, false);
}

uint32_t dns_query_ip(const unsigned char *pkt, size_t len, int qlen)
{
	uint32_t addr = 0;
	return read_answers(pkt, len, qlen, &addr, 1, true) == 1 ? addr : 0;
}

} // extern "C"
