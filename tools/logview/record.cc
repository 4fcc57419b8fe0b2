#include "record.h"

#include "console_text.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

namespace {

// The syslog names, as the kernel's and the monitor's levels are.
const char *const level_names[] = {"emerg",   "alert",  "crit", "err",
				   "warning", "notice", "info", "debug"};

// Reads an optional '-' and up to max_digits digits at *p as long as the
// value fits [low, high]; advances *p past what it took. 64-bit on the way:
// a long has 32 bits on the device, and ten digits may not fit in it.
bool take_number(const char **p, int max_digits, int64_t low, int64_t high, long *out)
{
	const char *s = *p;
	bool negative = *s == '-';
	if (negative)
		s++;
	int64_t v = 0;
	int n = 0;
	while (n < max_digits && s[n] >= '0' && s[n] <= '9') {
		int64_t next = v * 10 + (s[n] - '0');
		if (negative ? -next < low : next > high)
			break;
		v = next;
		n++;
	}
	if (n == 0)
		return false;
	*out = long(negative ? -v : v);
	*p = s + n;
	return true;
}

// Text of other processes, escaped as the monitor's console shows it: a
// control sequence in a record must not take over the reader's terminal.
// Lines are shorter than the segment they come from.
char shown[4 * 65536 + 1];

const char *escaped(const char *text)
{
	size_t n = strnlen(text, 65535);
	console_escape(text, n, shown);
	return shown;
}

} // namespace

logview_record logview_parse(const char *line)
{
	logview_record r = {false, 0, 0, line};
	const char *p = line;
	long level;
	long t;
	if (*p++ != '<' || !take_number(&p, 10, INT32_MIN, INT32_MAX, &level) || *p++ != '>' ||
	    !take_number(&p, 10, INT32_MIN, INT32_MAX, &t))
		return r;
	r.parsed = true;
	r.level = int(level);
	r.time = t;
	r.text = p;
	return r;
}

int logview_print(FILE *out, const logview_record &r, const char *line)
{
	if (!r.parsed)
		return fprintf(out, "%s\n", escaped(line)) < 0 ? -1 : 0;
	time_t t = r.time;
	struct tm tm;
	char date[40];
	if (!localtime_r(&t, &tm) || !strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm))
		snprintf(date, sizeof date, "%ld", r.time);
	char level[16];
	if (r.level >= 0 && r.level <= 7)
		snprintf(level, sizeof level, "%s", level_names[r.level]);
	else
		snprintf(level, sizeof level, "<%d>", r.level);
	return fprintf(out, "[%s] %-7s %s\n", date, level, escaped(r.text)) < 0 ? -1 : 0;
}

int logview_level(const char *text)
{
	if (text[0] >= '0' && text[0] <= '7' && text[1] == '\0')
		return text[0] - '0';
	for (int i = 0; i < 8; i++)
		if (!strcmp(text, level_names[i]))
			return i;
	return -1;
}

bool logview_wanted(const logview_filter &f, const logview_record &r, const char *line)
{
	// A line without a level has none to compare.
	if (f.max_level >= 0 && (!r.parsed || r.level < 0 || r.level > f.max_level))
		return false;
	return !f.match || strstr(r.parsed ? r.text : line, f.match);
}
