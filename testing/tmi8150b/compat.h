/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few places where Linux 4.4 (the device) and 6.1 and 6.12 (the test
 * beds) differ for the simulated chip.
 */
#ifndef TMI8150B_COMPAT_H
#define TMI8150B_COMPAT_H

#include <linux/version.h>
#include <linux/gpio/driver.h>
#include <linux/spi/spi.h>

/* Before 4.13 (the device's 4.4) a controller is an spi_master. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 13, 0)
#define spi_controller			spi_master
#define spi_register_controller		spi_register_master
#define spi_unregister_controller	spi_unregister_master
#define spi_controller_put		spi_master_put
#endif

/* Before 4.5 (the device's 4.4) a chip's data is not passed on adding it. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 5, 0)
#define gpiochip_add_data(gc, data)	gpiochip_add(gc)
#endif

/* Named in 5.5; 4.4 (the device) returns the bare 0. */
#ifndef GPIO_LINE_DIRECTION_OUT
#define GPIO_LINE_DIRECTION_OUT		0
#endif

#endif
