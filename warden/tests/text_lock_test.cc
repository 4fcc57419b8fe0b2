// The upgrade text lock, each case in a sandbox with its own /tmp.
#include "log_fixture.h"
#include "parts.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using namespace logfix;

// Has to match the path in text_lock.cc, whose own constant can't be seen from here.
constexpr const char kPipe[] = "/tmp/upgrade_lock_text_pipe";

// The sanitizer runtime turns mlock into a no-op.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif
#if defined(TEXT_LOCK_TEST_EMULATED)
constexpr bool kSmapsShowsLocks = false;
#else
constexpr bool kSmapsShowsLocks = kMlockWorks;
#endif

// What a lock pass may pin stays bounded even as root: without CAP_IPC_LOCK
// the memory-lock limit applies.
void bound_locking()
{
	struct rlimit rl = {256u << 20, 256u << 20};
	setrlimit(RLIMIT_MEMLOCK, &rl);
	struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[2] = {};
	if (syscall(SYS_capget, &head, data) == 0) {
		// Both sets lose the bit: capset refuses an effective capability that is not permitted,
		// and one left permitted could be raised again.
		data[0].effective &= ~(1u << CAP_IPC_LOCK);
		data[0].permitted &= ~(1u << CAP_IPC_LOCK);
		syscall(SYS_capset, &head, data);
	}
}

int request(const std::string &payload = {})
{
	return text_lock_handler(nullptr, payload.data(), payload.size(), 0);
}

std::string slurp(const char *path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

long locked_kb()
{
	std::smatch m;
	std::string status = slurp("/proc/self/status");
	if (!std::regex_search(status, m, std::regex("VmLck:\\s*([0-9]+) kB")))
		return -1;
	return std::stol(m[1]);
}

struct Mapping {
	unsigned major = 0, minor = 0;
	std::string path;
	bool locked = false;
};

std::vector<Mapping> mappings()
{
	std::vector<Mapping> out;
	std::istringstream in(slurp("/proc/self/smaps"));
	// Matches the header line of a mapping, such as "00400000-00452000 r-xp 00000000 08:02 173
	// /bin/x", and takes device major 8, minor 2 and the path, which is empty for plain anonymous
	// memory. The detail lines below a header don't match.
	std::regex head("^[0-9a-f]+-[0-9a-f]+ \\S+ [0-9a-f]+ ([0-9a-f]+):([0-9a-f]+) [0-9]+\\s*(.*)$");
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (std::regex_match(line, m, head)) {
			out.push_back({static_cast<unsigned>(std::stoul(m[1], nullptr, 16)),
				       static_cast<unsigned>(std::stoul(m[2], nullptr, 16)), m[3], false});
		} else if (!out.empty() && line.rfind("VmFlags:", 0) == 0) {
			// The flags belong to the header read last. The space added lets lo be found as the
			// last flag too, and the spaces around it keep it from matching inside another word.
			out.back().locked = (line + " ").find(" lo ") != std::string::npos;
		}
	}
	return out;
}

std::string exe_path()
{
	char buf[4096] = {};
	return readlink("/proc/self/exe", buf, sizeof buf - 1) > 0 ? buf : "";
}

// The pipe with its reader, as the upgrading program holds it.
int fifo_with_reader(const char *path)
{
	if (mkfifo(path, 0600) != 0)
		return -1;
	// Opened without blocking because the writer is this same process, later on: a blocking open
	// would wait for it forever. The descriptor must stay open, since the handler's own
	// non-blocking open fails without a reader.
	return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

std::string drain(int fd)
{
	std::string got;
	char buf[64];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		got.append(buf, n);
	return got;
}

TEST(TextLock, AReaderGetsTheAnswerAndOnlyTheFirstRequestLocks)
{
	SKIP_WITHOUT_SANDBOX();
	in_sandbox([] {
		bound_locking();
		int reader = fifo_with_reader(kPipe);
		ASSERT_GE(reader, 0) << strerror(errno);

		Capture out;
		out.start();
		int r = request();
		std::string text = out.text();
		EXPECT_EQ(r, 0);
		std::smatch m;
		// m keeps iterators into text, so text has to live as long as m[1] and m[2] are used
		// below.
		ASSERT_TRUE(std::regex_match(text, m,
					     std::regex("\\[lock init\\] try to lock text!\n"
							"\\[upgrade\\]lock dev\\[([0-9a-f]+):([0-9a-f]+)\\] mapped-vma\n"
							"\\[lock init\\] lock text done!\n"
							"\\[lock init\\] send msg done!\n")))
			<< text;
		EXPECT_EQ(drain(reader), std::string("LOCK DONE\0", 10));

		unsigned major = std::stoul(m[1], nullptr, 16), minor = std::stoul(m[2], nullptr, 16);
		auto maps = mappings();
		std::string exe = exe_path();
		int own = 0, same_device = 0;
		for (const auto &map : maps) {
			bool same = map.major == major && map.minor == minor;
			if (map.path == exe) {
				own++;
				EXPECT_TRUE(same) << "the device printed is not the program's";
			}
			same_device += same;
			// The whole device is locked, whatever the permissions or the file.
			if (kSmapsShowsLocks) {
				// Checks both directions: a mapping from the device must be locked, and one from
				// elsewhere must not be.
				EXPECT_EQ(map.locked, same) << map.path;
			}
		}
		EXPECT_GT(own, 0) << "no mapping of " << exe;
		EXPECT_GT(same_device, own) << "the program's libraries come from elsewhere";
		long locked = locked_kb();
		if (kMlockWorks) {
			EXPECT_GT(locked, 0);
		}

		out.start();
		r = request("any payload");
		// The two lines about the lock pass are absent, so it was skipped, yet the answer is
		// written again for a requester that asks twice.
		EXPECT_EQ(out.text(), "[lock init] lock text done!\n[lock init] send msg done!\n");
		EXPECT_EQ(r, 0);
		EXPECT_EQ(drain(reader), std::string("LOCK DONE\0", 10));
		EXPECT_EQ(locked_kb(), locked) << "a second lock pass";
		close(reader);
	});
}

TEST(TextLock, NothingIsWrittenOrLockedWithoutAFifoAndItsReader)
{
	SKIP_WITHOUT_SANDBOX();
	// access follows links, so a dangling link counts as nothing there. The other cases get past
	// it and fail at the open or at the FIFO check behind it.
	const std::string access_error = "[lock init] access lock init pipeline error!\n";
	const std::string open_error = "[lock init] ppen lock init pipeline error!\n";
	struct Case {
		const char *name;
		std::function<void()> make; // what is at the pipe's path
		std::string line;
	};
	int other_reader = -1;
	const Case cases[] = {
		{"nothing", [] {}, access_error},
		{"a FIFO without a reader", [] { mkfifo(kPipe, 0600); }, open_error},
		{"a regular file", [] { close(open(kPipe, O_WRONLY | O_CREAT, 0600)); }, open_error},
		{"a link to a file",
		 [] {
			 close(open("/tmp/victim", O_WRONLY | O_CREAT, 0600));
			 symlink("/tmp/victim", kPipe);
		 },
		 open_error},
		{"a link to a read FIFO",
		 [&] {
			 // Following this link would reach a FIFO with a reader, so access, a plain open and
			 // the FIFO check would all succeed; O_NOFOLLOW is what refuses it.
			 other_reader = fifo_with_reader("/tmp/other");
			 symlink("/tmp/other", kPipe);
		 },
		 open_error},
		{"a dangling link", [] { symlink("/tmp/none", kPipe); }, access_error},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		in_sandbox([&] {
			bound_locking();
			c.make();
			Capture out;
			out.start();
			int r = request();
			EXPECT_EQ(out.text(), c.line);
			EXPECT_EQ(r, -1);
			// The handler opens the pipe before it locks, so a refused request leaves no page
			// pinned.
			EXPECT_EQ(locked_kb(), 0);
			struct stat st;
			if (lstat("/tmp/victim", &st) == 0) {
				EXPECT_EQ(st.st_size, 0) << "written through the link";
			}
			// lstat looks at the name itself, so a link isn't taken for a regular file here; its
			// target is checked above.
			if (lstat(kPipe, &st) == 0 && S_ISREG(st.st_mode)) {
				EXPECT_EQ(st.st_size, 0) << "written into the file";
			}
			if (other_reader >= 0) {
				EXPECT_EQ(drain(other_reader), "") << "written through the link";
			}

			// The request is lost, not the lock pass: the next one locks.
			unlink(kPipe);
			int reader = fifo_with_reader(kPipe);
			ASSERT_GE(reader, 0);
			out.start();
			r = request();
			// Position 0 means the output starts with this line: the flag for a finished pass was
			// still unset after the refusal.
			EXPECT_EQ(out.text().rfind("[lock init] try to lock text!\n", 0), 0u);
			EXPECT_EQ(r, 0);
			EXPECT_EQ(drain(reader).size(), 10u);
		});
	}
}

} // namespace
