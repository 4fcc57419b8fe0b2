/* Client of the message network for user processes. A handler is one member
 * with a numeric id (also its netlink port id); frames of an attached event
 * reach their callbacks inside vela_receive, in the calling thread.
 *
 * The netlink unit is 30, or the one named by the environment variable
 * VELA_NETLINK_UNIT (2 on a PC without the kernel module). Event ids 0 to 32,
 * 12289 to 20480 and those above 65535 (which the frame cannot carry) are
 * refused by attach, detach and send (-1); ids above 20480 never leave the
 * handler. Payloads are at most 8192 bytes.
 *
 * Event lists and hellos lost to a full receive queue are made good: the
 * handler asks the others again and tells them its list, in paced rounds.
 * For rounds that fall due while nothing arrives, a handler starts one thread
 * of its own (all signals blocked), which vela_destroy_handler ends. */
#ifndef VELA_VELA_H
#define VELA_VELA_H

#include <stdint.h>

#ifndef VELA_API
#define VELA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VELA_MAX_PAYLOAD 8192

struct vela_handler;

/* The payload is valid only for the duration of the call. The result is not used. */
typedef int (*vela_event_cb)(struct vela_handler *handler, const void *data, uint32_t len,
			     uint32_t sender);

/* NULL on failure (errno tells why; EINVAL for id 0, the kernel's, or a bad
 * VELA_NETLINK_UNIT; EADDRINUSE when another handler has the id;
 * EPROTONOSUPPORT when the unit has no server: on a PC without the kernel
 * module, set VELA_NETLINK_UNIT=2). */
VELA_API struct vela_handler *vela_create_handler(uint32_t id);
/* 0; -1 for a refused id; -2 without handler or callback; -3 when this callback
 * is attached to the event already; -4 out of memory; -7 when the handler has
 * as many entries as one event list can carry (2048). Several callbacks on one
 * event run newest first. */
VELA_API int vela_attach_event(struct vela_handler *handler, uint32_t event, vela_event_cb cb);
/* 0, also when nothing matched. Waits for the callback to return if another
 * thread is running it; from inside the handler's own callbacks it does not wait. */
VELA_API int vela_detach_event(struct vela_handler *handler, uint32_t event, vela_event_cb cb);
/* Readable when a frame is pending. */
VELA_API int vela_get_sockfd(struct vela_handler *handler);
/* Reads the pending frames (at most 20 per call) and runs their callbacks
 * before returning. 0 when it stopped for lack of frames or after 20; the
 * code of a dropped frame that ended the batch (-7 size, -8 magic or version,
 * -9 check value); -1 without handler or when called again from one of the
 * handler's callbacks. One thread at a time receives; others wait. */
VELA_API int vela_receive(struct vela_handler *handler);
/* To the handler itself first when it attached the event, then to every
 * handler that subscribes to it. 0 when handed over; -1 for a refused id or a
 * failed send (the other subscribers still get theirs); -7 for a payload above
 * 8192 bytes. Safe against a concurrent vela_receive on the same handler. */
VELA_API int vela_send(struct vela_handler *handler, uint32_t event, const void *data, uint32_t len);
/* To one handler, whether it subscribes or not. Results as vela_send. */
VELA_API int vela_sendto(struct vela_handler *handler, uint32_t event, const void *data,
			 uint32_t len, uint32_t target);
VELA_API void vela_destroy_handler(struct vela_handler *handler);

VELA_API uint32_t vela_handler_id(const struct vela_handler *handler);
/* Inside a callback: the event of the frame being delivered; 0 elsewhere. */
VELA_API uint16_t vela_current_event(const struct vela_handler *handler);

/* Who sent a frame, as the kernel recorded it when the frame was sent: the
 * sender's process id as seen from here (0 when it is not visible from this
 * process's pid namespace), its real user id and its real primary group id.
 * Frames of the kernel's handler (sender 0) carry pid 0 and no meaningful ids. */
struct vela_sender {
	int32_t pid;
	uint32_t uid;
	uint32_t gid;
};
/* Inside a callback, in the thread that runs it: 0 and the sender of the frame
 * being delivered in *out. -1 elsewhere, or when the kernel handed no
 * credentials with the frame; *out is then left alone. */
VELA_API int vela_current_sender(const struct vela_handler *handler, struct vela_sender *out);
/* What the handler has learnt from the others' event lists. The first copies
 * up to max handler ids and returns how many there are; the second copies up
 * to max event ids of one handler and returns its count, or -1 when unknown. */
VELA_API uint32_t vela_subscriber_ids(struct vela_handler *handler, uint32_t *ids, uint32_t max);
VELA_API int vela_subscriber_events(struct vela_handler *handler, uint32_t id, uint32_t *events,
				    uint32_t max);

#ifdef __cplusplus
}
#endif

#endif
