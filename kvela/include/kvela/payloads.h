/* The payloads of the events the process monitor serves, as every member of
 * the message network lays them out: the monitor, the client library, the
 * kernel module and the tools include this one header.
 *
 * Host byte order, no padding: each size and each offset a peer relies on is
 * asserted below. Text fields are NUL-padded and may arrive without a NUL;
 * a reader takes at most the field's size. */
#ifndef KVELA_PAYLOADS_H
#define KVELA_PAYLOADS_H

#include <kvela/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_MONITOR_ID 5000		/* the monitor's handler id */

#define MSG_NAME_SIZE 64		/* process names, owners, texts of event 38 */
#define MSG_LOG_FUNCTION_SIZE 32
#define MSG_LOG_TEXT_SIZE 160

/* Event 34: one log record for the monitor's shared log buffer. */
struct msg_log_record {
	int32_t level;			/* 0 emergency .. 7 debug */
	int32_t line;
	int32_t time;			/* seconds since the Epoch, local time of the device */
	char function[MSG_LOG_FUNCTION_SIZE];
	char text[MSG_LOG_TEXT_SIZE];
};
#define MSG_LOG_RECORD_SIZE 204

/* Event 38: a process announces itself to the monitor. */
struct msg_process_action {
	char name[MSG_NAME_SIZE];
	int32_t action;			/* 1 start, 2 start done, 3 alive, 4 no restart */
	int32_t pid;
	uint32_t start_timeout;		/* seconds; 0 for the monitor's default */
	int32_t hang_code;
	int32_t exit_code;
	char text[MSG_NAME_SIZE];
};
#define MSG_PROCESS_ACTION_SIZE 148

/* Event 61: the media streams delivered since the last report. */
struct msg_stream_state {
	int32_t mask;			/* bit 0 main, bit 1 sub; -1 stops the watch */
	int32_t unused;
};
#define MSG_STREAM_STATE_SIZE 8

/* Events 69 and 71: raise 0 answers a heartbeat query (69) for code;
 * otherwise code is raised. name: the process or owner, "" for the camera
 * application. */
struct msg_exception {
	int32_t code;
	int32_t raise;
	char name[MSG_NAME_SIZE];
};
#define MSG_EXCEPTION_SIZE 72

/* Event 70: a regular check and/or a recovery module, registered or removed. */
struct msg_recovery {
	int32_t code;
	int32_t kind;			/* action kind of the check, 0 for a module alone */
	int32_t module;			/* non-zero: a recovery module */
	int32_t limit;			/* unanswered queries allowed, 0 for the default */
	int32_t unregister;		/* 0 register, else remove */
	char owner[MSG_NAME_SIZE];
};
#define MSG_RECOVERY_SIZE 84

/* Events 68 (heartbeat query) and 72 (exception notice) carry no payload;
 * the payload of 338 (upgrade text lock) is not read. */
#define MSG_MODULE_QUERY_SIZE 0
#define MSG_EXCEPTION_NOTICE_SIZE 0

/* The monitor's status, for wardenctl and the like: read-only, any sender may
 * ask. A query (event 96) to the monitor is answered with one or more replies
 * (event 97) to the asking handler, each a head and `count` records of one
 * type; the reply whose head has `last` set ends the answer. */
#define MSG_EVENT_STATUS_QUERY 96
#define MSG_EVENT_STATUS_REPLY 97

#define MSG_STATUS_WHAT_STATE 0		/* summary, processes, checks, modules */
#define MSG_STATUS_WHAT_BOOT 1		/* the boot steps */

struct msg_status_query {
	uint32_t cookie;		/* echoed in every reply */
	uint32_t what;			/* MSG_STATUS_WHAT_* */
};
#define MSG_STATUS_QUERY_SIZE 8

#define MSG_STATUS_SUMMARY 1
#define MSG_STATUS_PROCESS 2
#define MSG_STATUS_CHECK 3
#define MSG_STATUS_MODULE 4
#define MSG_STATUS_BOOT_STEP 5

struct msg_status_head {
	uint32_t cookie;
	uint16_t seq;			/* 0, 1, ... within one answer */
	uint16_t last;			/* 1 on the answer's last reply */
	uint16_t type;			/* MSG_STATUS_* of the records, 0 for none */
	uint16_t count;
};
#define MSG_STATUS_HEAD_SIZE 12

/* Times are whole seconds of uptime ago; -1 for never. */
struct msg_status_summary {
	int32_t uptime;
	int32_t watchdog_timeout;	/* seconds; -1 without a watchdog */
	int32_t since_feed;
	int32_t processes;
	int32_t checks;
	int32_t modules;
	int32_t stream_watch;		/* 1 while the streams are watched */
	int32_t since_stream[2];	/* main, sub: since each was last reported */
	int32_t refused;		/* frames refused from senders not allowed */
};
#define MSG_STATUS_SUMMARY_SIZE 40

#define MSG_PROCESS_STARTING 1		/* start seen, start done pending */
#define MSG_PROCESS_WATCHED 2		/* start done seen: watched for silence and exit */
#define MSG_PROCESS_IGNORED 3		/* said no restart: no longer watched */
#define MSG_PROCESS_KNOWN 4		/* known by name, no confirmed pid */

struct msg_status_process {
	char name[MSG_NAME_SIZE];
	int32_t pid;			/* 0 when none is confirmed */
	int32_t state;			/* MSG_PROCESS_* */
	int32_t since_start;		/* -1 unless a start is pending */
	int32_t since_alive;		/* silence in seconds, -1 before the first alive */
	uint32_t start_timeout;
	int32_t hang_code;
	int32_t exit_code;
	int32_t reserved;
};
#define MSG_STATUS_PROCESS_SIZE 96

struct msg_status_check {
	int32_t code;
	int32_t kind;
};
#define MSG_STATUS_CHECK_SIZE 8

struct msg_status_module {
	int32_t code;
	int32_t limit;
	int32_t unanswered;		/* queries since the last answer */
	int32_t reported;		/* 1 once raised, until it answers again */
	char owner[MSG_NAME_SIZE];
};
#define MSG_STATUS_MODULE_SIZE 80

struct msg_status_boot_step {
	char name[48];
	uint32_t start_us;		/* since the boot began */
	uint32_t duration_us;
};
#define MSG_STATUS_BOOT_STEP_SIZE 56

#ifdef __cplusplus
#define MSG_PAYLOAD_ASSERT(cond, what) static_assert(cond, what)
#else
#define MSG_PAYLOAD_ASSERT(cond, what) _Static_assert(cond, what)
#endif

MSG_PAYLOAD_ASSERT(sizeof(struct msg_log_record) == MSG_LOG_RECORD_SIZE, "log record size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_log_record, time) == 8, "log record time");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_log_record, function) == 12, "log record function");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_log_record, text) == 44, "log record text");

MSG_PAYLOAD_ASSERT(sizeof(struct msg_process_action) == MSG_PROCESS_ACTION_SIZE, "action size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, action) == 64, "action field");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, pid) == 68, "action pid");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, start_timeout) == 72, "action timeout");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, hang_code) == 76, "action hang code");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, exit_code) == 80, "action exit code");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_process_action, text) == 84, "action text");

MSG_PAYLOAD_ASSERT(sizeof(struct msg_stream_state) == MSG_STREAM_STATE_SIZE, "stream size");

MSG_PAYLOAD_ASSERT(sizeof(struct msg_exception) == MSG_EXCEPTION_SIZE, "exception size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_exception, raise) == 4, "exception raise");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_exception, name) == 8, "exception name");

MSG_PAYLOAD_ASSERT(sizeof(struct msg_recovery) == MSG_RECOVERY_SIZE, "recovery size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_recovery, module) == 8, "recovery module");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_recovery, limit) == 12, "recovery limit");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_recovery, unregister) == 16, "recovery operation");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_recovery, owner) == 20, "recovery owner");

MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_query) == MSG_STATUS_QUERY_SIZE, "query size");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_head) == MSG_STATUS_HEAD_SIZE, "status head size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_status_head, type) == 8, "status head type");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_summary) == MSG_STATUS_SUMMARY_SIZE, "summary size");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_process) == MSG_STATUS_PROCESS_SIZE, "process size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_status_process, pid) == 64, "process pid");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_check) == MSG_STATUS_CHECK_SIZE, "check size");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_module) == MSG_STATUS_MODULE_SIZE, "module size");
MSG_PAYLOAD_ASSERT(offsetof(struct msg_status_module, owner) == 16, "module owner");
MSG_PAYLOAD_ASSERT(sizeof(struct msg_status_boot_step) == MSG_STATUS_BOOT_STEP_SIZE, "step size");

#ifdef __cplusplus
}
#endif

#endif
