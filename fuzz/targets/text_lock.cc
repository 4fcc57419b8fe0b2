// The upgrade text lock (event 338), in a mount namespace with a /tmp of the
// process's own. The payload carries nothing the handler reads; what comes
// from outside is what anyone may put at the answer pipe's name: nothing, a
// file, a directory, a link to a file, a FIFO nobody reads or one somebody
// does. The answer may only ever go into a FIFO with a reader, and nothing
// behind a link or in a file is written.
#include "input.h"
#include "private_ns.h"

#include "parts.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kPipe[] = "/tmp/upgrade_lock_text_pipe";
constexpr const char kVictim[] = "/tmp/victim";

off_t size_of(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? st.st_size : -1;
}

void clear()
{
	unlink(kPipe);
	rmdir(kPipe);
	unlink(kVictim);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::enter_private_namespaces_or_skip();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint8_t kind = in.u8() % 6;
	std::vector<uint8_t> payload = in.rest();
	clear();
	int reader = -1;
	switch (kind) {
	case 0:
		break;
	case 1:
		FUZZ_CHECK(close(open(kPipe, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0);
		break;
	case 2:
		FUZZ_CHECK(mkdir(kPipe, 0777) == 0);
		break;
	case 3:
		FUZZ_CHECK(close(open(kVictim, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0);
		FUZZ_CHECK(symlink(kVictim, kPipe) == 0);
		break;
	case 4:
		FUZZ_CHECK(mkfifo(kPipe, 0666) == 0);
		break;
	case 5:
		FUZZ_CHECK(mkfifo(kPipe, 0666) == 0);
		reader = open(kPipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		FUZZ_CHECK(reader >= 0);
		break;
	}
	int rc = text_lock_handler(nullptr, payload.data(), uint32_t(payload.size()), 5000);
	FUZZ_CHECK(rc == (kind == 5 ? 0 : -1));
	if (kind == 1)
		FUZZ_CHECK(size_of(kPipe) == 0);
	if (kind == 3)
		FUZZ_CHECK(size_of(kVictim) == 0);
	if (reader >= 0) {
		char answer[16] = {};
		FUZZ_CHECK(read(reader, answer, sizeof answer) == 10);
		FUZZ_CHECK(memcmp(answer, "LOCK DONE", 10) == 0);
		close(reader);
	}
	clear();
	return 0;
}
