// The monitor's payloads held against their byte tables.
#include <vela/monitor.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Defined in monitor_c.c and compiled as C, so it needs C linkage here, and the parameters have to
// match that definition by hand.
extern "C" int monitor_c_pack(unsigned char *action, unsigned char *stream,
			      unsigned char *exception, unsigned char *recovery);

namespace {

// One field of a payload table: a host-order 32-bit value, or a name field of
// 64 bytes holding text and NUL to its end.
struct Field {
	size_t offset;
	// Also tells the kinds apart: 4 means value is compared, any other size means text.
	size_t size;
	uint32_t value;
	std::string text;
};

// Takes 64 bits so that negative numbers and unsigned ones above 2^31 both fit before the cast: -1
// becomes 0xffffffff and 4000000000 stays as it is.
Field i32(size_t offset, int64_t v)
{
	return {offset, 4, uint32_t(v), {}};
}

Field name(size_t offset, const std::string &text)
{
	return {offset, 64, 0, text};
}

// The fields must tile the payload, and each must hold what the table says.
void expect_fields(const std::vector<unsigned char> &p, const std::vector<Field> &fields)
{
	size_t at = 0;
	for (const Field &f : fields) {
		// The offset has to equal the sum of the sizes before it. ASSERT leaves only this helper,
		// so the calling test goes on after a failure.
		ASSERT_EQ(f.offset, at) << "fields leave a gap or overlap";
		at += f.size;
		ASSERT_LE(at, p.size());
		if (f.size == 4) {
			uint32_t v;
			memcpy(&v, p.data() + f.offset, 4);
			EXPECT_EQ(v, f.value) << "field at offset " << f.offset;
			continue;
		}
		std::string field(reinterpret_cast<const char *>(p.data() + f.offset), f.size);
		// The whole field is compared, so "TUVO" needs 60 NUL bytes after it. The text must not be
		// longer than the field, or the padding count would wrap.
		EXPECT_EQ(field, f.text + std::string(f.size - f.text.size(), '\0'))
			<< "name at offset " << f.offset;
	}
	EXPECT_EQ(at, p.size()) << "fields do not reach the end";
}

// A buffer one byte larger than the payload, filled with a pattern, so bytes
// left unwritten and writes past the end both show.
struct Buffer {
	std::vector<unsigned char> bytes;
	explicit Buffer(size_t size) : bytes(size + 1, 0xA5) {}
	void *data() { return bytes.data(); }
	std::vector<unsigned char> payload(int len) const
	{
		EXPECT_EQ(bytes.back(), 0xA5) << "written past the payload";
		// A refused call returns a negative length, which gives an empty payload instead of a
		// range that runs backwards.
		return std::vector<unsigned char>(bytes.begin(), bytes.begin() + (len > 0 ? len : 0));
	}
};

// The longest name that leaves room for a NUL in a 64-byte field.
const std::string k63(63, 'n');

TEST(MonitorPayload, ProcessActionHoldsEachFieldAtItsOffset)
{
	struct Case {
		const char *name;
		const char *text;
		int32_t action, pid;
		uint32_t timeout;
		int32_t hang, exit;
		std::string want_name, want_text;
	};
	// 66 characters, to be cut to 63. The cases hold pointers into this string, so it has to
	// outlive them.
	const std::string long_name = k63 + "xyz";
	const Case cases[] = {
		{"TUVO", "camsim running", 2, 321, 0, 119, 118, "TUVO", "camsim running"},
		{"enc", nullptr, 1, 0, 4000000000u, -1, 0x7fffffff, "enc", ""},
		{nullptr, "", 4, -1, 7, 0, 0, "", ""},
		{long_name.c_str(), long_name.c_str(), 3, 9, 0, 0, 0, k63, k63},
		{k63.c_str(), "t", 99, 1, 1, 2, 3, k63, "t"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.want_name);
		Buffer b(VELA_PROCESS_ACTION_SIZE);
		int n = vela_pack_process_action(b.data(), VELA_PROCESS_ACTION_SIZE, c.name, c.action,
						 c.pid, c.timeout, c.hang, c.exit, c.text);
		// 64 + 5 * 4 + 64 bytes. The 99 in the table is packed like the other actions, so the
		// packer does not judge the value.
		ASSERT_EQ(n, 148);
		expect_fields(b.payload(n), {name(0, c.want_name), i32(64, c.action), i32(68, c.pid),
					     i32(72, c.timeout), i32(76, c.hang), i32(80, c.exit),
					     name(84, c.want_text)});
	}
}

TEST(MonitorPayload, ExceptionAndReplyShareOneLayout)
{
	struct Case {
		int32_t code, raise;
		const char *name;
		std::string want;
	};
	const std::string cut = k63 + k63;
	const Case cases[] = {
		{210, 1, nullptr, ""},
		{220, 0, "TUVO", "TUVO"},
		{-5, 7, cut.c_str(), k63},
	};
	for (const Case &c : cases) {
		Buffer b(VELA_EXCEPTION_SIZE);
		int n = vela_pack_exception(b.data(), VELA_EXCEPTION_SIZE, c.code, c.raise, c.name);
		ASSERT_EQ(n, 72);
		expect_fields(b.payload(n), {i32(0, c.code), i32(4, c.raise), name(8, c.want)});
	}
}

TEST(MonitorPayload, RecoveryRegistrationHoldsEachFieldAtItsOffset)
{
	Buffer b(VELA_RECOVERY_SIZE);
	int n = vela_pack_recovery(b.data(), VELA_RECOVERY_SIZE, 220, 3, 1, 24, 0, "cam");
	ASSERT_EQ(n, 84);
	expect_fields(b.payload(n), {i32(0, 220), i32(4, 3), i32(8, 1), i32(12, 24), i32(16, 0),
				     name(20, "cam")});
	// Packs over the first payload, so the empty name passes only if the old "cam" is overwritten
	// with zeros.
	n = vela_pack_recovery(b.data(), VELA_RECOVERY_SIZE, -1, 6, 0, -2, 1, nullptr);
	ASSERT_EQ(n, 84);
	expect_fields(b.payload(n), {i32(0, -1), i32(4, 6), i32(8, 0), i32(12, -2), i32(16, 1),
				     name(20, "")});
}

TEST(MonitorPayload, StreamStateIsTheMaskAndAZeroWord)
{
	for (int32_t mask : {-1, 0, 1, 2, 3}) {
		Buffer b(VELA_STREAM_STATE_SIZE);
		int n = vela_pack_stream_state(b.data(), VELA_STREAM_STATE_SIZE, mask);
		ASSERT_EQ(n, 8);
		expect_fields(b.payload(n), {i32(0, mask), i32(4, 0)});
	}
}

TEST(MonitorPayload, ShortOrMissingBufferIsRefusedUntouched)
{
	struct Case {
		size_t size;
		// Lambdas without captures convert to this pointer type, which gives four packers with
		// different parameters one signature.
		int (*pack)(void *, size_t);
	};
	const Case cases[] = {
		{148, [](void *o, size_t s) { return vela_pack_process_action(o, s, "a", 1, 1, 0, 0, 0, "t"); }},
		{72, [](void *o, size_t s) { return vela_pack_exception(o, s, 1, 1, "a"); }},
		{84, [](void *o, size_t s) { return vela_pack_recovery(o, s, 1, 1, 0, 0, 0, "a"); }},
		{8, [](void *o, size_t s) { return vela_pack_stream_state(o, s, 1); }},
	};
	for (const Case &c : cases) {
		std::vector<unsigned char> b(c.size, 0xA5);
		// One byte short is refused with -2 and nothing is written, not even the part that would
		// fit.
		EXPECT_EQ(c.pack(b.data(), c.size - 1), -2) << c.size;
		EXPECT_EQ(b, std::vector<unsigned char>(c.size, 0xA5)) << c.size;
		EXPECT_EQ(c.pack(nullptr, c.size), -2) << c.size;
		// A larger buffer is fine; only the payload is written.
		std::vector<unsigned char> big(c.size + 8, 0xA5);
		EXPECT_EQ(c.pack(big.data(), big.size()), int(c.size));
		EXPECT_EQ(std::vector<unsigned char>(big.begin() + c.size, big.end()),
			  std::vector<unsigned char>(8, 0xA5));
	}
}

TEST(MonitorPayload, CProgramsBuildTheSameBytes)
{
	unsigned char a[148], s[8], e[72], r[84];
	// Adds up to 312. A packer that refused its buffer would add -2 instead of its size and break
	// the sum.
	ASSERT_EQ(monitor_c_pack(a, s, e, r), 148 + 8 + 72 + 84);
	unsigned char a2[148], s2[8], e2[72], r2[84];
	// Plain numbers stand against the header's constants used in C, so a constant with a changed
	// value fails the comparison: VELA_PROCESS_START_DONE has to be 2 and the two stream flags
	// together 3.
	vela_pack_process_action(a2, sizeof a2, "TUVO", 2, 321, 0, 119, 118, "from C");
	vela_pack_stream_state(s2, sizeof s2, 3);
	// The C side passes NULL for the name, and both forms must give the same 64 zero bytes.
	vela_pack_exception(e2, sizeof e2, 210, 1, "");
	vela_pack_recovery(r2, sizeof r2, 220, 3, 1, 3, 0, "cam");
	EXPECT_EQ(memcmp(a, a2, sizeof a), 0);
	EXPECT_EQ(memcmp(s, s2, sizeof s), 0);
	EXPECT_EQ(memcmp(e, e2, sizeof e), 0);
	EXPECT_EQ(memcmp(r, r2, sizeof r), 0);
}

TEST(MonitorPayload, SendersWithoutAHandlerSendNothing)
{
	EXPECT_EQ(vela_announce_start(nullptr, "TUVO", 0, 119, 118, "t"), -2);
	EXPECT_EQ(vela_announce_start_done(nullptr, "TUVO", 0, 119, 118, "t"), -2);
	EXPECT_EQ(vela_announce_alive(nullptr, "TUVO", 0), -2);
	EXPECT_EQ(vela_announce_no_restart(nullptr, "TUVO", 0), -2);
	EXPECT_EQ(vela_raise_exception(nullptr, 210, nullptr), -2);
	EXPECT_EQ(vela_reply_heartbeat(nullptr, 220, nullptr), -2);
	EXPECT_EQ(vela_register_check(nullptr, 210, 3), -2);
	EXPECT_EQ(vela_unregister_check(nullptr, 210, 3), -2);
	EXPECT_EQ(vela_register_module(nullptr, 220, 3, 0, nullptr, nullptr, nullptr), -2);
	EXPECT_EQ(vela_unregister_module(nullptr, 220, 3, nullptr), -2);
	EXPECT_EQ(vela_report_stream(nullptr, 3), -2);
	vela_forget_modules(nullptr);
}

} // namespace
