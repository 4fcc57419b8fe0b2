#!/bin/sh
# velactl on netlink unit 30 with kvela loaded: two velactl processes exchange
# events, and the kernel's handler (driven through the selftest module) sends
# to one and receives from another.
fail() {
	echo "FAIL: $*"
	echo "listener said:"
	cat /tmp/listen.out
	dmesg | tail -20
	exit 1
}
ctl() {
	echo "$1" >/sys/kernel/debug/kvela_selftest/ctl && cat /sys/kernel/debug/kvela_selftest/ctl
}
# Polls a shell condition for up to 30 s.
wait_for() {
	n=0
	until eval "$1"; do
		n=$((n + 1))
		[ $n -lt 150 ] || return 1
		sleep 0.2
	done
}
expect() {
	[ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

unset VELA_NETLINK_UNIT
insmod /lib/modules/kvela.ko || fail "insmod kvela"
insmod /lib/modules/kvela_selftest.ko || fail "insmod kvela_selftest"
expect "attach in the kernel" "$(ctl 'attach 42')" 0

velactl listen --id 7001 --count 3 --timeout 60000 40 41 >/tmp/listen.out 2>&1 &
listener=$!
subscribers() {
	velactl subscribers --id 7011 --wait 300 >/tmp/subscribers.out 2>&1
}
# The listener's list reached the network; the kernel answers the hello with its own.
wait_for 'subscribers && grep -Eqx "handler 7001: +40 41" /tmp/subscribers.out' ||
	fail "the listener never announced itself: $(cat /tmp/subscribers.out)"
grep -Eqx "handler 0: +42" /tmp/subscribers.out ||
	fail "the kernel's list is missing: $(cat /tmp/subscribers.out)"

expect "send to the listener" "$(velactl send --id 7002 40 '61 62:63')" \
	"sent event 40 (3 bytes) to 1 subscriber"
expect "kernel send" "$(ctl 'send 41 5')" 0
# The selftest module counts a payload that is not its pattern as bad.
expect "send to the kernel" "$(velactl send --id 7003 42 '2a 2b')" \
	"sent event 42 (2 bytes) to 1 subscriber"
expect "delivered" "$(ctl sync)" 0
expect "kernel receive" "$(ctl 'count 42')" "1 0 0"
expect "what the kernel got" "$(ctl last)" "42 2 7003"
expect "direct send" "$(velactl send --id 7004 --to 7001 41 00)" "sent event 41 (1 bytes) to 7001"

# Its count reached, the listener ends by itself.
wait_for '! kill -0 $listener 2>/dev/null' || { kill $listener; fail "the listener did not end"; }
wait $listener
expect "listener exit" $? 0
expect "listener output" "$(cat /tmp/listen.out)" "velactl: listening as handler 7001
from 7002 event 40 len 3: 61 62 63
from 0 event 41 len 5: 29 2a 2b 2c 2d
from 7004 event 41 len 1: 00"

expect "detach in the kernel" "$(ctl 'detach 42')" 0
rmmod kvela_selftest || fail "rmmod kvela_selftest"
rmmod kvela || fail "rmmod kvela"
echo "velactl guest tests passed"
