#!/bin/sh
# In the guest: the driver on the simulated chip, configured, then the bench.
insmod /lib/modules/tmi8150b_sim.ko || exit 1
insmod /lib/modules/ptmotor.ko || exit 1
motorctl init /bin/simulated-chip.conf || exit 1
motor_bench "$@"
rc=$?
rmmod ptmotor && rmmod tmi8150b_sim
exit $rc
