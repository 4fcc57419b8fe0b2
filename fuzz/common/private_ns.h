// Namespaces of the fuzzing process's own, entered once before any input
// runs: an IPC namespace for the fixed System V keys, a mount namespace with
// a tmpfs of its own on /tmp for the fixed paths there, and a network
// namespace with only loopback up, so nothing a target sends leaves it.
#pragma once

#include <string>

namespace fuzz {

// "" on success, else why the namespaces cannot be had here.
std::string enter_private_namespaces();

// Enters them or ends the process with the skip code, printing the reason.
void enter_private_namespaces_or_skip();

// As above, and a PID namespace of its own: the fuzzing goes on in a process
// whose only fellows are its own children, under an init of ours that is
// process 1 there (so the fuzzer itself is not, and any kill or reboot a
// target's code attempts stays inside). The caller's process only waits for
// that init and ends with its status.
void enter_private_pid_namespace_or_skip();

// True when the network namespace has no route at all (only the header line
// of /proc/net/route): whatever is sent cannot leave loopback.
bool no_route_out();

// What a target that cannot run here exits with; CTest counts it as skipped
// (77 is what libFuzzer exits with on a crash).
constexpr int skip_code = 78;

} // namespace fuzz
