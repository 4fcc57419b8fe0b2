/* Event loop over socket descriptors and timers, and small socket helpers.
 *
 * One loop runs on one thread; registration and removal may come from any
 * thread. Callbacks run on the loop thread with the loop's recursive mutex
 * held, so they may add and remove registrations of the same loop. Removal
 * only marks a record; the loop thread frees it on its next walk. */
#ifndef PLINTH_INET_H
#define PLINTH_INET_H

#include <pthread.h>
#include <stdint.h>
#include <sys/select.h>

#include <plinth/list.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONCE 1

typedef void (*inet_socket_cb)(int fd);
/* Gets the highest descriptor so far, returns the new highest. */
typedef int (*inet_fdset_hook)(int highest, fd_set *read_set, fd_set *write_set);
typedef void (*inet_post_hook)(fd_set *read_set);
typedef void (*inet_timer_cb)(void *arg);

/* A loop context. Never freed; its wake-up socket file stays in /tmp. */
struct inet_handler {
	struct list_link sock_list;  /* struct inet_socket, newest first */
	struct list_link timer_list; /* struct inet_timer, newest first */
	int initialized;
	int running;
	pthread_mutex_t mutex; /* recursive; guards both lists and their records */
	pthread_mutexattr_t mutex_attr;
	int timer_triger_fd; /* wake-up socket, -1 when none */
	char triger_path[64];
	char name[20]; /* loop thread name, at most 16 bytes used */
};

struct inet_socket {
	struct list_link link;
	int id;
	int fd; /* -1 once removed */
	inet_socket_cb callback; /* NULL once removed */
	inet_fdset_hook fdset_hook;
	inet_post_hook post_hook;
};

struct inet_timer {
	struct list_link link;
	int id;
	int mode; /* INET_TIMER_PERIODIC or INET_TIMER_ONCE */
	uint64_t interval_ms;
	uint64_t expire_us; /* tuvo_get_us() clock */
	inet_timer_cb callback; /* NULL once removed */
	void *arg;
};

/* The process-wide loop: the calls below without _core, each as its _core
 * counterpart on that loop.
 * inet_init: creates it once (name: its thread's name, NULL for
 * "inet_loop"); 0 when created or already there, -1 when creation failed
 * (a later call tries again). Takes no lock: call it before other threads
 * use the loop.
 * inet_start_loop: runs the loop on the calling thread until it is stopped;
 * 0 at once without a successful inet_init. */
PLINTH_API int inet_init(int unused, const char *name);
PLINTH_API int inet_start_loop(void);
PLINTH_API int inet_add_socket(int fd, inet_socket_cb callback, inet_fdset_hook fdset_hook,
			       inet_post_hook post_hook);
PLINTH_API int inet_del_socket(int id);
PLINTH_API int inet_add_timer(inet_timer_cb callback, void *arg, unsigned int seconds, int mode);
PLINTH_API int inet_add_high_precision_timer(inet_timer_cb callback, void *arg, uint64_t ms,
					     int mode);
PLINTH_API int inet_del_timer(int id);

/* Loops of their own, each run on a thread of the caller's. The add and
 * delete calls may come from any thread, callbacks included; they take the
 * loop's mutex, so from another thread they wait while a callback runs. */

/* A new loop (name as for inet_init), with its wake-up socket bound under
 * /tmp; NULL when memory, the mutex or the socket cannot be had. Never freed. */
PLINTH_API struct inet_handler *inet_init_core(int unused, const char *name);
/* Runs the loop on the calling thread: waits in select for its descriptors
 * and its next timer, then runs the callbacks of ready descriptors and due
 * timers, in that order, with the loop's mutex held. Returns 0 once it finds
 * itself stopped at the end of a pass (at once for NULL). */
PLINTH_API int inet_start_loop_core(struct inet_handler *h);
/* Asks the loop to end after the pass in progress; sends no wake-up, so a
 * loop waiting in select ends when its wait does. */
PLINTH_API void inet_stop_loop_core(struct inet_handler *h);
/* Watches fd (>= 0, not yet watched by this loop) for reading; fdset_hook,
 * if given, may add further descriptors to the sets before each wait, and
 * post_hook sees the read set after each wait. callback(fd) runs when fd
 * (or a descriptor the hook added) is ready. A new id, or -1 (NULL loop or callback, fd negative or already
 * watched, no memory). */
PLINTH_API int inet_add_socket_core(struct inet_handler *h, int fd, inet_socket_cb callback,
				    inet_fdset_hook fdset_hook, inet_post_hook post_hook);
/* Stops watching: 0 when the id was found (also when it is already being
 * removed), else -1. The callback is not called again once this returns;
 * the descriptor is the caller's to close. */
PLINTH_API int inet_del_socket_core(struct inet_handler *h, int id);
/* A timer of ms milliseconds (not 0) on the monotonic clock:
 * INET_TIMER_ONCE fires once, INET_TIMER_PERIODIC every ms in the phase of
 * its first expiry (one that fell k periods behind is called k + 1 times at
 * once). Timers due in the same pass fire newest first. Wakes the loop so
 * a shorter wait takes effect. A new id, unique among the loop's timers, or
 * -1 (NULL loop or callback, ms 0, another mode, no memory). */
PLINTH_API int inet_add_high_precision_timer_core(struct inet_handler *h, inet_timer_cb callback,
						  void *arg, uint64_t ms, int mode);
/* The same with whole seconds. */
PLINTH_API int inet_add_timer_core(struct inet_handler *h, inet_timer_cb callback, void *arg,
				   unsigned int seconds, int mode);
/* Cancels the timer: 0 when the id was found, else -1. Its callback is not
 * called again once this returns; arg is the caller's. */
PLINTH_API int inet_del_timer_core(struct inet_handler *h, int id);

/* printf to standard output, prefixed with the function and line. */
PLINTH_API int inetd_debug(const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* Adds fd to set when it is above 0 and fits a select set; returns the
 * larger of fd and highest, or highest when fd was not added. */
PLINTH_API int sock_fd_add(int fd, int highest, fd_set *set);

/* Socket helpers. Addresses for sock_create_* and sock_addr_get are in host
 * order, those for the multicast calls in network order; ports and the
 * packet protocol in host order. None blocks beyond its system call.
 * The setters return the system call's result (0, or -1 with errno). */

/* An AF_INET datagram (udp) or stream (tcp) socket, bound to addr:port when
 * port is not 0 (addr 0: every local address); -1 on failure, with nothing
 * left open. */
PLINTH_API int sock_create_udp(uint32_t addr, uint16_t port);
PLINTH_API int sock_create_tcp(uint32_t addr, uint16_t port);
/* Non-blocking or blocking mode (FIONBIO). */
PLINTH_API int sock_non_block(int fd);
PLINTH_API int sock_block(int fd);
/* SO_BROADCAST on. */
PLINTH_API int sock_broad_cast(int fd);
/* The bound port (65535 when getsockname fails) and address (-1, all bits
 * set, when it fails); both failure values can also be real answers. */
PLINTH_API int sock_port_get(int fd);
PLINTH_API int sock_addr_get(int fd);
/* Joins or leaves a multicast group on the interface address. */
PLINTH_API int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr);
PLINTH_API int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr);
/* The interface for outgoing multicast, and its TTL (only the low byte counts). */
PLINTH_API int sock_mcast_if(int fd, uint32_t if_addr);
PLINTH_API int sock_mcast_ttl(int fd, int ttl);
/* Binds a packet socket to the interface for protocol: 0 or -1. */
PLINTH_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);
/* A packet socket for protocol, bound to the interface: the socket, or -1
 * (unknown interface, no right to open one), with nothing left open. */
PLINTH_API int sock_create_raw(uint16_t protocol, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
