#!/bin/sh
# Process 1 of the guest until it becomes warden: puts the stand-ins where the
# boot starts them, then warden takes over as the kernel's first process.
for p in insmod hotplug2 udevtrigger; do
	rm -f /sbin/$p && ln -s /bin/warden_$p /sbin/$p || exit 1
done
mv /bin/warden /sbin/warden && ln -sf /bin/warden_main.sh /bin/main || exit 1
# The machine's first UART is the console the boot gives the login shell.
for uart in ttyAMA0 ttyS0; do
	[ -c /dev/$uart ] && { ln -s $uart /dev/ttySAK0; break; }
done
exec /sbin/warden
