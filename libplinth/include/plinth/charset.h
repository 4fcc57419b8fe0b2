/* Character sets: UTF-8, UCS-2 and GB2312 (EUC-CN), converted through UCS-2.
 *
 * UCS-2 text is 16-bit units stored low byte first and ended by the unit
 * 0x0000; only the Basic Multilingual Plane exists here. UTF-8 and GB2312
 * text is ended by a NUL byte. Nothing here allocates, locks or prints.
 *
 * out/out_size: an output buffer and its size in bytes; nothing is ever
 * written at or beyond out + out_size. in/in_len: an input and its length in
 * bytes, without the terminator for NUL-ended input. String results count the
 * bytes written including the terminator; 0 means nothing was written. */
#ifndef PLINTH_CHARSET_H
#define PLINTH_CHARSET_H

#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what could not be decoded or mapped. */
#define CHARSET_ERROR_UNIT 0xFFFF

/* Number of GB2312 rows (lead bytes 0xA1 to 0xF7) and of mapped cells. */
#define CHARSET_GB2312_ROWS 87
#define CHARSET_GB2312_CELLS 7614

/* Indexes in gUCS2Table of a row's first and last cell; both -1 for the
 * empty rows 0xAA to 0xAF. */
struct gb2312_section {
	int16_t start;
	int16_t end;
};

/* Entry n is the row with lead byte 0xA1 + n. */
PLINTH_API extern const struct gb2312_section gSectionTable[CHARSET_GB2312_ROWS];
/* The Unicode value of every cell of the non-empty rows, row after row,
 * trail byte 0xA1 first; 0x0000 for the cells GB2312 leaves unassigned. */
PLINTH_API extern const uint16_t gUCS2Table[CHARSET_GB2312_CELLS];

/* Characters in a NUL-ended UTF-8 string, counted by lead bytes; a leading
 * byte-order mark is not counted. Stops at a continuation byte where a
 * character should start, or at a character cut short by the NUL. 0 for NULL. */
PLINTH_API int charsetUTF8StringLen(const char *s);

/* Decodes the character at in into one unit stored at out (2 bytes); returns
 * the bytes it spans by its lead byte (1 to 4). Four-byte characters, lone
 * continuation bytes and characters cut short by a NUL give 0xFFFF. Reads
 * nothing past a NUL. */
PLINTH_API int charsetUTF8ToUCS2(void *out, const char *in);

/* Encodes one unit at out (1 to 3 bytes, not terminated); returns the count. */
PLINTH_API int charsetUCS2ToUTF8(char *out, uint16_t unit);

/* in is NUL-ended; a leading byte-order mark is skipped. Undecodable bytes
 * become 0xFFFF units, except that a character cut short at the end of the
 * text is dropped. Stops when out is full (the text is cut, still ended). */
PLINTH_API int charsetUTF8ToUCS2String(void *out, int out_size, const char *in, int in_len);

/* Converts whole units of in (up to in_len bytes) until a 0x0000 unit; a
 * character that does not fit whole ends the text before it. */
PLINTH_API int charsetUCS2ToUTF8String(char *out, int out_size, const void *in, int in_len);

/* NUL bytes of in become 0x0000 units and conversion goes on; invalid high
 * bytes are dropped; unassigned cells give 0x0000. Uses at most 32767 bytes
 * of out. */
PLINTH_API int charsetGB2312ToUCS2String(void *out, int out_size, const char *in, int in_len);

/* Units GB2312 lacks become the two bytes FF FF. Uses at most 32767 bytes of
 * out. */
PLINTH_API int charsetUCS2ToGB2312String(char *out, int out_size, const void *in, int in_len);

/* Through a 256-byte UCS-2 buffer, so at most the first 127 characters pass.
 * 0 when the first step gave nothing. */
PLINTH_API int charsetUTF8ToGB2312String(char *out, int out_size, const char *in, int in_len);
PLINTH_API int charsetGB2312ToUTF8String(char *out, int out_size, const char *in, int in_len);

/* Length (1 to 3) of the well-formed character at p, else 0. follow is the
 * number of bytes after p[0] that may be read; with none, the answer is 0. */
PLINTH_API int isUTF8Byte(const char *p, int follow);
/* 1 when more than a quarter of the len bytes at p belong to well-formed
 * UTF-8 characters (ASCII included) or they start with a byte-order mark. */
PLINTH_API int isUTF8Bytes(const char *p, int len);
/* 2 when p starts a GB2312 character (needs follow >= 1), else 0. */
PLINTH_API int isGB2312Byte(const char *p, int follow);
/* 1 when the len bytes at p hold a GB2312 character and no well-formed
 * three-byte UTF-8 character; a leading byte-order mark rules GB2312 out. */
PLINTH_API int isGB2312Bytes(const char *p, int len);

#ifdef __cplusplus
}
#endif

#endif
