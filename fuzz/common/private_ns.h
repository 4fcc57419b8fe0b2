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

// What a target that cannot run here exits with; CTest counts it as skipped
// (77 is what libFuzzer exits with on a crash).
constexpr int skip_code = 78;

} // namespace fuzz
