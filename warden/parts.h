// What the monitor calls in the supervision sources: process actions,
// regular checks and recovery modules, log buffer, text lock. Plain C
// symbols, so a test can put a recorder between the monitor and the real
// check (the linker's --wrap).
#pragma once

#include <stdint.h>
#include <kvela/payloads.h>
#include <vela/vela.h>

extern "C" {

// Message callbacks: 34 log record, 38 process action, 338 upgrade text lock.
int log_record_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
int process_action_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
int text_lock_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);

void regular_checks_init(void);
// Attaches 61, 69, 70 and 71 to the handler.
void recovery_modules_init(vela_handler *handler);
int log_buffer_init(void);
void log_buffer_release(void);

// Periodic checks: an exception code or 0; a check may fill the name slot.
int check_stream(const char **name_slot);
int check_module_heartbeat(const char **name_slot);
int check_process_alive(const char **name_slot);
int run_regular_check(int code, const char *name);

// The monitor's status, event 96, answered to the sender with event 97.
int status_query_handler(vela_handler *h, const void *data, uint32_t len, uint32_t sender);
// The watchdog's timeout (-1 when none is open) and the uptime of its last feed.
void watchdog_status(int32_t *timeout, int32_t *fed_at);

} // extern "C"
