/* Client of the message network for user processes. A handler is one member
 * with a numeric id (also its netlink port id); frames of an attached event
 * reach their callbacks inside vela_receive, in the calling thread. */
#ifndef VELA_VELA_H
#define VELA_VELA_H

#include <stdint.h>

#ifndef VELA_API
#define VELA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct vela_handler;

/* The payload is valid only for the duration of the call. The result is not used. */
typedef int (*vela_event_cb)(struct vela_handler *handler, const void *data, uint32_t len,
			     uint32_t sender);

/* NULL on failure. */
VELA_API struct vela_handler *vela_create_handler(uint32_t id);
VELA_API int vela_attach_event(struct vela_handler *handler, uint16_t event, vela_event_cb cb);
/* Readable when a frame is pending. */
VELA_API int vela_get_sockfd(struct vela_handler *handler);
/* Reads the pending frames and runs their callbacks before returning. */
VELA_API int vela_receive(struct vela_handler *handler);
/* 0 when handed over. Safe against a concurrent vela_receive on the same handler. */
VELA_API int vela_send(struct vela_handler *handler, uint16_t event, const void *data, uint32_t len);
VELA_API void vela_destroy_handler(struct vela_handler *handler);

#ifdef __cplusplus
}
#endif

#endif
