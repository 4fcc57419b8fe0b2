// SPDX-License-Identifier: GPL-2.0
/*
 * Calls kernel_ircut_set as another module would, for the guest tests:
 * writing a number to /sys/kernel/debug/ptmotor_ircut passes it as the
 * state; reading gives the result of the last call.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <ptmotor/kernel.h>

static struct dentry *file;
static int result;

static ssize_t caller_write(struct file *f, const char __user *buf, size_t len, loff_t *pos)
{
	int state, ret;

	ret = kstrtoint_from_user(buf, len, 0, &state);
	if (ret)
		return ret;
	WRITE_ONCE(result, kernel_ircut_set(state));
	return len;
}

static ssize_t caller_read(struct file *f, char __user *buf, size_t len, loff_t *pos)
{
	char text[16];
	int n = scnprintf(text, sizeof(text), "%d\n", READ_ONCE(result));

	return simple_read_from_buffer(buf, len, pos, text, n);
}

static const struct file_operations caller_fops = {
	.owner = THIS_MODULE,
	.read = caller_read,
	.write = caller_write,
};

static int __init caller_init(void)
{
	file = debugfs_create_file("ptmotor_ircut", 0600, NULL, NULL, &caller_fops);
	return 0;
}

static void __exit caller_exit(void)
{
	debugfs_remove(file);
}

module_init(caller_init);
module_exit(caller_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("calls kernel_ircut_set for the ptmotor guest tests");
