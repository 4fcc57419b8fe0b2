// Helpers that touch machine-wide files, run in a sandbox with private
// mounts so that only a tmpfs stand-in is ever written.
#include <plinth/misc.h>

#include <sandbox/gtest.h>
#include <sandbox/sandbox.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// The tmpfs goes over the whole directory, not over the one file, so the knob starts out missing
// and the body can unlink it and have it created again.
constexpr const char *knob_dir = "/proc/sys/vm";
constexpr const char *knob = "/proc/sys/vm/drop_caches";

// The inode number behind this link identifies the namespace: equal numbers mean the same one. If
// stat() fails, the zeroed st gives 0, so a failure on both sides compares equal and the body
// stops before it mounts.
ino_t mount_namespace()
{
	struct stat st {};
	stat("/proc/self/ns/mnt", &st);
	return st.st_ino;
}

std::string read_file(const char *path)
{
	std::string s;
	const int fd = open(path, O_RDONLY);
	if (fd < 0)
		return "<missing>";
	char buf[64];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

bool write_file(const char *path, const std::string &s)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	const bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
	close(fd);
	return ok;
}

// What body prints on standard output.
std::string printed(const std::function<void()> &body)
{
	// Text still buffered from before would otherwise be written into the file and count as output
	// of body.
	fflush(stdout);
	const int saved = dup(1);
	const int fd = open("/tmp/printed", O_RDWR | O_CREAT | O_TRUNC, 0600);
	dup2(fd, 1);
	close(fd);
	body();
	// Must come before descriptor 1 is switched back, or what body left in the stdio buffer would
	// go to the real output.
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	return read_file("/tmp/printed");
}

// Counts failed checks inside the sandbox, where GoogleTest's own
// assertions would not reach the parent; the count is the exit code.
struct Checks {
	int failed = 0;
	void expect(bool ok, const std::string &what)
	{
		if (!ok) {
			fprintf(stderr, "check failed: %s\n", what.c_str());
			++failed;
		}
	}
	void expect_eq(const std::string &got, const std::string &want, const std::string &what)
	{
		expect(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
	}
};

TEST(ChangeDropCaches, WritesTheLevelIntoTheKnobOnly)
{
	SKIP_WITHOUT_SANDBOX();
	const ino_t host_ns = mount_namespace();
	sandbox::Options options;
	options.timeout_seconds = 30;
	const auto result = sandbox::run(options, [host_ns]() -> int {
		// Never mount over the machine's own knob, whatever the sandbox did.
		if (mount_namespace() == host_ns) {
			fprintf(stderr, "not in a private mount namespace\n");
			// Codes from 100 up mark a failed set-up. They cannot be mistaken for a count of
			// failed checks, as the body makes only 18.
			return 100;
		}
		if (mount("plinth-test", knob_dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
			  "size=16k,mode=0755") != 0) {
			perror("mount tmpfs over /proc/sys/vm");
			return 101;
		}
		Checks c;
		int rc = 0;
		c.expect_eq(printed([&] { rc = change_drop_caches(3); }), "", "level 3 prints nothing");
		c.expect(rc == 0, "level 3 returns 0");
		c.expect_eq(read_file(knob), "3", "level 3");

		// Longer than what follows: writing "1" without truncation would leave "123\n".
		c.expect(write_file(knob, "123\n"), "seed the knob");
		c.expect(change_drop_caches(1) == 0, "level 1 returns 0");
		c.expect_eq(read_file(knob), "1", "old text is truncated");

		// The neighbours of the accepted range 1 to 3, and a value that would be -1 if taken as
		// signed.
		for (unsigned bad : {0u, 4u, UINT_MAX}) {
			const std::string out = printed([&] { rc = change_drop_caches(bad); });
			c.expect(rc == -1, "level " + std::to_string(bad) + " refused");
			c.expect_eq(out, "input value error\n", "level " + std::to_string(bad));
		}
		c.expect_eq(read_file(knob), "1", "refused levels write nothing");

		unlink(knob);
		c.expect(change_drop_caches(2) == 0, "level 2 returns 0");
		c.expect_eq(read_file(knob), "2", "a missing knob is created");

		// A read-only mount makes the open for writing fail even for root, whom permission bits
		// would not stop.
		if (mount(nullptr, knob_dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
			perror("remount read-only");
			return 102;
		}
		const std::string out = printed([&] { rc = change_drop_caches(3); });
		c.expect(rc == -1, "read-only knob fails");
		c.expect_eq(out, std::string("open:") + knob + " error\n", "read-only knob");
		c.expect_eq(read_file(knob), "2", "read-only knob unchanged");
		return c.failed;
	});
	EXPECT_TRUE(result.ok()) << result.describe();
}

} // namespace
