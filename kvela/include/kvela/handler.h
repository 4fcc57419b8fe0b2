/* The handler core: one member of the message network with its event table,
 * the subscriptions it learnt from the others, and the send and receive paths.
 * Compiled unchanged into the kernel module and into libvela. */
#ifndef KVELA_HANDLER_H
#define KVELA_HANDLER_H

#include <kvela/frame.h>
#include <kvela/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the core. */
#define MSG_ERR_REFUSED -1	/* API guard, or a send failed in the platform layer */
#define MSG_ERR_ARG -2		/* missing argument, or a broadcast of an id above 32 */
#define MSG_ERR_EXISTS -3	/* this callback is already attached to the event */
#define MSG_ERR_NOMEM -4
#define MSG_ERR_NOTHING -6	/* nothing received */
#define MSG_ERR_SIZE -7		/* payload too large, or size and frame disagree */
#define MSG_ERR_FRAME -8	/* bad magic or version, or an id 0 in an event list */
#define MSG_ERR_CHECK -9	/* check value mismatch */
#define MSG_ERR_SYSTEM_ID -12	/* ids 1 to 32 change only before socket 0 opens */

#define MSG_EVENT_BUCKETS 127
/* An event list must fit one frame. */
#define MSG_MAX_EVENTS (MSG_MAX_PAYLOAD / 4)
#define MSG_RECV_BATCH 20
/* Other handlers whose event lists one handler keeps. A list from one more is
 * not kept, and the platform's note says so once until there is room again. */
#define MSG_MAX_SUBSCRIBERS 256

/* Handlers whose event-list reply found their queue full, kept for a retry;
 * with more, the own list is broadcast instead. */
#define MSG_REPAIR_OWED 32

/* What a handler still has to do after it lost frames about the membership:
 * all under lock_a. */
struct msg_repair {
	uint32_t owed[MSG_REPAIR_OWED];	/* reply the event list to these */
	uint32_t owed_count;
	uint32_t owed_rounds;		/* rounds in which some reply failed again */
	int work;			/* REPAIR_ASK | REPAIR_TELL | REPAIR_TRAIL (handler.c) */
	int trail;			/* rounds still to follow the last loss */
	int scheduled;			/* `due` is set */
	uint32_t due;			/* now_ms of the next round */
	uint32_t gap;			/* pause after a round, doubled each time; 0: fresh */
	uint32_t last;			/* now_ms of the last round */
};

enum msg_socket {
	MSG_SOCK_MAIN,	/* receive, unicast to others, broadcasts */
	MSG_SOCK_SELF,	/* delivery to oneself */
	MSG_SOCK_LOG,	/* the send-if-subscribed path */
};

struct msg_context;

/* The payload is valid only during the call; the result is not used. */
typedef int (*msg_callback)(struct msg_context *ctx, const void *data, uint16_t len,
			    uint32_t sender);

struct msg_event_entry {
	struct msg_event_entry *next;
	uint32_t event;
	int32_t in_use;		/* > 0 while its callback runs */
	int detached;		/* freed by the dispatcher when in_use drops to 0 */
	msg_fn cb;
};

struct msg_event_table {
	struct msg_event_entry *bucket[MSG_EVENT_BUCKETS];
	uint32_t count;
};

struct msg_subscriber {
	struct msg_subscriber *next;
	uint32_t id;
	uint32_t *events;
	uint32_t count;
};

struct msg_context {
	int sock0;			/* -1 when not open */
	int sock1;
	uint32_t id;			/* also the netlink port id */
	uint32_t groups;		/* bit (e - 1) for attached events e of 1 to 32 */
	uint32_t recv_buf[MSG_FRAME_MAX / 4];	/* receiving thread only */
	/* lock_a guards events, subscribers and send_a */
	struct msg_event_table *events;
	struct msg_subscriber *subscribers;
	struct msg_lock lock_a;
	uint32_t send_a[MSG_FRAME_MAX / 4];
	int sock2;
	/* lock_b guards send_b; taken before lock_a */
	struct msg_lock lock_b;
	uint32_t send_b[MSG_FRAME_MAX / 4];

	uint32_t subscriber_count;	/* under lock_a */
	int table_full_noted;		/* under lock_a */
	struct msg_repair repair;	/* under lock_a */

	const struct platform_ops *ops;
	void *owner;			/* the binding's own state */
	struct msg_context *registry_next;
	int registered;
	int locks_ready;		/* bit 0: lock_a, bit 1: lock_b */
};

/* Contexts by id, at most one per id; no lock of its own. */
struct msg_registry {
	struct msg_context *first;
};

/* NULL on failure. With a registry, the new context is entered unless one
 * with the same id is there already. */
struct msg_context *msg_core_create(const struct platform_ops *ops, void *owner, uint32_t id,
				    struct msg_registry *registry);
/* Says goodbye, closes the sockets and frees everything. */
void msg_core_destroy(struct msg_context *ctx, struct msg_registry *registry);
struct msg_context *msg_registry_find(struct msg_registry *registry, uint32_t id);

int msg_core_attach(struct msg_context *ctx, uint32_t event, msg_fn cb);
/* A detach normally waits until the entry's running callbacks have returned.
 * With may_wait 0 (a callback detaching from inside the dispatch of the same
 * context, where waiting would never end) a running entry is only marked and
 * the dispatcher frees it when its callback returns. */
int msg_core_detach(struct msg_context *ctx, uint32_t event, msg_fn cb, int may_wait);
int msg_core_announce(struct msg_context *ctx);

int msg_core_broadcast(struct msg_context *ctx, uint32_t event, const void *data, size_t len);
int msg_core_send_one(struct msg_context *ctx, enum msg_socket sock, uint32_t event,
		      const void *data, size_t len, uint32_t target);
/* To oneself first when attached, then to every subscriber of the event. */
int msg_core_send(struct msg_context *ctx, uint32_t event, const void *data, size_t len);
/* To one handler; ids above 20480 only to oneself. */
int msg_core_sendto(struct msg_context *ctx, uint32_t event, const void *data, size_t len,
		    uint32_t target);
/* To `target`, but only when some handler subscribes to the event. */
int msg_core_send_if_subscribed(struct msg_context *ctx, enum msg_socket sock, uint32_t event,
				const void *data, size_t len, uint32_t target);

int msg_core_recv_one(struct msg_context *ctx);
/* Up to MSG_RECV_BATCH frames; the result of the last receive. Once the
 * queue is empty, runs the membership repair that is due (msg_core_repair)
 * and asks the platform to wake it for what is left. */
int msg_core_recv(struct msg_context *ctx);

/* After frames about the membership were lost (an overflowed receive queue,
 * an event-list reply that a full queue refused): asks everyone again with a
 * hello and tells everyone the own list, or retries the replies, paced with
 * a pause that doubles after each round. Runs what is due; returns the
 * milliseconds until the next round, or 0 when nothing is left. */
uint32_t msg_core_repair(struct msg_context *ctx);

/* Drops the event list of handler `id`, whose port was released; 0, or -1
 * when none was kept. A handler that comes back says hello and sends its
 * list again. */
int msg_core_forget(struct msg_context *ctx, uint32_t id);

/* 1 when an entry for the event is attached. */
int msg_core_has_event(struct msg_context *ctx, uint32_t event);
/* Copies up to `max` subscriber ids; returns how many there are. */
uint32_t msg_core_subscriber_ids(struct msg_context *ctx, uint32_t *ids, uint32_t max);
/* Copies up to `max` events of one subscriber; returns its count, or -1 when unknown. */
int msg_core_subscriber_events(struct msg_context *ctx, uint32_t id, uint32_t *events,
			       uint32_t max);

/* The frame whose callbacks are running (valid inside a callback only). */
static inline const struct msg_frame *msg_core_current_frame(const struct msg_context *ctx)
{
	return (const struct msg_frame *)ctx->recv_buf;
}

#ifdef __cplusplus
}
#endif

#endif
