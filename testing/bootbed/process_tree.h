// Where a stuck boot stands: the processes below the runner, each thread
// with its state and what it waits in, read from /proc while they still run.
#pragma once

#include <sys/types.h>

#include <string>

namespace bootbed {

// One line per thread of every process below root (root itself left out),
// indented by depth: pid, name, state letter, the kernel function it sleeps
// in and its system call; then, where /proc lets us read it, its kernel
// stack. Empty when root has no children.
std::string describe_descendants(pid_t root);

} // namespace bootbed
