// Process 1: boot sequence, launcher and reaper, monitor loop and watchdog.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

// Console lines of the boot sequence and the launcher: "[function][line], text".
// The line numbers are fixed: console logs of the field are read by them.
#define WARDEN_LOG(func, line, fmt, ...) printf("[%s][%d], " fmt, func, line, ##__VA_ARGS__)

// launcher.cc
int preinit_run_process(const char *process, char *const argv[], int wait);
int restart_ash(void);
void *recycle_zombie(void *unused);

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

// monitor.cc
int monitor_init(void);
void monitor_loop(void);
// The longest time between two feeds of the watchdog so far, microseconds.
uint64_t monitor_longest_feed_gap_us(void);
