// SPDX-License-Identifier: GPL-2.0
/*
 * The netlink side of the kernel handler: the socket, sending, the input
 * queue with the work item that delivers it, and the platform operations of
 * the handler core.
 *
 * Frames for the kernel handler are never dispatched in the sender's
 * context. The input function only queues them; one work item delivers them
 * in order, one frame at a time under vela_lock, which it drops between
 * frames. So a sender, kernel or user, never waits for a callback, and a
 * kernel sender's own frame (a send to port 0 enters the input function
 * inside the send, with the core's lock A held) takes no lock but the queue's.
 * The queue is bounded: a user sender waits up to a second for room, then
 * its frame is dropped; a kernel sender waits the same before its send, and
 * a callback's send to the kernel is refused once the queue is far over.
 *
 * Lock order: vela_lock, then the core's lock B, then its lock A, then
 * queue_lock. Callbacks run with vela_lock held and nothing else.
 */
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/bitops.h>
#include <linux/list.h>
#include <linux/notifier.h>
#include <linux/ratelimit.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <net/netlink.h>
#include "compat.h"
#include "binding.h"
#include "kvela.h"

/* Frames from user space waiting for delivery; a sender waits for room. */
#define QUEUE_MAX	256
#define ROOM_WAIT	HZ
/* Frames per run of the work item before it makes way for other work. */
#define DELIVER_BATCH	32

struct msg_registry kvela_registry;

static struct sock *nl_sk;
static int open_error;
static struct mutex vela_lock;		/* serialises dispatch */
static struct sk_buff *pending;		/* under vela_lock */
/* The task dispatching under vela_lock, and the hops of its frame. */
static struct task_struct *deliverer;
static unsigned int deliver_hops;	/* deliverer only */

/* One queued frame, or (skb NULL) a released user port to forget. */
struct queued_item {
	struct list_head link;
	struct sk_buff *skb;
	u32 portid;
	unsigned int hops;		/* kernel frames since a frame from outside */
};

/* Under queue_lock, and the two below; these two are also read without it. */
static LIST_HEAD(queue);
static unsigned int queued;		/* frames in queue */
static bool accepting;
static DEFINE_SPINLOCK(queue_lock);
static DECLARE_WAIT_QUEUE_HEAD(room);	/* queue room, and inflight reaching 0 */
static atomic_t inflight = ATOMIC_INIT(0);	/* senders inside kvela_input */
static struct workqueue_struct *deliver_wq;
static void deliver(struct work_struct *work);
static DECLARE_WORK(deliver_work, deliver);

struct msg_context *kvela_ctx(void)
{
	return msg_registry_find(&kvela_registry, 0);
}

bool kvela_delivering(void)
{
	return READ_ONCE(deliverer) == current;
}

void kvela_dispatch_lock(void)
{
	mutex_lock(&vela_lock);
}

void kvela_dispatch_unlock(void)
{
	mutex_unlock(&vela_lock);
}

/*
 * A subscriber that never reads fails every unicast: the line is kept, but
 * not once per frame.
 */
static DEFINE_RATELIMIT_STATE(error_rs, 5 * HZ, 10);

static void error_line(const char *what)
{
	if (__ratelimit(&error_rs))
		pr_err("%s | error\n", what);
}

int (*kvela_recv_hook)(int sock);

static void free_item(struct queued_item *it)
{
	kfree_skb(it->skb);
	kfree(it);
}

/* False when the item was not taken (and is freed). */
static bool enqueue(struct queued_item *it)
{
	unsigned long flags;
	bool taken;

	spin_lock_irqsave(&queue_lock, flags);
	taken = accepting;
	if (taken) {
		list_add_tail(&it->link, &queue);
		if (it->skb)
			WRITE_ONCE(queued, queued + 1);
		queue_work(deliver_wq, &deliver_work);
	}
	spin_unlock_irqrestore(&queue_lock, flags);
	if (!taken)
		free_item(it);
	return taken;
}

static struct queued_item *dequeue(void)
{
	struct queued_item *it;
	unsigned long flags;

	spin_lock_irqsave(&queue_lock, flags);
	it = list_first_entry_or_null(&queue, struct queued_item, link);
	if (it) {
		list_del(&it->link);
		if (it->skb)
			WRITE_ONCE(queued, queued - 1);
	}
	spin_unlock_irqrestore(&queue_lock, flags);
	if (it && it->skb)
		wake_up(&room);
	return it;
}

static bool queue_has_room(void)
{
	return READ_ONCE(queued) < QUEUE_MAX || !READ_ONCE(accepting);
}

static void dispatch(struct queued_item *it)
{
	mutex_lock(&vela_lock);
	WRITE_ONCE(deliverer, current);
	deliver_hops = it->hops;
	pending = it->skb;
	if (kvela_recv_hook)
		kvela_recv_hook(KVELA_SOCK);
	pending = NULL;
	WRITE_ONCE(deliverer, NULL);
	mutex_unlock(&vela_lock);
}

static void deliver(struct work_struct *work)
{
	struct msg_context *ctx;
	struct queued_item *it;
	int n;

	for (n = 0; n < DELIVER_BATCH; n++) {
		it = dequeue();
		if (!it)
			return;
		ctx = kvela_ctx();
		if (!READ_ONCE(accepting) || !ctx)
			;	/* unloading: dropped */
		else if (it->skb)
			dispatch(it);
		else
			msg_core_forget(ctx, it->portid);
		free_item(it);
		cond_resched();
	}
	/* More may be queued; a requeue lets other work of the queue run. */
	queue_work(deliver_wq, &deliver_work);
}

static void kvela_input(struct sk_buff *skb)
{
	struct queued_item *it;
	u32 from;

	if (!skb || skb->len <= 15)
		return;
	atomic_inc(&inflight);
	from = NETLINK_CB(skb).portid;
	it = kmalloc(sizeof(*it), GFP_KERNEL);
	if (!it) {
		error_line("kvela: no memory for an incoming frame");
		goto out;
	}
	it->skb = skb_get(skb);
	it->portid = from;
	/* Only a callback's own send arrives here in the delivering task. */
	it->hops = from == 0 && kvela_delivering() ? deliver_hops + 1 : 0;
	/*
	 * A flood from user space waits for the work item, with a bound; the
	 * kernel's own frames were checked for room before they were sent,
	 * and must not wait here: the sender may be the work item itself.
	 */
	if (from && wait_event_interruptible_timeout(room, queue_has_room(), ROOM_WAIT) <= 0 &&
	    !queue_has_room()) {
		free_item(it);
		error_line("kvela: input queue full, frame dropped");
		goto out;
	}
	enqueue(it);
out:
	if (atomic_dec_and_test(&inflight))
		wake_up(&room);
}

/*
 * A kernel handler's frame to itself: refused when the queue is full, and
 * when a chain of callbacks sending to the kernel grows past its bound
 * (a callback that sends its own event would otherwise go on for ever).
 */
static bool self_send_refused(const void *frame)
{
	const struct msg_frame *f = frame;

	if (kvela_delivering() && deliver_hops >= MSG_SELF_CHAIN_MAX) {
		pr_warn_ratelimited("kvela: event %u: self-delivery chain cut after %u frames\n",
				    f->event, deliver_hops + 1);
		return true;
	}
	/* Above the bound kvela_wait_for_room() keeps, for callbacks' sends. */
	if (READ_ONCE(queued) >= 2 * QUEUE_MAX) {
		error_line("kvela: input queue full, self-delivery refused");
		return true;
	}
	return false;
}

void kvela_wait_for_room(void)
{
	if (!kvela_delivering())
		wait_event_interruptible_timeout(room, queue_has_room(), ROOM_WAIT);
}

static int kvela_open_socket(struct msg_context *ctx)
{
	if (nl_sk)
		return KVELA_SOCK;
	/* Ready before the socket can deliver anything. */
	mutex_init(&vela_lock);
	deliver_wq = alloc_ordered_workqueue("kvela", 0);
	if (!deliver_wq) {
		open_error = -ENOMEM;
		return -1;
	}
	WRITE_ONCE(accepting, true);
	nl_sk = kvela_netlink_create(MSG_NETLINK_UNIT, 0,
				     NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
				     kvela_input);
	if (!nl_sk) {
		WRITE_ONCE(accepting, false);
		destroy_workqueue(deliver_wq);
		deliver_wq = NULL;
		/* Most likely another module serves the unit. */
		open_error = -EBUSY;
		error_line("netlink_kernel_create failed");
		return -1;
	}
	return KVELA_SOCK;
}

void kvela_release_socket(void)
{
	struct queued_item *it;
	unsigned long flags;

	if (!nl_sk)
		return;
	/*
	 * The work item sends through the socket: it ends first. Senders
	 * waiting for room give up, and what is queued is dropped.
	 */
	spin_lock_irqsave(&queue_lock, flags);
	WRITE_ONCE(accepting, false);
	spin_unlock_irqrestore(&queue_lock, flags);
	wake_up_all(&room);
	destroy_workqueue(deliver_wq);
	deliver_wq = NULL;
	netlink_kernel_release(nl_sk);
	nl_sk = NULL;
	wait_event(room, !atomic_read(&inflight));
	while ((it = dequeue()))
		free_item(it);
}

int kvela_open_error(void)
{
	return open_error;
}

static void kvela_close_socket(struct msg_context *ctx, int sock)
{
	kvela_release_socket();
}

static int kvela_config_socket(struct msg_context *ctx, int sock)
{
	return 0;
}

static int kvela_config_socket_buffer(struct msg_context *ctx, int sock, int bytes)
{
	return 0;
}

static int kvela_config_socket_timeout(struct msg_context *ctx, int sock, int value)
{
	return 0;
}

static int kvela_bind_socket(struct msg_context *ctx, int sock, u32 id, u32 groups)
{
	return 0;
}

static int network_send(struct msg_context *ctx, int sock, const void *frame, u32 size,
			u32 target, u32 groups, u32 source)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int ret;

	if (sock != KVELA_SOCK || !frame || !nl_sk) {
		error_line("network_send():invalid parameter");
		return -1;
	}
	if (!groups && target == 0 && self_send_refused(frame))
		return -1;
	skb = nlmsg_new(size, GFP_KERNEL);
	if (!skb) {
		error_line("nlmsg_new() failed");
		return -1;
	}
	nlh = nlmsg_put(skb, 0, 0, MSG_NETLINK_TYPE, size, 0);
	if (!nlh) {
		kfree_skb(skb);
		error_line("nlmsg_put() failed");
		return -1;
	}
	/* Every member reads the frame size here, not header plus frame. */
	nlh->nlmsg_len = size;
	memcpy(nlmsg_data(nlh), frame, size);

	if (groups)
		ret = netlink_broadcast(nl_sk, skb, 0, __ffs(groups) + 1, GFP_KERNEL);
	else
		ret = netlink_unicast(nl_sk, skb, target, MSG_DONTWAIT);
	if (ret < 0) {
		error_line("error:sock_send_netlink return < 0");
		/* Nobody holds the port: its handler is gone. */
		if (!groups && ret == -ECONNREFUSED)
			return MSG_SEND_GONE;
		/* A full queue: the core may try again later. */
		return !groups && ret == -EAGAIN ? MSG_SEND_FULL : -1;
	}
	return 0;
}

/* Called by the core under vela_lock, from the dispatch above. */
static int kvela_receive(struct msg_context *ctx, int sock, void *buf, u32 size,
			 u32 *size_out, u32 *sender_out)
{
	struct sk_buff *skb = pending;
	const struct nlmsghdr *nlh;
	u32 len;

	if (!skb)
		return -1;
	pending = NULL;
	nlh = nlmsg_hdr(skb);
	len = nlh->nlmsg_len;
	if (len > size || len > skb->len - NLMSG_HDRLEN)
		return -1;
	/*
	 * The header's sender id is the sender's word; the netlink layer
	 * records the port it really sent from. A frame claiming to come
	 * from another handler is dropped.
	 */
	if (nlh->nlmsg_pid != NETLINK_CB(skb).portid)
		return -1;
	memcpy(buf, nlmsg_data(nlh), len);
	*size_out = len;
	*sender_out = nlh->nlmsg_pid;
	return 0;
}

/*
 * Handlers that end without a goodbye (a crash, a killed process) would keep
 * their subscriber entries for ever. Netlink says when a port of our unit is
 * released; the entry goes then. The release joins the input queue, so the
 * port's own frames, queued before it, are delivered first. Older kernels
 * call the notifier chain in atomic context.
 */
static int port_released(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct netlink_notify *n = ptr;
	struct queued_item *it;

	if (event != NETLINK_URELEASE || n->protocol != MSG_NETLINK_UNIT || !n->portid ||
	    !net_eq(n->net, &init_net))
		return NOTIFY_DONE;
	/* Without memory the entry stays until a unicast to the port fails. */
	it = kzalloc(sizeof(*it), GFP_ATOMIC);
	if (!it)
		return NOTIFY_DONE;
	it->portid = n->portid;
	enqueue(it);
	return NOTIFY_DONE;
}

static struct notifier_block release_notifier = {
	.notifier_call = port_released,
};

int kvela_watch_releases(void)
{
	return netlink_register_notifier(&release_notifier);
}

void kvela_unwatch_releases(void)
{
	netlink_unregister_notifier(&release_notifier);
}

/*
 * The core's lock A and lock B, as mutexes of their own. Each of the two
 * gets its own lockdep class, since B is taken before A.
 */
static struct lock_class_key lock_keys[2];
static unsigned int locks_made;

static int kvela_lock_init(struct msg_lock *lock)
{
	unsigned int n = locks_made++ & 1;
	struct mutex *m;	/* lives until kvela_lock_destroy() */

	if (!lock)
		return -1;
	m = kmalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -1;
	__mutex_init(m, n ? "kvela_lock_b" : "kvela_lock_a", &lock_keys[n]);
	lock->u.align = m;
	return 0;
}

static int kvela_lock_destroy(struct msg_lock *lock)
{
	if (!lock)
		return -1;
	if (lock->u.align) {
		mutex_destroy(lock->u.align);
		kfree(lock->u.align);
		lock->u.align = NULL;
	}
	return 0;
}

static void kvela_lock(struct msg_lock *lock)
{
	mutex_lock(lock->u.align);
}

static void kvela_unlock(struct msg_lock *lock)
{
	mutex_unlock(lock->u.align);
}

static void *kvela_zalloc(size_t size)
{
	return kzalloc(size, GFP_KERNEL);
}

static void kvela_free(void *p)
{
	kfree(p);
}

static void kvela_note(struct msg_context *ctx, const char *text, u32 id)
{
	pr_err("%s (handler %u) | error\n", text, id);
}

static u32 kvela_now_ms(struct msg_context *ctx)
{
	return jiffies_to_msecs(jiffies);
}

const struct platform_ops kvela_ops = {
	.open_socket = kvela_open_socket,
	.config_socket = kvela_config_socket,
	.config_socket_buffer = kvela_config_socket_buffer,
	.config_socket_timeout = kvela_config_socket_timeout,
	.bind_socket = kvela_bind_socket,
	.send = network_send,
	.receive = kvela_receive,
	.close_socket = kvela_close_socket,
	.lock_init = kvela_lock_init,
	.lock_destroy = kvela_lock_destroy,
	.lock = kvela_lock,
	.unlock = kvela_unlock,
	.zalloc = kvela_zalloc,
	.free = kvela_free,
	.invoke = NULL,
	.note = kvela_note,
	/* No wake: what falls due is sent with the next frame that arrives. */
	.now_ms = kvela_now_ms,
};
