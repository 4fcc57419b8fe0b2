/* The handler core: event table, subscriber list, system events, and the send
 * and receive paths, reaching the world only through ctx->ops. */
#include <kvela/handler.h>

#include "port.h"

/* Values of msg_event_entry.detached. */
#define ENTRY_LIVE 0
#define ENTRY_AWAITED 1	/* a detach waits for the callback and frees the entry */
#define ENTRY_ORPHAN 2	/* the dispatcher frees the entry when its callback returns */

#define MAX_EVENT_ID 0xFFFFu

/* Values of msg_repair.work. */
#define REPAIR_ASK 1	/* broadcasts were lost: ask everyone for their lists */
#define REPAIR_TELL 2	/* someone may lack the own list: broadcast it */

/* Pacing of the repair rounds, in milliseconds. */
#define REPAIR_FIRST_MS 20
#define REPAIR_FIRST_SPREAD_MS 480
#define REPAIR_GAP_MS 500
#define REPAIR_GAP_MAX_MS 8000
#define REPAIR_QUIET_MS 30000
/* Rounds with a failed reply before the own list is broadcast instead. */
#define REPAIR_OWED_ROUNDS 4
/* Rounds that follow a loss without one of their own: the kernel reports an
 * overflow once an episode, and a frame dropped as the queue drains can go
 * unreported, so after a loss the handler asks and tells twice more. */
#define REPAIR_TRAIL 4
#define REPAIR_TRAIL_ROUNDS 2

static int sys_hello(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender);
static int sys_list(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender);
static int sys_bye(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender);
static int send_reply(struct msg_context *ctx, uint32_t target);
static void owe(struct msg_context *ctx, uint32_t id);

static void lock_a(struct msg_context *ctx)
{
	ctx->ops->lock(&ctx->lock_a);
}

static void unlock_a(struct msg_context *ctx)
{
	ctx->ops->unlock(&ctx->lock_a);
}

static int sock_of(const struct msg_context *ctx, enum msg_socket which)
{
	switch (which) {
	case MSG_SOCK_SELF:
		return ctx->sock1;
	case MSG_SOCK_LOG:
		return ctx->sock2;
	default:
		return ctx->sock0;
	}
}

static uint8_t *payload_of(uint32_t *buf)
{
	return ((struct msg_frame *)buf)->payload;
}

/* Ids that differ by a multiple of MSG_EVENT_BUCKETS share a chain, so whoever walks it must still
   compare the event. */
static struct msg_event_entry **bucket_of(struct msg_context *ctx, uint32_t event)
{
	return &ctx->events->bucket[event % MSG_EVENT_BUCKETS];
}

static int subscriber_has(const struct msg_subscriber *s, uint32_t event)
{
	uint32_t i;

	for (i = 0; i < s->count; i++)
		if (s->events[i] == event)
			return 1;
	return 0;
}

/* Returns the pointer that leads to the entry rather than the entry itself, so head and middle are
   unlinked the same way. For an unknown id it is the null link at the end of the list. Call it
   under lock A and use the result before releasing it. */
static struct msg_subscriber **subscriber_link(struct msg_context *ctx, uint32_t id)
{
	struct msg_subscriber **link = &ctx->subscribers;

	while (*link && (*link)->id != id)
		link = &(*link)->next;
	return link;
}

static void subscriber_free(struct msg_context *ctx, struct msg_subscriber *s)
{
	ctx->ops->free(s->events);
	ctx->ops->free(s);
}

/* Under lock A: takes the entry at link out of the list; the caller frees it. */
static struct msg_subscriber *subscriber_unlink(struct msg_context *ctx,
						struct msg_subscriber **link)
{
	struct msg_subscriber *gone = *link;

	*link = gone->next;
	ctx->subscriber_count--;
	/* Room has been made, so the next time the table fills up sys_list may note it again. */
	ctx->table_full_noted = 0;
	return gone;
}

/* Under lock A. */
static struct msg_subscriber *subscriber_take(struct msg_context *ctx, uint32_t id)
{
	struct msg_subscriber **link = subscriber_link(ctx, id);

	return *link ? subscriber_unlink(ctx, link) : NULL;
}

/* Sends the frame in buf through the platform; a failure there is -1. A
 * unicast to a port nobody holds also costs its handler the entry: it left
 * without a goodbye, and would otherwise be kept for ever. a_held says
 * whether the caller holds lock A. */
static int platform_send_raw(struct msg_context *ctx, int sock, const uint32_t *buf, int size,
			     uint32_t target, uint32_t groups, int a_held)
{
	struct msg_subscriber *gone;
	int rc = ctx->ops->send(ctx, sock, buf, (uint32_t)size, target, groups, ctx->id);

	if (rc == MSG_SEND_GONE && !groups && target != ctx->id) {
		if (!a_held)
			lock_a(ctx);
		gone = subscriber_take(ctx, target);
		if (!a_held)
			unlock_a(ctx);
		if (gone)
			subscriber_free(ctx, gone);
	}
	return rc;
}

static int platform_send(struct msg_context *ctx, int sock, const uint32_t *buf, int size,
			 uint32_t target, uint32_t groups, int a_held)
{
	return platform_send_raw(ctx, sock, buf, size, target, groups, a_held) ?
		MSG_ERR_REFUSED : 0;
}

/* Under lock A: builds and sends a frame whose payload already sits in send_a. */
static int send_in_place(struct msg_context *ctx, uint32_t event, uint32_t count,
			 uint32_t target, uint32_t groups)
{
	/* The data pointer is the frame's own payload, which msg_frame_build recognises and does not
	   copy. */
	int size = msg_frame_build(ctx->send_a, sizeof(ctx->send_a), ctx->id, target,
				   (uint16_t)event, payload_of(ctx->send_a), count * 4);

	if (size < 0)
		return size;
	return platform_send(ctx, ctx->sock0, ctx->send_a, size, target, groups, 1);
}

/* Under lock A: writes the ids of live entries into send_a's payload. */
static uint32_t collect_ids(struct msg_context *ctx, uint32_t low, uint32_t high)
{
	uint32_t *ids = (uint32_t *)payload_of(ctx->send_a);
	struct msg_event_entry *e;
	uint32_t n = 0;
	int b;

	/* The n limit keeps the ids inside the payload. Detached entries may still be chained while
	   their callback runs, and must not be announced any more. */
	for (b = 0; b < MSG_EVENT_BUCKETS; b++)
		for (e = ctx->events->bucket[b]; e; e = e->next)
			if (e->detached == ENTRY_LIVE && e->event >= low && e->event <= high &&
			    n < MSG_MAX_EVENTS)
				ids[n++] = e->event;
	return n;
}

int msg_core_announce(struct msg_context *ctx)
{
	uint32_t n;
	int rc = 0;

	if (!ctx)
		return MSG_ERR_ARG;
	/* The list is collected straight into the frame, so no id array has to
	 * live on the stack; the lock is kept until it has left. */
	lock_a(ctx);
	n = collect_ids(ctx, 0, 0xFFFFFFFFu);
	/* An empty list is not sent, since sys_list refuses a payload shorter than one id. */
	if (n)
		rc = send_in_place(ctx, SYS_EVENT_LIST, n, 0, 1u << (SYS_EVENT_LIST - 1));
	unlock_a(ctx);
	return rc;
}

/* The event id also selects the multicast group, as bit event - 1 of a 32-bit mask: 3 gives 0x4
   and 32 gives 0x80000000. Hence the accepted range of 1 to 32. */
int msg_core_broadcast(struct msg_context *ctx, uint32_t event, const void *data, size_t len)
{
	int size, rc;

	if (!ctx || event < 1 || event > MSG_EVENT_SYSTEM_LAST)
		return MSG_ERR_ARG;
	if (len > MSG_MAX_PAYLOAD)
		return MSG_ERR_SIZE;
	lock_a(ctx);
	size = msg_frame_build(ctx->send_a, sizeof(ctx->send_a), ctx->id, 0, (uint16_t)event,
			       data, len);
	rc = size < 0 ? size :
		platform_send(ctx, ctx->sock0, ctx->send_a, size, 0, 1u << (event - 1), 1);
	unlock_a(ctx);
	return rc;
}

/* The checks every send path makes before it touches a buffer. */
static int send_args_check(const struct msg_context *ctx, uint32_t event, size_t len)
{
	if (!ctx)
		return MSG_ERR_ARG;
	if (event > MAX_EVENT_ID)
		return MSG_ERR_REFUSED;
	if (len > MSG_MAX_PAYLOAD)
		return MSG_ERR_SIZE;
	return 0;
}

/* Lock A is held from building to sending because send_a is shared by the send paths that run
   under it. Takes the lock itself, so it must not be called with it held. */
int msg_core_send_one(struct msg_context *ctx, enum msg_socket sock, uint32_t event,
		      const void *data, size_t len, uint32_t target)
{
	int size, rc;

	rc = send_args_check(ctx, event, len);
	if (rc)
		return rc;
	lock_a(ctx);
	size = msg_frame_build(ctx->send_a, sizeof(ctx->send_a), ctx->id, target,
			       (uint16_t)event, data, len);
	rc = size < 0 ? size :
		platform_send(ctx, sock_of(ctx, sock), ctx->send_a, size, target, 0, 1);
	unlock_a(ctx);
	return rc;
}

/* Delivers first to this handler, if it has the event attached, then to each subscriber that
   listed it. A failure of the own copy ends the call before any subscriber is served. Events above
   MSG_EVENT_RESERVED_LAST stop after the own copy. */
int msg_core_send(struct msg_context *ctx, uint32_t event, const void *data, size_t len)
{
	struct msg_subscriber *s, **link, *gone = NULL;
	int size = 0, rc, sent;

	rc = send_args_check(ctx, event, len);
	if (rc)
		return rc;
	/* The build in the loop below is not tested for failure, so missing data has to be refused
	   here, as send_args_check does for oversized data. */
	if (!data && len)
		return MSG_ERR_ARG;
	if (msg_core_has_event(ctx, event) &&
	    msg_core_send_one(ctx, MSG_SOCK_SELF, event, data, len, ctx->id))
		return MSG_ERR_REFUSED;
	if (event > MSG_EVENT_RESERVED_LAST)
		return 0;

	lock_a(ctx);
	for (link = &ctx->subscribers; (s = *link);) {
		if (!subscriber_has(s, event)) {
			link = &s->next;
			continue;
		}
		/* Zero means no frame has been built yet; a built one has at least 24 bytes. Later
		   subscribers get the same frame with only target and check value changed, which saves
		   copying the payload again. */
		if (!size)
			size = msg_frame_build(ctx->send_a, sizeof(ctx->send_a), ctx->id, s->id,
					       (uint16_t)event, data, len);
		else
			msg_frame_retarget(ctx->send_a, s->id);
		/* One subscriber that went away without a goodbye must not cost
		 * the others their copy: keep going, report the first failure.
		 * One whose port nobody holds any more is dropped on the way;
		 * the frees wait until the lock is released. */
		sent = ctx->ops->send(ctx, ctx->sock0, ctx->send_a, (uint32_t)size, s->id, 0,
				      ctx->id);
		if (sent == MSG_SEND_GONE) {
			/* Unlinking makes *link point to the following subscriber, so link must stay put. With
			   A, B, C and B gone, link remains A's next field, which now leads to C. Only after
			   that may s->next be reused to chain the entries to free. */
			subscriber_unlink(ctx, link);
			s->next = gone;
			gone = s;
		} else {
			link = &s->next;
		}
		if (sent && !rc)
			rc = MSG_ERR_REFUSED;
	}
	unlock_a(ctx);
	while ((s = gone)) {
		gone = s->next;
		subscriber_free(ctx, s);
	}
	return rc;
}

/* A message to the own id goes out on the self socket and may carry any 16-bit event. Other
   targets are limited to MSG_EVENT_RESERVED_LAST. */
int msg_core_sendto(struct msg_context *ctx, uint32_t event, const void *data, size_t len,
		    uint32_t target)
{
	if (!ctx)
		return MSG_ERR_ARG;
	if (target == ctx->id)
		return msg_core_send_one(ctx, MSG_SOCK_SELF, event, data, len, target);
	if (event > MSG_EVENT_RESERVED_LAST)
		return MSG_ERR_REFUSED;
	return msg_core_send_one(ctx, MSG_SOCK_MAIN, event, data, len, target);
}

/* Sends to target if at least one subscriber, not necessarily the target, listed the event;
   otherwise returns 0 without sending. Events above MSG_EVENT_RESERVED_LAST skip the lookup. It
   works in send_b under lock B, so lock A is not held during the send. The order is B before A;
   taking B while holding A could deadlock. */
int msg_core_send_if_subscribed(struct msg_context *ctx, enum msg_socket sock, uint32_t event,
				const void *data, size_t len, uint32_t target)
{
	struct msg_subscriber *s;
	int size, rc, wanted = 1;

	rc = send_args_check(ctx, event, len);
	if (rc)
		return rc;
	ctx->ops->lock(&ctx->lock_b);
	if (event <= MSG_EVENT_RESERVED_LAST) {
		wanted = 0;
		lock_a(ctx);
		for (s = ctx->subscribers; s && !wanted; s = s->next)
			wanted = subscriber_has(s, event);
		unlock_a(ctx);
	}
	rc = 0;
	if (wanted) {
		size = msg_frame_build(ctx->send_b, sizeof(ctx->send_b), ctx->id, target,
				       (uint16_t)event, data, len);
		/* The final 0 says lock A is not held: platform_send takes it itself if the target has to
		   be dropped. */
		rc = size < 0 ? size :
			platform_send(ctx, sock_of(ctx, sock), ctx->send_b, size, target, 0, 0);
	}
	ctx->ops->unlock(&ctx->lock_b);
	return rc;
}

/* Several callbacks may share an event, but the same pair of event and callback is accepted once.
   System ids can be attached only while sock0 is still closed, which is the case during
   msg_core_create. */
int msg_core_attach(struct msg_context *ctx, uint32_t event, msg_fn cb)
{
	struct msg_event_entry **bucket, *e;

	if (!ctx || !cb)
		return MSG_ERR_ARG;
	if (event > MAX_EVENT_ID)
		return MSG_ERR_REFUSED;
	if (event <= MSG_EVENT_SYSTEM_LAST && ctx->sock0 >= 0)
		return MSG_ERR_SYSTEM_ID;

	lock_a(ctx);
	bucket = bucket_of(ctx, event);
	for (e = *bucket; e; e = e->next) {
		if (e->detached == ENTRY_LIVE && e->event == event && e->cb == cb) {
			unlock_a(ctx);
			return MSG_ERR_EXISTS;
		}
	}
	/* Every entry is announced, and the announcement is one frame. */
	if (ctx->events->count >= MSG_MAX_EVENTS) {
		unlock_a(ctx);
		return MSG_ERR_SIZE;
	}
	e = (struct msg_event_entry *)ctx->ops->zalloc(sizeof(*e));
	if (!e) {
		unlock_a(ctx);
		return MSG_ERR_NOMEM;
	}
	e->event = event;
	e->cb = cb;
	/* New entries go to the head of the chain. A dispatch that is inside a callback continues from
	   that callback's entry and so does not reach them for the current frame. */
	e->next = *bucket;
	*bucket = e;
	ctx->events->count++;
	/* Only a bit set before bind_socket is called matters, as groups is passed there. Event 0 has
	   no group, and its shift would be negative. */
	if (event >= 1 && event <= MSG_EVENT_SYSTEM_LAST)
		ctx->groups |= 1u << (event - 1);
	unlock_a(ctx);

	/* Lock A must be free here because the announcement takes it. Its result is ignored: the entry
	   stays attached even if nobody could be told. During creation there is no socket yet, and
	   msg_core_create announces once at its end. */
	if (ctx->sock0 >= 0)
		msg_core_announce(ctx);
	return 0;
}

/* Under lock A. */
static void unlink_entry(struct msg_context *ctx, struct msg_event_entry *entry)
{
	struct msg_event_entry **link = bucket_of(ctx, entry->event);

	while (*link && *link != entry)
		link = &(*link)->next;
	if (*link) {
		*link = entry->next;
		ctx->events->count--;
	}
}

/* An idle entry is unlinked and freed here. A running one is either left to dispatch (may_wait 0)
   or waited for. A callback that detaches itself must pass may_wait 0: its own in_use count drops
   only after it returns, so waiting would never end. */
int msg_core_detach(struct msg_context *ctx, uint32_t event, msg_fn cb, int may_wait)
{
	struct msg_event_entry *e;

	if (!ctx || !cb)
		return MSG_ERR_ARG;
	if (event > MAX_EVENT_ID)
		return 0;
	if (event <= MSG_EVENT_SYSTEM_LAST && ctx->sock0 >= 0)
		return MSG_ERR_SYSTEM_ID;

	lock_a(ctx);
	for (e = *bucket_of(ctx, event); e; e = e->next)
		if (e->detached == ENTRY_LIVE && e->event == event && e->cb == cb)
			break;
	if (!e) {
		unlock_a(ctx);
		return 0;
	}
	if (e->in_use && !may_wait) {
		e->detached = ENTRY_ORPHAN;
		/* From here on the entry belongs to dispatch, which may free it as soon as the lock is
		   released; NULL skips the free below. */
		e = NULL;
	} else {
		/* Set before waiting, so that dispatch starts no further run of this entry and leaves the
		   freeing to this function. */
		e->detached = ENTRY_AWAITED;
		while (e->in_use) {
			/* dispatch needs lock A to lower in_use, so the lock is given up on each round. */
			unlock_a(ctx);
			lock_a(ctx);
		}
		unlink_entry(ctx, e);
	}
	unlock_a(ctx);
	if (e)
		ctx->ops->free(e);

	if (ctx->sock0 >= 0)
		msg_core_announce(ctx);
	return 0;
}

int msg_core_has_event(struct msg_context *ctx, uint32_t event)
{
	struct msg_event_entry *e;
	int found = 0;

	if (!ctx)
		return 0;
	lock_a(ctx);
	for (e = *bucket_of(ctx, event); e && !found; e = e->next)
		found = e->event == event && e->detached == ENTRY_LIVE;
	unlock_a(ctx);
	return found;
}

/* The three system callbacks are recognised by address and called directly, because ops->invoke is
   meant to see only callbacks attached from outside. Without an invoke hook, those are called
   directly too. */
static int run_callback(struct msg_context *ctx, msg_fn cb, const void *data, uint16_t len,
			uint32_t sender)
{
	if (cb == (msg_fn)sys_hello)
		return sys_hello(ctx, data, len, sender);
	if (cb == (msg_fn)sys_list)
		return sys_list(ctx, data, len, sender);
	if (cb == (msg_fn)sys_bye)
		return sys_bye(ctx, data, len, sender);
	if (ctx->ops->invoke)
		return ctx->ops->invoke(ctx, cb, data, len, sender);
	return ((msg_callback)cb)(ctx, data, len, sender);
}

/* Runs each live entry for the event of the frame in recv_buf. Lock A is released around the
   callback, so it may attach, detach or send. The payload points into recv_buf, which the next
   receive overwrites, so a callback must copy what it wants to keep. */
static void dispatch(struct msg_context *ctx, uint32_t sender)
{
	const struct msg_frame *f = (const struct msg_frame *)ctx->recv_buf;
	struct msg_event_entry *e, *next;

	lock_a(ctx);
	e = *bucket_of(ctx, f->event);
	while (e) {
		if (e->event != f->event || e->detached != ENTRY_LIVE) {
			e = e->next;
			continue;
		}
		/* Pins the entry: while in_use is not zero, msg_core_detach does not free it, so e is
		   still valid after the callback. */
		e->in_use++;
		unlock_a(ctx);
		run_callback(ctx, e->cb, f->payload, f->len, sender);
		lock_a(ctx);
		e->in_use--;
		/* Read under the lock: entries after this one may have changed. */
		next = e->next;
		/* Only the last run to finish may free an orphan; an awaited entry is left to the detach
		   that waits for it. */
		if (!e->in_use && e->detached == ENTRY_ORPHAN) {
			unlink_entry(ctx, e);
			ctx->ops->free(e);
		}
		e = next;
	}
	unlock_a(ctx);
}

int msg_core_recv_one(struct msg_context *ctx)
{
	uint32_t size = 0, sender = 0;
	int rc;

	if (!ctx)
		return MSG_ERR_ARG;
	rc = ctx->ops->receive(ctx, ctx->sock0, ctx->recv_buf, sizeof(ctx->recv_buf), &size,
			       &sender);
	if (rc == MSG_RECV_LOST) {
		/* Lists, hellos or goodbyes of others may be among the lost. */
		lock_a(ctx);
		ctx->repair.work |= REPAIR_ASK | REPAIR_TELL;
		unlock_a(ctx);
		rc = ctx->ops->receive(ctx, ctx->sock0, ctx->recv_buf, sizeof(ctx->recv_buf),
				       &size, &sender);
	}
	if (rc)
		return MSG_ERR_NOTHING;
	if (size > MSG_FRAME_MAX)
		return MSG_ERR_SIZE;
	rc = msg_frame_check(ctx->recv_buf, size);
	if (rc)
		return rc;
	dispatch(ctx, sender);
	return 0;
}

int msg_core_recv(struct msg_context *ctx)
{
	int i, rc = MSG_ERR_NOTHING;

	uint32_t left;

	for (i = 0; i < MSG_RECV_BATCH; i++) {
		rc = msg_core_recv_one(ctx);
		if (rc)
			break;
	}
	/* After a full batch more may be queued: a repair sent now would only
	 * add to what this handler has to read, so it waits a little. The
	 * caller need not come back, though (the batch may have emptied the
	 * queue), so the wake is asked for either way. */
	if (rc) {
		left = msg_core_repair(ctx);
	} else {
		lock_a(ctx);
		left = ctx->repair.work || ctx->repair.owed_count ? REPAIR_FIRST_MS : 0;
		unlock_a(ctx);
	}
	if (left && ctx->ops->wake)
		ctx->ops->wake(ctx, left);
	return rc;
}

/* Under lock A. The first round after a quiet time comes soon, later ones
 * after the doubling pause; each is moved by a fixed share of the pause
 * taken from the id, so the handlers that one burst hit do not repair in
 * the same instant. */
static void repair_schedule(struct msg_context *ctx, uint32_t now)
{
	struct msg_repair *r = &ctx->repair;
	uint32_t spread = ctx->id * 2654435761u >> 8;

	if (r->scheduled)
		return;
	if (r->gap && now - r->last > REPAIR_QUIET_MS)
		r->gap = 0;
	if (!r->gap)
		r->due = now + REPAIR_FIRST_MS + spread % REPAIR_FIRST_SPREAD_MS;
	else
		r->due = r->last + r->gap + spread % r->gap;
	r->scheduled = 1;
}

uint32_t msg_core_repair(struct msg_context *ctx)
{
	struct msg_repair *r;
	uint32_t owed[MSG_REPAIR_OWED];
	uint32_t n, i, now, left = 0;
	int work, failed = 0;

	if (!ctx)
		return 0;
	r = &ctx->repair;
	lock_a(ctx);
	if (!r->work && !r->owed_count) {
		r->scheduled = 0;
		unlock_a(ctx);
		return 0;
	}
	now = ctx->ops->now_ms ? ctx->ops->now_ms(ctx) : 0;
	repair_schedule(ctx, now);
	if (ctx->ops->now_ms && (int32_t)(r->due - now) > 0) {
		left = r->due - now;
		unlock_a(ctx);
		return left;
	}
	work = r->work;
	n = r->owed_count;
	core_copy(owed, r->owed, n * sizeof(owed[0]));
	r->work = 0;
	r->owed_count = 0;
	r->scheduled = 0;
	r->last = now;
	r->gap = !r->gap ? REPAIR_GAP_MS :
		r->gap >= REPAIR_GAP_MAX_MS / 2 ? REPAIR_GAP_MAX_MS : r->gap * 2;
	for (i = 0; i < n; i++) {
		if (send_reply(ctx, owed[i]) == MSG_SEND_FULL) {
			owe(ctx, owed[i]);
			failed = 1;
		}
	}
	/* A queue that stays full that long: its owner will see the
	 * broadcast overflow it and ask again itself. */
	r->owed_rounds = failed ? r->owed_rounds + 1 : 0;
	if (r->owed_rounds >= REPAIR_OWED_ROUNDS) {
		r->owed_count = 0;
		r->owed_rounds = 0;
		work |= REPAIR_TELL;
	}
	unlock_a(ctx);

	if (work & (REPAIR_TELL | REPAIR_TRAIL))
		msg_core_announce(ctx);
	if (work & (REPAIR_ASK | REPAIR_TRAIL))
		msg_core_broadcast(ctx, SYS_EVENT_HELLO, NULL, 0);

	lock_a(ctx);
	if (work & REPAIR_ASK)
		r->trail = REPAIR_TRAIL_ROUNDS;
	if (!r->work && !r->owed_count && r->trail) {
		r->trail--;
		r->work = REPAIR_TRAIL;
	}
	if (r->work || r->owed_count) {
		repair_schedule(ctx, now);
		left = r->due - now;
		if (!left || (int32_t)left < 0)
			left = 1;
	}
	unlock_a(ctx);
	return left;
}

/* Under lock A: the answer to a hello, the own ids of 33 to 20480, to one
 * handler; nothing when there are none. The platform's result. */
static int send_reply(struct msg_context *ctx, uint32_t target)
{
	uint32_t n = collect_ids(ctx, MSG_EVENT_SYSTEM_LAST + 1, MSG_EVENT_RESERVED_LAST);
	int size;

	if (!n)
		return 0;
	size = msg_frame_build(ctx->send_a, sizeof(ctx->send_a), ctx->id, target,
			       SYS_EVENT_LIST, payload_of(ctx->send_a), n * 4);
	if (size < 0)
		return size;
	return platform_send_raw(ctx, ctx->sock0, ctx->send_a, size, target, 0, 1);
}

/* Under lock A: the reply to `id` found its queue full; it is sent again
 * later. Past the table's end the own list is broadcast instead, which
 * either arrives or overflows that queue again, and then its owner knows. */
static void owe(struct msg_context *ctx, uint32_t id)
{
	struct msg_repair *r = &ctx->repair;
	uint32_t i;

	for (i = 0; i < r->owed_count; i++)
		if (r->owed[i] == id)
			return;
	if (r->owed_count < MSG_REPAIR_OWED)
		r->owed[r->owed_count++] = id;
	else
		r->work |= REPAIR_TELL;
}

static int sys_hello(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender)
{
	int rc;

	(void)data;
	(void)len;
	lock_a(ctx);
	rc = send_reply(ctx, sender);
	if (rc == MSG_SEND_FULL)
		owe(ctx, sender);
	unlock_a(ctx);
	return rc ? MSG_ERR_REFUSED : 0;
}

/* Replaces the sender's whole list, or adds the sender if it is new. Bytes beyond a multiple of
   four are ignored: a length of 10 gives two ids. */
static int sys_list(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender)
{
	struct msg_subscriber *fresh, **link;
	uint32_t *ids, *old = NULL;
	uint32_t i, n = len / 4;
	int full = 0;

	if (len < 4)
		return MSG_ERR_ARG;
	/* The list outlives the receive buffer, so it gets its own copy. ids is set to NULL once an
	   entry owns it; whatever is still held at the end is freed there. */
	ids = (uint32_t *)ctx->ops->zalloc(n * sizeof(*ids));
	if (!ids)
		return MSG_ERR_NOMEM;
	core_copy(ids, data, n * sizeof(*ids));
	/* One zero id rejects the whole message, and a list stored earlier stays as it was. */
	for (i = 0; i < n; i++) {
		if (!ids[i]) {
			ctx->ops->free(ids);
			return MSG_ERR_FRAME;
		}
	}
	/* Allocated before the lock is taken, given back if the sender is known. */
	fresh = (struct msg_subscriber *)ctx->ops->zalloc(sizeof(*fresh));

	lock_a(ctx);
	link = subscriber_link(ctx, sender);
	/* A known sender needs no new entry, so this works even when allocating fresh failed. */
	if (*link) {
		old = (*link)->events;
		(*link)->events = ids;
		(*link)->count = n;
		ids = NULL;
	} else if (ctx->subscriber_count >= MSG_MAX_SUBSCRIBERS) {
		/* Senders that come and go without a goodbye must not grow this
		 * table without end; the handlers already known keep theirs. */
		full = !ctx->table_full_noted;
		/* full was computed from the old value, so the note is written once until
		   subscriber_unlink clears the flag. */
		ctx->table_full_noted = 1;
	} else if (fresh) {
		fresh->id = sender;
		fresh->events = ids;
		fresh->count = n;
		fresh->next = ctx->subscribers;
		ctx->subscribers = fresh;
		ctx->subscriber_count++;
		fresh = NULL;
		ids = NULL;
	}
	unlock_a(ctx);

	if (full && ctx->ops->note)
		ctx->ops->note(ctx, "subscriber table full, event list not kept", sender);
	if (fresh)
		ctx->ops->free(fresh);
	/* The replaced list is off the table and out of reach of others, so it is freed without the
	   lock. */
	if (old)
		ctx->ops->free(old);
	if (ids) {
		/* A new sender, and no memory or no room for its entry. */
		ctx->ops->free(ids);
		return MSG_ERR_NOMEM;
	}
	return 0;
}

static int sys_bye(struct msg_context *ctx, const void *data, uint16_t len, uint32_t sender)
{
	(void)data;
	(void)len;
	return msg_core_forget(ctx, sender) ? MSG_ERR_REFUSED : 0;
}

int msg_core_forget(struct msg_context *ctx, uint32_t id)
{
	struct msg_subscriber *gone;

	if (!ctx)
		return MSG_ERR_ARG;
	lock_a(ctx);
	gone = subscriber_take(ctx, id);
	unlock_a(ctx);
	if (!gone)
		return MSG_ERR_REFUSED;
	subscriber_free(ctx, gone);
	return 0;
}

/* Returns the number of subscribers, which may exceed what was written: with five subscribers and
   max 3, three ids are stored and 5 is returned. A null ids just counts. */
uint32_t msg_core_subscriber_ids(struct msg_context *ctx, uint32_t *ids, uint32_t max)
{
	struct msg_subscriber *s;
	uint32_t n = 0;

	if (!ctx)
		return 0;
	lock_a(ctx);
	for (s = ctx->subscribers; s; s = s->next, n++)
		if (ids && n < max)
			ids[n] = s->id;
	unlock_a(ctx);
	return n;
}

/* Like msg_core_subscriber_ids, returns the full count even if max cut the copy short; -1 means
   the id is unknown. */
int msg_core_subscriber_events(struct msg_context *ctx, uint32_t id, uint32_t *events,
			       uint32_t max)
{
	struct msg_subscriber *s;
	uint32_t i;
	int n = -1;

	if (!ctx)
		return -1;
	lock_a(ctx);
	s = *subscriber_link(ctx, id);
	if (s) {
		for (i = 0; events && i < s->count && i < max; i++)
			events[i] = s->events[i];
		n = (int)s->count;
	}
	unlock_a(ctx);
	return n;
}

/* Neither this lookup nor the code that adds and removes contexts takes a lock, so the caller must
   keep registry calls from overlapping. */
struct msg_context *msg_registry_find(struct msg_registry *registry, uint32_t id)
{
	struct msg_context *c;

	if (!registry)
		return NULL;
	for (c = registry->first; c; c = c->registry_next)
		if (c->id == id)
			return c;
	return NULL;
}

static void registry_remove(struct msg_registry *registry, struct msg_context *ctx)
{
	struct msg_context **link;

	if (!registry || !ctx->registered)
		return;
	/* This context itself: removing "the first with the same id" could
	 * take out another handler that did get registered. */
	for (link = &registry->first; *link; link = &(*link)->registry_next) {
		if (*link == ctx) {
			*link = ctx->registry_next;
			break;
		}
	}
	ctx->registered = 0;
}

/* Takes no lock: by now nothing else may use the context. events is null if creation failed before
   the table existed. */
static void free_tables(struct msg_context *ctx)
{
	struct msg_event_entry *e;
	struct msg_subscriber *s;
	int b;

	if (ctx->events) {
		for (b = 0; b < MSG_EVENT_BUCKETS; b++) {
			while ((e = ctx->events->bucket[b])) {
				ctx->events->bucket[b] = e->next;
				ctx->ops->free(e);
			}
		}
		ctx->ops->free(ctx->events);
		ctx->events = NULL;
	}
	while ((s = ctx->subscribers)) {
		ctx->subscribers = s->next;
		subscriber_free(ctx, s);
	}
	ctx->subscriber_count = 0;
}

/* say_bye: only a handler that went through the whole creation was ever announced. */
static void teardown(struct msg_context *ctx, int say_bye)
{
	const struct platform_ops *ops = ctx->ops;

	if (ctx->sock0 >= 0) {
		/* The goodbye needs sock0, send_a and lock A, so it has to go out before any of them is
		   torn down. */
		if (say_bye)
			msg_core_broadcast(ctx, SYS_EVENT_BYE, NULL, 0);
		ops->close_socket(ctx, ctx->sock0);
		ctx->sock0 = -1;
	}
	if (ctx->sock1 >= 0) {
		ops->close_socket(ctx, ctx->sock1);
		ctx->sock1 = -1;
	}
	if (ctx->sock2 >= 0) {
		ops->close_socket(ctx, ctx->sock2);
		ctx->sock2 = -1;
	}
	free_tables(ctx);
	/* Bit 1 stands for lock A and bit 2 for lock B, so a half-finished creation destroys only the
	   locks it initialised. */
	if (ctx->locks_ready & 1)
		ops->lock_destroy(&ctx->lock_a);
	if (ctx->locks_ready & 2)
		ops->lock_destroy(&ctx->lock_b);
	ops->free(ctx);
}

/* Leaves the registry first, so a lookup cannot return a context that is being freed. No receive,
   send or callback may be running on it. */
void msg_core_destroy(struct msg_context *ctx, struct msg_registry *registry)
{
	if (!ctx)
		return;
	registry_remove(registry, ctx);
	teardown(ctx, 1);
}

/* Returns a fully set up handler or NULL, having released everything acquired so far. The order
   matters: locks before attaching, system events before the sockets, and announcing only after the
   bind. */
struct msg_context *msg_core_create(const struct platform_ops *ops, void *owner, uint32_t id,
				    struct msg_registry *registry)
{
	struct msg_context *ctx;

	if (!ops)
		return NULL;
	ctx = (struct msg_context *)ops->zalloc(sizeof(*ctx));
	if (!ctx)
		return NULL;
	/* teardown closes any descriptor that is not negative, so a zeroed field would look like an
	   open socket 0. */
	ctx->sock0 = ctx->sock1 = ctx->sock2 = -1;
	ctx->ops = ops;
	ctx->owner = owner;
	ctx->id = id;
	ctx->events = (struct msg_event_table *)ops->zalloc(sizeof(*ctx->events));
	if (!ctx->events)
		goto err_teardown;
	if (ops->lock_init(&ctx->lock_a))
		goto err_teardown;
	ctx->locks_ready |= 1;
	if (ops->lock_init(&ctx->lock_b))
		goto err_teardown;
	ctx->locks_ready |= 2;

	/* Must come before sock0 is opened, after which msg_core_attach refuses system ids. Ids 1, 2
	   and 3 set groups to 7, which the bind below uses. */
	if (msg_core_attach(ctx, SYS_EVENT_HELLO, (msg_fn)sys_hello) ||
	    msg_core_attach(ctx, SYS_EVENT_LIST, (msg_fn)sys_list) ||
	    msg_core_attach(ctx, SYS_EVENT_BYE, (msg_fn)sys_bye))
		goto err_teardown;

	ctx->sock0 = ops->open_socket(ctx);
	if (ctx->sock0 < 0)
		goto err_teardown;
	ctx->sock1 = ops->open_socket(ctx);
	if (ctx->sock1 < 0)
		goto err_teardown;
	ctx->sock2 = ops->open_socket(ctx);
	if (ctx->sock2 < 0)
		goto err_teardown;

	if (ops->config_socket_buffer(ctx, ctx->sock0, 32768) ||
	    ops->config_socket(ctx, ctx->sock0) ||
	    ops->config_socket_timeout(ctx, ctx->sock0, 10) ||
	    ops->config_socket(ctx, ctx->sock1) ||
	    ops->config_socket_timeout(ctx, ctx->sock1, 10) ||
	    ops->config_socket(ctx, ctx->sock2) ||
	    ops->config_socket_timeout(ctx, ctx->sock2, 10))
		goto err_teardown;
	if (ops->bind_socket(ctx, ctx->sock0, id, ctx->groups))
		goto err_teardown;

	/* Nobody may be listening yet; that is no reason to fail. */
	msg_core_announce(ctx);
	/* The greeting makes other handlers answer with their event lists, addressed to this id, so
	   the socket must already be bound to it. */
	msg_core_broadcast(ctx, SYS_EVENT_HELLO, NULL, 0);

	/* If the id is already registered, the new handler is still returned and usable, but lookups
	   keep finding the earlier one. registered stays 0, so destroying this one leaves the registry
	   alone. */
	if (registry && !msg_registry_find(registry, id)) {
		ctx->registry_next = registry->first;
		registry->first = ctx;
		ctx->registered = 1;
	}
	return ctx;

err_teardown:
	teardown(ctx, 0);
	return NULL;
}
