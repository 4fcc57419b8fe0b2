/* SPDX-License-Identifier: GPL-2.0 */
/* What ptmotor.ko offers other kernel modules. */
#ifndef PTMOTOR_KERNEL_H
#define PTMOTOR_KERNEL_H

/*
 * Switches the IR-cut filter: state 1 or 0. Returns 0, -1 when a chip write
 * failed or for any other state, -EINVAL before the chip is initialised.
 * Sleeps for the pulse (at least 15 ms plus its length): process context only.
 */
int kernel_ircut_set(int state);

#endif
