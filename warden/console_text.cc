// Text that other processes send (log records) goes to a terminal: the
// serial console, or the terminal of the PC a sandbox runs on. A control
// sequence in it would be obeyed there (set the window title, write the
// clipboard, move the cursor, answer with keystrokes), so every control
// character other than tab and line feed is written as \xNN instead. A name
// or owner is one line's part: a line feed in it would start a line that
// reads like the monitor's own, so there it is escaped too.
//
// Bytes from 0x80 up: text in UTF-8 stays readable, so a well-formed UTF-8
// sequence of a character from U+00A0 up is kept. Everything else from 0x80
// up is escaped byte by byte: the C1 controls 0x80 to 0x9f, which a terminal
// in an 8-bit mode obeys as ESC sequences (0x9b is CSI, 0x9d is OSC), their
// UTF-8 forms U+0080 to U+009F, which some UTF-8 terminals obey too, and any
// byte that is not part of well-formed UTF-8 (overlong forms, surrogates,
// stray continuation bytes, cut sequences).
#include "console_text.h"

#include <stdint.h>

namespace {

// Length of the well-formed UTF-8 sequence of a character from U+00A0 up
// at p, of at most left bytes; 0 when there is none.
size_t kept_sequence(const unsigned char *p, size_t left)
{
	const unsigned char lead = p[0];
	size_t len;
	uint32_t cp;
	if (lead >= 0xc2 && lead <= 0xdf) {
		len = 2;
		cp = lead & 0x1f;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		len = 3;
		cp = lead & 0x0f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		len = 4;
		cp = lead & 0x07;
	} else {
		return 0;
	}
	if (left < len)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (p[i] & 0x3f);
	}
	constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
	if (cp < kShortest[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return cp >= 0xa0 ? len : 0;
}

} // namespace

size_t console_escape(const char *text, size_t n, char *out, bool one_line)
{
	static const char hex[] = "0123456789abcdef";
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	size_t o = 0;
	for (size_t i = 0; i < n;) {
		const unsigned char c = p[i];
		if ((c >= 0x20 && c < 0x7f) || c == '\t' || (c == '\n' && !one_line)) {
			out[o++] = static_cast<char>(c);
			i++;
			continue;
		}
		if (c >= 0x80) {
			if (size_t len = kept_sequence(p + i, n - i)) {
				for (size_t k = 0; k < len; k++)
					out[o++] = static_cast<char>(p[i + k]);
				i += len;
				continue;
			}
		}
		out[o++] = '\\';
		out[o++] = 'x';
		out[o++] = hex[c >> 4];
		out[o++] = hex[c & 0xf];
		i++;
	}
	out[o] = '\0';
	return o;
}
