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



/* ---- end of processes and files ---- */

#ifdef __cplusplus
}
#endif

#endif
