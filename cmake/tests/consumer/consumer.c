/* Calls into each installed library once and prints what came back. */
#include <breltimer/breltimer.h>
#include <plinth/misc.h>
#include <ptmotor/ptmotor.h>
#include <vela/monitor.h>

#include <stdio.h>

int main(void)
{
	unsigned char payload[VELA_STREAM_STATE_SIZE];

	printf("crc16 %04x\n", crc16("123456789", 9));
	printf("stream state %d bytes\n", vela_pack_stream_state(payload, sizeof(payload), 3));
	printf("timer without a record %d\n", brel_create_timer(NULL));
	printf("ioctl %08x\n", (unsigned)MOTOR_IOC_GET_POS);
	return 0;
}
