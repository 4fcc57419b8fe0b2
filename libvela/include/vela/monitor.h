/* The process monitor's messages, built and sent for camera programs: log
 * records (event 34), process actions (38), exceptions (71), regular checks and recovery modules
 * (70), stream state (61) and the answers to the monitor's heartbeat queries
 * (68, answered with 69).
 *
 * Payloads are in host byte order. A name or text longer than 63 bytes is cut
 * to 63 and terminated; NULL stands for the empty string. For exceptions,
 * checks and modules an empty name means the camera application ("TUVO").
 *
 * The vela_pack_* calls only build a payload into out (at least the payload's
 * size) and return its length, or -2 without a buffer or with one too small.
 *
 * The senders return 0 when the frame was handed over, -2 for a bad argument
 * (nothing is sent), -1 when the send failed. Each goes to every handler that
 * subscribes to its event, like vela_send; until this handler has learnt the
 * monitor's event list it goes straight to the monitor instead, so a message
 * sent just after vela_create_handler is not lost (and fails with -1 when
 * there is no monitor). Safe against a concurrent vela_receive. */
#ifndef VELA_MONITOR_H
#define VELA_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#include <vela/vela.h>
/* The payload layouts themselves, shared with the monitor and the kernel. */
#include <kvela/payloads.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELA_MONITOR_ID MSG_MONITOR_ID
/* The registry name of the camera application. */
#define VELA_CAMERA_APP "TUVO"

#define VELA_EV_LOG_RECORD 34
#define VELA_EV_PROCESS_ACTION 38
#define VELA_EV_STREAM_STATE 61
#define VELA_EV_MODULE_QUERY 68
#define VELA_EV_MODULE_REPLY 69
#define VELA_EV_RECOVERY_REGISTER 70
#define VELA_EV_EXCEPTION 71
#define VELA_EV_EXCEPTION_NOTICE 72

#define VELA_LOG_RECORD_SIZE MSG_LOG_RECORD_SIZE
#define VELA_PROCESS_ACTION_SIZE MSG_PROCESS_ACTION_SIZE
#define VELA_STREAM_STATE_SIZE MSG_STREAM_STATE_SIZE
#define VELA_EXCEPTION_SIZE MSG_EXCEPTION_SIZE
#define VELA_RECOVERY_SIZE MSG_RECOVERY_SIZE
#define VELA_NAME_SIZE MSG_NAME_SIZE

/* Process actions. */
#define VELA_PROCESS_START 1
#define VELA_PROCESS_START_DONE 2
#define VELA_PROCESS_ALIVE 3
#define VELA_PROCESS_NO_RESTART 4

/* What the monitor does when a check's code comes up. */
#define VELA_ACTION_REBOOT 1
#define VELA_ACTION_REBOOT_DAILY 2 /* reboot, or report when it rebooted for this code < 24 h ago */
#define VELA_ACTION_REPORT 3       /* exception line and event 72 */
#define VELA_ACTION_RESTART 5      /* kill the process, restart marker, reboot */
#define VELA_ACTION_RESTART_DAILY 6

/* Codes the monitor raises itself, and what its default checks do with them
 * (a registered check for the code replaces that): 118 and 119 restart (kill
 * the process, restart marker, reboot); the monitor raises them when a process
 * that announced them as its exit and hang code vanishes or falls silent, and
 * a process that announced other codes needs checks of its own for those.
 * 107 and 108 (a stream stopped) and 109 reboot. */
#define VELA_NO_SUB_STREAM_EXCEPTION 107
#define VELA_NO_MAIN_STREAM_EXCEPTION 108
#define VELA_PROCESS_EXIT_EXCEPTION 118
#define VELA_PROCESS_HANG_EXCEPTION 119
#define VELA_REBOOT_EXCEPTION 109

/* Stream state masks. */
#define VELA_STREAM_MAIN 1
#define VELA_STREAM_SUB 2
#define VELA_STREAM_STOP_WATCH (-1) /* the monitor stops watching streams for good */

/* Building the payloads. */
VELA_API int vela_pack_process_action(void *out, size_t size, const char *name, int32_t action,
				      int32_t pid, uint32_t start_timeout, int32_t hang_code,
				      int32_t exit_code, const char *text);
VELA_API int vela_pack_stream_state(void *out, size_t size, int32_t mask);
/* Events 71 and 69: raise non-zero raises code, 0 answers a heartbeat query. */
VELA_API int vela_pack_exception(void *out, size_t size, int32_t code, int32_t raise,
				 const char *name);
VELA_API int vela_pack_recovery(void *out, size_t size, int32_t code, int32_t kind,
				int32_t module, int32_t limit, int32_t unregister, const char *owner);

/* Event 34: level 0 (emergency) to 7 (debug), as syslog counts them. The
 * function is cut to 31 bytes, the text to 159; the time is taken now. */
VELA_API int vela_pack_log_record(void *out, size_t size, int32_t level, const char *function,
				  int32_t line, const char *text);

/* Sends one record to the monitor's shared log buffer, which echoes it on
 * the console. -2 for a level outside 0 to 7. */
VELA_API int vela_send_log(struct vela_handler *handler, int32_t level, const char *function,
			   int32_t line, const char *text);

/* Process actions, event 38. The name is required (the monitor keeps no
 * record without one). pid 0 stands for the calling process; a negative pid
 * is refused. hang_code and exit_code are the exception types the monitor
 * records when the process falls silent or vanishes, commonly 119 and 118.
 * A start_timeout of 0 gives the monitor's default of 120 s. */
VELA_API int vela_announce_start(struct vela_handler *handler, const char *name,
				 uint32_t start_timeout, int32_t hang_code, int32_t exit_code,
				 const char *text);
VELA_API int vela_announce_start_done(struct vela_handler *handler, const char *name, int32_t pid,
				      int32_t hang_code, int32_t exit_code, const char *text);
/* Due more often than every 180 s once the first one is sent. */
VELA_API int vela_announce_alive(struct vela_handler *handler, const char *name, int32_t pid);
/* The monitor ignores the name from then on, for as long as it runs. */
VELA_API int vela_announce_no_restart(struct vela_handler *handler, const char *name, int32_t pid);

/* Raises exception code (not 0), event 71; the monitor runs the actions of
 * the checks registered for it. name: the process a restart action kills, or
 * NULL for the camera application. */
VELA_API int vela_raise_exception(struct vela_handler *handler, int32_t code, const char *name);

/* Regular checks, event 70: bind code (not 0) to an action kind (one of
 * VELA_ACTION_*). Unregistering takes any non-zero kind. */
VELA_API int vela_register_check(struct vela_handler *handler, int32_t code, int32_t kind);
VELA_API int vela_unregister_check(struct vela_handler *handler, int32_t code, int32_t kind);

/* Non-zero while the module is well: only then is a heartbeat query answered. */
typedef int (*vela_module_check)(void *arg);

/* Registers recovery module code (not 0) of owner (NULL or "" for "TUVO"),
 * event 70, and from then on answers the monitor's heartbeat queries for it
 * inside vela_receive, while healthy (if given) returns non-zero. The monitor
 * raises code when more than limit queries (0: its default of 24) go
 * unanswered. kind 0 registers the module alone; any other kind also
 * registers the check (code, kind). Registering again replaces healthy and
 * arg here and, with a non-zero limit, the limit at the monitor. */
VELA_API int vela_register_module(struct vela_handler *handler, int32_t code, int32_t kind,
				  int32_t limit, const char *owner, vela_module_check healthy,
				  void *arg);
/* Removes the module at the monitor and stops answering for it; a non-zero
 * kind also removes the check (code, kind). When the send fails the module
 * stays here and is still answered, so the monitor does not see it fall
 * silent: call again. */
VELA_API int vela_unregister_module(struct vela_handler *handler, int32_t code, int32_t kind,
				    const char *owner);
/* Answers a heartbeat query for code now (event 69, raise 0). */
VELA_API int vela_reply_heartbeat(struct vela_handler *handler, int32_t code, const char *owner);
/* Stops answering for every module of the handler, without telling the
 * monitor. Call it before vela_destroy_handler when modules were registered. */
VELA_API void vela_forget_modules(struct vela_handler *handler);

/* Stream state, event 61: the streams delivered since the last report
 * (VELA_STREAM_MAIN, VELA_STREAM_SUB, both, or 0), or VELA_STREAM_STOP_WATCH.
 * Both must be reported within every 180 s while the monitor watches. */
VELA_API int vela_report_stream(struct vela_handler *handler, int32_t mask);

#ifdef __cplusplus
}
#endif

#endif
