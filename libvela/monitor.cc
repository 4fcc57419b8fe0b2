// The monitor's messages for camera programs: payloads built field by field,
// sends that reach the monitor before its event list is known, and the
// answers to its heartbeat queries for the modules registered here.
#include <vela/monitor.h>

extern "C" {
#include <kvela/frame.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

// The header spells the event ids as literals for its users; these checks stop the build when one
// drifts from the definition shared with the kernel side.
static_assert(VELA_EV_LOG_RECORD == MSG_EVENT_LOG_RECORD);
static_assert(VELA_EV_PROCESS_ACTION == MSG_EVENT_PROCESS_ACTION);
static_assert(VELA_EV_STREAM_STATE == MSG_EVENT_STREAM_STATE);
static_assert(VELA_EV_MODULE_QUERY == MSG_EVENT_MODULE_QUERY);
static_assert(VELA_EV_MODULE_REPLY == MSG_EVENT_MODULE_REPLY);
static_assert(VELA_EV_RECOVERY_REGISTER == MSG_EVENT_RECOVERY_REG);
static_assert(VELA_EV_EXCEPTION == MSG_EVENT_EXCEPTION);
static_assert(VELA_EV_EXCEPTION_NOTICE == MSG_EVENT_EXCEPTION_NOTICE);

namespace {

// Bad argument means nothing was sent, so repeating the same call cannot help; a failed send may
// be worth trying again.
constexpr int kBadArgument = -2;
constexpr int kSendFailed = -1;

// A module whose heartbeat queries this process answers.
struct module_entry {
	module_entry *next;
	// The list is shared by all handlers of the process, so each lookup has to compare this
	// pointer as well as code and owner.
	vela_handler *handler;
	// Entries are visited in serial order, so one removed or added while
	// a query is answered is neither skipped nor answered twice.
	uint32_t serial;
	int32_t code;
	char owner[VELA_NAME_SIZE]; // as the monitor keys it: "TUVO" for none
	// May be null, which counts as always well.
	vela_module_check healthy;
	void *arg;
};

// Guards the list and the serial counter. Never held while a callback or a
// send runs: healthy() may register or unregister.
pthread_mutex_t modules_lock = PTHREAD_MUTEX_INITIALIZER;
// Singly linked, newest first. The list owns its entries, which come from calloc and are released
// with free.
module_entry *modules;
// Incremented before use, so the first entry gets serial 1 and 0 is free to mean "none" in
// answer_query and vela_register_module.
uint32_t last_serial;

// Holds modules_lock to the end of the enclosing scope, early returns included. The mutex is not
// recursive, so a thread must not create a second one while the first is alive.
struct Locked {
	Locked() { pthread_mutex_lock(&modules_lock); }
	~Locked() { pthread_mutex_unlock(&modules_lock); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;
};

// At most 63 bytes of text, the rest of the field NUL.
void put_name(char *at, const char *text)
{
	memset(at, 0, VELA_NAME_SIZE);
	if (text)
		memcpy(at, text, strnlen(text, VELA_NAME_SIZE - 1));
}

// Builds the key that entries are stored and compared under. Null, "" and "TUVO" all give "TUVO",
// and a longer name is cut first, so two owners that agree in their first 63 bytes share one key.
void owner_key(char (&key)[VELA_NAME_SIZE], const char *owner)
{
	put_name(key, owner);
	if (!key[0])
		memcpy(key, VELA_CAMERA_APP, sizeof VELA_CAMERA_APP);
}

bool empty(const char *text)
{
	return !text || !*text;
}

// Accepts 1, 2, 3, 5 and 6. The kinds have a gap at 4, so a plain range check would let a wrong
// value through.
bool known_kind(int32_t kind)
{
	switch (kind) {
	case VELA_ACTION_REBOOT:
	case VELA_ACTION_REBOOT_DAILY:
	case VELA_ACTION_REPORT:
	case VELA_ACTION_RESTART:
	case VELA_ACTION_RESTART_DAILY:
		return true;
	}
	return false;
}

// vela_send reaches only the handlers whose event lists it has seen, and a
// fresh handler has seen none: until the monitor's list is in, send to the
// monitor directly. Either way the monitor gets one copy.
int deliver(vela_handler *h, uint16_t event, const void *data, uint32_t len)
{
	uint32_t events[1];
	// Only a negative count means the list is unknown. A list of any length, even an empty one,
	// counts as known, so room for one id is enough here.
	bool monitor_known = vela_subscriber_events(h, VELA_MONITOR_ID, events, 1) >= 0;
	int rc = monitor_known ? vela_send(h, event, data, len)
			       : vela_sendto(h, event, data, len, VELA_MONITOR_ID);
	// Folds the different failure codes of vela_send and vela_sendto into the single one the
	// header promises.
	return rc == 0 ? 0 : kSendFailed;
}

int send_process_action(vela_handler *h, const char *name, int32_t action, int32_t pid,
			uint32_t start_timeout, int32_t hang_code, int32_t exit_code,
			const char *text)
{
	if (!h || empty(name) || pid < 0)
		return kBadArgument;
	// The payload always carries a real pid: 0 is replaced here, before packing, by that of the
	// calling process.
	if (pid == 0)
		pid = int32_t(getpid());
	unsigned char payload[VELA_PROCESS_ACTION_SIZE];
	// The result can be ignored: the buffer has exactly the required size, and the packer refuses
	// nothing else.
	vela_pack_process_action(payload, sizeof payload, name, action, pid, start_timeout,
				 hang_code, exit_code, text);
	return deliver(h, VELA_EV_PROCESS_ACTION, payload, sizeof payload);
}

// Events 71 and 69 share one payload.
int send_exception(vela_handler *h, uint16_t event, int32_t code, int32_t raise, const char *name)
{
	if (!h || code == 0)
		return kBadArgument;
	unsigned char payload[VELA_EXCEPTION_SIZE];
	vela_pack_exception(payload, sizeof payload, code, raise, name);
	return deliver(h, event, payload, sizeof payload);
}

// Does not check its arguments; the four public callers do that first. module is 1 for a recovery
// module and 0 for a plain check, unregister is 1 to remove. The owner goes out as given, so null
// travels as an empty name.
int send_recovery(vela_handler *h, int32_t code, int32_t kind, int32_t module, int32_t limit,
		  int32_t unregister, const char *owner)
{
	unsigned char payload[VELA_RECOVERY_SIZE];
	vela_pack_recovery(payload, sizeof payload, code, kind, module, limit, unregister, owner);
	return deliver(h, VELA_EV_RECOVERY_REGISTER, payload, sizeof payload);
}

// The caller holds modules_lock, and the result is good only until it is released. key must come
// from owner_key, or an entry stored as "TUVO" would be missed for an empty owner.
module_entry *find_module(vela_handler *h, int32_t code, const char *key)
{
	for (module_entry *m = modules; m; m = m->next)
		if (m->handler == h && m->code == code && strcmp(m->owner, key) == 0)
			return m;
	return nullptr;
}

// The caller holds modules_lock. Walking the links rather than the entries lets the head be
// removed like any other; gone is freed and must not be used afterwards.
void unlink_module(module_entry *gone)
{
	for (module_entry **p = &modules; *p; p = &(*p)->next)
		if (*p == gone) {
			*p = gone->next;
			free(gone);
			return;
		}
}

// Event 68: one reply per module of this handler that is well. The entry is
// copied out so healthy() and the send run without the lock.
int answer_query(vela_handler *h, const void *, uint32_t, uint32_t)
{
	// Each round looks for the smallest serial above the last one handled. With serials 5, 3, 2 in
	// the list it visits 2, 3, 5; if the check of 3 registers a module with serial 6, that one is
	// visited too, and if it removes 5, the search simply finds no 5.
	for (uint32_t after = 0;;) {
		module_entry copy{};
		{
			Locked l;
			const module_entry *next = nullptr;
			// The whole list is scanned because it runs from newest to oldest, while the visit
			// goes the other way.
			for (module_entry *m = modules; m; m = m->next)
				if (m->handler == h && m->serial > after &&
				    (!next || m->serial < next->serial))
					next = m;
			if (!next)
				return 0;
			copy = *next;
		}
		after = copy.serial;
		// An unwell module gets no reply at all; the silence is what the monitor counts towards
		// the limit.
		if (!copy.healthy || copy.healthy(copy.arg))
			vela_reply_heartbeat(h, copy.code, copy.owner);
	}
}

} // namespace

extern "C" {

VELA_API int vela_pack_process_action(void *out, size_t size, const char *name, int32_t action,
				      int32_t pid, uint32_t start_timeout, int32_t hang_code,
				      int32_t exit_code, const char *text)
{
	if (!out || size < VELA_PROCESS_ACTION_SIZE)
		return kBadArgument;
	// Zeroed first, so fields that are not set below, and any left by a null name or text, reach
	// the monitor as zeros.
	msg_process_action m{};
	put_name(m.name, name);
	m.action = action;
	m.pid = pid;
	m.start_timeout = start_timeout;
	m.hang_code = hang_code;
	m.exit_code = exit_code;
	put_name(m.text, text);
	// out need not be aligned for the struct.
	memcpy(out, &m, sizeof m);
	return VELA_PROCESS_ACTION_SIZE;
}

VELA_API int vela_pack_stream_state(void *out, size_t size, int32_t mask)
{
	if (!out || size < VELA_STREAM_STATE_SIZE)
		return kBadArgument;
	msg_stream_state m{};
	m.mask = mask;
	memcpy(out, &m, sizeof m);
	return VELA_STREAM_STATE_SIZE;
}

VELA_API int vela_pack_exception(void *out, size_t size, int32_t code, int32_t raise,
				 const char *name)
{
	if (!out || size < VELA_EXCEPTION_SIZE)
		return kBadArgument;
	msg_exception m{};
	m.code = code;
	m.raise = raise;
	put_name(m.name, name);
	memcpy(out, &m, sizeof m);
	return VELA_EXCEPTION_SIZE;
}

VELA_API int vela_pack_recovery(void *out, size_t size, int32_t code, int32_t kind,
				int32_t module, int32_t limit, int32_t unregister, const char *owner)
{
	if (!out || size < VELA_RECOVERY_SIZE)
		return kBadArgument;
	msg_recovery m{};
	m.code = code;
	m.kind = kind;
	m.module = module;
	m.limit = limit;
	m.unregister = unregister;
	put_name(m.owner, owner);
	memcpy(out, &m, sizeof m);
	return VELA_RECOVERY_SIZE;
}

VELA_API int vela_pack_log_record(void *out, size_t size, int32_t level, const char *function,
				  int32_t line, const char *text)
{
	if (!out || size < VELA_LOG_RECORD_SIZE || level < 0 || level > 7)
		return kBadArgument;
	// The zeroed record supplies the terminators: each copy below stops at least one byte short of
	// its field.
	msg_log_record r{};
	r.level = level;
	r.line = line;
	r.time = int32_t(time(nullptr));
	if (function)
		memcpy(r.function, function, strnlen(function, sizeof r.function - 1));
	if (text)
		memcpy(r.text, text, strnlen(text, sizeof r.text - 1));
	memcpy(out, &r, sizeof r);
	return VELA_LOG_RECORD_SIZE;
}

VELA_API int vela_send_log(vela_handler *h, int32_t level, const char *function, int32_t line,
			   const char *text)
{
	unsigned char payload[VELA_LOG_RECORD_SIZE];
	// The packer also checks the level, so its negative result covers a level outside 0 to 7.
	if (!h || vela_pack_log_record(payload, sizeof payload, level, function, line, text) < 0)
		return kBadArgument;
	return deliver(h, VELA_EV_LOG_RECORD, payload, sizeof payload);
}

VELA_API int vela_announce_start(vela_handler *h, const char *name, uint32_t start_timeout,
				 int32_t hang_code, int32_t exit_code, const char *text)
{
	// The pid of 0 makes send_process_action fill in the caller's own, so a process can announce
	// only its own start.
	return send_process_action(h, name, VELA_PROCESS_START, 0, start_timeout, hang_code,
				   exit_code, text);
}

VELA_API int vela_announce_start_done(vela_handler *h, const char *name, int32_t pid,
				      int32_t hang_code, int32_t exit_code, const char *text)
{
	return send_process_action(h, name, VELA_PROCESS_START_DONE, pid, 0, hang_code,
				   exit_code, text);
}

VELA_API int vela_announce_alive(vela_handler *h, const char *name, int32_t pid)
{
	return send_process_action(h, name, VELA_PROCESS_ALIVE, pid, 0, 0, 0, nullptr);
}

VELA_API int vela_announce_no_restart(vela_handler *h, const char *name, int32_t pid)
{
	return send_process_action(h, name, VELA_PROCESS_NO_RESTART, pid, 0, 0, 0, nullptr);
}

VELA_API int vela_raise_exception(vela_handler *h, int32_t code, const char *name)
{
	return send_exception(h, VELA_EV_EXCEPTION, code, 1, name);
}

VELA_API int vela_reply_heartbeat(vela_handler *h, int32_t code, const char *owner)
{
	// A raise of 0 tells the monitor that this is an answer and not an exception. answer_query
	// passes the stored key here, so a module without an owner is answered as "TUVO".
	return send_exception(h, VELA_EV_MODULE_REPLY, code, 0, owner);
}

VELA_API int vela_register_check(vela_handler *h, int32_t code, int32_t kind)
{
	if (!h || code == 0 || !known_kind(kind))
		return kBadArgument;
	return send_recovery(h, code, kind, 0, 0, 0, nullptr);
}

VELA_API int vela_unregister_check(vela_handler *h, int32_t code, int32_t kind)
{
	if (!h || code == 0 || kind == 0)
		return kBadArgument;
	return send_recovery(h, code, kind, 0, 0, 1, nullptr);
}

VELA_API int vela_register_module(vela_handler *h, int32_t code, int32_t kind, int32_t limit,
				  const char *owner, vela_module_check healthy, void *arg)
{
	// Unlike for a check, kind 0 is valid here and registers the module alone.
	if (!h || code == 0 || (kind != 0 && !known_kind(kind)) || limit < 0)
		return kBadArgument;
	// Subscribed before the monitor hears of the module, so its first
	// query already reaches this handler.
	int rc = vela_attach_event(h, VELA_EV_MODULE_QUERY, answer_query);
	// -3 means an earlier module already attached answer_query, which is as good as success. The
	// attachment is not undone when modules go; with no entries left, answer_query sends nothing.
	if (rc != 0 && rc != -3)
		return kSendFailed;
	char key[VELA_NAME_SIZE];
	owner_key(key, owner);
	uint32_t added = 0;
	{
		// The entry goes in before the send, so a query that follows at once finds it. The block
		// ends before the send, which must run without the lock.
		Locked l;
		if (!find_module(h, code, key)) {
			auto *m = static_cast<module_entry *>(calloc(1, sizeof(module_entry)));
			if (!m)
				return kSendFailed;
			*m = {modules, h, ++last_serial, code, {}, healthy, arg};
			memcpy(m->owner, key, sizeof key);
			modules = m;
			added = m->serial;
		}
	}
	rc = send_recovery(h, code, kind, 1, limit, 0, owner);
	Locked l;
	// Undoes the addition when the monitor was not told. The entry is searched by serial because
	// the lock was released during the send: another thread may have freed it, and its old pointer
	// could not be trusted.
	if (added && rc != 0) {
		for (module_entry *m = modules; m; m = m->next)
			if (m->serial == added) {
				unlink_module(m);
				break;
			}
	} else if (!added && rc == 0) {
		// An existing module keeps its old check until the monitor has accepted the new
		// registration, so a failed send changes nothing here. It is looked up again since it may
		// have been removed meanwhile.
		if (module_entry *m = find_module(h, code, key)) {
			m->healthy = healthy;
			m->arg = arg;
		}
	}
	return rc;
}

VELA_API int vela_unregister_module(vela_handler *h, int32_t code, int32_t kind,
				    const char *owner)
{
	if (!h || code == 0)
		return kBadArgument;
	// The monitor is told first; on failure the function returns before touching the list.
	int rc = send_recovery(h, code, kind, 1, 0, 1, owner);
	if (rc != 0)
		return rc;
	char key[VELA_NAME_SIZE];
	owner_key(key, owner);
	Locked l;
	// A module that is not in the list is no error: the monitor has been told, and the result is
	// still 0.
	if (module_entry *m = find_module(h, code, key))
		unlink_module(m);
	return 0;
}

VELA_API void vela_forget_modules(vela_handler *h)
{
	Locked l;
	// Entries are matched by the handler's address alone, so one left behind would also match a
	// later handler created at the same address.
	for (module_entry **p = &modules; *p;) {
		module_entry *m = *p;
		if (m->handler == h) {
			*p = m->next;
			free(m);
		} else {
			// Advances only past an entry that stays. After a removal the same link already holds
			// the next candidate, so neighbouring entries of h are all caught.
			p = &m->next;
		}
	}
}

VELA_API int vela_report_stream(vela_handler *h, int32_t mask)
{
	// The valid values are contiguous, -1 to 3: stop watching, no stream, main, sub, and both (1 |
	// 2 = 3), so two comparisons are enough.
	if (!h || mask < VELA_STREAM_STOP_WATCH || mask > (VELA_STREAM_MAIN | VELA_STREAM_SUB))
		return kBadArgument;
	unsigned char payload[VELA_STREAM_STATE_SIZE];
	vela_pack_stream_state(payload, sizeof payload, mask);
	return deliver(h, VELA_EV_STREAM_STATE, payload, sizeof payload);
}

} // extern "C"
