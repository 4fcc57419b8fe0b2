// How velactl prints a frame: one line per frame, the monitor's own events
// (log record, process action, stream state, heartbeat query and reply,
// exception, registration, exception notice) decoded into fields when the
// payload has their exact size, any other frame as hex.
#pragma once

#include <stdint.h>
#include <stdio.h>

enum class velactl_format {
	decoded, // "from S event E len L: <kind> field=value ..."
	hex,     // "from S event E len L: 61 62 63"
	json,    // one JSON object: from, event, len, then type and fields, or hex
	json_hex // one JSON object: from, event, len, hex
};

// Writes the line, its newline included.
void velactl_print_frame(FILE *out, velactl_format format, uint32_t sender, uint16_t event,
			 const void *data, uint32_t len);

// Writes s of at most max bytes (up to its first NUL) as a quoted string:
// JSON's escapes when json, C's otherwise; bytes that are not UTF-8 become
// \xHH (U+FFFD in JSON).
void velactl_print_string(FILE *out, const char *s, size_t max, bool json);
