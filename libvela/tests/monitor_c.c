/* The monitor's header as a C program sees it. */
#include <vela/monitor.h>

/* One payload of each kind, as monitor_test.cc builds them from C++. */
int monitor_c_pack(unsigned char *action, unsigned char *stream, unsigned char *exception,
		   unsigned char *recovery)
{
	int n = 0;

	n += vela_pack_process_action(action, VELA_PROCESS_ACTION_SIZE, VELA_CAMERA_APP,
				      VELA_PROCESS_START_DONE, 321, 0, VELA_PROCESS_HANG_EXCEPTION,
				      VELA_PROCESS_EXIT_EXCEPTION, "from C");
	n += vela_pack_stream_state(stream, VELA_STREAM_STATE_SIZE, VELA_STREAM_MAIN | VELA_STREAM_SUB);
	n += vela_pack_exception(exception, VELA_EXCEPTION_SIZE, 210, 1, NULL);
	n += vela_pack_recovery(recovery, VELA_RECOVERY_SIZE, 220, VELA_ACTION_REPORT, 1, 3, 0, "cam");
	return n;
}
