/*
 * Collects a status reply that arrives in several frames and prints it as text, JSON or an SVG
 * chart. wardenctl_take_reply handles one frame per call and fills a wardenctl_answer until the
 * frame marked last sets complete; wardenctl_read_files fills a second structure from two text
 * files. The status printers then read both structures, the boot printers just the steps of the
 * answer. Counts in the answer can exceed its arrays, so the printers pass them through shown()
 * before they index.
 */
#include "status.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>

namespace {

template <typename T, size_t N>
void take(const unsigned char *p, int count, T (&into)[N], int &have)
{
	// have goes on counting past N, while what does not fit is dropped: with room for 4 and 3
	// held, a frame of 3 stores one entry and leaves have at 6. memcpy is used since the entries
	// may be unaligned. sizeof(T) must equal the entry size the caller checked the frame against.
	for (int i = 0; i < count; i++) {
		if (have < int(N))
			memcpy(&into[have], p + size_t(i) * sizeof(T), sizeof(T));
		have++;
	}
}

// A fixed text field, at most its size, for printing.
struct field {
	char text[MSG_NAME_SIZE + 1];
	template <size_t N> explicit field(const char (&f)[N])
	{
		static_assert(N <= MSG_NAME_SIZE);
		// A full field may carry no terminator, so strnlen stops at N; the extra byte of text
		// takes the 0.
		size_t n = strnlen(f, N);
		memcpy(text, f, n);
		text[n] = 0;
	}
};

// Control characters of another process's name must not reach the terminal.
void print_text(FILE *out, const char *s, bool json)
{
	if (json)
		putc('"', out);
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
		if (json && (*p == '"' || *p == '\\'))
			fprintf(out, "\\%c", *p);
		else if (*p < 0x20 || *p == 0x7f)
			fprintf(out, json ? "\\u%04x" : "\\x%02x", *p);
		else
			putc(*p, out);
	}
	if (json)
		putc('"', out);
}

void print_ago(FILE *out, int32_t s)
{
	if (s < 0)
		fputs("never", out);
	else
		fprintf(out, "%d s ago", int(s));
}

int shown(int have, int max)
{
	return std::min(have, max);
}

// Last lines of a small text file, oldest first.
int tail(const char *path, char (*lines)[64], int max, time_t now, bool last_day)
{
	// A file that cannot be opened counts as empty, which the text output shows as none.
	FILE *f = fopen(path, "re");
	if (!f)
		return 0;
	char buf[256];
	int n = 0;
	while (fgets(buf, sizeof buf, f)) {
		buf[strcspn(buf, "\r\n")] = 0;
		if (!buf[0])
			continue;
		if (last_day) {
			// "CODE,time": only the reboots of the last 24 hours count.
			const char *comma = strchr(buf, ',');
			long when = comma ? strtol(comma + 1, nullptr, 10) : 0;
			// With now at 1000000 a time of 913600 is still kept and 913599 is not; times in the
			// future are dropped too.
			if (!comma || now - when > 86400 || when > now)
				continue;
		}
		// Keeps a sliding window: with max 3 and A B C held, D shifts the rows to B C and takes
		// the last place.
		if (n == max) {
			memmove(lines, lines + 1, sizeof(lines[0]) * size_t(max - 1));
			n--;
		}
		size_t len = std::min(strlen(buf), size_t(63));
		memcpy(lines[n], buf, len);
		lines[n++][len] = 0;
	}
	fclose(f);
	return n;
}

} // namespace

const char *wardenctl_action_name(int32_t kind)
{
	switch (kind) {
	case 1: return "reboot";
	case 2: return "reboot-daily";
	case 3: return "report";
	case 5: return "restart";
	case 6: return "restart-daily";
	}
	return "unknown";
}

const char *wardenctl_state_name(int32_t state)
{
	switch (state) {
	case MSG_PROCESS_STARTING: return "starting";
	case MSG_PROCESS_WATCHED: return "watched";
	case MSG_PROCESS_IGNORED: return "no-restart";
	case MSG_PROCESS_KNOWN: return "known";
	}
	return "unknown";
}

void wardenctl_take_reply(wardenctl_answer *a, uint32_t cookie, const void *data, uint32_t len)
{
	msg_status_head h;
	if (!data || len < sizeof h || a->complete)
		return;
	memcpy(&h, data, sizeof h);
	// A frame with another cookie is dropped before it can touch next_seq or complete.
	if (h.cookie != cookie)
		return;
	// Indexed by h.type, so the order must follow the MSG_STATUS_ values.
	static const uint32_t sizes[] = {0, MSG_STATUS_SUMMARY_SIZE, MSG_STATUS_PROCESS_SIZE,
					 MSG_STATUS_CHECK_SIZE, MSG_STATUS_MODULE_SIZE,
					 MSG_STATUS_BOOT_STEP_SIZE};
	// A gap marks the answer broken but does not stop it, and the count is taken up again from
	// this frame: after 0 and 1, frame 3 sets broken and 4 is expected next. The cast makes 65535
	// wrap to 0.
	if (h.seq != a->next_seq)
		a->broken = true;
	a->next_seq = uint16_t(h.seq + 1);
	const unsigned char *p = static_cast<const unsigned char *>(data) + sizeof h;
	bool known = h.type < sizeof sizes / sizeof sizes[0];
	// The body must be exactly count entries long; the product is taken in 64 bits so that it
	// cannot wrap. A frame that fails this adds no entries, yet its sequence number and last flag
	// still count.
	if (known && h.count && uint64_t(h.count) * sizes[h.type] == len - sizeof h) {
		switch (h.type) {
		case MSG_STATUS_SUMMARY:
			memcpy(&a->summary, p, sizeof a->summary);
			a->have_summary = true;
			break;
		case MSG_STATUS_PROCESS: take(p, h.count, a->process, a->processes); break;
		case MSG_STATUS_CHECK: take(p, h.count, a->check, a->checks); break;
		case MSG_STATUS_MODULE: take(p, h.count, a->module, a->modules); break;
		case MSG_STATUS_BOOT_STEP: take(p, h.count, a->step, a->steps); break;
		}
	}
	if (h.last)
		a->complete = true;
}

void wardenctl_read_files(wardenctl_files *f, const char *exceptions, const char *reboots,
			  time_t now)
{
	f->exceptions = tail(exceptions, f->exception, kMaxLines, now, false);
	f->reboots = tail(reboots, f->reboot, kMaxLines, now, true);
}

void wardenctl_print_status(FILE *out, const wardenctl_answer &a, const wardenctl_files &f)
{
	const msg_status_summary &s = a.summary;
	fprintf(out, "monitor: up %d s", int(s.uptime));
	if (s.watchdog_timeout < 0) {
		fputs("; no watchdog", out);
	} else {
		fprintf(out, "; watchdog %d s, fed ", int(s.watchdog_timeout));
		print_ago(out, s.since_feed);
	}
	fputs("\nstreams: ", out);
	if (!s.stream_watch)
		fputs("not watched", out);
	else {
		fputs("main ", out);
		print_ago(out, s.since_stream[0]);
		fputs(", sub ", out);
		print_ago(out, s.since_stream[1]);
	}
	if (s.refused >= 0)
		fprintf(out, "\nrefused frames: %d", int(s.refused));
	// The heading shows the total from the summary, the rows what arrived and fitted, so the two
	// can differ.
	fprintf(out, "\n\nprocesses (%d):\n", int(s.processes));
	if (a.processes) {
		fprintf(out, "  %-16s %7s  %-10s %7s %7s %7s %5s %5s\n", "NAME", "PID", "STATE", "START",
			"ALIVE", "TIMEOUT", "HANG", "EXIT");
	}
	for (int i = 0; i < shown(a.processes, kMaxProcesses); i++) {
		const msg_status_process &p = a.process[i];
		fputs("  ", out);
		field name(p.name);
		print_text(out, name.text, false);
		// The padding is written apart, because print_text works byte by byte and takes no width:
		// cam is followed by 13 spaces. max keeps the width from going negative, which printf
		// would take as left alignment.
		fprintf(out, "%*s", std::max(0, 16 - int(strlen(name.text))), "");
		char start[16], alive[16];
		snprintf(start, sizeof start, p.since_start < 0 ? "-" : "%d s", int(p.since_start));
		snprintf(alive, sizeof alive, p.since_alive < 0 ? "-" : "%d s", int(p.since_alive));
		fprintf(out, " %7d  %-10s %7s %7s %7u %5d %5d\n", int(p.pid),
			wardenctl_state_name(p.state), start, alive, unsigned(p.start_timeout),
			int(p.hang_code), int(p.exit_code));
	}
	fprintf(out, "\nchecks (%d):\n", int(s.checks));
	for (int i = 0; i < shown(a.checks, kMaxChecks); i++)
		fprintf(out, "  %-6d %s\n", int(a.check[i].code), wardenctl_action_name(a.check[i].kind));
	fprintf(out, "\nmodules (%d):\n", int(s.modules));
	if (a.modules)
		fprintf(out, "  %-6s %-16s %5s %10s %s\n", "CODE", "OWNER", "LIMIT", "UNANSWERED",
			"REPORTED");
	for (int i = 0; i < shown(a.modules, kMaxModules); i++) {
		const msg_status_module &m = a.module[i];
		field owner(m.owner);
		fprintf(out, "  %-6d ", int(m.code));
		print_text(out, owner.text, false);
		fprintf(out, "%*s %5d %10d %s\n", std::max(0, 16 - int(strlen(owner.text))), "",
			int(m.limit), int(m.unanswered), m.reported ? "yes" : "no");
	}
	fprintf(out, "\nlast exceptions (type,restart,reboot,time):\n");
	for (int i = 0; i < f.exceptions; i++)
		fprintf(out, "  %s\n", f.exception[i]);
	if (!f.exceptions)
		fputs("  none\n", out);
	fprintf(out, "\nreboots in the last 24 hours (code,time):\n");
	for (int i = 0; i < f.reboots; i++)
		fprintf(out, "  %s\n", f.reboot[i]);
	if (!f.reboots)
		fputs("  none\n", out);
	if (a.broken)
		fputs("\n(some replies were lost: the lists may be incomplete)\n", out);
}

void wardenctl_print_status_json(FILE *out, const wardenctl_answer &a, const wardenctl_files &f)
{
	const msg_status_summary &s = a.summary;
	// Negative times and limits go out as raw numbers, where the text form prints words or leaves
	// them out; complete is false if a sequence gap was seen.
	fprintf(out,
		"{\"uptime\":%d,\"watchdog\":{\"timeout\":%d,\"since_feed\":%d},"
		"\"streams\":{\"watched\":%s,\"since_main\":%d,\"since_sub\":%d},\"refused\":%d,"
		"\"complete\":%s,\"processes\":[",
		int(s.uptime), int(s.watchdog_timeout), int(s.since_feed),
		s.stream_watch ? "true" : "false", int(s.since_stream[0]), int(s.since_stream[1]),
		int(s.refused), a.broken ? "false" : "true");
	for (int i = 0; i < shown(a.processes, kMaxProcesses); i++) {
		const msg_status_process &p = a.process[i];
		field name(p.name);
		fprintf(out, "%s{\"name\":", i ? "," : "");
		print_text(out, name.text, true);
		fprintf(out,
			",\"pid\":%d,\"state\":\"%s\",\"since_start\":%d,\"since_alive\":%d,"
			"\"start_timeout\":%u,\"hang_code\":%d,\"exit_code\":%d}",
			int(p.pid), wardenctl_state_name(p.state), int(p.since_start), int(p.since_alive),
			unsigned(p.start_timeout), int(p.hang_code), int(p.exit_code));
	}
	fputs("],\"checks\":[", out);
	for (int i = 0; i < shown(a.checks, kMaxChecks); i++)
		fprintf(out, "%s{\"code\":%d,\"action\":\"%s\"}", i ? "," : "", int(a.check[i].code),
			wardenctl_action_name(a.check[i].kind));
	fputs("],\"modules\":[", out);
	for (int i = 0; i < shown(a.modules, kMaxModules); i++) {
		const msg_status_module &m = a.module[i];
		field owner(m.owner);
		fprintf(out, "%s{\"code\":%d,\"owner\":", i ? "," : "", int(m.code));
		print_text(out, owner.text, true);
		fprintf(out, ",\"limit\":%d,\"unanswered\":%d,\"reported\":%s}", int(m.limit),
			int(m.unanswered), m.reported ? "true" : "false");
	}
	fputs("],\"exceptions\":[", out);
	for (int i = 0; i < f.exceptions; i++) {
		fputs(i ? "," : "", out);
		print_text(out, f.exception[i], true);
	}
	fputs("],\"reboots\":[", out);
	for (int i = 0; i < f.reboots; i++) {
		fputs(i ? "," : "", out);
		print_text(out, f.reboot[i], true);
	}
	fputs("]}\n", out);
}

namespace {

// Milliseconds with the precision a step of that length needs.
// Held in a small buffer: the tool links no C++ library.
struct ms_text {
	char text[24];
	explicit ms_text(uint32_t us)
	{
		// 1234 us gives 1.23 ms, 45678 gives 45.7 ms and 250000 gives 250 ms.
		if (us < 10000)
			snprintf(text, sizeof text, "%.2f ms", us / 1000.0);
		else if (us < 100000)
			snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
		else
			snprintf(text, sizeof text, "%.0f ms", us / 1000.0);
	}
	// Points into the object. In the fprintf calls below the temporary lives until the call has
	// returned.
	const char *c_str() const { return text; }
};

} // namespace

void wardenctl_print_boot(FILE *out, const wardenctl_answer &a)
{
	fprintf(out, "%-28s %12s %12s\n", "STEP", "BEGAN", "TOOK");
	for (int i = 0; i < shown(a.steps, kMaxSteps); i++) {
		const msg_status_boot_step &s = a.step[i];
		char name[sizeof s.name + 1];
		snprintf(name, sizeof name, "%.*s", int(sizeof s.name), s.name);
		// Compared with the full count: if steps were dropped for lack of room, the last row shown
		// is not the step still running and keeps its duration.
		bool running = i + 1 == a.steps;
		fprintf(out, "%-28s %12s %12s\n", name, ms_text(s.start_us).c_str(),
			running ? "running" : ms_text(s.duration_us).c_str());
	}
}

void wardenctl_print_boot_json(FILE *out, const wardenctl_answer &a)
{
	fputs("[", out);
	for (int i = 0; i < shown(a.steps, kMaxSteps); i++) {
		const msg_status_boot_step &s = a.step[i];
		char name[sizeof s.name + 1];
		snprintf(name, sizeof name, "%.*s", int(sizeof s.name), s.name);
		fprintf(out, "%s{\"step\":", i ? "," : "");
		print_text(out, name, true);
		fprintf(out, ",\"start_us\":%u,\"duration_us\":%u}", unsigned(s.start_us),
			unsigned(s.duration_us));
	}
	fputs("]\n", out);
}

// One bar a step on a time axis in ms; the last step, the monitor loop,
// has no end and is drawn as a marker.
void wardenctl_print_boot_svg(FILE *out, const wardenctl_answer &a)
{
	int n = shown(a.steps, kMaxSteps);
	// Starts at 1 so that axis_end does not become 0 when there are no steps; x_of divides by it.
	uint32_t total = 1;
	for (int i = 0; i < n; i++)
		total = std::max(total, a.step[i].start_us + a.step[i].duration_us);
	// A round axis: 1, 2 or 5 times a power of ten microseconds per tick,
	// about 8 ticks.
	uint32_t tick = 1;
	// Tries 1, 2, 5, 10, 20, 50 and so on until 8 ticks cover the total. For 180000 us, 8 ticks of
	// 20000 make 160000, too short, so 50000 is taken; axis_end then rounds up to 200000, four
	// ticks long.
	for (uint32_t base = 1; uint64_t(tick) * 8 < total; base *= 10) {
		for (uint32_t m : {1u, 2u, 5u}) {
			tick = base * m;
			if (uint64_t(tick) * 8 >= total)
				break;
		}
	}
	uint32_t axis_end = uint32_t((uint64_t(total) + tick - 1) / tick * tick);
	const int label_w = 230, chart_w = 600, right_w = 110, row_h = 26, top = 50;
	int width = label_w + chart_w + right_w, height = top + n * row_h + 50;
	// Maps 0 to axis_end onto 230 to 830 pixels: 90000 us on an axis of 200000 lies at 500.
	auto x_of = [&](uint32_t us) { return label_w + double(us) * chart_w / axis_end; };
	fprintf(out,
		"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
		"font-family=\"sans-serif\" font-size=\"13\">\n"
		"<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
		"<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">Boot of process 1: "
		"%s to the monitor loop</text>\n",
		width, height, ms_text(n ? a.step[n - 1].start_us : 0u).c_str());
	// t is 64 bits wide, so adding a tick near the top of the 32-bit range cannot wrap and loop
	// for ever.
	for (uint64_t t = 0; t <= axis_end; t += tick) {
		double x = x_of(uint32_t(t));
		fprintf(out,
			"<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>\n"
			"<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%g</text>\n",
			x, top - 6, x, top + n * row_h, x, top + n * row_h + 18, double(t) / 1000);
	}
	fprintf(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">time since the "
		     "boot began (ms)</text>\n",
		label_w + chart_w / 2, top + n * row_h + 38);
	for (int i = 0; i < n; i++) {
		const msg_status_boot_step &s = a.step[i];
		char name[sizeof s.name + 1];
		snprintf(name, sizeof name, "%.*s", int(sizeof s.name), s.name);
		int y = top + i * row_h;
		fprintf(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">", label_w - 8, y + 17);
		// Escapes the characters that XML reserves in text and drops bytes below 0x20, most of
		// which XML 1.0 does not allow.
		for (const char *c = name; *c; c++) {
			if (*c == '<')
				fputs("&lt;", out);
			else if (*c == '&')
				fputs("&amp;", out);
			else if (*c == '>')
				fputs("&gt;", out);
			else if (static_cast<unsigned char>(*c) >= 0x20)
				putc(*c, out);
		}
		fputs("</text>\n", out);
		double x = x_of(s.start_us);
		if (i + 1 == n) {
			fprintf(out, "<polygon points=\"%.1f,%d %.1f,%d %.1f,%d\" fill=\"#2a7\"/>\n"
				     "<text x=\"%.1f\" y=\"%d\" fill=\"#2a7\">running</text>\n",
				x, y + 4, x - 7, y + 20, x + 7, y + 20, x + 12, y + 17);
			continue;
		}
		// At least 2 pixels, so that a very short step stays visible: 500 us on a 200000 us axis
		// would be 1.5.
		double w = std::max(2.0, double(s.duration_us) * chart_w / axis_end);
		fprintf(out,
			"<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"18\" fill=\"#4a7bd0\"/>\n"
			"<text x=\"%.1f\" y=\"%d\" fill=\"#333\">%s</text>\n",
			x, y + 3, w, x + w + 5, y + 17, ms_text(s.duration_us).c_str());
	}
	fputs("</svg>\n", out);
}
