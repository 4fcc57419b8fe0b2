#!/bin/sh
# kvela under random frames from short-lived members, loaded and unloaded
# between rounds. Switches, in the environment:
#   CAMPAIGN_SEED           the first round's seed (default: random, printed)
#   CAMPAIGN_ROUNDS, CAMPAIGN_SECONDS, CAMPAIGN_MEMBERS  the campaign's size
#   CAMPAIGN_SELFTEST=1     the kernel-side test module takes part in every
#                           other round (attached callbacks, kernel sends)
#   CAMPAIGN_SELF_CHAIN=1   ... and its callback may send the event it handles
#                           (it then does so for ever, in the sender's send)
#   CAMPAIGN_NO_DETACH=1    ... and it is unloaded without detaching first
#                           (kvela then calls a callback that is gone)
fail() {
	echo "FAIL: $*"
	exit 1
}
rounds=${CAMPAIGN_ROUNDS:-6} seconds=${CAMPAIGN_SECONDS:-12} width=${CAMPAIGN_MEMBERS:-6}
seed=${CAMPAIGN_SEED:-$(od -An -tu4 -N4 /dev/urandom | tr -d ' ')}
echo "vela campaign: seed $seed, $rounds rounds of ${seconds}s, $width members at a time"
round=1
while [ $round -le $rounds ]; do
	insmod /lib/modules/kvela.ko || fail "insmod kvela, round $round"
	kernel=
	if [ "${CAMPAIGN_SELFTEST:-0}" = 1 ] && [ $((round % 2)) = 0 ]; then
		insmod /lib/modules/kvela_selftest.ko || fail "insmod kvela_selftest, round $round"
		kernel=--selftest
		[ "${CAMPAIGN_SELF_CHAIN:-0}" = 1 ] && kernel="$kernel --self-chain"
	fi
	vela_storm "$seconds" "$width" $((seed + round)) $kernel || fail "round $round"
	if [ -n "$kernel" ]; then
		if [ "${CAMPAIGN_NO_DETACH:-0}" = 1 ]; then
			echo "attach 100" >/sys/kernel/debug/kvela_selftest/ctl
		fi
		rmmod kvela_selftest || fail "rmmod kvela_selftest, round $round"
		# Frames for the events the module had: none may reach it now.
		vela_storm 3 "$width" $((seed + round + 1000)) || fail "after the module, round $round"
	fi
	rmmod kvela || fail "rmmod kvela, round $round"
	round=$((round + 1))
done
echo "vela campaign passed"
