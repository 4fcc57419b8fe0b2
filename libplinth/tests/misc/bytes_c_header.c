/* The header as C code sees it, after the system's byte-order header and
 * even with a function-like htonll macro around, as some systems have. */
#include <arpa/inet.h>
#include <sys/uio.h>

#define htonll(x) __builtin_bswap64(x)
#include <plinth/misc.h>

uint64_t bytes_test_htonll_from_c(uint64_t v);

uint64_t bytes_test_htonll_from_c(uint64_t v)
{
	/* The parentheses reach the library's function, not the macro. */
	return (htonll)(v);
}
