/*
 * Walks the processes below a given one through /proc and writes them as indented text, a parent
 * before its children. describe_descendants starts the recursion at the root's children; describe
 * writes a process's threads, then goes down into the children listed under its threads. Nothing
 * holds the tree still, so a process can end between two reads: its files then read as empty and
 * its directories as without entries, and its lines are left out or lack parts.
 */
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace bootbed {
namespace {

constexpr size_t kStackFrames = 8;

// The whole of a small /proc file, "" when it cannot be read (it may be gone).
std::string read_text(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	// A read error ends the loop just as the end of the file does, and what came before it is
	// kept.
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, size_t(n));
	close(fd);
	return text;
}

std::string first_word(std::string_view text)
{
	size_t end = text.find_first_of(" \n");
	return std::string(text.substr(0, end));
}

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

// Children are kept per thread, under the thread that forked them.
std::vector<pid_t> children(pid_t pid)
{
	std::vector<pid_t> found;
	std::string task = "/proc/" + std::to_string(pid) + "/task/";
	for (const std::string &tid : entries(task)) {
		std::string list = read_text(task + tid + "/children");
		char *p = list.data();
		for (char *end;; p = end) {
			// strtol skips the spaces between pids and leaves end at p when no number remains: "12
			// 34 " gives 12, then 34, then stops.
			long child = strtol(p, &end, 10);
			if (end == p)
				break;
			found.push_back(pid_t(child));
		}
	}
	return found;
}

// The function of each "[<0>] name+0x1f/0x80" line, innermost first.
std::string stack_of(const std::string &task_dir)
{
	std::string text = read_text(task_dir + "/stack"), frames;
	size_t at = 0, count = 0;
	while (at < text.size() && count < kStackFrames) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string_view line(text.data() + at, end - at);
		size_t name = line.find("] ");
		if (name != std::string_view::npos) {
			line.remove_prefix(name + 2);
			// Without a '+', find gives npos and the whole rest of the line is taken. Lines
			// without "] " don't count towards kStackFrames.
			frames += (count++ ? " < " : "") + std::string(line.substr(0, line.find('+')));
		}
		at = end + 1;
	}
	return frames;
}

void describe_thread(const std::string &task_dir, pid_t pid, const std::string &indent,
		     std::string *out)
{
	// The name may hold spaces and parentheses: it ends at the last ')'.
	std::string stat = read_text(task_dir + "/stat");
	size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
	// For "7 (a) (b c) S 1" the parentheses are at 2 and 10, so the name is "a) (b c" and the
	// state is at 12.
	if (open_paren == std::string::npos || close_paren == std::string::npos ||
	    close_paren < open_paren || close_paren + 2 >= stat.size())
		return; // ended meanwhile
	std::string name = stat.substr(open_paren + 1, close_paren - open_paren - 1);
	char state = stat[close_paren + 2];
	std::string tid = stat.substr(0, stat.find(' '));
	// "0" when it runs or the kernel does not say.
	std::string wchan = first_word(read_text(task_dir + "/wchan"));
	if (wchan.empty() || wchan == "0")
		wchan = "-";
	*out += indent + std::to_string(pid) + "/" + tid + " (" + name + ") " + state + ", waits in " +
		wchan + ", system call " + first_word(read_text(task_dir + "/syscall")) + "\n";
	std::string stack = stack_of(task_dir);
	if (!stack.empty())
		*out += indent + "  kernel: " + stack + "\n";
}

void describe(pid_t pid, const std::string &indent, std::string *out)
{
	std::string task = "/proc/" + std::to_string(pid) + "/task/";
	for (const std::string &tid : entries(task))
		describe_thread(task + tid, pid, indent, out);
	// Two more spaces a level; a process without children ends the recursion.
	for (pid_t child : children(pid))
		describe(child, indent + "  ", out);
}

} // namespace

std::string describe_descendants(pid_t root)
{
	std::string out;
	for (pid_t child : children(root))
		describe(child, "  ", &out);
	return out;
}

} // namespace bootbed
