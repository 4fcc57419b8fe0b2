// SPDX-License-Identifier: GPL-2.0
/*
 * Commits one fault, chosen by fault=, that the debug kernel's checkers must
 * report, so the debug bed is seen to turn each kind into a failure. Loads
 * and does nothing without a fault. Never loaded outside the debug bed.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/string.h>

static char *fault = "";
module_param(fault, charp, 0444);
/* Out of the compiler's sight, so it cannot see the faults coming. */
static int offset;
module_param(offset, int, 0444);

static DEFINE_MUTEX(first);
static DEFINE_MUTEX(second);
static DEFINE_SPINLOCK(spin);
static void *kept;
static int table[4];

static int __init checker_probe_init(void)
{
	char *volatile p;
	int shift = 30 + offset;

	if (!strcmp(fault, "leak")) {
		p = kmalloc(128, GFP_KERNEL);
		WRITE_ONCE(kept, p);
		p = NULL;
		WRITE_ONCE(kept, NULL);
	} else if (!strcmp(fault, "use-after-free")) {
		p = kmalloc(32, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		kfree(p);
		pr_info("checker_probe: %d\n", READ_ONCE(p[offset]));
	} else if (!strcmp(fault, "out-of-bounds")) {
		p = kmalloc(16, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		pr_info("checker_probe: %d\n", READ_ONCE(p[16 + offset]));
		kfree(p);
	} else if (!strcmp(fault, "shift")) {
		pr_info("checker_probe: %d\n", 1 << (shift + 10));
	} else if (!strcmp(fault, "index")) {
		pr_info("checker_probe: %d\n", table[4 + offset]);
	} else if (!strcmp(fault, "lock-order")) {
		mutex_lock(&first);
		mutex_lock(&second);
		mutex_unlock(&second);
		mutex_unlock(&first);
		mutex_lock(&second);
		mutex_lock(&first);
		mutex_unlock(&first);
		mutex_unlock(&second);
	} else if (!strcmp(fault, "atomic-sleep")) {
		spin_lock(&spin);
		p = kmalloc(32, GFP_KERNEL);
		spin_unlock(&spin);
		kfree(p);
	} else if (!strcmp(fault, "warning")) {
		WARN_ON(offset == 0);
	} else if (!strcmp(fault, "hung")) {
		/* Uninterruptible for two of the hung-task detector's 30 s rounds and more. */
		msleep(75000);
	}
	return 0;
}

static void __exit checker_probe_exit(void)
{
}

module_init(checker_probe_init);
module_exit(checker_probe_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Faults the debug bed's checkers must report");
