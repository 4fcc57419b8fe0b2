/* Fixed-width types for code shared between the kernel module and user space.
 * Nothing else may be pulled in here: the kernel side sees only its own headers. */
#ifndef KVELA_TYPES_H
#define KVELA_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#endif
