#include "decode.h"

#include <kvela/frame.h>
#include <kvela/payloads.h>

#include <stddef.h>

#include <string.h>
#include <time.h>

namespace {

enum class Kind : uint8_t {
	i32,       // signed 32-bit
	u32,       // unsigned 32-bit
	text,      // NUL-padded characters
	time,      // seconds since the Epoch, shown as local time
	action,    // process action: names in the decoded form
	check,     // action kind of a regular check
	streams,   // stream state mask
	operation, // registration: 0 register, else unregister
};

struct Field {
	const char *name;
	// Byte offset from the start of the payload.
	uint16_t at;
	uint16_t size; // text only
	Kind kind;
};

struct Layout {
	const char *type;
	const Field *fields;
	size_t count;
};

// The payloads as the monitor reads them, in payload order.
#define AT(type, field) uint16_t(offsetof(type, field))
#define SIZE(type, field) uint16_t(sizeof(type::field))
constexpr Field log_fields[] = {
	{"level", AT(msg_log_record, level), 4, Kind::i32},
	{"line", AT(msg_log_record, line), 4, Kind::i32},
	{"time", AT(msg_log_record, time), 4, Kind::time},
	{"function", AT(msg_log_record, function), SIZE(msg_log_record, function), Kind::text},
	{"text", AT(msg_log_record, text), SIZE(msg_log_record, text), Kind::text},
};
constexpr Field process_fields[] = {
	{"name", AT(msg_process_action, name), SIZE(msg_process_action, name), Kind::text},
	{"action", AT(msg_process_action, action), 4, Kind::action},
	{"pid", AT(msg_process_action, pid), 4, Kind::i32},
	{"start_timeout", AT(msg_process_action, start_timeout), 4, Kind::u32},
	{"hang_code", AT(msg_process_action, hang_code), 4, Kind::i32},
	{"exit_code", AT(msg_process_action, exit_code), 4, Kind::i32},
	{"text", AT(msg_process_action, text), SIZE(msg_process_action, text), Kind::text},
};
constexpr Field stream_fields[] = {{"mask", AT(msg_stream_state, mask), 4, Kind::streams}};
constexpr Field exception_fields[] = {
	{"code", AT(msg_exception, code), 4, Kind::i32},
	{"raise", AT(msg_exception, raise), 4, Kind::i32},
	{"name", AT(msg_exception, name), SIZE(msg_exception, name), Kind::text},
};
constexpr Field reply_fields[] = {
	{"code", AT(msg_exception, code), 4, Kind::i32},
	{"name", AT(msg_exception, name), SIZE(msg_exception, name), Kind::text},
};
constexpr Field registration_fields[] = {
	{"code", AT(msg_recovery, code), 4, Kind::i32},
	{"kind", AT(msg_recovery, kind), 4, Kind::check},
	{"module", AT(msg_recovery, module), 4, Kind::i32},
	{"limit", AT(msg_recovery, limit), 4, Kind::i32},
	{"operation", AT(msg_recovery, unregister), 4, Kind::operation},
	{"owner", AT(msg_recovery, owner), SIZE(msg_recovery, owner), Kind::text},
};
#undef AT
#undef SIZE

// Takes the count from the array type, so adding a field cannot leave the count behind.
template <size_t N>
constexpr Layout layout(const char *type, const Field (&fields)[N])
{
	return {type, fields, N};
}

constexpr Layout log_layout = layout("log", log_fields);
constexpr Layout process_layout = layout("process-action", process_fields);
constexpr Layout stream_layout = layout("stream-state", stream_fields);
constexpr Layout exception_layout = layout("exception", exception_fields);
constexpr Layout reply_layout = layout("heartbeat-reply", reply_fields);
constexpr Layout registration_layout = layout("registration", registration_fields);
// No payload, so only the type name is printed; the null field pointer is never followed because
// the count is 0.
constexpr Layout query_layout = {"heartbeat-query", nullptr, 0};
constexpr Layout notice_layout = {"exception-notice", nullptr, 0};

// Copies the bytes rather than casting the pointer, since the payload need not be aligned for an
// int32_t. The value is taken in this machine's byte order.
int32_t i32_at(const uint8_t *p, size_t at)
{
	int32_t v;
	memcpy(&v, p + at, sizeof v);
	return v;
}

// The monitor's events by id, when the payload has their size.
const Layout *layout_of(uint16_t event, const uint8_t *p, uint32_t len)
{
	switch (event) {
	case MSG_EVENT_LOG_RECORD:
		return len == MSG_LOG_RECORD_SIZE ? &log_layout : nullptr;
	case MSG_EVENT_PROCESS_ACTION:
		return len == MSG_PROCESS_ACTION_SIZE ? &process_layout : nullptr;
	case MSG_EVENT_STREAM_STATE:
		return len == MSG_STREAM_STATE_SIZE ? &stream_layout : nullptr;
	case 68:
		return len == 0 ? &query_layout : nullptr;
	case MSG_EVENT_MODULE_REPLY:
		if (len != MSG_EXCEPTION_SIZE)
			return nullptr;
		return i32_at(p, 4) == 0 ? &reply_layout : &exception_layout;
	case MSG_EVENT_RECOVERY_REG:
		return len == MSG_RECOVERY_SIZE ? &registration_layout : nullptr;
	case MSG_EVENT_EXCEPTION:
		return len == MSG_EXCEPTION_SIZE ? &exception_layout : nullptr;
	case 72:
		return len == 0 ? &notice_layout : nullptr;
	}
	return nullptr;
}

// Like the other name functions, returns null for a value it does not know, and print_field then
// prints the number.
const char *action_name(int32_t v)
{
	static const char *const names[] = {"start", "start-done", "alive", "no-restart"};
	return v >= 1 && v <= 4 ? names[v - 1] : nullptr;
}

const char *check_name(int32_t v)
{
	switch (v) {
	case 1: return "reboot";
	case 2: return "reboot-daily";
	case 3: return "report";
	case 5: return "restart";
	case 6: return "restart-daily";
	}
	return nullptr;
}

const char *streams_name(int32_t v)
{
	static const char *const names[] = {"none", "main", "sub", "main+sub"};
	if (v == -1)
		return "stop-watch";
	return v >= 0 && v <= 3 ? names[v] : nullptr;
}

// Length of the UTF-8 sequence at s (at most n bytes), or 0 when there is none.
size_t utf8_length(const unsigned char *s, size_t n)
{
	// Reads s[0] unchecked, so n must be at least 1.
	unsigned char c = s[0];
	size_t len;
	uint32_t cp;
	// C0 and C1 could only begin overlong forms, and lead bytes above F4 only values past
	// U+10FFFF, so neither is accepted. A stray continuation byte also ends in the last branch.
	if (c >= 0xC2 && c <= 0xDF) {
		len = 2;
		cp = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		len = 3;
		cp = c & 0x0F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		len = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (len > n)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((s[i] & 0xC0) != 0x80)
			return 0;
		// Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
		cp = cp << 6 | (s[i] & 0x3F);
	}
	// Overlong forms, surrogates and values past U+10FFFF.
	if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
	    (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	return len;
}

void print_hex(FILE *out, const uint8_t *p, uint32_t len, bool spaced)
{
	static const char digits[] = "0123456789abcdef";
	// The leading space stays in place; unspaced output starts one byte later. So 0x4f is written
	// as " 4f" or "4f".
	char byte[3] = {' ', 0, 0};
	for (uint32_t i = 0; i < len; i++) {
		byte[1] = digits[p[i] >> 4];
		byte[2] = digits[p[i] & 15];
		fwrite(spaced ? byte : byte + 1, 1, spaced ? 3 : 2, out);
	}
}

void print_field(FILE *out, const Field &f, const uint8_t *p, bool json)
{
	fprintf(out, json ? ",\"%s\":" : " %s=", f.name);
	if (f.kind == Kind::text) {
		velactl_print_string(out, reinterpret_cast<const char *>(p + f.at), f.size, json);
		return;
	}
	int32_t v = i32_at(p, f.at);
	// The same names in both forms; JSON quotes them, and keeps the time a number.
	const char *name = nullptr;
	switch (f.kind) {
	case Kind::action: name = action_name(v); break;
	case Kind::check: name = check_name(v); break;
	case Kind::streams: name = streams_name(v); break;
	case Kind::operation: name = v ? "unregister" : "register"; break;
	default: break;
	}
	if (!json && f.kind == Kind::time) {
		time_t t = v;
		struct tm tm;
		char when[32];
		if (localtime_r(&t, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm)) {
			fprintf(out, "\"%s\"", when);
			return;
		}
	}
	if (name)
		fprintf(out, json ? "\"%s\"" : "%s", name);
	else if (f.kind == Kind::u32)
		fprintf(out, "%u", static_cast<unsigned>(static_cast<uint32_t>(v)));
	else
		fprintf(out, "%d", static_cast<int>(v));
}

} // namespace

// Stops at the first NUL or after max bytes, so a field filled to its end needs no terminator.
// Control characters are escaped too, which keeps a frame on one line.
void velactl_print_string(FILE *out, const char *s, size_t max, bool json)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	size_t n = strnlen(s, max);
	putc('"', out);
	for (size_t i = 0; i < n;) {
		unsigned char c = p[i];
		// The backslash is escaped as well, so a literal \x41 in the text differs from an escaped
		// byte.
		if (c == '"' || c == '\\') {
			putc('\\', out);
			putc(c, out);
		} else if (c >= 0x20 && c < 0x7F) {
			putc(c, out);
		} else if (c == '\n' || c == '\t') {
			fputs(c == '\n' ? "\\n" : "\\t", out);
		} else if (c >= 0x80) {
			// n - i keeps a sequence cut off by the end of the field from being read past it.
			size_t len = utf8_length(p + i, n - i);
			if (len) {
				fwrite(p + i, 1, len, out);
				i += len;
				continue;
			}
			// JSON has no escape for a raw byte, so it gets the replacement character and the
			// value is lost; text keeps it as \xNN. Only this byte is skipped, and the next is
			// tried afresh.
			if (json)
				fputs("\\ufffd", out);
			else
				fprintf(out, "\\x%02x", c);
		} else {
			fprintf(out, json ? "\\u%04x" : "\\x%02x", c);
		}
		i++;
	}
	putc('"', out);
}

void velactl_print_frame(FILE *out, velactl_format format, uint32_t sender, uint16_t event,
			 const void *data, uint32_t len)
{
	const auto *p = static_cast<const uint8_t *>(data);
	bool json = format == velactl_format::json || format == velactl_format::json_hex;
	const Layout *l = nullptr;
	// The hex formats leave l null and so take the same path as an unknown event or an unexpected
	// length.
	if (format == velactl_format::decoded || format == velactl_format::json)
		l = layout_of(event, p, len);

	if (json)
		fprintf(out, "{\"from\":%u,\"event\":%u,\"len\":%u", static_cast<unsigned>(sender),
			static_cast<unsigned>(event), static_cast<unsigned>(len));
	else
		fprintf(out, "from %u event %u len %u:", static_cast<unsigned>(sender),
			static_cast<unsigned>(event), static_cast<unsigned>(len));
	// With len 0, data is not read at all: the layouts for empty payloads have no fields, and the
	// hex loop does not run.
	if (l) {
		fprintf(out, json ? ",\"type\":\"%s\"" : " %s", l->type);
		for (size_t i = 0; i < l->count; i++)
			print_field(out, l->fields[i], p, json);
	} else if (json) {
		fputs(",\"hex\":\"", out);
		print_hex(out, p, len, false);
		putc('"', out);
	} else {
		print_hex(out, p, len, true);
	}
	fputs(json ? "}\n" : "\n", out);
}
