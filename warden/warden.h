// Process 1: boot sequence, launcher and reaper, monitor loop and watchdog.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Console lines of the boot sequence and the launcher: "[function][line], text".
// The line numbers are fixed: console logs of the field are read by them.
#define WARDEN_LOG(func, line, fmt, ...) printf("[%s][%d], " fmt, func, line, ##__VA_ARGS__)

// launcher.cc
int preinit_run_process(const char *process, char *const argv[], int wait);
int restart_ash(void);
void *recycle_zombie(void *unused);
// Runs the command with /bin/sh -c, as popen(command, "r") would, and keeps
// the first size - 1 bytes of its output in out, NUL-terminated. Returns its
// wait status, or -1 when it could not be run or collected. The reaper
// leaves this child to it.
int run_for_output(const char *command, char *out, size_t size);

// Id of the most recent /bin/ash, 0 before the first one. Written by the
// launcher in whichever thread started the shell, read by the reaper.
extern std::atomic<int> shell_pid;
// Set before the reaper thread is created; clearing it makes the reaper return.
extern std::atomic<bool> reaper_running;

// boot.cc
int make_dir_path(const char *dir_path);
int preinit_mount(void);
// The debugfs step of preinit_mount, reading the given list of file systems.
int preinit_mount_debugfs(const char *filesystems);
// The whole sequence; returns only when the monitor loop has ended.
int warden_boot(void);

// status.cc: the moment each boot step begins, shown by the status query.
// name is kept as given (a literal).
void boot_step(const char *name);

// monitor.cc
int monitor_init(void);
void monitor_loop(void);
// The longest time between two feeds of the watchdog so far, microseconds.
uint64_t monitor_longest_feed_gap_us(void);
