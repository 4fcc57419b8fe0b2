#!/bin/sh
# In the board's guest: kvela loaded, then the bus bench on its unit.
echo "loading kvela (its first event list and hello find no listener: two error lines)"
insmod /lib/modules/kvela.ko || exit 1
bus_board
rc=$?
rmmod kvela
exit $rc
