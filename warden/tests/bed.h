// Small fixtures for running warden's code as process 1 of a sandbox: a
// scratch directory in the build tree, a root file system with busybox, a pty
// for the console and the captured standard output of process 1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sandbox/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <plinth_test/wait_until.h>

namespace bed {

namespace fs = std::filesystem;

// A fresh directory under the build tree: /tmp is replaced inside sandboxes.
inline std::string make_scratch_dir()
{
	std::string templ = std::string(WARDEN_TEST_SCRATCH) + "/run-XXXXXX";
	fs::create_directories(WARDEN_TEST_SCRATCH);
	if (!mkdtemp(templ.data()))
		return {};
	return templ;
}

struct ScratchDir {
	std::string path = make_scratch_dir();
	~ScratchDir()
	{
		std::error_code ec;
		fs::remove_all(path, ec);
	}
};

using plinth_test::wait_until;

inline std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

inline void write_file(const std::string &path, const std::string &text, bool executable = false)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
	if (executable)
		chmod(path.c_str(), 0755);
}

// Busybox, its applets as links, and the mount points a sandbox and a boot need.
inline void make_busybox_root(const std::string &root)
{
	for (const char *d : {"bin", "sbin", "etc", "dev", "proc", "sys", "tmp", "var", "usr/bin"})
		fs::create_directories(root + "/" + d);
	fs::copy_file(WARDEN_TEST_BUSYBOX, root + "/bin/busybox", fs::copy_options::overwrite_existing);
	for (const char *a : {"ash", "sh", "cat", "echo", "sleep", "cut", "tty", "kill", "ls", "grep",
			      "mknod", "true", "false", "head", "sed"})
		fs::create_symlink("busybox", root + "/bin/" + a);
	write_file(root + "/dev/ttySAK0", "");
}

// Everything process 1 prints, in order, with the launched children's lines.
struct Output {
	std::string path;
	int fd = -1;
	explicit Output(const std::string &dir) : path(dir + "/stdout")
	{
		fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
	}
	~Output() { close(fd); }
	// Call first thing in the sandboxed body.
	void capture() const
	{
		dup2(fd, 1);
		setvbuf(stdout, nullptr, _IOLBF, 0);
	}
	std::string text() const { return slurp(path); }
};

// The console: the master stays here, the slave is bound at /dev/ttySAK0.
struct Pty {
	int master = -1;
	std::string slave;
	Pty()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
			slave = ptsname(master);
	}
	~Pty() { close(master); }

	void send(const std::string &s) const
	{
		if (write(master, s.data(), s.size()) < 0)
			return;
	}
	// Reads until the text has appeared or the time is up; returns all read.
	std::string read_until(const std::string &want, std::chrono::seconds limit,
			       std::string *seen = nullptr) const
	{
		std::string all = seen ? *seen : std::string();
		auto end = std::chrono::steady_clock::now() + limit;
		fcntl(master, F_SETFL, O_NONBLOCK);
		while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
			char buf[512];
			ssize_t n = read(master, buf, sizeof buf);
			if (n > 0)
				all.append(buf, n);
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		if (seen)
			*seen = all;
		return all;
	}
};

// Something that talks to or drains the console while a sandbox runs. It is a
// process, not a thread: the sandbox forks, and a thread inside the
// sanitizer's allocator at that moment would leave its lock held in the
// child for good (the sanitizer of this compiler takes no lock at fork).
// The function's result text is handed back by text().
struct ConsoleProcess {
	pid_t pid = -1;
	int pipe_fd = -1;

	template <class F> explicit ConsoleProcess(F &&talk)
	{
		int p[2];
		if (pipe(p) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			close(p[0]);
			std::string out = talk();
			for (size_t off = 0; off < out.size();) {
				ssize_t n = write(p[1], out.data() + off, out.size() - off);
				if (n <= 0)
					break;
				off += static_cast<size_t>(n);
			}
			_exit(0);
		}
		close(p[1]);
		pipe_fd = p[0];
	}
	// Waits for it to finish (or ends it, when `end` is set) and returns its text.
	std::string text(bool end = false)
	{
		if (pid > 0 && end)
			kill(pid, SIGKILL);
		std::string all;
		char buf[512];
		for (ssize_t n; pipe_fd >= 0 && (n = read(pipe_fd, buf, sizeof buf)) > 0;)
			all.append(buf, static_cast<size_t>(n));
		if (pid > 0)
			waitpid(pid, nullptr, 0);
		if (pipe_fd >= 0)
			close(pipe_fd);
		pid = -1;
		pipe_fd = -1;
		return all;
	}
	~ConsoleProcess() { text(true); }
};

// Keeps reading the console so nothing writing to it ever blocks.
inline ConsoleProcess drain_console(const Pty &pty)
{
	return ConsoleProcess([&pty] {
		for (;;)
			pty.read_until("\x01", std::chrono::seconds(1));
		return std::string();
	});
}

// Lines of text that contain the needle.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line.find(needle) != std::string::npos)
			out.push_back(line);
	return out;
}

} // namespace bed
