#!/bin/sh
# One boot for the simulated chip alone: spidev stands in for the driver.
fail() {
	echo "FAIL: $*"
	dmesg | tail -30
	exit 1
}
mod=/lib/modules/tmi8150b_sim.ko
dbg=/sys/kernel/debug/tmi8150b

# Binds spidev to spi<bus>.<cs> and waits for its node.
bind_spidev() {
	echo spidev >/sys/bus/spi/devices/$1/driver_override || return 1
	echo $1 >/sys/bus/spi/drivers/spidev/bind || return 1
	n=0
	while [ ! -c /dev/spidev${1#spi} ]; do
		n=$((n + 1))
		[ $n -lt 500 ] || return 1
		usleep 10000
	done
}

insmod $mod || fail "insmod"
[ -d /sys/bus/spi/devices/spi0.0 ] || fail "no device spi0.0"
grep -qx 'spi:tmi8150b' /sys/bus/spi/devices/spi0.0/modalias || fail "modalias"
bind_spidev spi0.0 || fail "bind spidev"
tmi8150b_sim_guest_test --gtest_filter='-SimRefusing.*' || fail "tests"
echo spi0.0 >/sys/bus/spi/drivers/spidev/unbind
rmmod tmi8150b_sim || fail "rmmod"

insmod $mod bus_num=3 chip_select=2 gpio_base=-1 || fail "insmod on bus 3"
[ -d /sys/bus/spi/devices/spi3.2 ] || fail "no device spi3.2"
grep -qx 'enable none' $dbg/state || fail "an enable line without gpio_base"
[ ! -e /sys/class/gpio/gpiochip400 ] || fail "gpiochip400 with gpio_base=-1"
rmmod tmi8150b_sim || fail "rmmod bus 3"

insmod $mod declare=0 || fail "insmod declare=0"
[ -d /sys/class/spi_master/spi0 ] || fail "no controller spi0"
[ ! -e /sys/bus/spi/devices/spi0.0 ] || fail "a device with declare=0"
rmmod tmi8150b_sim || fail "rmmod declare=0"

insmod $mod refuse_setup=1 || fail "insmod refuse_setup=1"
bind_spidev spi0.0 || fail "bind spidev, refusing"
tmi8150b_sim_guest_test --gtest_filter='SimRefusing.*' || fail "refusing tests"
echo spi0.0 >/sys/bus/spi/drivers/spidev/unbind
rmmod tmi8150b_sim || fail "rmmod refuse_setup=1"

insmod $mod step_phase=0 2>/dev/null && fail "step_phase=0 loaded"
echo "simulated chip guest tests passed"
