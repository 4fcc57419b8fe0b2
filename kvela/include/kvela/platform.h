/* The platform operations: the handler core's only way to sockets, locks,
 * memory and callbacks. The kernel module and libvela each supply a table. */
#ifndef KVELA_PLATFORM_H
#define KVELA_PLATFORM_H

#include <kvela/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msg_context;

/* Storage for one lock. The kernel binding uses only `word`; user space keeps
 * a pthread mutex in `space`. */
struct msg_lock {
	union {
		uint32_t word;
		uint64_t space[8];
		void *align;
	} u;
};

/* Any callback, as stored by the core; `invoke` turns it back into its type. */
typedef void (*msg_fn)(void);

/* Every socket operation gets the context that owns the socket, so a binding
 * can keep its own state in ctx->owner. Results: 0 (or a socket for
 * open_socket) on success, -1 on failure. */

/* What send returns for a unicast that nobody holds the target port for: the
 * core then forgets that handler's event list. Any other failure is -1. */
#define MSG_SEND_GONE -2
/* What send returns for a unicast that the target's full queue did not take
 * (in time); what receive returns when the queue overflowed and frames were
 * lost before those still queued (nothing copied: call again). */
#define MSG_SEND_FULL -3
#define MSG_RECV_LOST -3
struct platform_ops {
	/* 1 */ int (*open_socket)(struct msg_context *ctx);
	/* 2 */ int (*config_socket)(struct msg_context *ctx, int sock);
	/* 3 */ int (*config_socket_buffer)(struct msg_context *ctx, int sock, int bytes);
	/* 4 */ int (*config_socket_timeout)(struct msg_context *ctx, int sock, int value);
	/* 5 */ int (*bind_socket)(struct msg_context *ctx, int sock, uint32_t id, uint32_t groups);
	/* 6 */ int (*send)(struct msg_context *ctx, int sock, const void *frame, uint32_t size,
			    uint32_t target, uint32_t groups, uint32_t source);
	/* 7: copies one pending frame; -1 when none is pending or it was dropped */
	int (*receive)(struct msg_context *ctx, int sock, void *buf, uint32_t size,
		       uint32_t *size_out, uint32_t *sender_out);
	/* 8 */ void (*close_socket)(struct msg_context *ctx, int sock);
	/* 9: -1 for a NULL lock */ int (*lock_init)(struct msg_lock *lock);
	/* 10 */ int (*lock_destroy)(struct msg_lock *lock);
	/* 11 */ void (*lock)(struct msg_lock *lock);
	/* 12 */ void (*unlock)(struct msg_lock *lock);
	/* Zeroed memory, or NULL. Contexts are about 25 KiB. */
	void *(*zalloc)(size_t size);
	void (*free)(void *p);
	/* Runs an attached callback. NULL: callbacks are msg_callback (kvela/handler.h). */
	int (*invoke)(struct msg_context *ctx, msg_fn cb, const void *data, uint16_t len,
		      uint32_t sender);
	/* One diagnostic line about handler `id`; may be NULL. */
	void (*note)(struct msg_context *ctx, const char *text, uint32_t id);
	/* Milliseconds of a monotonic clock (they may wrap). NULL: repairs of
	 * the membership run at the next receive, without pacing. */
	uint32_t (*now_ms)(struct msg_context *ctx);
	/* Asks for a call of msg_core_repair in about `ms`, even when nothing
	 * arrives meanwhile; called without the core's locks. May be NULL:
	 * the next receive runs what is due. */
	void (*wake)(struct msg_context *ctx, uint32_t ms);
};

#ifdef __cplusplus
}
#endif

#endif
