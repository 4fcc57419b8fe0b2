/* The few places where Linux 4.4 (the device), 6.1 and 6.12 (the test beds)
 * differ. */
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

/* 5.9 and later (the beds): sched_setscheduler is no longer exported and
 * sched_set_fifo stops at 50. */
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

/* 6.9 drops the spi_master names that 4.13 kept beside spi_controller. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0)
#define spi_master			spi_controller
#define spi_master_get			spi_controller_get
#define spi_master_put			spi_controller_put
#endif

/* The device's controller: spi_device names it controller from 4.13 on. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
#define ptm_spi_dev_master(spi)		((spi)->controller)
#else
#define ptm_spi_dev_master(spi)		((spi)->master)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 3, 0)
static inline int ptm_match_bus_num(struct device *dev, const void *data)
{
	return ptm_spi_dev_master(to_spi_device(dev))->bus_num == *(const u16 *)data;
}

/* 5.16 drops spi_busnum_to_master, which 4.4 (the device) has; from 5.3 (the
 * bus_find_device match with const data) the beds use this. Controllers sit
 * in a class that is not exported, so the controller is found through a
 * device on the bus that hangs off it; one without any device cannot be found
 * this way. */
static inline struct spi_master *ptm_spi_find_master(u16 bus_num)
{
	struct spi_master *master;
	struct device *dev;

	dev = bus_find_device(&spi_bus_type, NULL, &bus_num, ptm_match_bus_num);
	if (!dev)
		return NULL;
	master = spi_master_get(ptm_spi_dev_master(to_spi_device(dev)));
	put_device(dev);
	return master;
}
#else
static inline struct spi_master *ptm_spi_find_master(u16 bus_num)
{
	return spi_busnum_to_master(bus_num);
}
#endif

#endif
