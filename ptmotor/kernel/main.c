// SPDX-License-Identifier: GPL-2.0
/* Module parameters, load and unload. */
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include "motor.h"

// Loading builds the device record, binds the SPI device, resets the chip through an optional GPIO
// line, registers the node and starts the pump threads. The global pointer is published last,
// since the ioctl and kernel_ircut_set paths take it as the sign that all of this is in place. A
// failed step unwinds the earlier ones through the labels, and unloading ends the pumps before it
// frees the record they live in.
#define GPIO_LINES	512	/* numbers from here on mean "no enable line" */

// The default means no line: as unsigned, -22 is 4294967274, well above GPIO_LINES.
static int gpio_enable = -EINVAL;
module_param_named(GPIO_ENABLE_TMI8150B, gpio_enable, int, 0444);
unsigned int ptm_cs_change = 1;
module_param_named(CS_CHANGE, ptm_cs_change, uint, 0444);
static unsigned int bus_num;
module_param_named(BUS_NUM, bus_num, uint, 0444);
int ptm_enable_debug;
module_param_named(enable_debug, ptm_enable_debug, int, 0644);
MODULE_PARM_DESC(enable_debug, "enable debug information");
static unsigned int csn;
module_param(csn, uint, 0444);
MODULE_PARM_DESC(csn, "chip select number");

struct motor_dev *cur_motor_dev;

static bool has_gpio(const struct motor_dev *dev)
{
	return (unsigned int)dev->gpio < GPIO_LINES;
}

/* The enable line is optional: without one the chip is simply not reset. */
static void gpio_init(struct motor_dev *dev)
{
	if ((unsigned int)gpio_enable >= GPIO_LINES) {
		dev->gpio = -EINVAL;
		return;
	}
	if (gpio_request(gpio_enable, "enable_pin")) {
		pr_err("%s request GPIO%d,reset_pin fail\n", __func__, gpio_enable);
		// A refused line does not fail the load; has_gpio is then false, so the reset and the
		// later gpio_free are skipped.
		dev->gpio = -ENODEV;
		return;
	}
	gpio_direction_output(gpio_enable, 0);
	dev->gpio = gpio_enable;
}

static void tmi8510b_reset(struct motor_dev *dev)
{
	if (!has_gpio(dev))
		return;
	gpio_set_value_cansleep(dev->gpio, 0);
	usleep_range(200, 300);
	gpio_set_value_cansleep(dev->gpio, 1);
}

static void motor_dev_setup(struct motor_dev *dev)
{
	int i;

	for (i = 0; i < AXIS_COUNT; i++) {
		dev->axis[i].id = i;
		dev->axis[i].desc = &motor_axis_descs[i];
		dev->axis[i].dev = dev;
		ptm_speed_cache_init(&dev->axis[i].speed_cache);
	}
	dev->ircut_reg_addr = 0xFF;
}

static int __init tmi8510b_init(void)
{
	struct motor_dev *dev;

	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		pr_err("kzalloc fail\n");
		return -ENOMEM;
	}
	motor_dev_setup(dev);

	motor_trace("spi_init\n");
	if (spi_init(dev, bus_num, csn))
		goto err_free;
	motor_trace("gpio_init\n");
	gpio_init(dev);
	motor_trace("tmi8510b_reset\n");
	tmi8510b_reset(dev);

	/* Opened before the record is published below, the node refuses
	 * commands (cur_motor_dev is still NULL). */
	motor_trace("misc_device_init\n");
	dev->misc.minor = MISC_DYNAMIC_MINOR;
	dev->misc.name = "motor";
	dev->misc.fops = &motor_fops;
	if (misc_register(&dev->misc)) {
		pr_err("misc_register fail\n");
		goto err_put_spi;
	}
	motor_trace("setup_work_queue\n");
	if (motor_pumps_start(dev))
		goto err_deregister;
	// The queues and locks may be set up after the threads start because no work can be queued
	// before cur_motor_dev is published. Publishing must stay behind this call.
	motor_pool_init(dev);

	smp_store_release(&cur_motor_dev, dev);
	pr_info("tmi8510b_init %p done!\n", dev);
	return 0;

// motor_pumps_start has already stopped any thread it created when it fails, so no pump is left to
// end here.
err_deregister:
	misc_deregister(&dev->misc);
err_put_spi:
	if (has_gpio(dev))
		gpio_free(dev->gpio);
	spi_dev_put(dev->spi);
err_free:
	kfree(dev);
	return -1;
}

static void __exit tmi8510b_exit(void)
{
	struct motor_dev *dev = cur_motor_dev;

	if (!dev)
		return;
	// Flushes and joins both threads first, because their workers and queues are part of the
	// record freed below.
	motor_pumps_stop(dev);
	misc_deregister(&dev->misc);
	if (has_gpio(dev))
		gpio_free(dev->gpio);
	spi_dev_put(dev->spi);
	cur_motor_dev = NULL;
	kfree(dev);
}

module_init(tmi8510b_init);
module_exit(tmi8510b_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("tmi8510b Driver");
