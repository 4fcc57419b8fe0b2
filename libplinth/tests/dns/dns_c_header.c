/* The header must stand alone as C: callbacks of the C types, the codes. */
#include <plinth/dns.h>

static void ok(uint32_t addr, void *arg)
{
	(void)addr;
	(void)arg;
}

static void fail(void *arg, int code)
{
	(void)arg;
	(void)code;
}

int dns_test_code_from_c(void);

int dns_test_code_from_c(void)
{
	dns_ok_cb o = ok;
	dns_fail_cb f = fail;
	(void)o;
	(void)f;
	return DNS_ERR_TIMER - DNS_ERR_NOMEM;
}
