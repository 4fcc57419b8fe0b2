// Process supervision: the camera's processes announce their start, its
// completion, that they are alive and that they must not be restarted; the
// registry keeps one record per name, and the alive check turns silence into
// exception 119.
#include "console_text.h"
#include "parts.h"
#include "policy.h"
#include "supervision.h"

#include <plinth/time.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <type_traits>

namespace {

enum action { kStart = 1, kStartDone = 2, kAlive = 3, kNoRestart = 4 };

constexpr uint32_t kDefaultStartTimeout = 120;
constexpr uint64_t kTickUs = 5000000;
// The alive check credits a record with one tick per pass and compares with "greater than": 36
// passes make 36 * 5000000 = 180000000, which is still allowed, and the 37th raises the exception.
constexpr uint64_t kSilenceLimitUs = 180000000;

using action_msg = msg_process_action;

std::atomic<int> camera_pid{0};
bool registry_full_said; // monitor thread

// A 64-bit counter is two words on the device: the alive check adds to it
// on the timer's thread while messages reset it on the monitor thread, and
// without the lock a reset could be lost between the check's read and write.
// Nothing else is ever taken while it is held.
pthread_mutex_t silence_lock = PTHREAD_MUTEX_INITIALIZER;

// T comes from the field alone, so a plain 0 or 1 converts to the field's type, as for the
// unsigned char alive. Relaxed order keeps each value whole but promises nothing about the order
// in which another thread sees two fields change.
template <typename T> void put(T &field, std::type_identity_t<T> value)
{
	__atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

template <typename T> T get(const T &field)
{
	return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

void set_silence(process_record *r, uint64_t us)
{
	mutex_hold hold(&silence_lock);
	r->silence = us;
}

uint64_t add_silence(process_record *r, uint64_t us)
{
	mutex_hold hold(&silence_lock);
	return r->silence += us;
}

action_msg parse(const void *data)
{
	auto m = payload_copy<action_msg>(data);
	field_cut(m.name);
	field_cut(m.text);
	return m;
}

process_record *create_record(const char *name)
{
	if (!name || !*name)
		return nullptr;
	auto *r = static_cast<process_record *>(calloc(1, sizeof(process_record)));
	if (!r)
		return nullptr;
	// The name is terminated within its field (parse).
	memcpy(r->name, name, strlen(name) + 1);
	r->start_time = -1;
	if (!registry_add_front(r)) {
		free(r);
		return nullptr;
	}
	return r;
}

// The transitions of a record, one function each.

void record_start(process_record *r, const action_msg &m)
{
	int now = get_sys_uptime();
	r->start_timeout = m.start_timeout ? m.start_timeout : kDefaultStartTimeout;
	set_silence(r, 0);
	put(r->exit_code, m.exit_code);
	put(r->hang_code, m.hang_code);
	memcpy(r->text, m.text, sizeof r->text);
	r->start_time = now;
	put(r->pid, 0);
	put(r->alive, 0);
	printf("Monitor: receive process %s start. (uptime:%ld)\n", shown_name(r->name).text(),
	       (long)now);
}

void record_start_done(process_record *r, const action_msg &m)
{
	r->start_time = -1;
	put(r->pid, m.pid);
	put(r->exit_code, m.exit_code);
	put(r->hang_code, m.hang_code);
	memcpy(r->text, m.text, sizeof r->text);
	set_silence(r, 0);
	put(r->alive, 0);
	printf("Monitor: receive %s[%d] start done.\n", shown_name(r->name).text(), (int)m.pid);
	if (strcmp(r->name, CAMERA_APP_NAME) == 0)
		camera_pid.store(m.pid);
}

void record_alive(process_record *r, int32_t pid)
{
	// Only a message with the confirmed pid arms the watch; one from an earlier instance does not.
	// The silence is cleared in either case.
	if (get(r->pid) == pid)
		put(r->alive, 1);
	set_silence(r, 0);
}

void record_no_restart(process_record *r, int32_t pid)
{
	printf("Monitor: receive %s[%d] no restart. (uptime:%ld)\n", shown_name(r->name).text(),
	       (int)pid, (long)get_sys_uptime());
	put(r->pid, -1);
	if (strcmp(r->name, CAMERA_APP_NAME) == 0)
		camera_pid.store(0);
}

void unknown_action(const action_msg &m)
{
	printf("Monitor: receive unknown process action %d from %s[%d]\n", (int)m.action,
	       shown_name(m.name).text(), (int)m.pid);
}

} // namespace

process_record *find_process_record(const char *name)
{
	if (!name || !*name)
		return nullptr;
	return registry_find_name(name);
}

int camera_app_pid(void)
{
	return camera_pid.load();
}

void forget_camera_app(void)
{
	camera_pid.store(0);
}

int32_t record_pid(const process_record *record)
{
	return get(record->pid);
}

int32_t record_exit_code(const process_record *record)
{
	return get(record->exit_code);
}

int32_t record_hang_code(const process_record *record)
{
	return get(record->hang_code);
}

void record_killed(process_record *record)
{
	put(record->pid, 0);
}

void record_watch_reset(process_record *record)
{
	set_silence(record, 0);
	put(record->alive, 0);
}

int process_action_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_PROCESS_ACTION_SIZE) {
		puts("Monitor: receive invalid msg.");
		return -1;
	}
	action_msg m = parse(data);
	if (!policy_admit(h, sender, MSG_EVENT_PROCESS_ACTION, &m.pid))
		return -1;
	process_record *r = find_process_record(m.name);
	if (r && get(r->pid) == -1)
		return 0;
	if (!r) {
		switch (m.action) {
		case kStart:
		case kStartDone:
		case kNoRestart:
			if (registry_size() >= REGISTRY_MAX) {
				// Said once: the registry never shrinks.
				if (!registry_full_said)
					printf("Monitor: process registry full (%d), %s[%d] not recorded.\n",
					       REGISTRY_MAX, shown_name(m.name).text(), (int)m.pid);
				registry_full_said = true;
				return -1;
			}
			r = create_record(m.name);
			if (!r) {
				puts("Monitor: out of memory.");
				return -1;
			}
			break;
		case kAlive:
			printf("Monitor: receive unknown process %s[%d] alive. \n",
			       shown_name(m.name).text(), (int)m.pid);
			return -1;
		default:
			unknown_action(m);
			return 0;
		}
	}
	switch (m.action) {
	case kStart:
		record_start(r, m);
		break;
	case kStartDone:
		record_start_done(r, m);
		break;
	case kAlive:
		record_alive(r, m.pid);
		break;
	case kNoRestart:
		record_no_restart(r, m.pid);
		break;
	default:
		unknown_action(m);
		break;
	}
	return 0;
}

int check_process_alive(const char **name_slot)
{
	// The order of the tests matters: a tick is added only to a confirmed process that has sent an
	// alive message. The walk stops at the first record over the limit, so those behind it get no
	// tick in that pass.
	process_record *silent = registry_find([](process_record &r) {
		return get(r.pid) > 0 && get(r.alive) && add_silence(&r, kTickUs) > kSilenceLimitUs;
	});
	if (!silent)
		return 0;
	*name_slot = silent->name;
	return PROCESS_HANG_EXCEPTION;
}

void record_status(const process_record *record, msg_status_process *out)
{
	memset(out, 0, sizeof *out);
	memcpy(out->name, record->name, sizeof out->name);
	int32_t pid = get(record->pid);
	int32_t started = __atomic_load_n(&record->start_time, __ATOMIC_RELAXED);
	out->pid = pid > 0 ? pid : 0;
	if (pid < 0)
		out->state = MSG_PROCESS_IGNORED;
	else if (started != -1)
		out->state = MSG_PROCESS_STARTING;
	else if (pid > 0)
		out->state = MSG_PROCESS_WATCHED;
	else
		out->state = MSG_PROCESS_KNOWN;
	out->since_start = started != -1 ? int32_t(get_sys_uptime() - started) : -1;
	uint64_t silence;
	{
		mutex_hold hold(&silence_lock);
		silence = record->silence;
	}
	out->since_alive = get(record->alive) ? int32_t(silence / 1000000) : -1;
	out->start_timeout = record->start_timeout;
	out->hang_code = get(record->hang_code);
	out->exit_code = get(record->exit_code);
}
