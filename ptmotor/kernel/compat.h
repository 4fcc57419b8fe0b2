/* SPDX-License-Identifier: GPL-2.0 */
/* The few places where Linux 4.4 (the device), 6.1 and 6.12 (the beds) differ. */
#ifndef PTMOTOR_COMPAT_H
#define PTMOTOR_COMPAT_H

#include <linux/version.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/spi/spi.h>

/* 4.9 renamed the kthread worker calls; 4.4 (the device) has the old names. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 9, 0)
#define ptm_init_worker(w)		kthread_init_worker(w)
#define ptm_init_work(w, fn)		kthread_init_work(w, fn)
#define ptm_queue_work(w, work)		kthread_queue_work(w, work)
#define ptm_flush_worker(w)		kthread_flush_worker(w)
#else
#define ptm_init_worker(w)		init_kthread_worker(w)
#define ptm_init_work(w, fn)		init_kthread_work(w, fn)
#define ptm_queue_work(w, work)		queue_kthread_work(w, work)
#define ptm_flush_worker(w)		flush_kthread_worker(w)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 9, 0)
#include <uapi/linux/sched/types.h>

/*
 * 5.9 and later (the beds): sched_setscheduler is no longer exported and
 * sched_set_fifo stops at 50.
 */
static inline int ptm_set_fifo(struct task_struct *t, int prio)
{
	struct sched_attr attr = {
		.size = sizeof(attr),
		.sched_policy = SCHED_FIFO,
		.sched_priority = prio,
	};

	return sched_setattr_nocheck(t, &attr);
}
#else
static inline int ptm_set_fifo(struct task_struct *t, int prio)
{
	struct sched_param param = { .sched_priority = prio };

	return sched_setscheduler(t, SCHED_FIFO, &param);
}
#endif

/* 6.3 and later (the beds) reach the chip select through a call. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
#define ptm_spi_cs(spi)			spi_get_chipselect(spi, 0)
#else
#define ptm_spi_cs(spi)			((spi)->chip_select)
#endif

/* 4.13 and later (the beds) name the device's controller "controller". */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
#define ptm_spi_bus_num(spi)		((spi)->controller->bus_num)
#else
#define ptm_spi_bus_num(spi)		((spi)->master->bus_num)
#endif

/* spi_driver.remove returns nothing from 5.18 on. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
#define PTM_SPI_REMOVE_RET	void
#define PTM_SPI_REMOVE_OK
#else
#define PTM_SPI_REMOVE_RET	int
#define PTM_SPI_REMOVE_OK	0
#endif

#endif
