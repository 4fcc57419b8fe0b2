// The stored lines of the log buffer as logview prints them: split into
// level, time and text, shown the way the monitor's console echo shows a
// record's date, and filtered by level and text.
#pragma once

#include <stdio.h>

struct logview_record {
	bool parsed; // false: not a "<level>time text" line; shown as it is
	int level;
	long time; // seconds since the Epoch
	const char *text;
};

// Splits a stored line "<level>time" followed straight by the text. The time
// is a 32-bit number, so it has ten digits at most: a text that starts with a
// digit is told apart from a ten-digit time (any clock from 2001 on), not from
// a shorter one.
logview_record logview_parse(const char *line);

// "[YYYY-MM-DD HH:MM:SS] level   text", the date in local time, and a newline;
// control characters of the text (and of a line that is not a record) are
// written as \xNN, as on the monitor's console. 0, or -1 when writing failed.
int logview_print(FILE *out, const logview_record &r, const char *line);

// 0 to 7 for a level given as a number or a name ("err", "warning", ...);
// -1 for anything else.
int logview_level(const char *text);

struct logview_filter {
	int max_level = -1;            // -1: any level; else that level and more urgent
	const char *match = nullptr;   // only texts holding it
};

bool logview_wanted(const logview_filter &f, const logview_record &r, const char *line);
