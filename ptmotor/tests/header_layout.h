/* Field offsets and sizes of the ioctl records as compiled in C. */
#ifndef PTMOTOR_TESTS_HEADER_LAYOUT_H
#define PTMOTOR_TESTS_HEADER_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct layout_field {
	const char *name;	/* "record.field" */
	size_t offset, size;
};

const struct layout_field *c_layout(size_t *n);

#ifdef __cplusplus
}
#endif

#endif
