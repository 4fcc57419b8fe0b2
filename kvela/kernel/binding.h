/* Shared inside kvela.ko: the netlink binding and the lock of the API. */
#ifndef KVELA_BINDING_H
#define KVELA_BINDING_H

#include <kvela/handler.h>

/* The one socket token: all three sockets of the kernel handler are it. */
#define KVELA_SOCK 1

extern const struct platform_ops kvela_ops;
extern struct msg_registry kvela_registry;

/*
 * The API lock serialises every use of the kernel handler: the exported
 * functions and the dispatch of incoming frames. It is recursive for its
 * holder, because a send to port 0 enters the input function inside the
 * send, and callbacks run under it and may call the API again.
 */
void kvela_api_lock(void);
void kvela_api_unlock(void);

/* The kernel handler, or NULL; call with the API lock held. */
struct msg_context *kvela_ctx(void);

/* Runs the kernel handler's receive loop on the pending frame. */
extern int (*kvela_recv_hook)(int sock);

/* Releases the netlink socket if it exists. */
void kvela_release_socket(void);

/* Forgets the subscriber entries of user ports as netlink releases them.
 * The second is called without the API lock: it waits for the work. */
int kvela_watch_releases(void);
void kvela_unwatch_releases(void);

#endif
