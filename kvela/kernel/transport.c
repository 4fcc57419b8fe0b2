// SPDX-License-Identifier: GPL-2.0
/* The netlink side of the kernel handler: the socket, sending, the input
 * function and the platform operations of the handler core. */
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/bitops.h>
#include <linux/list.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <net/netlink.h>
#include "compat.h"
#include "binding.h"

struct msg_registry kvela_registry;

static struct sock *nl_sk;
static struct mutex vela_lock;		/* the input mutex */
static struct sk_buff *pending;		/* under vela_lock */

/* Frames that arrive while this thread is already dispatching one (a
 * callback sending to port 0): delivered after it, in order. Under the API
 * lock. */
static struct sk_buff_head deferred;
static int dispatching;

static struct {
	struct mutex mutex;
	struct task_struct *owner;
	unsigned int depth;
} api = {
	.mutex = __MUTEX_INITIALIZER(api.mutex),
};

void kvela_api_lock(void)
{
	/* Only this task ever stores itself here, so the racy read cannot
	 * match for anyone else. */
	if (READ_ONCE(api.owner) == current) {
		api.depth++;
		return;
	}
	mutex_lock(&api.mutex);
	WRITE_ONCE(api.owner, current);
	api.depth = 1;
}

void kvela_api_unlock(void)
{
	if (--api.depth)
		return;
	WRITE_ONCE(api.owner, NULL);
	mutex_unlock(&api.mutex);
}

struct msg_context *kvela_ctx(void)
{
	return msg_registry_find(&kvela_registry, 0);
}

static void error_line(const char *what)
{
	printk(KERN_ERR "%s | error\n", what);
}

int (*kvela_recv_hook)(int sock);

static void dispatch(struct sk_buff *skb)
{
	pending = skb;
	if (kvela_recv_hook)
		kvela_recv_hook(KVELA_SOCK);
	pending = NULL;
}

static void kvela_input(struct sk_buff *skb)
{
	struct sk_buff *next;

	if (!skb || skb->len <= 15)
		return;

	/* The API lock before the input mutex, on every path: a kernel
	 * sender holds the API lock when its frame to port 0 arrives here. */
	kvela_api_lock();
	if (dispatching) {
		skb_queue_tail(&deferred, skb_get(skb));
		kvela_api_unlock();
		return;
	}
	dispatching = 1;
	mutex_lock(&vela_lock);
	dispatch(skb);
	while ((next = skb_dequeue(&deferred))) {
		dispatch(next);
		kfree_skb(next);
	}
	mutex_unlock(&vela_lock);
	dispatching = 0;
	kvela_api_unlock();
}

static int kvela_open_socket(struct msg_context *ctx)
{
	if (nl_sk)
		return KVELA_SOCK;
	/* Ready before the socket can deliver anything. */
	mutex_init(&vela_lock);
	skb_queue_head_init(&deferred);
	nl_sk = kvela_netlink_create(MSG_NETLINK_UNIT, 0,
				     NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
				     kvela_input);
	if (!nl_sk) {
		error_line("netlink_kernel_create failed");
		return -1;
	}
	return KVELA_SOCK;
}

void kvela_release_socket(void)
{
	if (nl_sk) {
		netlink_kernel_release(nl_sk);
		nl_sk = NULL;
	}
	skb_queue_purge(&deferred);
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
	/* The header's sender id is the sender's word; the netlink layer
	 * records the port it really sent from. A frame claiming to come
	 * from another handler is dropped. */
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
 * released; the entry goes then. Older kernels call the notifier chain in
 * atomic context, where the API lock cannot be taken, so the ports are
 * queued and forgotten by a work item.
 */
struct released_port {
	struct list_head link;
	u32 portid;
};

static LIST_HEAD(released);		/* under released_lock */
static DEFINE_SPINLOCK(released_lock);

static void forget_released(struct work_struct *work)
{
	struct released_port *r, *next;
	struct msg_context *ctx;
	unsigned long flags;
	LIST_HEAD(batch);

	spin_lock_irqsave(&released_lock, flags);
	list_splice_init(&released, &batch);
	spin_unlock_irqrestore(&released_lock, flags);

	kvela_api_lock();
	ctx = kvela_ctx();
	list_for_each_entry_safe(r, next, &batch, link) {
		if (ctx)
			msg_core_forget(ctx, r->portid);
		list_del(&r->link);
		kfree(r);
	}
	kvela_api_unlock();
}

static DECLARE_WORK(released_work, forget_released);

static int port_released(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct netlink_notify *n = ptr;
	struct released_port *r;
	unsigned long flags;

	if (event != NETLINK_URELEASE || n->protocol != MSG_NETLINK_UNIT || !n->portid ||
	    !net_eq(n->net, &init_net))
		return NOTIFY_DONE;
	/* Without memory the entry stays until a unicast to the port fails. */
	r = kmalloc(sizeof(*r), GFP_ATOMIC);
	if (!r)
		return NOTIFY_DONE;
	r->portid = n->portid;
	spin_lock_irqsave(&released_lock, flags);
	list_add_tail(&r->link, &released);
	spin_unlock_irqrestore(&released_lock, flags);
	schedule_work(&released_work);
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
	struct released_port *r, *next;

	netlink_unregister_notifier(&release_notifier);
	cancel_work_sync(&released_work);
	/* Nothing can queue any more: free what the work did not take. */
	list_for_each_entry_safe(r, next, &released, link) {
		list_del(&r->link);
		kfree(r);
	}
}

static int kvela_lock_init(struct msg_lock *lock)
{
	if (!lock)
		return -1;
	lock->u.word = 0;
	return 0;
}

/* The handler's own locks have nothing to do: the API lock covers them. */
static void kvela_lock(struct msg_lock *lock)
{
}

static void kvela_unlock(struct msg_lock *lock)
{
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
	printk(KERN_ERR "%s (handler %u) | error\n", text, id);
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
	.lock_destroy = kvela_lock_init,
	.lock = kvela_lock,
	.unlock = kvela_unlock,
	.zalloc = kvela_zalloc,
	.free = kvela_free,
	.invoke = NULL,
	.note = kvela_note,
	/* No wake: what falls due is sent with the next frame that arrives. */
	.now_ms = kvela_now_ms,
};
