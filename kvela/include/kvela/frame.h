/* The wire frame of the message network, its netlink envelope and the event ids.
 * Everything is in host byte order: all members share one machine. */
#ifndef KVELA_FRAME_H
#define KVELA_FRAME_H

#include <kvela/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_NETLINK_UNIT 30	/* netlink protocol on the device */
#define MSG_NETLINK_TYPE 30	/* nlmsg_type of every envelope */

#define MSG_MAGIC 0x20180921u
#define MSG_VERSION 1
#define MSG_HEADER_SIZE 20	/* magic .. payload length */
#define MSG_CHECK_SIZE 4
#define MSG_OVERHEAD (MSG_HEADER_SIZE + MSG_CHECK_SIZE)
#define MSG_MAX_PAYLOAD 8192
#define MSG_FRAME_MAX (MSG_OVERHEAD + MSG_MAX_PAYLOAD)	/* 8216 */

/* The payload of length `len` follows the header; the 32-bit check value
 * follows the payload, so it is usually unaligned. */
struct msg_frame {
	uint32_t magic;
	uint16_t version;
	uint16_t reserved;
	uint32_t source;
	uint32_t target;	/* 0 in broadcasts */
	uint16_t event;
	uint16_t len;
	uint8_t payload[];
};

/* Same layout as struct nlmsghdr. Unlike ordinary netlink, `len` holds the
 * size of the frame alone, without these 16 bytes; every member relies on it. */
struct msg_envelope {
	uint32_t len;
	uint16_t type;	/* MSG_NETLINK_TYPE */
	uint16_t flags;	/* 0 */
	uint32_t seq;	/* 0 */
	uint32_t pid;	/* sender's handler id, 0 from the kernel */
};

#define MSG_ENVELOPE_SIZE 16
/* Bytes a netlink message with a frame of `size` bytes occupies. */
#define MSG_ENVELOPE_SPACE(size) (((size) + MSG_ENVELOPE_SIZE + 3u) & ~3u)

/* System events, exchanged by the handlers themselves. */
#define SYS_EVENT_LIST 1	/* payload: uint32 event ids, at least one, none 0 */
#define SYS_EVENT_BYE 2		/* no payload */
#define SYS_EVENT_HELLO 3	/* no payload; answered with SYS_EVENT_LIST */

/* Events between the deliverables. */
#define MSG_EVENT_LOG_RECORD 34		/* log record, 204 bytes */
#define MSG_EVENT_PROCESS_ACTION 38	/* 148 bytes */
#define MSG_EVENT_STREAM_STATE 61	/* 8 bytes */
#define MSG_EVENT_MODULE_QUERY 68	/* no payload */
#define MSG_EVENT_MODULE_REPLY 69	/* 72 bytes */
#define MSG_EVENT_RECOVERY_REG 70	/* 84 bytes */
#define MSG_EVENT_EXCEPTION 71		/* 72 bytes */
#define MSG_EVENT_EXCEPTION_NOTICE 72	/* no payload */
#define MSG_EVENT_UPGRADE_LOCK 338	/* any payload */

#define MSG_EVENT_SYSTEM_LAST 32	/* 1 to 3 system, 4 to 32 reserved */
#define MSG_EVENT_RESERVED_FIRST 12289
#define MSG_EVENT_RESERVED_LAST 20480	/* above this: events that never leave the handler */

/* 1 for the ids that the API offered to callers refuses: 0 to 32 and 12289 to 20480. */
static inline int msg_event_refused(uint32_t event)
{
	return event <= MSG_EVENT_SYSTEM_LAST ||
	       (event >= MSG_EVENT_RESERVED_FIRST && event <= MSG_EVENT_RESERVED_LAST);
}

/* CRC-32/BZIP2 (0x04C11DB7, not reflected, init and final XOR 0xFFFFFFFF). */
uint32_t msg_crc32(const void *data, size_t len);

/* Builds a frame of `len` payload bytes in `buf` (bufsize bytes, 4-aligned).
 * Returns the frame size, -2 for a missing buffer or data, -7 for a payload
 * above MSG_MAX_PAYLOAD or one that does not fit the buffer. */
int msg_frame_build(void *buf, size_t bufsize, uint32_t source, uint32_t target,
		    uint16_t event, const void *data, size_t len);

/* Gives a frame whose check value is right (one built by msg_frame_build, or
 * retargeted since) a new target and the check value that goes with it. */
void msg_frame_retarget(void *frame, uint32_t target);

/* Checks a received frame of `size` bytes: 0, -8 for a bad magic or version,
 * -7 when size and payload length disagree, -9 for a check value mismatch.
 * Reads nothing beyond `size`. */
int msg_frame_check(const void *frame, size_t size);

/* The stored check value of a frame whose header is valid. */
uint32_t msg_frame_check_value(const void *frame);

#ifdef __cplusplus
}
#endif

#endif
