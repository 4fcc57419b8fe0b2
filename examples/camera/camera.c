/* camera: a minimal camera program on the installed base layer.
 *
 * It announces itself to the process monitor (start, start done, then an
 * alive message every ten seconds from an event-loop timer), sends the
 * monitor a log record, resolves a host name on the event loop, and runs
 * until SIGTERM or SIGINT (or -t seconds), when it tells the monitor not to
 * restart it and ends. Built with pkg-config alone: see the Makefile. */
#include <plinth/dns.h>
#include <plinth/inet.h>
#include <vela/monitor.h>
#include <vela/vela.h>

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define ALIVE_SECONDS 10

static struct vela_handler *bus;
static const char *name = "example";
static uint32_t dns_server;

static void send_log(int level, const char *function, int line, const char *text)
{
	char line_text[256]; /* vela_send_log cuts it to what a record holds */

	snprintf(line_text, sizeof(line_text), "%s: %s", name, text);
	/* The monitor keeps the record in its log buffer and echoes it. */
	if (vela_send_log(bus, level, function, line, line_text) != 0)
		printf("camera: log record not sent (is the monitor running?)\n");
}

static void on_bus(int fd)
{
	(void)fd;
	vela_receive(bus);
}

static void on_alive(void *arg)
{
	(void)arg;
	if (vela_announce_alive(bus, name, 0) != 0)
		printf("camera: alive message not sent\n");
}

static int get_dns_server(uint32_t *s1, uint32_t *s2, uint32_t *s3)
{
	*s1 = dns_server;
	*s2 = 0;
	*s3 = 0;
	return 0;
}

static void on_resolved(uint32_t addr, void *arg)
{
	char text[160], ip[INET_ADDRSTRLEN];
	struct in_addr a;

	a.s_addr = addr;
	inet_ntop(AF_INET, &a, ip, sizeof(ip));
	snprintf(text, sizeof(text), "resolved %s: %s", (const char *)arg, ip);
	printf("camera: %s\n", text);
	fflush(stdout);
	send_log(6, __func__, __LINE__, text);
}

static void on_not_resolved(void *arg, int code)
{
	printf("camera: cannot resolve %s (DNS error %d)\n", (const char *)arg, code);
	fflush(stdout);
}

/* The first nameserver of /etc/resolv.conf, or 0. */
static uint32_t resolv_conf_server(void)
{
	char line[256], addr[64];
	struct in_addr a;
	FILE *f = fopen("/etc/resolv.conf", "r");

	if (!f)
		return 0;
	a.s_addr = 0;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, " nameserver %63s", addr) == 1 && inet_pton(AF_INET, addr, &a) == 1)
			break;
	fclose(f);
	return a.s_addr;
}

static void *run_loop(void *arg)
{
	(void)arg;
	inet_start_loop();
	return NULL;
}

static void usage(FILE *to)
{
	fputs("usage: camera [-n NAME] [-s DNS_SERVER] [-t SECONDS] [HOST]\n"
	      "  announce NAME (default example) to the monitor, send it a log record,\n"
	      "  resolve HOST (default pool.ntp.org) with DNS_SERVER (default: the first\n"
	      "  nameserver of /etc/resolv.conf), and run until SIGTERM, SIGINT or SECONDS\n",
	      to);
}

int main(int argc, char **argv)
{
	const char *host = "pool.ntp.org";
	long seconds = 0;
	sigset_t stop;
	struct timespec wait;
	pthread_t loop;
	char *end;
	int opt, sock_id, timer_id;

	while ((opt = getopt(argc, argv, "n:s:t:h")) != -1) {
		switch (opt) {
		case 'n':
			name = optarg;
			break;
		case 's':
			if (inet_pton(AF_INET, optarg, &dns_server) != 1) {
				fprintf(stderr, "camera: -s wants an IPv4 address, not '%s'\n", optarg);
				return 2;
			}
			break;
		case 't':
			errno = 0;
			seconds = strtol(optarg, &end, 10);
			if (errno || *end || seconds < 1) {
				fprintf(stderr, "camera: -t wants seconds from 1, not '%s'\n", optarg);
				return 2;
			}
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	if (optind < argc)
		host = argv[optind++];
	if (optind < argc) {
		fprintf(stderr, "camera: unexpected argument '%s'\n", argv[optind]);
		return 2;
	}
	if (!dns_server)
		dns_server = resolv_conf_server();

	/* Whoever started us may have left them ignored (process 1 does): they
	 * end the program here, so take them back, and wait for them below. */
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stop, NULL);

	bus = vela_create_handler((uint32_t)getpid());
	if (!bus) {
		fprintf(stderr, "camera: cannot join the message network: %s\n", strerror(errno));
		if (errno == EPROTONOSUPPORT)
			fprintf(stderr, "camera: no kernel module for netlink unit 30 here; "
				"on a PC set VELA_NETLINK_UNIT=2\n");
		return 1;
	}
	if (vela_announce_start(bus, name, 0, VELA_PROCESS_HANG_EXCEPTION,
				VELA_PROCESS_EXIT_EXCEPTION, "example camera program") != 0 ||
	    vela_announce_start_done(bus, name, 0, VELA_PROCESS_HANG_EXCEPTION,
				     VELA_PROCESS_EXIT_EXCEPTION, "running") != 0)
		printf("camera: the monitor did not take the announcement\n");
	on_alive(NULL);
	send_log(6, __func__, __LINE__, "started");

	if (inet_init(0, "camera") != 0 || dns_list_init() != 0 ||
	    register_get_dns_server_handle(get_dns_server) != 0) {
		fprintf(stderr, "camera: cannot set up the event loop\n");
		return 1;
	}
	sock_id = inet_add_socket(vela_get_sockfd(bus), on_bus, NULL, NULL);
	timer_id = inet_add_timer(on_alive, NULL, ALIVE_SECONDS, INET_TIMER_PERIODIC);
	if (sock_id < 0 || timer_id < 0 || pthread_create(&loop, NULL, run_loop, NULL) != 0) {
		fprintf(stderr, "camera: cannot start the event loop\n");
		return 1;
	}
	printf("camera: %s running as handler %u\n", name, (unsigned)getpid());
	fflush(stdout);
	dns_query_start(host, on_resolved, on_not_resolved, (void *)host);

	if (seconds > 0) {
		wait.tv_sec = seconds;
		wait.tv_nsec = 0;
		while (sigtimedwait(&stop, NULL, &wait) < 0 && errno == EINTR)
			;
	} else {
		while (sigwaitinfo(&stop, NULL) < 0 && errno == EINTR)
			;
	}

	/* Callbacks run with the loop's lock held, and removal takes it: once
	 * these return, nothing on the loop thread uses the handler any more. */
	dns_query_free(host, on_resolved, on_not_resolved, (void *)host);
	inet_del_timer(timer_id);
	inet_del_socket(sock_id);
	if (vela_announce_no_restart(bus, name, 0) != 0)
		printf("camera: no-restart message not sent\n");
	vela_destroy_handler(bus);
	printf("camera: %s stopped\n", name);
	fflush(stdout);
	/* The process-wide loop runs for the life of the process. */
	_exit(0);
}
