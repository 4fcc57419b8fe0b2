// SPDX-License-Identifier: GPL-2.0
/*
 * The chip on the SPI bus: binding, one-register frames and the small chip
 * operations everything else is built from.
 */
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include "compat.h"
#include "motor.h"

int motor_spi_setup(struct spi_device *spi)
{
	int ret;

	spi->mode = SPI_MODE_0;
	spi->bits_per_word = 8;
	spi->max_speed_hz = 3000000;
	ret = spi_setup(spi);
	if (ret)
		pr_err("setup device fail\n");
	return ret;
}

/*
 * Frames go through a heap buffer: the SPI core may hand them to DMA, which
 * stack memory is not fit for.
 */
static int spi_frame(struct motor_dev *dev, const char *fn, const u8 *tx, u8 *rx)
{
	struct spi_transfer t[2] = { };
	struct spi_message m;
	u8 *buf;
	int ret;

	buf = kmalloc(2, GFP_KERNEL);
	if (!buf) {
		ret = -ENOMEM;
		goto out;
	}
	buf[0] = tx[0];
	spi_message_init(&m);
	t[0].tx_buf = buf;
	if (rx) {
		/* A read: the address, then one byte clocked in. */
		t[0].len = 1;
		t[1].rx_buf = buf + 1;
		t[1].len = 1;
		t[1].cs_change = ptm_cs_change & 1;
		spi_message_add_tail(&t[0], &m);
		spi_message_add_tail(&t[1], &m);
	} else {
		buf[1] = tx[1];
		t[0].len = 2;
		t[0].cs_change = ptm_cs_change & 1;
		spi_message_add_tail(&t[0], &m);
	}
	ret = spi_sync(dev->spi, &m);
	if (!ret && rx)
		*rx = buf[1];
	kfree(buf);
out:
	if (ret)
		pr_err("%s spi_sync() error:%d!\n", fn, ret);
	return ret;
}

u8 __spi_read(struct motor_dev *dev, u8 reg)
{
	u8 value;

	if (spi_frame(dev, __func__, &reg, &value))
		return 0xFF;
	return value;
}

/*
 * Marks buf[0] as a write in the caller's buffer, as the chip-init record
 * shows afterwards.
 */
int __spi_write(struct motor_dev *dev, u8 *buf)
{
	buf[0] = (buf[0] & 0x7F) | 0x80;
	if (spi_frame(dev, __func__, buf, NULL))
		return -1;
	motor_trace("buf[0] is %x\n", buf[0]);
	motor_trace("buf[1] is %x\n", buf[1]);
	return 0;
}

u8 motor_reg_read(struct motor_dev *dev, int role)
{
	return __spi_read(dev, dev->reg_map[role]);
}

int motor_reg_write(struct motor_dev *dev, int role, u8 value)
{
	u8 buf[2] = { dev->reg_map[role], value };

	return __spi_write(dev, buf);
}

/* Both under set_gctrl_reg_lock, held by the caller. */
void gctrl_idle_set(struct motor_dev *dev)
{
	motor_reg_write(dev, REG_GCTRL, motor_reg_read(dev, REG_GCTRL) | GCTRL_IDLE);
}

void gctrl_idle_clear(struct motor_dev *dev)
{
	motor_reg_write(dev, REG_GCTRL, motor_reg_read(dev, REG_GCTRL) & ~GCTRL_IDLE);
}

/* Stops the axis; the chip goes idle when the other axis is not running. */
void motor_axis_stop(struct motor_axis *ax)
{
	struct motor_dev *dev = ax->dev;

	mutex_lock(&dev->set_gctrl_reg_lock);
	motor_reg_write(dev, axis_reg(ax, REG_P_CTRL), CTRL_STOP);
	if (!(motor_reg_read(dev, axis_reg(other_axis(ax), REG_P_CTRL)) & CTRL_RUNNING))
		gctrl_idle_set(dev);
	mutex_unlock(&dev->set_gctrl_reg_lock);
}

/*
 * Pan owns bits 0-2 of REG_PWM, tilt bits 4-6; the register is written
 * whole, so both fields come from the shadow.
 */
void motor_set_pwm(struct motor_axis *ax, u8 value)
{
	struct motor_dev *dev = ax->dev;
	unsigned int shift = ax->id == AXIS_PAN ? 0 : 4;
	u8 mask = 7 << shift;

	mutex_lock(&dev->set_pwm_reg_lock);
	dev->pwm_shadow = (dev->pwm_shadow & ~mask) | ((value << shift) & mask);
	motor_reg_write(dev, REG_PWM, dev->pwm_shadow);
	mutex_unlock(&dev->set_pwm_reg_lock);
}

void chip_reg_init(struct motor_dev *dev)
{
	struct motor_reg_spec *rs = &dev->config.reg_spec;
	int n = rs->init_reg_num, i;
	u8 buf[2];

	dev->reg_map = rs->reg_addr;
	/* The record holds 30 pairs; a larger count writes those and no more. */
	if (n > MOTOR_INIT_REGS) {
		pr_err("[motor]%s init_reg_num %d clamped to %d\n", __func__, n, MOTOR_INIT_REGS);
		n = MOTOR_INIT_REGS;
	}
	for (i = 0; i < n; i++)
		if (__spi_write(dev, rs->init_regs[i]))
			break;
	dev->ircut_reg_addr = rs->ircut_reg;
	buf[0] = dev->ircut_reg_addr;
	buf[1] = 0;
	__spi_write(dev, buf);
}
