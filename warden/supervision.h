// What the supervision sources share: the process records and their
// transitions (supervision.cc), the regular checks, recovery modules and
// stream watch (checks.cc), and the recovery actions (recovery.cc).
#pragma once

#include "console_text.h"
#include "registry.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <kvela/frame.h>
#include <kvela/payloads.h>
#include <vela/vela.h>

// Exception codes the monitor raises itself.
constexpr int NO_SUB_STREAM_EXCEPTION = 107;
constexpr int NO_MAIN_STREAM_EXCEPTION = 108;
constexpr int PROCESS_EXIT_EXCEPTION = 118;
constexpr int PROCESS_HANG_EXCEPTION = 119;

// What a regular check does when its code is raised.
enum action_kind {
	ACTION_REBOOT = 1,
	ACTION_REBOOT_DAILY = 2,
	ACTION_REPORT = 3,
	ACTION_RESTART = 5,
	ACTION_RESTART_DAILY = 6,
};

// The shorter names the supervision sources and their tests give the events.
constexpr uint16_t EV_STREAM_STATE = MSG_EVENT_STREAM_STATE;
constexpr uint16_t EV_MODULE_QUERY = MSG_EVENT_MODULE_QUERY;
constexpr uint16_t EV_MODULE_REPLY = MSG_EVENT_MODULE_REPLY;
constexpr uint16_t EV_RECOVERY_REGISTER = MSG_EVENT_RECOVERY_REG;
constexpr uint16_t EV_EXCEPTION = MSG_EVENT_EXCEPTION;
constexpr uint16_t EV_EXCEPTION_NOTICE = MSG_EVENT_EXCEPTION_NOTICE;

// The camera application's name in the registry, and the owner of modules
// and exceptions that name none.
constexpr const char CAMERA_APP_NAME[] = "TUVO";

// Holds a mutex for the rest of the scope.
class mutex_hold {
public:
	explicit mutex_hold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~mutex_hold() { pthread_mutex_unlock(m_); }
	mutex_hold(const mutex_hold &) = delete;
	mutex_hold &operator=(const mutex_hold &) = delete;

private:
	pthread_mutex_t *m_;
};

// A payload as its struct. The frame buffer holds it at any alignment, so
// it is copied out rather than read in place; len must be sizeof(T).
template <typename T> T payload_copy(const void *data)
{
	T v;
	memcpy(&v, data, sizeof v);
	return v;
}

// A text field of a copied payload may lack its NUL: at most N - 1
// characters are kept.
template <size_t N> void field_cut(char (&field)[N])
{
	field[N - 1] = '\0';
}

// A name, owner or text of a payload on a console line.
using shown_name = shown_text<MSG_NAME_SIZE>;

// supervision.cc

// The record with exactly this name; NULL for none and for a NULL or empty name.
struct process_record *find_process_record(const char *name);
// 0 when unknown. Set by a start done of the camera application, cleared by
// its no-restart message and by the action that kills it.
int camera_app_pid(void);
void forget_camera_app(void);

// Fields that the monitor thread and the timer's thread both touch are read
// and written through these.
int32_t record_pid(const struct process_record *record);
int32_t record_exit_code(const struct process_record *record);
int32_t record_hang_code(const struct process_record *record);
// A recovery action has killed the process: no confirmed pid.
void record_killed(struct process_record *record);
// The reboot after a restart failed: the silence watch starts over.
void record_watch_reset(struct process_record *record);

// checks.cc
// The tables' caps; one more is refused and said once.
constexpr int MAX_REGULAR_CHECKS = 256;
constexpr int MAX_RECOVERY_MODULES = 256;

void add_regular_check(int code, int kind);
// The handler given to recovery_modules_init; queries and notices go out through it.
vela_handler *supervision_handler(void);
// Every module of this owner gets the default limit again and may be reported anew.
void recovery_modules_rearm(const char *owner);
void stream_silence_reset(void);

int stream_state_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
int module_reply_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
int recovery_register_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
int exception_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);

// monitor.cc

// Feeds the watchdog, if there is one, from any thread and without a word
// when it fails: for waits that would otherwise hold the loop that feeds it.
void watchdog_feed_quietly(void);

// recovery.cc

// Appends "type,restart,reboot,time" to /tmp/exception_file; -1 when it
// cannot be opened.
int record_exception_event(int type, int restart, int reboot);

// The actions of the regular checks, run with the check mutex held. name is
// a process name or NULL.
int action_reboot(int code, const char *name);
int action_reboot_daily(int code, const char *name);
int action_report(int code, const char *name);
int action_restart(int code, const char *name);
int action_restart_daily(int code, const char *name);

// What the status query shows (status.cc): copies of the state, each taken
// under the lock that guards it. The counts are the whole lists', also when
// more than max entries exist.
void record_status(const struct process_record *record, struct msg_status_process *out);
int checks_status(struct msg_status_check *out, int max);
int modules_status(struct msg_status_module *out, int max);
void streams_status(int32_t *watching, int32_t *last_main, int32_t *last_sub);
