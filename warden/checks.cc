// Regular checks, recovery modules and the stream watch: the table that binds
// exception codes to recovery actions, its dispatcher, the modules that must
// answer the heartbeat query, and the watch over the camera's two streams.
#include "parts.h"
#include "policy.h"
#include "supervision.h"

#include <plinth/time.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace {

// The code and kind pair is the identity of an entry: add_regular_check refuses a second identical
// pair, but one code may stand in the list with several kinds, each bound to its own action.
struct regular_check {
	struct list_link link;
	int32_t code;
	int32_t kind;
};

struct recovery_module {
	struct list_link link;
	int32_t code;
	uint32_t missed;
	int32_t reported;
	int32_t limit; // 0 or less: kDefaultLimit
	char owner[MSG_NAME_SIZE];
};

// Lock order: check_mutex, then module_mutex. Actions run under the first
// and may take the second; nothing takes the first while holding the second.
pthread_mutex_t check_mutex = PTHREAD_MUTEX_INITIALIZER;
struct list_link regular_checks = {&regular_checks, &regular_checks}; // check_mutex
pthread_mutex_t module_mutex = PTHREAD_MUTEX_INITIALIZER;
struct list_link modules = {&modules, &modules}; // module_mutex

constexpr struct {
	int code;
	int kind;
} kDefaultChecks[] = {
	{NO_MAIN_STREAM_EXCEPTION, ACTION_REBOOT}, {NO_SUB_STREAM_EXCEPTION, ACTION_REBOOT},
	{109, ACTION_REBOOT}, {PROCESS_HANG_EXCEPTION, ACTION_RESTART},
	{PROCESS_EXIT_EXCEPTION, ACTION_RESTART},
};

// Counted in queries, not seconds. The test is "more than", so the 25th unanswered query is the
// one that trips it, a little over two minutes at one query every 5 s.
constexpr int32_t kDefaultLimit = 24;

// Whatever senders register, both tables stay small: a full one refuses
// more, says so once and says it again only after it had room meanwhile.
int check_count;       // check_mutex
bool checks_full_said; // check_mutex
int module_count;       // module_mutex
bool modules_full_said; // module_mutex

// Set once by recovery_modules_init, before the timers exist; read on the
// timer's thread.
std::atomic<vela_handler *> bus{nullptr};

// Stream watch. Only channel 0 is ever set or tested; all eight are cleared
// together.
constexpr int kChannels = 8;
constexpr int32_t kBothStreams = 3;
constexpr int32_t kMainStream = 1;
constexpr int32_t kSubStream = 2;
std::atomic<int32_t> stream_mask[kChannels] = {3, 3, 3, 3, 3, 3, 3, 3};
std::atomic<bool> stream_checking{true};
// Uptime of the last report of the main and the sub stream, -1 for none;
// only shown, never checked.
std::atomic<int32_t> stream_reported[2] = {-1, -1};
// Two words on the device, added to on the timer's thread and reset on the
// monitor thread: kept under a lock of its own, taken for nothing else.
uint64_t stream_silence;
pthread_mutex_t stream_lock = PTHREAD_MUTEX_INITIALIZER;

// Must match the period of the monitor's check timer, because check_stream adds this much per call
// instead of reading a clock.
constexpr uint64_t kTickUs = 5000000;
constexpr uint64_t kSilenceLimitUs = 180000000;

void invalid_msg()
{
	puts("Monitor: receive invalid msg.");
}

void invalid_arg()
{
	puts("Monitor: regular check handle add error, invalid arg.");
}

// A name field of a copied payload; empty means the camera application.
template <size_t N> void take_owner(char (&field)[N])
{
	static_assert(sizeof CAMERA_APP_NAME <= N);
	field_cut(field);
	if (!*field)
		memcpy(field, CAMERA_APP_NAME, sizeof CAMERA_APP_NAME);
}

// Returns how many went.
template <typename T, typename Pred> int remove_each(list_link *head, Pred &&pred)
{
	int n = 0;
	for (list_link *l = head->next, *next; l != head; l = next) {
		next = l->next;
		T *entry = list_entry(l, T, link);
		if (pred(*entry)) {
			list_del(l);
			free(entry);
			n++;
		}
	}
	return n;
}

// False, said once, when a table holds its most.
bool has_room(int count, int most, bool *said, const char *what)
{
	if (count < most) {
		*said = false;
		return true;
	}
	if (!*said)
		printf("Monitor: %s table full (%d), further registrations refused.\n", what, most);
	*said = true;
	return false;
}

// The callback must not unlink or free its entry: the link is followed after the call. The caller
// holds the list's mutex.
template <typename T, typename Fn> void for_each(list_link *head, Fn &&fn)
{
	for (list_link *l = head->next; l != head; l = l->next)
		fn(*list_entry(l, T, link));
}

// Call with module_mutex held, and use the result only while it stays held: an unregister message
// frees the entry.
recovery_module *find_module(int32_t code, const char *owner)
{
	for (list_link *l = modules.next; l != &modules; l = l->next) {
		auto *m = list_entry(l, recovery_module, link);
		if (m->code == code && strcmp(m->owner, owner) == 0)
			return m;
	}
	return nullptr;
}

void register_module(int32_t code, int32_t limit, const char *owner)
{
	mutex_hold hold(&module_mutex);
	if (recovery_module *m = find_module(code, owner)) {
		puts("Monitor: register_auto_recovery_module, module already registered.");
		if (limit != 0 && limit != m->limit)
			m->limit = limit;
		return;
	}
	if (!has_room(module_count, MAX_RECOVERY_MODULES, &modules_full_said, "recovery module"))
		return;
	auto *m = static_cast<recovery_module *>(calloc(1, sizeof(recovery_module)));
	if (!m) {
		puts("Monitor: malloc module node failed.");
		return;
	}
	m->code = code;
	m->limit = limit;
	memcpy(m->owner, owner, strlen(owner) + 1);
	list_add(&m->link, &modules);
	module_count++;
}

int raise_exception(msg_exception &e)
{
	take_owner(e.name);
	return run_regular_check(e.code, e.name);
}

} // namespace

void regular_checks_init(void)
{
	for (const auto &c : kDefaultChecks)
		add_regular_check(c.code, c.kind);
}

void recovery_modules_init(vela_handler *handler)
{
	bus.store(handler);
	vela_attach_event(handler, EV_STREAM_STATE, stream_state_handler);
	vela_attach_event(handler, EV_MODULE_REPLY, module_reply_handler);
	vela_attach_event(handler, EV_RECOVERY_REGISTER, recovery_register_handler);
	vela_attach_event(handler, EV_EXCEPTION, exception_handler);
}

vela_handler *supervision_handler(void)
{
	return bus.load();
}

void add_regular_check(int code, int kind)
{
	mutex_hold hold(&check_mutex);
	bool known = false;
	for_each<regular_check>(&regular_checks, [&](regular_check &c) {
		known = known || (c.code == code && c.kind == kind);
	});
	if (known) {
		puts("Monitor: regular check handle add error, already add.");
		return;
	}
	if (!has_room(check_count, MAX_REGULAR_CHECKS, &checks_full_said, "regular check"))
		return;
	auto *c = static_cast<regular_check *>(malloc(sizeof(regular_check)));
	if (!c) {
		puts("Monitor: malloc handler node failed.");
		return;
	}
	c->code = code;
	c->kind = kind;
	list_add(&c->link, &regular_checks);
	check_count++;
}

// Called from both the timer thread and the monitor thread. Returns -1 for code 0, or when no
// entry with a known kind matches; with several matches, the result of the last action run.
int run_regular_check(int code, const char *name)
{
	if (code == 0) {
		invalid_arg();
		return -1;
	}
	// Held while the actions run, so an action must not call back into this function or
	// add_regular_check: the mutex is not recursive.
	mutex_hold hold(&check_mutex);
	int result = -1;
	for_each<regular_check>(&regular_checks, [&](regular_check &c) {
		if (c.code != code)
			return;
		switch (c.kind) {
		case ACTION_REBOOT:
			result = action_reboot(code, name);
			break;
		case ACTION_REBOOT_DAILY:
			result = action_reboot_daily(code, name);
			break;
		case ACTION_REPORT:
			result = action_report(code, name);
			break;
		case ACTION_RESTART:
			result = action_restart(code, name);
			break;
		case ACTION_RESTART_DAILY:
			result = action_restart_daily(code, name);
			break;
		default:
			break;
		}
	});
	return result;
}

void recovery_modules_rearm(const char *owner)
{
	mutex_hold hold(&module_mutex);
	for_each<recovery_module>(&modules, [owner](recovery_module &m) {
		if (strcmp(m.owner, owner) == 0) {
			// 0 selects kDefaultLimit, so a limit given at registration no longer applies to this
			// owner's modules.
			m.limit = 0;
			m.reported = 0;
		}
	});
}

void stream_silence_reset(void)
{
	mutex_hold hold(&stream_lock);
	stream_silence = 0;
}

int stream_state_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_STREAM_STATE_SIZE) {
		invalid_msg();
		return -1;
	}
	int32_t mask = payload_copy<msg_stream_state>(data).mask;
	if (mask < -1) {
		invalid_msg();
		return -1;
	}
	if (!policy_admit(h, sender, EV_STREAM_STATE, nullptr))
		return -1;
	if (mask > 0) {
		int32_t now = int32_t(get_sys_uptime());
		if (mask & kMainStream)
			stream_reported[0].store(now);
		if (mask & kSubStream)
			stream_reported[1].store(now);
	}
	if (mask == -1) {
		stream_checking.store(false);
		stream_silence_reset();
		puts("Monitor: receive msg stop check stream.");
		return 0;
	}
	int32_t seen = (mask | stream_mask[0].load()) & kBothStreams;
	if (seen == kBothStreams) {
		for (auto &m : stream_mask)
			m.store(0);
		stream_silence_reset();
	} else {
		stream_mask[0].store(seen);
	}
	return 0;
}

int exception_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_EXCEPTION_SIZE) {
		invalid_msg();
		return -1;
	}
	if (!policy_admit(h, sender, EV_EXCEPTION, nullptr))
		return -1;
	auto e = payload_copy<msg_exception>(data);
	if (e.raise == 0)
		return 0;
	return raise_exception(e);
}

int module_reply_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_EXCEPTION_SIZE) {
		invalid_msg();
		return -1;
	}
	if (!policy_admit(h, sender, EV_MODULE_REPLY, nullptr))
		return -1;
	auto e = payload_copy<msg_exception>(data);
	if (e.raise != 0)
		return raise_exception(e);
	int32_t code = e.code;
	mutex_hold hold(&module_mutex);
	for_each<recovery_module>(&modules, [code](recovery_module &m) {
		if (m.code == code) {
			m.missed = 0;
			m.reported = 0;
		}
	});
	return 0;
}

int recovery_register_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender)
{
	if (!data || len != MSG_RECOVERY_SIZE) {
		invalid_msg();
		return -1;
	}
	if (!policy_admit(h, sender, EV_RECOVERY_REGISTER, nullptr))
		return -1;
	auto r = payload_copy<msg_recovery>(data);
	take_owner(r.owner);
	const int32_t code = r.code, kind = r.kind, module = r.module, limit = r.limit;
	const int32_t operation = r.unregister;
	const char *owner = r.owner;

	if (module != 0) {
		if (code == 0) {
			invalid_arg();
		} else if (operation == 0) {
			register_module(code, limit, owner);
		} else {
			mutex_hold hold(&module_mutex);
			module_count -= remove_each<recovery_module>(&modules, [&](recovery_module &m) {
				return m.code == code && strcmp(m.owner, owner) == 0;
			});
		}
	}
	if (code == 0 || kind == 0) {
		invalid_arg();
	} else if (operation == 0) {
		add_regular_check(code, kind);
	} else {
		mutex_hold hold(&check_mutex);
		check_count -= remove_each<regular_check>(&regular_checks, [&](regular_check &c) {
			return c.code == code && c.kind == kind;
		});
	}
	return 0;
}

int check_stream(const char **)
{
	// While the camera application is down the silence neither grows nor resets; it resumes from
	// the same value.
	if (camera_app_pid() <= 0 || !stream_checking.load())
		return 0;
	uint64_t silence;
	{
		mutex_hold hold(&stream_lock);
		silence = stream_silence += kTickUs;
	}
	// 36 ticks make exactly 180 s and still pass; the 37th, at 185 s, is the first to look at the
	// mask.
	if (silence <= kSilenceLimitUs)
		return 0;
	int32_t mask = stream_mask[0].load();
	// Tested first, so when both streams are missing only the main one is reported.
	if (!(mask & kMainStream)) {
		printf("Monitor: NO_MAIN_STREAM_EXCEPTION, chn is %d\n", 0);
		return NO_MAIN_STREAM_EXCEPTION;
	}
	if (!(mask & kSubStream)) {
		printf("Monitor: NO_SUB_STREAM_EXCEPTION, chn is %d\n", 0);
		return NO_SUB_STREAM_EXCEPTION;
	}
	return 0;
}

int check_module_heartbeat(const char **)
{
	{
		// Sending and counting share one hold. A quick reply has to wait for the mutex, so its
		// reset comes after the increment and is not counted as a miss. When the send fails,
		// nothing is counted.
		mutex_hold hold(&module_mutex);
		if (!list_empty(&modules) &&
		    vela_send(bus.load(), EV_MODULE_QUERY, nullptr, 0) == 0)
			for_each<recovery_module>(&modules, [](recovery_module &m) { m.missed++; });
	}
	mutex_hold hold(&module_mutex);
	for (list_link *l = modules.next; l != &modules; l = l->next) {
		auto *m = list_entry(l, recovery_module, link);
		if (m->reported)
			continue;
		int32_t limit = m->limit > 0 ? m->limit : kDefaultLimit;
		if (m->missed > static_cast<uint32_t>(limit)) {
			m->reported = 1;
			// One module per call; others over their limit are found on later rounds. The mutex is
			// released on return, before the caller runs the action, which may take it again.
			return m->code;
		}
	}
	return 0;
}

// What the status query shows. Each copies under the lock of its list.
int checks_status(struct msg_status_check *out, int max)
{
	mutex_hold hold(&check_mutex);
	int n = 0;
	for_each<regular_check>(&regular_checks, [&](regular_check &c) {
		if (n < max)
			out[n] = {c.code, c.kind};
		n++;
	});
	return n;
}

int modules_status(struct msg_status_module *out, int max)
{
	mutex_hold hold(&module_mutex);
	int n = 0;
	for_each<recovery_module>(&modules, [&](recovery_module &m) {
		if (n < max) {
			msg_status_module &s = out[n];
			memset(&s, 0, sizeof s);
			s.code = m.code;
			s.limit = m.limit > 0 ? m.limit : kDefaultLimit;
			s.unanswered = int32_t(m.missed);
			s.reported = m.reported;
			memcpy(s.owner, m.owner, sizeof s.owner);
		}
		n++;
	});
	return n;
}

void streams_status(int32_t *watching, int32_t *last_main, int32_t *last_sub)
{
	*watching = stream_checking.load() ? 1 : 0;
	*last_main = stream_reported[0].load();
	*last_sub = stream_reported[1].load();
}
