// SPDX-License-Identifier: GPL-2.0
/*
 * Module parameters, the SPI driver's probe and remove, load and unload.
 *
 * The chip binds as an SPI device: declared in the device tree
 * ("tmi,tmi8150b") or by a board as "tmi8150b" at bus BUS_NUM, chip select
 * csn. One chip per system: /dev/motor and kernel_ircut_set have no way to
 * name another.
 */
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mod_devicetable.h>
#include <linux/slab.h>
#include "compat.h"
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

/* The bound chip's record, NULL while none is bound; under motor_dev_lock. */
static struct motor_dev *cur_motor_dev;
static DEFINE_MUTEX(motor_dev_lock);

static bool has_gpio(const struct motor_dev *dev)
{
	return (unsigned int)dev->gpio < GPIO_LINES;
}

/* The enable line is optional: without one the chip is simply not reset. */
static void motor_gpio_init(struct motor_dev *dev)
{
	int ret;

	dev->gpio = -EINVAL;
	if ((unsigned int)gpio_enable >= GPIO_LINES)
		return;
	dev->gpio = -ENODEV;
	if (gpio_request(gpio_enable, "enable_pin")) {
		pr_err("%s request GPIO%d,reset_pin fail\n", "gpio_init", gpio_enable);
		return;
	}
	ret = gpio_direction_output(gpio_enable, 0);
	if (ret) {
		/* A line that cannot drive cannot reset the chip either. */
		dev_err(&dev->spi->dev, "GPIO%d refused to be an output: %d\n", gpio_enable, ret);
		gpio_free(gpio_enable);
		return;
	}
	dev->gpio = gpio_enable;
}

static void tmi8150b_reset(struct motor_dev *dev)
{
	if (!has_gpio(dev))
		return;
	gpio_set_value_cansleep(dev->gpio, 0);
	usleep_range(200, 300);
	gpio_set_value_cansleep(dev->gpio, 1);
}

static void motor_dev_setup(struct motor_dev *dev, struct spi_device *spi)
{
	int i;

	kref_init(&dev->ref);
	init_rwsem(&dev->hw_lock);
	dev->spi = spi;
	for (i = 0; i < AXIS_COUNT; i++) {
		dev->axis[i].id = i;
		dev->axis[i].desc = &motor_axis_descs[i];
		dev->axis[i].dev = dev;
		ptm_speed_cache_init(&dev->axis[i].speed_cache);
	}
	dev->ircut_reg_addr = 0xFF;
	motor_pool_init(dev);
}

static void motor_dev_release(struct kref *ref)
{
	kfree(container_of(ref, struct motor_dev, ref));
}

void motor_dev_put(struct motor_dev *dev)
{
	kref_put(&dev->ref, motor_dev_release);
}

/**
 * motor_dev_get_bound() - the bound chip's record, with a reference
 *
 * Context: process context; takes motor_dev_lock.
 * Return: the record (release it with motor_dev_put()), or NULL when no chip
 * is bound.
 */
struct motor_dev *motor_dev_get_bound(void)
{
	struct motor_dev *dev;

	mutex_lock(&motor_dev_lock);
	dev = cur_motor_dev;
	if (dev)
		kref_get(&dev->ref);
	mutex_unlock(&motor_dev_lock);
	return dev;
}

/* Without a device tree the parameters say which chip is ours. */
static bool motor_spi_is_ours(struct spi_device *spi)
{
	if (spi->dev.of_node)
		return true;
	return ptm_spi_bus_num(spi) == (bus_num & 0xFFFF) && ptm_spi_cs(spi) == csn;
}

static int motor_probe(struct spi_device *spi)
{
	struct motor_dev *dev;
	int ret;

	if (!motor_spi_is_ours(spi))
		return -ENODEV;
	mutex_lock(&motor_dev_lock);
	if (cur_motor_dev) {
		dev_err(&spi->dev, "a chip is already bound\n");
		ret = -EBUSY;
		goto err_unlock;
	}
	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		pr_err("kzalloc fail\n");
		ret = -ENOMEM;
		goto err_unlock;
	}
	motor_dev_setup(dev, spi);

	motor_trace("spi_init\n");
	ret = motor_spi_setup(spi);
	if (ret)
		goto err_put;
	motor_trace("gpio_init\n");
	motor_gpio_init(dev);
	motor_trace("tmi8510b_reset\n");
	tmi8150b_reset(dev);

	motor_trace("setup_work_queue\n");
	ret = motor_pumps_start(dev);
	if (ret)
		goto err_free_gpio;

	/* Last: an open node finds pumps and pool ready. */
	motor_trace("misc_device_init\n");
	dev->misc.minor = MISC_DYNAMIC_MINOR;
	dev->misc.name = "motor";
	dev->misc.fops = &motor_fops;
	dev->misc.parent = &spi->dev;
	ret = misc_register(&dev->misc);
	if (ret) {
		pr_err("misc_register fail\n");
		goto err_stop_pumps;
	}

	spi_set_drvdata(spi, dev);
	cur_motor_dev = dev;
	mutex_unlock(&motor_dev_lock);
	pr_info("tmi8510b_init %p done!\n", dev);
	return 0;

err_stop_pumps:
	motor_pumps_stop(dev);
err_free_gpio:
	if (has_gpio(dev))
		gpio_free(dev->gpio);
err_put:
	motor_dev_put(dev);
err_unlock:
	mutex_unlock(&motor_dev_lock);
	return ret;
}

/*
 * The chip is going (its controller or this module is): nothing may reach
 * it once this returns. Open files keep the record, and their commands fail
 * with -ENODEV from here on.
 */
static void motor_remove(struct spi_device *spi)
{
	struct motor_dev *dev = spi_get_drvdata(spi);

	mutex_lock(&motor_dev_lock);
	cur_motor_dev = NULL;
	mutex_unlock(&motor_dev_lock);

	misc_deregister(&dev->misc);
	/* Ends running moves, fails queued and waiting messages. */
	motor_pumps_cancel(dev);
	/* Waits for commands still at the chip (an IR-cut pulse, chip init). */
	down_write(&dev->hw_lock);
	dev->spi = NULL;
	up_write(&dev->hw_lock);
	motor_pumps_stop(dev);
	if (has_gpio(dev))
		gpio_free(dev->gpio);
	dev_info(&spi->dev, "removed\n");
	motor_dev_put(dev);
}

static PTM_SPI_REMOVE_RET motor_spi_remove(struct spi_device *spi)
{
	motor_remove(spi);
	return PTM_SPI_REMOVE_OK;
}

static const struct of_device_id motor_of_match[] = {
	{ .compatible = "tmi,tmi8150b" },
	{ }
};
MODULE_DEVICE_TABLE(of, motor_of_match);

static const struct spi_device_id motor_spi_ids[] = {
	{ "tmi8150b", 0 },
	{ }
};
MODULE_DEVICE_TABLE(spi, motor_spi_ids);

static struct spi_driver motor_spi_driver = {
	.driver = {
		.name = "ptmotor",
		.of_match_table = motor_of_match,
	},
	.id_table = motor_spi_ids,
	.probe = motor_probe,
	.remove = motor_spi_remove,
};

struct motor_lookup {
	u16 bus;
	unsigned int cs;
	bool bus_seen;
	bool cs_seen;
};

static int motor_lookup_one(struct device *d, void *data)
{
	struct spi_device *spi = to_spi_device(d);
	struct motor_lookup *l = data;

	if (ptm_spi_bus_num(spi) != l->bus)
		return 0;
	l->bus_seen = true;
	l->cs_seen |= ptm_spi_cs(spi) == l->cs;
	return 0;
}

/* Says why nothing bound at load, in the terms of the parameters. */
static void motor_explain_unbound(void)
{
	struct motor_lookup l = { .bus = bus_num & 0xFFFF, .cs = csn };

	bus_for_each_dev(&spi_bus_type, NULL, &l, motor_lookup_one);
	if (!l.bus_seen)
		pr_err("spi_busnum_to_master(%d) returned NULL\n", bus_num);
	else if (!l.cs_seen)
		pr_err("chipselect %d has not been used\n", csn);
	else
		pr_err("[motor] spi%u.%u is not a tmi8150b this driver may bind\n", l.bus, csn);
}

static int __init tmi8150b_init(void)
{
	struct motor_dev *dev;
	int ret;

	ret = spi_register_driver(&motor_spi_driver);
	if (ret)
		return ret;
	/* Probing runs within the registration: a chip present is bound now. */
	dev = motor_dev_get_bound();
	if (dev) {
		motor_dev_put(dev);
		return 0;
	}
	motor_explain_unbound();
	spi_unregister_driver(&motor_spi_driver);
	return -ENODEV;
}

static void __exit tmi8150b_exit(void)
{
	/*
	 * Unloading, unlike a chip that goes away, lets kicked work finish,
	 * within a bound. The lock keeps a remove from stopping the pumps
	 * meanwhile.
	 */
	mutex_lock(&motor_dev_lock);
	if (cur_motor_dev)
		motor_pumps_drain(cur_motor_dev);
	mutex_unlock(&motor_dev_lock);
	spi_unregister_driver(&motor_spi_driver);
}

module_init(tmi8150b_init);
module_exit(tmi8150b_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("tmi8510b Driver");
