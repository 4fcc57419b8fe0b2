// The monitor's log record handler (event 34) on payloads from anyone, in an
// IPC namespace of the process's own, where the fixed System V keys are
// ours. After each record the shared segment must hold whole lines only,
// oldest first, the newest being this record's "<level>seconds text" with
// the text read no further than its field; the last byte stays 0.
#include "input.h"
#include "private_ns.h"

#include "parts.h"

#include <kvela/payloads.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/shm.h>

namespace {

constexpr size_t kSegmentSize = 65536;
constexpr size_t kRecordSize = MSG_LOG_RECORD_SIZE;
const char *segment;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::enter_private_namespaces_or_skip();
	FUZZ_CHECK(log_buffer_init() == 0);
	int id = shmget(444348, kSegmentSize, 0);
	FUZZ_CHECK(id >= 0);
	void *at = shmat(id, nullptr, SHM_RDONLY);
	FUZZ_CHECK(at != reinterpret_cast<void *>(-1));
	segment = static_cast<const char *>(at);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4 * kRecordSize)
		return -1;
	// Several records per input, so the segment fills and wraps quickly;
	// a short tail goes in as a record of the wrong size.
	for (size_t off = 0; off < size || size == 0; off += kRecordSize) {
		size_t len = std::min(kRecordSize, size - off);
		std::vector<uint8_t> rec = fuzz::exact(data + off, len);
		int rc = log_record_handler(nullptr, rec.data(), uint32_t(len), 5000);
		if (len != kRecordSize) {
			FUZZ_CHECK(rc == -1);
			break;
		}
		FUZZ_CHECK(rc == 0);

		msg_log_record r;
		memcpy(&r, rec.data(), sizeof r);
		std::string want = "<" + std::to_string(r.level) + ">" + std::to_string(r.time) +
				   std::string(r.text, strnlen(r.text, sizeof r.text - 1));

		// Whole lines from the start; after the last one only zeros.
		FUZZ_CHECK(segment[kSegmentSize - 1] == '\0');
		size_t at = 0;
		std::string last;
		while (at < kSegmentSize - 1 && segment[at] != '\0') {
			size_t n = strnlen(segment + at, kSegmentSize - 1 - at);
			FUZZ_CHECK(segment[at] == '<');
			last.assign(segment + at, n);
			at += n + 1;
		}
		FUZZ_CHECK(last == want);
		for (size_t i = at; i < kSegmentSize; i++)
			FUZZ_CHECK(segment[i] == '\0');
	}
	return 0;
}
