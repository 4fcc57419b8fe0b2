// SPDX-License-Identifier: GPL-2.0
/* The kernel handler's exported API, and the module's load and unload. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/notifier.h>
#include "compat.h"
#include "binding.h"
#include "kvela.h"

static int refused(unsigned int event)
{
	return event > 0xffff || msg_event_refused(event);
}

/**
 * msg_attach_handler() - attach a callback to an event of the kernel handler
 * @event: the event id: 33 to 12288, or 20481 to 65535
 * @cb: called for each frame of @event, from kvela's delivery work item
 *
 * Other handlers learn of the event from the kernel's new event list. The
 * callback is detached by kvela when its module goes, should the module's
 * exit not have done so.
 *
 * Context: process context; may sleep.
 * Return: 0; -1 for a reserved id or without the kernel handler; -2 for a
 * NULL @cb, -3 when @cb is already attached to @event, -4 without memory.
 */
int msg_attach_handler(unsigned int event, msg_callback cb)
{
	struct msg_context *ctx = kvela_ctx();

	if (!ctx || refused(event))
		return -1;
	return msg_core_attach(ctx, event, (msg_fn)cb);
}
EXPORT_SYMBOL(msg_attach_handler);

/**
 * msg_detach_handler() - detach a callback from an event of the kernel handler
 * @event: the event id given to msg_attach_handler()
 * @cb: the callback given to msg_attach_handler()
 *
 * Waits until no callback runs, so @cb is not running once it returns; a
 * callback that detaches (itself or another) does not wait. Frames of
 * @event still queued for the kernel handler no longer reach @cb.
 *
 * Context: process context; may sleep.
 * Return: 0, also when nothing matched; -1 for a reserved id or without the
 * kernel handler; -2 for a NULL @cb.
 */
int msg_detach_handler(unsigned int event, msg_callback cb)
{
	struct msg_context *ctx = kvela_ctx();
	int ret;

	if (!ctx || refused(event))
		return -1;
	/* From inside a callback, waiting for the dispatch would never end. */
	if (kvela_delivering())
		return msg_core_detach(ctx, event, (msg_fn)cb, 0);
	kvela_dispatch_lock();
	ret = msg_core_detach(ctx, event, (msg_fn)cb, 1);
	kvela_dispatch_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_detach_handler);

/**
 * msg_get_fd() - the kernel handler's main socket
 *
 * Context: any context.
 * Return: the socket token (1), or -1 without the kernel handler.
 */
int msg_get_fd(void)
{
	struct msg_context *ctx = kvela_ctx();

	return ctx ? ctx->sock0 : -1;
}
EXPORT_SYMBOL(msg_get_fd);

/**
 * msg_recv_handler() - run the kernel handler's receive loop
 * @sock: the socket from msg_get_fd()
 *
 * kvela's delivery work item calls it for every incoming frame; anywhere
 * else nothing is pending.
 *
 * Context: process context; may sleep.
 * Return: the result of the receive loop (-6: nothing received), or -1 for
 * another socket or without the kernel handler.
 */
int msg_recv_handler(int sock)
{
	struct msg_context *ctx = kvela_ctx();
	int ret;

	if (!ctx || sock != ctx->sock0)
		return -1;
	if (kvela_delivering())
		return msg_core_recv(ctx);
	kvela_dispatch_lock();
	ret = msg_core_recv(ctx);
	kvela_dispatch_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_recv_handler);

/**
 * msg_send() - send an event to every handler that subscribes to it
 * @event: the event id: 33 to 12288, or 20481 to 65535 (the kernel only)
 * @data: the payload, copied before the call returns
 * @len: payload bytes, at most 8192
 *
 * When the kernel handler has attached @event itself, its callbacks get the
 * frame first, from the delivery work item after this call has returned.
 *
 * Context: process context; may sleep.
 * Return: 0; -1 for a reserved id, without the kernel handler, when a send
 * failed or a chain of self-deliveries grew too long; -7 for @len above 8192.
 */
int msg_send(unsigned int event, const void *data, unsigned int len)
{
	struct msg_context *ctx = kvela_ctx();

	if (!ctx || refused(event))
		return -1;
	if (msg_core_has_event(ctx, event))
		kvela_wait_for_room();
	return msg_core_send(ctx, event, data, len);
}
EXPORT_SYMBOL(msg_send);

/**
 * msg_sendto() - send an event to one handler
 * @event: the event id: 33 to 12288, or above 20480 for the kernel handler
 * @data: the payload, copied before the call returns
 * @len: payload bytes, at most 8192
 * @target: the handler id; 0 is the kernel handler itself
 *
 * Context: process context; may sleep.
 * Return: 0; -1 for a reserved id, for an id above 20480 to another handler,
 * without the kernel handler or when the send failed; -7 for @len above 8192.
 */
int msg_sendto(unsigned int event, const void *data, unsigned int len, u32 target)
{
	struct msg_context *ctx = kvela_ctx();

	if (!ctx || refused(event) ||
	    (event > MSG_EVENT_RESERVED_LAST && target != ctx->id))
		return -1;
	if (target == ctx->id)
		kvela_wait_for_room();
	return msg_core_sendto(ctx, event, data, len, target);
}
EXPORT_SYMBOL(msg_sendto);

/* Under the dispatch lock: one live entry whose callback lies in @mod. */
static bool find_left_behind(struct msg_context *ctx, struct module *mod, u32 *event,
			     msg_fn *cb)
{
	struct msg_event_entry *e;
	bool found = false;
	int b;

	ctx->ops->lock(&ctx->lock_a);
	for (b = 0; b < MSG_EVENT_BUCKETS && !found; b++) {
		for (e = ctx->events->bucket[b]; e && !found; e = e->next) {
			found = !e->detached && within_module((unsigned long)e->cb, mod);
			if (found) {
				*event = e->event;
				*cb = e->cb;
			}
		}
	}
	ctx->ops->unlock(&ctx->lock_a);
	return found;
}

/*
 * A module that goes without detaching its callbacks would leave them to be
 * called in freed text. Its exit has run by now; its memory is freed after
 * this notifier.
 */
static int module_going(struct notifier_block *nb, unsigned long state, void *data)
{
	struct msg_context *ctx = kvela_ctx();
	struct module *mod = data;
	msg_fn cb;
	u32 event;

	if (state != MODULE_STATE_GOING || !ctx)
		return NOTIFY_DONE;
	kvela_dispatch_lock();
	while (find_left_behind(ctx, mod, &event, &cb)) {
		pr_warn("%s went with a callback attached to event %u: detached\n",
			mod->name, event);
		if (msg_core_detach(ctx, event, cb, 1))
			break;
	}
	kvela_dispatch_unlock();
	return NOTIFY_DONE;
}

static struct notifier_block module_nb = {
	.notifier_call = module_going,
};

static int __init kvela_init(void)
{
	struct msg_context *ctx;
	int ret;

	kvela_recv_hook = msg_recv_handler;
	ctx = msg_core_create(&kvela_ops, NULL, 0, &kvela_registry);
	if (!ctx)
		return kvela_open_error() ?: -ENOMEM;
	ret = register_module_notifier(&module_nb);
	if (ret)
		goto err_destroy;
	if (kvela_watch_releases())
		pr_warn("no release notifier, entries of vanished handlers stay\n");
	return 0;

err_destroy:
	kvela_release_socket();
	ctx->sock0 = -1;
	msg_core_destroy(ctx, &kvela_registry);
	return ret;
}

static void __exit kvela_exit(void)
{
	struct msg_context *ctx;

	unregister_module_notifier(&module_nb);
	kvela_unwatch_releases();
	/* Delivery ends before the handler goes. */
	kvela_release_socket();
	ctx = kvela_ctx();
	if (ctx) {
		/*
		 * Unloading says no goodbye: with socket 0 marked closed the
		 * core frees the handler without one.
		 */
		ctx->sock0 = -1;
		msg_core_destroy(ctx, &kvela_registry);
	}
	kvela_recv_hook = NULL;
}

module_init(kvela_init);
module_exit(kvela_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The kernel's member of the message network");
