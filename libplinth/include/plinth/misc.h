/* Small helpers: bytes and their text forms, checksums; processes and files. */
#ifndef PLINTH_MISC_H
#define PLINTH_MISC_H

#include <stddef.h>
#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bytes, hex text and checksums ---- */

struct iovec; /* <sys/uio.h> */

/* Prints a hex dump of [addr, addr + size) in 16-byte lines; above 16 KiB
 * only the first 4 KiB are shown. The result carries no status. */
PLINTH_API int mem_dump(const void *addr, unsigned size);

/* Internet checksum (RFC 1071) over host-order 16-bit words; stored in host
 * order it is the checksum field as it goes on the wire. */
PLINTH_API int checksum(const void *data, unsigned len);

/* CRC-16/ARC (poly 0x8005 reflected, init 0, no final xor). 0 for a NULL
 * pointer or a length <= 0. The pieces of crc16_second and crc16v are
 * taken as one buffer; crc16v skips pieces of length 0. */
PLINTH_API uint16_t crc16(const void *data, int len);
PLINTH_API uint16_t crc16_second(const void *data1, int len1, const void *data2, int len2);
PLINTH_API uint16_t crc16v(const struct iovec *iov, int count);

/* 64-bit byte reversal. The parentheses keep a system macro of the same
 * name from expanding here. */
PLINTH_API uint64_t (htonll)(uint64_t v);
PLINTH_API uint64_t (ntohll)(uint64_t v);

/* "00-1A-2B-3C-4D-5E" or "001A2B3C4D5E" (either case) into 6 bytes. */
PLINTH_API int mac_to_hex(const char *text, unsigned char *mac);
/* 6 bytes as "00-1A-2B-3C-4D-5E"; size must be at least 18. */
PLINTH_API int hex_to_mac(char *out, int size, const unsigned char *mac);
/* n bytes as 2n upper-case hex digits and a NUL; size must be at least 2n + 1. */
PLINTH_API int bytes_to_hex_str(const void *data, int n, char *out, unsigned size);
/* The first 2n hex digits of text (either case) into n bytes. */
PLINTH_API int hex_str_to_bytes(unsigned char *out, const char *text, int n);
/* Cuts str to at most max bytes without splitting a UTF-8 character;
 * returns the new length. */
PLINTH_API unsigned utf8_truncate(char *str, unsigned max);

/* ---- end of bytes, hex text and checksums ---- */


/* ---- Processes and files ---- */

#include <sys/types.h>

/* Runs "/bin/sh -c command" and waits for it, with SIGCHLD blocked and
 * SIGINT/SIGQUIT ignored meanwhile; the caller's mask and actions are
 * restored. 0 once it ended (its status is not reported), -1 if no child. */
PLINTH_API int tuvo_system(const char *command);
/* Copies the file src to dst (note the order), with src's permission bits. */
PLINTH_API int cp_process(const char *dst, const char *src);
/* Writes level (1 page cache, 2 dentries and inodes, 3 both) to the kernel. */
PLINTH_API int change_drop_caches(unsigned level);
/* Creates every missing directory of path (at most 255 bytes are used).
 * 0 even when a mkdir failed; -1 for NULL or "". */
PLINTH_API int mkdir_recursively(const char *path);
/* Removes a directory tree; symbolic links are removed, never followed.
 * 0 when path itself was removed. */
PLINTH_API int remove_dir(const char *path);
PLINTH_API int sync_file_cache(int fd);
/* Drops the page cache of a range of fd, after fdatasync when sync is set.
 * Nothing is done (0) for length <= 0 or fd < 0. */
PLINTH_API int drop_file_cache_range(int fd, off_t offset, off_t length, int sync);
PLINTH_API int drop_file_cache(int fd, int sync);

/* ---- end of processes and files ---- */

#ifdef __cplusplus
}
#endif

#endif
