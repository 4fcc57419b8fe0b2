/* Asynchronous IPv4 name resolution on the process-wide event loop.
 *
 * Order of use: inet_init, dns_list_init, register_get_dns_server_handle,
 * a thread in inet_start_loop, then dns_query_start and friends from any
 * thread. A query is named by the quadruple (name, ok_cb, fail_cb, arg);
 * each start ends in one call of ok_cb or fail_cb, either before it returns
 * or later on the loop thread. Addresses are in network byte order.
 *
 * A name is asked without anything from its first '/' on. The host part
 * must be 1 to 126 characters (253 for dns_query_async and
 * send_dns_query_packet) of labels of 1 to 63 characters joined by single
 * dots; other names are refused (DNS_ERR_PARAM from dns_query_start). */
#ifndef PLINTH_DNS_H
#define PLINTH_DNS_H

#include <stddef.h>
#include <stdint.h>

#ifndef PLINTH_API
#define PLINTH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes passed to the failure callback. */
#define DNS_ERR_NOMEM 1000      /* no memory for a query record */
#define DNS_ERR_NO_SERVER 1001  /* no getter, the getter failed, or three zeros */
#define DNS_ERR_PARAM 1002      /* NULL name or ok_cb, or a name that cannot be asked */
#define DNS_ERR_RECV 1003       /* receiving a response failed */
#define DNS_ERR_RESPONSE 1004   /* not a response, or a response code other than 0 */
#define DNS_ERR_NO_ADDRESS 1005 /* answers without an address, and none cached */
#define DNS_ERR_TIMEOUT 1006    /* no address within five seconds, and none cached */
#define DNS_ERR_SEND 1007       /* no request could be sent to any server */
#define DNS_ERR_WATCH 1008      /* the socket cannot be watched by the event loop */
#define DNS_ERR_TIMER 1009      /* the timeout timer could not be registered */

typedef void (*dns_ok_cb)(uint32_t addr, void *arg);
typedef void (*dns_fail_cb)(void *arg, int code);
/* Fills each server with an address or 0; returns 0 on success. */
typedef int (*dns_server_getter)(uint32_t *s1, uint32_t *s2, uint32_t *s3);

PLINTH_API int dns_list_init(void);
PLINTH_API int register_get_dns_server_handle(dns_server_getter getter);

/* Always 0; the outcome comes through the callbacks. fail_cb may be NULL.
 *
 * A start while an attempt of the same query is in flight:
 * - its server getter fails or gives no server: it reports DNS_ERR_NO_SERVER
 *   at once, and the attempt in flight still ends in its own outcome later
 *   (an answer, or DNS_ERR_TIMEOUT about 5 s after it began), so one query
 *   sees two outcomes;
 * - otherwise, with nothing cached yet, the attempt starts over and both
 *   starts share its one outcome. */
PLINTH_API int dns_query_start(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg);
/* Ends the attempt in flight, keeping the cached addresses; -1 if no query matches. */
PLINTH_API int dns_query_stop(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg);
/* As dns_query_stop, and forgets the query. */
PLINTH_API int dns_query_free(const char *name, dns_ok_cb ok_cb, dns_fail_cb fail_cb, void *arg);

/* Opens a non-blocking UDP socket and sends one request to port 53 of
 * server; stores the socket in *fd on success. 0, or -1. */
PLINTH_API int dns_query_async(const char *name, uint32_t server, int *fd);
/* Sends one request from fd to port 53 of server. 0, or -1. */
PLINTH_API int send_dns_query_packet(const char *name, uint32_t server, int fd);
/* Length of the question section asked for name (6 plus the characters
 * before its end); 0 for NULL or an empty name. */
PLINTH_API int dns_query_field_length(const char *name);

/* Read the answers of the len bytes of a response whose question section
 * is qlen bytes long; nothing past len is read, and an answer that does
 * not fit is not used (nor anything after it). */
PLINTH_API int get_muti_ip_addr_from_response_pkt(const unsigned char *pkt, size_t len, int qlen,
						  uint32_t *addrs, int max);
PLINTH_API uint32_t dns_query_ip(const unsigned char *pkt, size_t len, int qlen);

#ifdef __cplusplus
}
#endif

#endif
