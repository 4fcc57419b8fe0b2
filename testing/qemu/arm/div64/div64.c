// SPDX-License-Identifier: GPL-2.0
/* A 64-bit division written the way that must never reach the device. */
#include <linux/module.h>

static u64 total = 1000000000000ULL;
static uint parts = 7;
module_param(parts, uint, 0444);

static int __init div64_init(void)
{
	pr_info("div64: %llu\n", total / parts);
	return 0;
}
module_init(div64_init);

MODULE_LICENSE("GPL");
