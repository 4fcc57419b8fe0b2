/* SPDX-License-Identifier: GPL-2.0 */
/* Shared inside kvela.ko: the netlink binding and its dispatch lock. */
#ifndef KVELA_BINDING_H
#define KVELA_BINDING_H

#include <linux/types.h>
#include <kvela/handler.h>

/* The one socket token: all three sockets of the kernel handler are it. */
#define KVELA_SOCK 1

extern const struct platform_ops kvela_ops;
extern struct msg_registry kvela_registry;

/* The kernel handler, or NULL. */
struct msg_context *kvela_ctx(void);

/*
 * Incoming frames are dispatched one at a time by kvela's work item, under
 * the dispatch lock. Whoever must know that no callback runs (a detach that
 * waits for its callback, a module going away) takes it; the delivering task
 * itself, inside a callback, must not.
 */
void kvela_dispatch_lock(void);
void kvela_dispatch_unlock(void);
bool kvela_delivering(void);

/*
 * Before a kernel send to the kernel handler itself: waits a little while
 * the input queue is full, unless called from a callback.
 */
void kvela_wait_for_room(void);

/* Runs the kernel handler's receive loop on the pending frame. */
extern int (*kvela_recv_hook)(int sock);

/* Stops delivery and releases the netlink socket if it exists. */
void kvela_release_socket(void);
/* Why the socket could not be opened: a negative errno, or 0. */
int kvela_open_error(void);

/* Forgets the subscriber entries of user ports as netlink releases them. */
int kvela_watch_releases(void);
void kvela_unwatch_releases(void);

#endif
