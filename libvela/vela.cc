// The user-space member of the message network: platform operations over a
// netlink socket for the shared handler core, and the vela_* calls.
#include <vela/vela.h>

extern "C" {
#include <kvela/handler.h>
}

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <new>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <ctime>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

struct vela_handler {
	msg_context *core;
	int unit;
	// The core opens three sockets; here they are one, so every frame this
	// handler sends, to itself included, comes from its own port id.
	int fd;
	int opens;
	// One receiving thread at a time; error-checking, so a callback that
	// calls vela_receive on its own handler gets -1 instead of a hang.
	pthread_mutex_t receive_mutex;
	std::atomic<bool> receiving;
	pthread_t receiver;
	uint16_t current_event;
	// The credentials that came with the frame last read; the core reads a
	// frame and runs its callbacks before it reads the next.
	bool sender_known;
	vela_sender sender;
	// Membership repairs that fall due while nothing arrives: a thread,
	// started the first time the core asks for one, runs them then.
	pthread_mutex_t wake_mutex;
	pthread_cond_t wake_cond;
	bool waker_started;
	bool waker_stop;
	bool wake_armed;
	timespec wake_at;
	pthread_t waker;
};

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(msg_lock), "a mutex must fit a msg_lock");
static_assert(alignof(pthread_mutex_t) <= alignof(msg_lock), "msg_lock is aligned enough");
static_assert(sizeof(msg_envelope) == sizeof(nlmsghdr), "the envelope is a netlink header");

constexpr int unit_usersock = NETLINK_USERSOCK;

vela_handler *owner(msg_context *ctx)
{
	return static_cast<vela_handler *>(ctx->owner);
}

pthread_mutex_t *as_mutex(msg_lock *lock)
{
	return reinterpret_cast<pthread_mutex_t *>(lock->u.space);
}

// Netlink units are 0 to 31.
int unit_from_environment()
{
	const char *text = getenv("VELA_NETLINK_UNIT");
	if (!text || !*text)
		return MSG_NETLINK_UNIT;
	char *end = nullptr;
	errno = 0;
	long unit = strtol(text, &end, 10);
	if (errno || *end || unit < 0 || unit > 31)
		return -1;
	return int(unit);
}

int nl_open(msg_context *ctx)
{
	vela_handler *h = owner(ctx);
	if (h->fd < 0) {
		h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, h->unit);
		if (h->fd < 0)
			return -1;
		// Who sent each frame, for vela_current_sender; without it no
		// frame has known credentials.
		int on = 1;
		setsockopt(h->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
	}
	h->opens++;
	return h->fd;
}

// The socket itself stays blocking: receives pass MSG_DONTWAIT (the core
// reads until nothing is pending), and a blocking send is what lets the send
// timeout below bound a unicast to a full queue instead of failing at once.
int nl_config(msg_context *, int sock)
{
	return fcntl(sock, F_SETFD, FD_CLOEXEC) < 0 ? -1 : 0;
}

// Makes room for at least `bytes` of queued frames; a larger system default is kept.
int nl_config_buffer(msg_context *, int sock, int bytes)
{
	int have = 0;
	socklen_t len = sizeof(have);
	if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &have, &len) < 0)
		return -1;
	// The kernel reports twice what was asked for, to cover its own overhead.
	if (have / 2 >= bytes)
		return 0;
	return setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) < 0 ? -1 : 0;
}

// A unicast to a handler whose queue is full waits at most `ms` milliseconds,
// then fails, so a stuck member cannot hold a sender.
int nl_config_timeout(msg_context *, int sock, int ms)
{
	timeval tv{};
	tv.tv_sec = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0 ? -1 : 0;
}

int nl_bind(msg_context *, int sock, uint32_t id, uint32_t groups)
{
	sockaddr_nl addr{};
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = id;
	addr.nl_groups = groups;
	return bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ? -1 : 0;
}

int nl_send(msg_context *ctx, int sock, const void *frame, uint32_t size, uint32_t target,
	    uint32_t groups, uint32_t source)
{
	msg_envelope env{};
	env.len = size;
	env.type = MSG_NETLINK_TYPE;
	env.pid = source;
	sockaddr_nl addr{};
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = target;
	addr.nl_groups = groups;
	iovec iov[2] = {{&env, sizeof(env)}, {const_cast<void *>(frame), size}};
	msghdr msg{};
	msg.msg_name = &addr;
	msg.msg_namelen = sizeof(addr);
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	// A copy for oneself never waits for room: the send holds lock A, and
	// the thread that would empty the queue needs lock A to get on. Nor does
	// an event list to one handler (a hello's answer): the core sends it
	// again later, and meanwhile this handler goes on reading its own queue,
	// which is what lets a burst of joins drain.
	bool list_reply = !groups && static_cast<const msg_frame *>(frame)->event == SYS_EVENT_LIST;
	int flags = (target == ctx->id && !groups) || list_reply ? MSG_DONTWAIT : 0;
	ssize_t n;
	do
		n = sendmsg(sock, &msg, flags);
	while (n < 0 && errno == EINTR);
	if (n >= 0)
		return 0;
	// A unicast the full queue did not take (in time): the core may send
	// it again later.
	if (!groups && (errno == EAGAIN || errno == EWOULDBLOCK))
		return MSG_SEND_FULL;
	// On the user-space unit a group send also goes to port 0, which nobody
	// holds there: the listeners have their copies all the same.
	if (groups && errno == ECONNREFUSED && owner(ctx)->unit == unit_usersock)
		return 0;
	// A unicast nobody holds the port for: that handler is gone.
	if (!groups && errno == ECONNREFUSED)
		return MSG_SEND_GONE;
	return -1;
}

// The credentials of a received message, when it carries them.
bool take_sender(msghdr *msg, vela_sender *out)
{
	if (msg->msg_flags & MSG_CTRUNC)
		return false;
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
		    c->cmsg_len < CMSG_LEN(sizeof(ucred)))
			continue;
		ucred cred;
		memcpy(&cred, CMSG_DATA(c), sizeof(cred));
		out->pid = cred.pid;
		out->uid = cred.uid;
		out->gid = cred.gid;
		return true;
	}
	return false;
}

int nl_receive(msg_context *ctx, int sock, void *buf, uint32_t size, uint32_t *size_out,
	       uint32_t *sender_out)
{
	msg_envelope env{};
	sockaddr_nl addr{};
	iovec iov[2] = {{&env, sizeof(env)}, {buf, size}};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
	msghdr msg{};
	msg.msg_name = &addr;
	msg.msg_namelen = sizeof(addr);
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	vela_handler *h = owner(ctx);
	h->sender_known = false;
	ssize_t n;
	do
		n = recvmsg(sock, &msg, MSG_DONTWAIT);
	while (n < 0 && errno == EINTR);
	// Frames were dropped at a full queue; what is queued is still there.
	if (n < 0 && errno == ENOBUFS)
		return MSG_RECV_LOST;
	if (n < 0)
		return -1;
	if (size_t(n) < sizeof(env) || (msg.msg_flags & MSG_TRUNC) ||
	    msg.msg_namelen < sizeof(addr) || env.len > size_t(n) - sizeof(env))
		return -1;
	h->sender_known = take_sender(&msg, &h->sender);
	*size_out = env.len;
	// The port the kernel saw the frame come from, not the id the frame
	// claims: a member cannot speak, subscribe or say goodbye for another.
	*sender_out = addr.nl_pid;
	return 0;
}

void nl_close(msg_context *ctx, int)
{
	vela_handler *h = owner(ctx);
	if (h->opens > 0 && --h->opens == 0) {
		close(h->fd);
		h->fd = -1;
	}
}

int lock_init(msg_lock *lock)
{
	if (!lock)
		return -1;
	return pthread_mutex_init(as_mutex(lock), nullptr) ? -1 : 0;
}

int lock_destroy(msg_lock *lock)
{
	if (!lock)
		return -1;
	return pthread_mutex_destroy(as_mutex(lock)) ? -1 : 0;
}

void lock(msg_lock *lock)
{
	pthread_mutex_lock(as_mutex(lock));
}

void unlock(msg_lock *lock)
{
	pthread_mutex_unlock(as_mutex(lock));
}

void *zalloc(size_t size)
{
	return calloc(1, size);
}

void release(void *p)
{
	free(p);
}

int invoke(msg_context *ctx, msg_fn cb, const void *data, uint16_t len, uint32_t sender)
{
	vela_handler *h = owner(ctx);
	uint16_t outer = h->current_event;
	h->current_event = msg_core_current_frame(ctx)->event;
	int rc = reinterpret_cast<vela_event_cb>(cb)(h, data, len, sender);
	h->current_event = outer;
	return rc;
}

void note(msg_context *ctx, const char *text, uint32_t id)
{
	printf("vela %u: %s (handler %u)\n", ctx->id, text, id);
}

timespec monotonic_now()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts;
}

uint32_t now_ms(msg_context *)
{
	timespec ts = monotonic_now();
	return uint32_t(ts.tv_sec) * 1000u + uint32_t(ts.tv_nsec / 1000000);
}

bool before(const timespec &a, const timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec after_ms(uint32_t ms)
{
	timespec ts = monotonic_now();
	ts.tv_sec += time_t(ms / 1000);
	ts.tv_nsec += long(ms % 1000) * 1000000L;
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	return ts;
}

// The repairs run here only while the socket is quiet: with frames
// queued, the receive that reads them runs the repair once they are read
// (or asks for this wake again).
void *waker_main(void *arg)
{
	auto *h = static_cast<vela_handler *>(arg);
	pthread_mutex_lock(&h->wake_mutex);
	while (!h->waker_stop) {
		if (!h->wake_armed) {
			pthread_cond_wait(&h->wake_cond, &h->wake_mutex);
			continue;
		}
		if (before(monotonic_now(), h->wake_at)) {
			pthread_cond_timedwait(&h->wake_cond, &h->wake_mutex, &h->wake_at);
			continue;
		}
		h->wake_armed = false;
		pthread_mutex_unlock(&h->wake_mutex);
		pollfd p{h->fd, POLLIN, 0};
		uint32_t left = poll(&p, 1, 0) > 0 ? 0 : msg_core_repair(h->core);
		pthread_mutex_lock(&h->wake_mutex);
		if (left && (!h->wake_armed || before(after_ms(left), h->wake_at))) {
			h->wake_at = after_ms(left);
			h->wake_armed = true;
		}
	}
	pthread_mutex_unlock(&h->wake_mutex);
	return nullptr;
}

bool start_waker(vela_handler *h)
{
	pthread_attr_t attr;
	if (pthread_attr_init(&attr))
		return false;
	pthread_attr_setstacksize(&attr, 64 * 1024 < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : 64 * 1024);
	// Signals stay with the application's threads.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	bool ok = pthread_create(&h->waker, &attr, waker_main, h) == 0;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	pthread_attr_destroy(&attr);
	return ok;
}

void wake(msg_context *ctx, uint32_t ms)
{
	vela_handler *h = owner(ctx);
	timespec at = after_ms(ms);
	pthread_mutex_lock(&h->wake_mutex);
	if (!h->wake_armed || before(at, h->wake_at)) {
		h->wake_at = at;
		h->wake_armed = true;
	}
	// Without the thread the next receive still runs what is due.
	if (!h->waker_started)
		h->waker_started = start_waker(h);
	pthread_cond_signal(&h->wake_cond);
	pthread_mutex_unlock(&h->wake_mutex);
}

void stop_waker(vela_handler *h)
{
	pthread_mutex_lock(&h->wake_mutex);
	h->waker_stop = true;
	pthread_cond_signal(&h->wake_cond);
	bool started = h->waker_started;
	pthread_mutex_unlock(&h->wake_mutex);
	if (started)
		pthread_join(h->waker, nullptr);
}

const platform_ops netlink_ops = {
	nl_open,   nl_config,    nl_config_buffer, nl_config_timeout, nl_bind,
	nl_send,   nl_receive,   nl_close,         lock_init,         lock_destroy,
	lock,      unlock,       zalloc,           release,           invoke,
	note,      now_ms,       wake,
};

// Ids are 16 bits on the wire: a wider one would reach another event.
bool refused(uint32_t event)
{
	return event > 0xFFFF || msg_event_refused(event);
}

bool receiving_here(vela_handler *h)
{
	return h->receiving.load() && pthread_equal(h->receiver, pthread_self());
}

} // namespace

extern "C" {

VELA_API vela_handler *vela_create_handler(uint32_t id)
{
	int unit = unit_from_environment();
	// Id 0 is the kernel's; netlink would bind a user socket asked for port 0
	// to some other free port, and the id would no longer name the handler.
	if (unit < 0 || id == 0) {
		errno = EINVAL;
		return nullptr;
	}
	auto *h = static_cast<vela_handler *>(calloc(1, sizeof(vela_handler)));
	if (!h)
		return nullptr;
	h->unit = unit;
	h->fd = -1;
	new (&h->receiving) std::atomic<bool>(false);
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
	int rc = pthread_mutex_init(&h->receive_mutex, &attr);
	pthread_mutexattr_destroy(&attr);
	if (rc) {
		free(h);
		errno = rc;
		return nullptr;
	}
	pthread_condattr_t cattr;
	pthread_condattr_init(&cattr);
	pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
	pthread_mutex_init(&h->wake_mutex, nullptr);
	pthread_cond_init(&h->wake_cond, &cattr);
	pthread_condattr_destroy(&cattr);
	h->core = msg_core_create(&netlink_ops, h, id, nullptr);
	if (!h->core) {
		int saved = errno;
		pthread_cond_destroy(&h->wake_cond);
		pthread_mutex_destroy(&h->wake_mutex);
		pthread_mutex_destroy(&h->receive_mutex);
		free(h);
		errno = saved;
		return nullptr;
	}
	return h;
}

VELA_API void vela_destroy_handler(vela_handler *h)
{
	if (!h)
		return;
	stop_waker(h);
	msg_core_destroy(h->core, nullptr);
	pthread_cond_destroy(&h->wake_cond);
	pthread_mutex_destroy(&h->wake_mutex);
	pthread_mutex_destroy(&h->receive_mutex);
	free(h);
}

VELA_API int vela_attach_event(vela_handler *h, uint32_t event, vela_event_cb cb)
{
	if (!h || !cb)
		return MSG_ERR_ARG;
	if (refused(event))
		return MSG_ERR_REFUSED;
	return msg_core_attach(h->core, event, reinterpret_cast<msg_fn>(cb));
}

VELA_API int vela_detach_event(vela_handler *h, uint32_t event, vela_event_cb cb)
{
	if (!h || !cb)
		return MSG_ERR_ARG;
	if (refused(event))
		return MSG_ERR_REFUSED;
	return msg_core_detach(h->core, event, reinterpret_cast<msg_fn>(cb), !receiving_here(h));
}

VELA_API int vela_get_sockfd(vela_handler *h)
{
	return h ? h->core->sock0 : -1;
}

VELA_API int vela_receive(vela_handler *h)
{
	if (!h)
		return -1;
	if (pthread_mutex_lock(&h->receive_mutex))
		return -1;
	h->receiver = pthread_self();
	h->receiving = true;
	int rc = msg_core_recv(h->core);
	h->receiving = false;
	pthread_mutex_unlock(&h->receive_mutex);
	return rc == MSG_ERR_NOTHING ? 0 : rc;
}

VELA_API int vela_send(vela_handler *h, uint32_t event, const void *data, uint32_t len)
{
	if (!h || refused(event))
		return MSG_ERR_REFUSED;
	return msg_core_send(h->core, event, data, len);
}

VELA_API int vela_sendto(vela_handler *h, uint32_t event, const void *data, uint32_t len,
			 uint32_t target)
{
	if (!h || refused(event))
		return MSG_ERR_REFUSED;
	return msg_core_sendto(h->core, event, data, len, target);
}

VELA_API uint32_t vela_handler_id(const vela_handler *h)
{
	return h ? h->core->id : 0;
}

VELA_API uint16_t vela_current_event(const vela_handler *h)
{
	return h ? h->current_event : 0;
}

VELA_API int vela_current_sender(const vela_handler *h, vela_sender *out)
{
	if (!h || !out || !h->receiving.load() || !pthread_equal(h->receiver, pthread_self()) ||
	    !h->current_event || !h->sender_known)
		return -1;
	*out = h->sender;
	return 0;
}

VELA_API uint32_t vela_subscriber_ids(vela_handler *h, uint32_t *ids, uint32_t max)
{
	return h ? msg_core_subscriber_ids(h->core, ids, max) : 0;
}

VELA_API int vela_subscriber_events(vela_handler *h, uint32_t id, uint32_t *events, uint32_t max)
{
	return h ? msg_core_subscriber_events(h->core, id, events, max) : -1;
}

} // extern "C"
