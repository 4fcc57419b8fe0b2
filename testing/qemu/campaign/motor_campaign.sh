#!/bin/sh
# ptmotor under random ioctls from several processes, loaded and unloaded
# between rounds, the simulated chip loaded throughout. Switches, in the
# environment:
#   CAMPAIGN_SEED            the first round's seed (default: random, printed)
#   CAMPAIGN_ROUNDS, CAMPAIGN_SECONDS, CAMPAIGN_PROCS  the campaign's size
#   CAMPAIGN_RANDOM_RECORDS=1  even rounds load records with some fields at
#                            random (the driver refuses those it cannot run)
#   CAMPAIGN_RANDOM_PULSE=1  with random records: any IR-cut pulse length
#   CAMPAIGN_UNLOAD_SIM=1    also unload the simulated chip under the loaded
#                            driver once, at the end
fail() {
	echo "FAIL: $*"
	exit 1
}
rounds=${CAMPAIGN_ROUNDS:-6} seconds=${CAMPAIGN_SECONDS:-12} procs=${CAMPAIGN_PROCS:-4}
seed=${CAMPAIGN_SEED:-$(od -An -tu4 -N4 /dev/urandom | tr -d ' ')}
pulse=
[ "${CAMPAIGN_RANDOM_PULSE:-0}" = 1 ] && pulse=--random-pulse
echo "motor campaign: seed $seed, $rounds rounds of ${seconds}s, $procs processes"
insmod /lib/modules/tmi8150b_sim.ko || fail "insmod tmi8150b_sim"
round=1
while [ $round -le $rounds ]; do
	insmod /lib/modules/ptmotor.ko GPIO_ENABLE_TMI8150B=400 || fail "insmod ptmotor, round $round"
	[ -c /dev/motor ] || fail "no /dev/motor, round $round"
	mutate=
	[ "${CAMPAIGN_RANDOM_RECORDS:-0}" = 1 ] && [ $((round % 2)) = 0 ] && mutate=--mutate
	motor_storm "$seconds" "$procs" $((seed + round)) $mutate $pulse || fail "round $round"
	rmmod ptmotor || fail "rmmod ptmotor, round $round"
	round=$((round + 1))
done
if [ "${CAMPAIGN_UNLOAD_SIM:-0}" = 1 ]; then
	# Refusing is as good as going cleanly; once gone, the driver must
	# still answer without its chip.
	insmod /lib/modules/ptmotor.ko GPIO_ENABLE_TMI8150B=400 || fail "insmod ptmotor"
	if rmmod tmi8150b_sim 2>/dev/null; then
		echo "the simulated chip went with the driver loaded"
		motor_storm 3 "$procs" $((seed + 1000)) || fail "the driver without its chip"
	else
		echo "rmmod tmi8150b_sim refused with the driver loaded"
	fi
	rmmod ptmotor || fail "rmmod ptmotor after the chip"
fi
[ ! -d /sys/module/tmi8150b_sim ] || rmmod tmi8150b_sim || fail "rmmod tmi8150b_sim"
echo "motor campaign passed"
