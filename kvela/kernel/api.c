// SPDX-License-Identifier: GPL-2.0
/* The kernel handler's exported API, and the module's load and unload. */
#include <linux/module.h>
#include <linux/kernel.h>
#include "compat.h"
#include "binding.h"
#include "kvela.h"

static int refused(unsigned int event)
{
	return event > 0xffff || msg_event_refused(event);
}

int msg_attach_handler(unsigned int event, msg_callback cb)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx && !refused(event))
		ret = msg_core_attach(ctx, event, (msg_fn)cb);
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_attach_handler);

int msg_detach_handler(unsigned int event, msg_callback cb)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	/* Every callback runs under the API lock, so one still running on
	 * this entry is further up this very thread: waiting would never
	 * end, and the dispatcher frees the entry when it returns. */
	if (ctx && !refused(event))
		ret = msg_core_detach(ctx, event, (msg_fn)cb, 0);
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_detach_handler);

int msg_get_fd(void)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx)
		ret = ctx->sock0;
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_get_fd);

int msg_recv_handler(int sock)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx && sock == ctx->sock0)
		ret = msg_core_recv(ctx);
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_recv_handler);

int msg_send(unsigned int event, const void *data, unsigned int len)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx && !refused(event))
		ret = msg_core_send(ctx, event, data, len);
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_send);

int msg_sendto(unsigned int event, const void *data, unsigned int len, u32 target)
{
	struct msg_context *ctx;
	int ret = -1;

	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx && !refused(event) &&
	    (event <= MSG_EVENT_RESERVED_LAST || target == ctx->id))
		ret = msg_core_sendto(ctx, event, data, len, target);
	kvela_api_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_sendto);

static int __init kvela_init(void)
{
	int ret = 0;

	kvela_api_lock();
	kvela_recv_hook = msg_recv_handler;
	if (!kvela_ctx() && !msg_core_create(&kvela_ops, NULL, 0, &kvela_registry))
		ret = -1;
	kvela_api_unlock();
	if (!ret && kvela_watch_releases())
		pr_err("kvela: no release notifier, entries of vanished handlers stay\n");
	return ret;
}

static void __exit kvela_exit(void)
{
	struct msg_context *ctx;

	kvela_unwatch_releases();
	kvela_api_lock();
	ctx = kvela_ctx();
	if (ctx) {
		/* Unloading says no goodbye: with socket 0 marked closed the
		 * core frees the handler without one, and closing the other
		 * two sockets releases the netlink socket. */
		ctx->sock0 = -1;
		msg_core_destroy(ctx, &kvela_registry);
	}
	kvela_release_socket();
	kvela_recv_hook = NULL;
	kvela_api_unlock();
}

module_init(kvela_init);
module_exit(kvela_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The kernel's member of the message network");
