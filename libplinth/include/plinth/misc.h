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
