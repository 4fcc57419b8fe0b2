// The monitor's answers as wardenctl collects and prints them; no bus here,
// so the tests feed replies and read what is printed.
#pragma once

#include <kvela/payloads.h>

#include <stdint.h>
#include <stdio.h>
#include <time.h>

constexpr int kMaxProcesses = 512;
constexpr int kMaxChecks = 512;
constexpr int kMaxModules = 256;
constexpr int kMaxSteps = 32;
constexpr int kMaxLines = 10;

struct wardenctl_answer {
	bool complete = false;
	bool broken = false; // a reply out of order: the answer is incomplete
	uint16_t next_seq = 0;
	bool have_summary = false;
	msg_status_summary summary{};
	int processes = 0;
	msg_status_process process[kMaxProcesses];
	int checks = 0;
	msg_status_check check[kMaxChecks];
	int modules = 0;
	msg_status_module module[kMaxModules];
	int steps = 0;
	msg_status_boot_step step[kMaxSteps];
};

// The monitor's files on the same device: the newest exception lines, and the
// codes that rebooted it within the last 24 hours.
struct wardenctl_files {
	int exceptions = 0;
	char exception[kMaxLines][64];
	int reboots = 0;
	char reboot[kMaxLines][64];
};

// Takes one reply (event 97) of the answer with this cookie; others are ignored.
void wardenctl_take_reply(wardenctl_answer *a, uint32_t cookie, const void *data, uint32_t len);
void wardenctl_read_files(wardenctl_files *f, const char *exceptions, const char *reboots,
			  time_t now);

void wardenctl_print_status(FILE *out, const wardenctl_answer &a, const wardenctl_files &f);
void wardenctl_print_status_json(FILE *out, const wardenctl_answer &a, const wardenctl_files &f);
void wardenctl_print_boot(FILE *out, const wardenctl_answer &a);
void wardenctl_print_boot_json(FILE *out, const wardenctl_answer &a);
void wardenctl_print_boot_svg(FILE *out, const wardenctl_answer &a);

const char *wardenctl_action_name(int32_t kind);
const char *wardenctl_state_name(int32_t state);
