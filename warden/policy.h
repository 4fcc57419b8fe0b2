// Who may command the monitor: the setting read from /etc/warden.conf, the
// check of each frame's sender, and the group of the shared log buffer.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <vela/vela.h>

// The shipped path of the setting.
constexpr const char WARDEN_POLICY_PATH[] = "/etc/warden.conf";

// Reads the setting at path (a missing file keeps the defaults: root and the
// monitor's own uid, log group 0). Bad lines are said once each on the
// console and ignored. Replaces what an earlier call read.
void policy_load(const char *path);

// True when every sender is allowed ("allow all").
bool policy_open_to_all(void);
// The group of the shared log buffer's objects.
gid_t policy_log_group(void);

// Whether the frame being handled may change the monitor's state: frames of
// the kernel's handler (sender 0, or a direct call without a handler) always
// may; others only from an allowed sender. named_pid is the pid a process
// action names (pass nullptr for events without one): a sender other than
// root may name only its own pid or 0. A refusal is counted and said on the
// console at most once a minute per sender.
bool policy_admit(vela_handler *h, uint32_t sender, uint16_t event, const int32_t *named_pid);

// Says the refusals not said yet whose sender's minute is over; the loop
// calls it on every pass.
void policy_tick(void);

// Refusals since start, for the console and the tests.
unsigned long policy_refusals(void);
