// The monitor's supervision handlers on payloads from anyone: process
// actions (38), stream state (61), module replies (69), recovery
// registrations (70) and exceptions (71), in any order and of any size, with
// the periodic checks run in between. In namespaces of the process's own,
// PID namespace included, so whatever the handlers kill or write stays
// there. Two things are held back, because they only slow the run down:
// registrations ask for the report action (a reboot or restart action
// sleeps a second before it fails), and process ids point at no process.
#include "input.h"
#include "private_ns.h"

#include "parts.h"
#include "supervision.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

struct Message {
	uint16_t event;
	uint32_t size;
	int (*handler)(vela_handler *, const void *, uint32_t, uint32_t);
};

const Message kMessages[] = {
	{MSG_EVENT_PROCESS_ACTION, MSG_PROCESS_ACTION_SIZE, process_action_handler},
	{MSG_EVENT_STREAM_STATE, MSG_STREAM_STATE_SIZE, stream_state_handler},
	{MSG_EVENT_MODULE_REPLY, MSG_EXCEPTION_SIZE, module_reply_handler},
	{MSG_EVENT_RECOVERY_REG, MSG_RECOVERY_SIZE, recovery_register_handler},
	{MSG_EVENT_EXCEPTION, MSG_EXCEPTION_SIZE, exception_handler},
};

unsigned runs;

void tame(uint16_t event, std::vector<uint8_t> &p)
{
	auto set_i32 = [&](size_t at, int32_t v) {
		if (p.size() >= at + 4)
			memcpy(&p[at], &v, 4);
	};
	auto get_i32 = [&](size_t at) {
		int32_t v = 0;
		if (p.size() >= at + 4)
			memcpy(&v, &p[at], 4);
		return v;
	};
	constexpr size_t kind = offsetof(msg_recovery, kind);
	constexpr size_t pid = offsetof(msg_process_action, pid);
	if (event == MSG_EVENT_RECOVERY_REG && get_i32(kind) != 0)
		set_i32(kind, ACTION_REPORT);
	if (event == MSG_EVENT_PROCESS_ACTION)
		set_i32(pid, 1000000 + (get_i32(pid) & 0xFFFF)); // no such process here
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::enter_private_pid_namespace_or_skip();
	FUZZ_CHECK(getpid() != 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	// The exception file grows with every report: start it afresh now and then.
	if (++runs % 4096 == 0)
		unlink("/tmp/exception_file");
	fuzz::Input in(data, size);
	while (!in.empty()) {
		uint8_t op = in.u8();
		if (op >= 0xF0) {
			const char *name = nullptr;
			int code = 0;
			switch (op % 3) {
			case 0:
				code = check_process_alive(&name);
				break;
			case 1:
				code = check_module_heartbeat(&name);
				break;
			default:
				code = check_stream(&name);
				break;
			}
			if (code)
				run_regular_check(code, name);
			continue;
		}
		const Message &m = kMessages[op % 5];
		// Mostly the size the message has, now and then any other.
		uint32_t len = op & 0x80 ? in.u8() : m.size;
		std::vector<uint8_t> payload = in.bytes(len);
		tame(m.event, payload);
		int rc = m.handler(nullptr, payload.data(), uint32_t(payload.size()), 5000);
		if (payload.size() != m.size)
			FUZZ_CHECK(rc == -1);
	}
	return 0;
}
