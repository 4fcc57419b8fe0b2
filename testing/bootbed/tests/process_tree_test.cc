// The description of a stuck boot's processes, on a small tree this test
// forks: every process below it, at its depth, with its state.
#include "process_tree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void name_self(const char *name)
{
	prctl(PR_SET_NAME, name, 0, 0, 0);
}

// A grandchild that goes when the thread that forked it does, or at once
// when that went first.
void follow_forker(pid_t forker)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != forker)
		_exit(0);
}

struct Expected {
	const char *name;
	char state;
	int depth; // 1: a child of the test
};

const Expected kTree[] = {
	{"sleeper", 'S', 1},
	// A name is read up to its last parenthesis.
	{"a) (b c", 'S', 1},
	{"zombie", 'Z', 1},
	{"parent", 'S', 1},
	{"stopped", 'T', 2},
	{"threaded", 'S', 1},
	{"forker", 'S', 1},
	// Forked by a thread other than the first: listed under that thread.
	{"thread's child", 'S', 2},
};

// The depth of the line's indentation, two spaces a level.
int depth_of(const std::string &line)
{
	size_t spaces = line.find_first_not_of(' ');
	return spaces == std::string::npos ? 0 : int(spaces / 2);
}

// The line that names this process with this state, or "".
std::string line_of(const std::string &text, const Expected &e)
{
	std::istringstream in(text);
	std::string want = std::string(" (") + e.name + ") " + e.state + ",";
	for (std::string line; std::getline(in, line);)
		if (line.find(want) != std::string::npos)
			return line;
	return "";
}

bool all_shown(const std::string &text)
{
	for (const Expected &e : kTree)
		if (line_of(text, e).empty())
			return false;
	return true;
}

TEST(ProcessTree, ShowsEveryProcessBelowAtItsDepthWithItsState)
{
	std::vector<pid_t> children;
	auto start = [&](auto body) {
		pid_t pid = fork();
		if (pid == 0) {
			body();
			_exit(0);
		}
		ASSERT_GT(pid, 0);
		children.push_back(pid);
	};
	start([] {
		name_self("sleeper");
		pause();
	});
	start([] {
		name_self("a) (b c");
		pause();
	});
	start([] { name_self("zombie"); });
	start([] {
		name_self("parent");
		pid_t self = getpid();
		if (fork() == 0) {
			follow_forker(self);
			name_self("stopped");
			raise(SIGSTOP);
			_exit(0);
		}
		pause();
	});
	start([] {
		name_self("threaded");
		std::thread([] {
			name_self("forker");
			pid_t self = getpid();
			if (fork() == 0) {
				follow_forker(self);
				name_self("thread's child");
				pause();
				_exit(0);
			}
			pause();
		}).detach();
		pause();
	});

	std::string text;
	auto end = std::chrono::steady_clock::now() + 30s;
	while (!all_shown(text = bootbed::describe_descendants(getpid())) &&
	       std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(20ms);
	for (const Expected &e : kTree) {
		std::string line = line_of(text, e);
		EXPECT_FALSE(line.empty()) << e.name << " " << e.state << " missing in\n" << text;
		if (!line.empty()) {
			EXPECT_EQ(depth_of(line), e.depth) << line;
		}
	}

	for (pid_t pid : children) {
		kill(pid, SIGKILL); // ours, by its pid; the grandchildren follow
		waitpid(pid, nullptr, 0);
	}
	EXPECT_EQ(bootbed::describe_descendants(getpid()), "");
}

} // namespace
