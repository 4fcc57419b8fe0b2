// SPDX-License-Identifier: GPL-2.0
/*
 * A simulated TMI8150B behind a real SPI controller, for the qemu bed.
 *
 * Load: registers SPI controller "spi<bus_num>" through the SPI core and
 * declares the chip at <chip_select> as device "spi<bus_num>.<chip_select>"
 * with modalias "tmi8150b", the driver's own, so the driver binds it as it
 * would the real chip. A one-line gpio_chip "tmi8150b-enable" at global
 * number gpio_base stands for the enable line.
 *
 * Parameters (read-only):
 *   bus_num (0)       bus number of the controller
 *   chip_select (0)   chip select of the device; declare (1): 0 declares none
 *   refuse_setup (0)  refuse every setup of the device once it is declared
 *   gpio_base (400)   number of the enable line; -1: no gpio_chip
 *   gpio_refuse_output (0)  the line refuses to become an output (-EIO)
 *   step_phase (64)   phase units per motor step (64 = 16 steps per cycle)
 *
 * Frames: a write is one transfer of two tx bytes {addr | 0x80, value}; a
 * read is a one-byte tx transfer {addr} followed by a one-byte rx transfer.
 * Anything else is a bad frame: logged, and the message fails with -EINVAL.
 *
 * Register map (7-bit addresses); every register reads back what was last
 * written unless said otherwise; all reset to 0 except GCTRL:
 *   0x00       GCTRL: bit 6 the idle bit, stored only; reset value 0x40
 *   0x10-0x19  pan, 0x20-0x29 tilt, each block at offsets:
 *              +0 CTRL, +1 SPEED_MD, +2 CS_EL, +3 CUR_PHASE_L, +4 CUR_CYCLE_L,
 *              +5 CUR_CYCLE_H, +6 TGT_PHASE_L, +7 TGT_CYCLE_L, +8 TGT_CYCLE_H,
 *              +9 PHASE_H (bits 0-1 current phase 8-9, bits 4-5 target 8-9)
 *   0x30       PWM, stored
 *   0x40       IRCUT, stored (every write is in the frame log)
 *
 * Axis: the counter is a 13-bit cycle and a 10-bit phase, a position in
 * phase units modulo 8192 * 1024. The CUR registers and PHASE_H bits 0-1 read
 * the live counter; writes to them set it while the axis stands and are
 * ignored while it runs. A CTRL write with bit 7 set starts the axis toward
 * the target (TGT_CYCLE, TGT_PHASE with PHASE_H bits 4-5) in the direction of
 * SPEED_MD's low nibble: 5 counts up, 10 down, any other code runs nowhere
 * (CTRL bit 7 reads 1 but the counter stands). It moves in whole steps of
 * step_phase units on the grid of multiples of step_phase, wrapping through
 * 0; from between two grid points the first step goes to the next one, and
 * a target off the grid is reached by a last partial step. It stops by
 * itself on the target; a start with the counter already on the target does
 * not run. CTRL bit 7 reads 1 while running. A CTRL write with bit 7 clear
 * stops the axis at the last step reached.
 *
 * Rate: steps per second = (CS_EL & 0x1f) << (SPEED_MD >> 4); 0 never moves.
 * A step comes every 1e9 / rate ns (truncated). Speed writes while running
 * take effect at once, the next step one new period later.
 *
 * debugfs, /sys/kernel/debug/tmi8150b/ (writing anything to frames or gpio
 * clears it):
 *   frames  one line per SPI message, oldest first; ring of 65536 lines:
 *             "<ns> R <addr> <value> cs=<c>"        read (hex, two digits)
 *             "<ns> W <addr> <value> cs=<c>"        write (addr without bit 7)
 *             "<ns> FAIL R <addr> cs=<c>"           read failed by a fault
 *             "<ns> FAIL W <addr> <value> cs=<c>"   write failed by a fault
 *             "<ns> FAIL bad n=<xfers> len=<l1>,<l2> cs=<c>"  not a frame
 *           ns is ktime_get_ns() when the chip saw the message; cs is the
 *           cs_change flag of the message's last transfer.
 *   gpio    one line per drive of the enable line (direction_output or set,
 *           repeats included): "<ns> <0|1>"
 *   fault   write one command:
 *             "fail N"                    the next N frames fail with -EIO
 *             "fail-at K"                 the K-th frame from now fails with
 *                                         -EIO: the K-1 before it pass (unless
 *                                         "fail N" fails them), later ones too;
 *                                         0 turns it off
 *             "freeze pan|tilt|both 0|1"  the counter stands, CTRL runs on
 *             "between pan|tilt"          the next stop of a running axis
 *                                         leaves it step_phase / 2 past the
 *                                         last step, in the direction of motion
 *             "clear"                     all of the above off
 *           Bad frames neither fail by a fault nor count toward one.
 *           read: "fail=<n> fail-at=<k> freeze=<pan>,<tilt> between=<pan>,<tilt>"
 *           (<k>: frames to go up to and including the one that fails, 0 none)
 *   state   read:
 *             "pan cycle=<c> phase=<p> tcycle=<c> tphase=<p> running=<0|1>
 *              dir=<up|down|none> rate=<steps/s>"  (one line; tilt alike)
 *             "chip gctrl=<hex> pwm=<hex> ircut=<hex>"
 *             "enable level=<0|1> requested=<0|1>"  ("enable none" without)
 *             "setup calls=<n> mode=<hex> bits=<n> hz=<n>"
 *             "log frames=<lines held> dropped=<lines lost to the ring>"
 *   poll_cost  write N: N polls of four reads (pan CUR_CYCLE_L, CUR_CYCLE_H,
 *           CUR_PHASE_L, PHASE_H) through spi_sync on the device, as the
 *           driver reads them; read: "polls=<n> ns=<total>"
 *
 * Unloading this module removes the device from under its driver, as a
 * controller that goes away would; the driver must cope.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/debugfs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/vmalloc.h>
#include <linux/platform_device.h>
#include <linux/timekeeping.h>
#include <linux/math64.h>
#include <linux/string.h>
#include "compat.h"
#include "model.h"

static unsigned int bus_num;
module_param(bus_num, uint, 0444);
MODULE_PARM_DESC(bus_num, "bus number of the SPI controller");
static unsigned int chip_select;
module_param(chip_select, uint, 0444);
MODULE_PARM_DESC(chip_select, "chip select of the simulated chip");
static bool declare = true;
module_param(declare, bool, 0444);
MODULE_PARM_DESC(declare, "declare the chip on the bus");
static bool refuse_setup;
module_param(refuse_setup, bool, 0444);
MODULE_PARM_DESC(refuse_setup, "refuse every setup of the device");
static int gpio_base = 400;
module_param(gpio_base, int, 0444);
MODULE_PARM_DESC(gpio_base, "number of the enable line, -1 for none");
static bool gpio_refuse_output;
module_param(gpio_refuse_output, bool, 0444);
MODULE_PARM_DESC(gpio_refuse_output, "the enable line refuses to become an output");
static unsigned int step_phase = 64;
module_param(step_phase, uint, 0444);
MODULE_PARM_DESC(step_phase, "phase units per motor step");

#define FRAME_LINES	65536	/* a power of two */
#define GPIO_LINES	4096

enum rec_kind { REC_READ, REC_WRITE, REC_FAIL_READ, REC_FAIL_WRITE, REC_BAD, REC_LEVEL };

struct rec {
	u64 ns;
	u8 kind, addr, value, cs;
	u8 xfers, len1, len2;
};

struct ring {
	struct rec *buf;
	u32 cap;	/* a power of two */
	u32 head;	/* next slot */
	u32 count;
	u64 dropped;
};

static struct {
	struct platform_device *pdev;
	struct spi_controller *ctlr;
	struct spi_device *spi;
	struct gpio_chip gc;
	bool gc_added;
	bool declared;		/* setups before this are the core's own */
	struct dentry *dir;

	struct mutex lock;	/* chip, frames, faults, setup record */
	struct tmi_chip chip;
	struct ring frames;
	unsigned int fail_next;
	unsigned int fail_at;	/* counts down; the frame that takes it to 0 fails */
	unsigned int setup_calls;
	u32 setup_mode, setup_bits, setup_hz;
	u32 poll_count;
	u64 poll_ns;

	spinlock_t gpio_lock;	/* gpio ring and line; set may be called atomically */
	struct ring gpio;
	int level;
	bool requested;
} sim;

u64 tmi_div_u64(u64 dividend, u32 divisor)
{
	return div_u64(dividend, divisor);
}

static void ring_add(struct ring *r, const struct rec *rec)
{
	r->buf[r->head] = *rec;
	r->head = (r->head + 1) & (r->cap - 1);
	if (r->count < r->cap)
		r->count++;
	else
		r->dropped++;
}

static void ring_clear(struct ring *r)
{
	r->head = 0;
	r->count = 0;
	r->dropped = 0;
}

/* Oldest first, into out (room for r->count). */
static void ring_copy(const struct ring *r, struct rec *out)
{
	u32 first = (r->head - r->count) & (r->cap - 1);
	u32 i;

	for (i = 0; i < r->count; i++)
		out[i] = r->buf[(first + i) & (r->cap - 1)];
}

/* SPI controller */

static int sim_setup(struct spi_device *spi)
{
	if (refuse_setup && sim.declared)
		return -EINVAL;
	mutex_lock(&sim.lock);
	sim.setup_calls++;
	sim.setup_mode = spi->mode;
	sim.setup_bits = spi->bits_per_word;
	sim.setup_hz = spi->max_speed_hz;
	mutex_unlock(&sim.lock);
	return 0;
}

static int sim_transfer_one_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *t, *x[2] = { NULL, NULL };
	struct rec rec = { .ns = ktime_get_ns() };
	unsigned int n = 0, len = 0;
	int status = 0;
	const u8 *tx;

	list_for_each_entry(t, &msg->transfers, transfer_list) {
		if (n < 2)
			x[n] = t;
		n++;
		len += t->len;
		rec.cs = t->cs_change;
	}
	rec.xfers = min(n, 255u);
	rec.len1 = x[0] ? min(x[0]->len, 255u) : 0;
	rec.len2 = x[1] ? min(x[1]->len, 255u) : 0;

	if (n == 1 && x[0]->len == 2 && x[0]->tx_buf &&
	    (((const u8 *)x[0]->tx_buf)[0] & 0x80)) {
		tx = x[0]->tx_buf;
		rec.kind = REC_WRITE;
		rec.addr = tx[0] & 0x7f;
		rec.value = tx[1];
	} else if (n == 2 && x[0]->len == 1 && x[0]->tx_buf &&
		   !(((const u8 *)x[0]->tx_buf)[0] & 0x80) &&
		   x[1]->len == 1 && x[1]->rx_buf) {
		rec.kind = REC_READ;
		rec.addr = ((const u8 *)x[0]->tx_buf)[0];
	} else {
		rec.kind = REC_BAD;
		status = -EINVAL;
	}

	mutex_lock(&sim.lock);
	if (!status && (sim.fail_next || sim.fail_at)) {
		bool fail = sim.fail_next || sim.fail_at == 1;

		if (sim.fail_next)
			sim.fail_next--;
		if (sim.fail_at)
			sim.fail_at--;
		if (fail) {
			rec.kind = rec.kind == REC_READ ? REC_FAIL_READ : REC_FAIL_WRITE;
			status = -EIO;
		}
	}
	if (rec.kind == REC_WRITE) {
		tmi_chip_write(&sim.chip, rec.addr, rec.value, rec.ns);
	} else if (rec.kind == REC_READ) {
		rec.value = tmi_chip_read(&sim.chip, rec.addr, rec.ns);
		*(u8 *)x[1]->rx_buf = rec.value;
	}
	ring_add(&sim.frames, &rec);
	mutex_unlock(&sim.lock);

	msg->actual_length = status ? 0 : len;
	msg->status = status;
	spi_finalize_current_message(ctlr);
	return 0;
}

/* Enable line */

static void gpio_drive(int value)
{
	struct rec rec = { .ns = ktime_get_ns(), .kind = REC_LEVEL, .value = !!value };
	unsigned long flags;

	spin_lock_irqsave(&sim.gpio_lock, flags);
	sim.level = !!value;
	ring_add(&sim.gpio, &rec);
	spin_unlock_irqrestore(&sim.gpio_lock, flags);
}

static int sim_gpio_request(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	spin_lock_irqsave(&sim.gpio_lock, flags);
	sim.requested = true;
	spin_unlock_irqrestore(&sim.gpio_lock, flags);
	return 0;
}

static void sim_gpio_free(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	spin_lock_irqsave(&sim.gpio_lock, flags);
	sim.requested = false;
	spin_unlock_irqrestore(&sim.gpio_lock, flags);
}

static int sim_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_OUT;
}

/* The enable line is an output of the SoC; the chip never drives it. */
static int sim_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return -EINVAL;
}

static int sim_gpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	if (gpio_refuse_output)
		return -EIO;
	gpio_drive(value);
	return 0;
}

static int sim_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return READ_ONCE(sim.level);
}

static void sim_gpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	gpio_drive(value);
}

/* debugfs */

struct snapshot {
	u32 n;
	struct rec rec[];
};

static void *snap_start(struct seq_file *m, loff_t *pos)
{
	struct snapshot *s = m->private;

	return s && *pos < s->n ? &s->rec[*pos] : NULL;
}

static void *snap_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return snap_start(m, pos);
}

static void snap_stop(struct seq_file *m, void *v)
{
}

static int snap_show(struct seq_file *m, void *v)
{
	const struct rec *r = v;
	unsigned long long ns = r->ns;

	switch (r->kind) {
	case REC_READ:
		seq_printf(m, "%llu R %02x %02x cs=%u\n", ns, r->addr, r->value, r->cs);
		break;
	case REC_WRITE:
		seq_printf(m, "%llu W %02x %02x cs=%u\n", ns, r->addr, r->value, r->cs);
		break;
	case REC_FAIL_READ:
		seq_printf(m, "%llu FAIL R %02x cs=%u\n", ns, r->addr, r->cs);
		break;
	case REC_FAIL_WRITE:
		seq_printf(m, "%llu FAIL W %02x %02x cs=%u\n", ns, r->addr, r->value, r->cs);
		break;
	case REC_BAD:
		seq_printf(m, "%llu FAIL bad n=%u len=%u,%u cs=%u\n", ns, r->xfers,
			   r->len1, r->len2, r->cs);
		break;
	case REC_LEVEL:
		seq_printf(m, "%llu %u\n", ns, r->value);
		break;
	}
	return 0;
}

static const struct seq_operations snap_ops = {
	.start = snap_start,
	.next = snap_next,
	.stop = snap_stop,
	.show = snap_show,
};

/* Readers get a copy taken at open, so a long read never holds up the bus. */
static int snap_open(struct inode *inode, struct file *file)
{
	bool is_gpio = inode->i_private == &sim.gpio;
	struct snapshot *s = NULL;
	unsigned long flags;
	u32 n;
	int ret;

	if (file->f_mode & FMODE_READ) {
		/* The ring may grow between sizing and copying: size for all of it. */
		n = is_gpio ? GPIO_LINES : FRAME_LINES;
		s = vmalloc(sizeof(*s) + (size_t)n * sizeof(struct rec));
		if (!s)
			return -ENOMEM;
		if (is_gpio) {
			spin_lock_irqsave(&sim.gpio_lock, flags);
			s->n = sim.gpio.count;
			ring_copy(&sim.gpio, s->rec);
			spin_unlock_irqrestore(&sim.gpio_lock, flags);
		} else {
			mutex_lock(&sim.lock);
			s->n = sim.frames.count;
			ring_copy(&sim.frames, s->rec);
			mutex_unlock(&sim.lock);
		}
	}
	ret = seq_open(file, &snap_ops);
	if (ret) {
		vfree(s);
		return ret;
	}
	((struct seq_file *)file->private_data)->private = s;
	return 0;
}

static int snap_release(struct inode *inode, struct file *file)
{
	vfree(((struct seq_file *)file->private_data)->private);
	return seq_release(inode, file);
}

static ssize_t snap_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	unsigned long flags;

	if (file_inode(file)->i_private == &sim.gpio) {
		spin_lock_irqsave(&sim.gpio_lock, flags);
		ring_clear(&sim.gpio);
		spin_unlock_irqrestore(&sim.gpio_lock, flags);
	} else {
		mutex_lock(&sim.lock);
		ring_clear(&sim.frames);
		mutex_unlock(&sim.lock);
	}
	return len;
}

static const struct file_operations snap_fops = {
	.owner = THIS_MODULE,
	.open = snap_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.write = snap_write,
	.release = snap_release,
};

static const char *const axis_names[] = { "pan", "tilt" };

static int state_show(struct seq_file *m, void *v)
{
	u64 now = ktime_get_ns();
	unsigned long flags;
	int level;
	bool requested;
	int i;

	mutex_lock(&sim.lock);
	for (i = 0; i < TMI_AXES; i++) {
		const struct tmi_axis *a = &sim.chip.axis[i];
		u32 pos = tmi_axis_counter(&sim.chip, i, now);
		u32 tgt = tmi_axis_target(&sim.chip, i);

		seq_printf(m, "%s cycle=%u phase=%u tcycle=%u tphase=%u running=%u dir=%s rate=%u\n",
			   axis_names[i], pos >> 10, pos & 1023, tgt >> 10, tgt & 1023,
			   a->running, a->dir > 0 ? "up" : a->dir < 0 ? "down" : "none",
			   tmi_axis_rate(&sim.chip, i));
	}
	seq_printf(m, "chip gctrl=%02x pwm=%02x ircut=%02x\n", sim.chip.regs[TMI_REG_GCTRL],
		   sim.chip.regs[TMI_REG_PWM], sim.chip.regs[TMI_REG_IRCUT]);
	mutex_unlock(&sim.lock);

	if (sim.gc_added) {
		spin_lock_irqsave(&sim.gpio_lock, flags);
		level = sim.level;
		requested = sim.requested;
		spin_unlock_irqrestore(&sim.gpio_lock, flags);
		seq_printf(m, "enable level=%d requested=%d\n", level, requested);
	} else {
		seq_puts(m, "enable none\n");
	}

	mutex_lock(&sim.lock);
	seq_printf(m, "setup calls=%u mode=%x bits=%u hz=%u\n", sim.setup_calls,
		   sim.setup_mode, sim.setup_bits, sim.setup_hz);
	seq_printf(m, "log frames=%u dropped=%llu\n", sim.frames.count,
		   (unsigned long long)sim.frames.dropped);
	mutex_unlock(&sim.lock);
	return 0;
}

static int state_open(struct inode *inode, struct file *file)
{
	return single_open(file, state_show, NULL);
}

static const struct file_operations state_fops = {
	.owner = THIS_MODULE,
	.open = state_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
};

static int fault_show(struct seq_file *m, void *v)
{
	mutex_lock(&sim.lock);
	seq_printf(m, "fail=%u fail-at=%u freeze=%u,%u between=%u,%u\n", sim.fail_next,
		   sim.fail_at, sim.chip.axis[TMI_PAN].frozen, sim.chip.axis[TMI_TILT].frozen,
		   sim.chip.axis[TMI_PAN].between, sim.chip.axis[TMI_TILT].between);
	mutex_unlock(&sim.lock);
	return 0;
}

static int fault_open(struct inode *inode, struct file *file)
{
	return single_open(file, fault_show, NULL);
}

/* Axis mask from a name: 1 pan, 2 tilt, 3 both (only where both is allowed). */
static int axis_mask(const char *name, bool both)
{
	if (!strcmp(name, "pan"))
		return 1;
	if (!strcmp(name, "tilt"))
		return 2;
	if (both && !strcmp(name, "both"))
		return 3;
	return 0;
}

static ssize_t fault_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	char buf[48], name[8];
	unsigned int n;
	int mask, on, i, ret = 0;
	u64 now;

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = 0;
	now = ktime_get_ns();

	mutex_lock(&sim.lock);
	if (sscanf(buf, "fail-at %u", &n) == 1) {
		sim.fail_at = n;
	} else if (sscanf(buf, "fail %u", &n) == 1) {
		sim.fail_next = n;
	} else if (sscanf(buf, "freeze %7s %d", name, &on) == 2) {
		mask = on == 0 || on == 1 ? axis_mask(name, true) : 0;
		if (!mask)
			ret = -EINVAL;
		for (i = 0; i < TMI_AXES; i++)
			if (mask & (1 << i))
				tmi_axis_freeze(&sim.chip, i, on, now);
	} else if (sscanf(buf, "between %7s", name) == 1) {
		mask = axis_mask(name, false);
		if (mask)
			tmi_axis_stop_between(&sim.chip, mask == 1 ? TMI_PAN : TMI_TILT);
		else
			ret = -EINVAL;
	} else if (!strncmp(buf, "clear", 5)) {
		sim.fail_next = 0;
		sim.fail_at = 0;
		for (i = 0; i < TMI_AXES; i++) {
			tmi_axis_freeze(&sim.chip, i, 0, now);
			sim.chip.axis[i].between = 0;
		}
	} else {
		ret = -EINVAL;
	}
	mutex_unlock(&sim.lock);
	return ret ? ret : len;
}

static const struct file_operations fault_fops = {
	.owner = THIS_MODULE,
	.open = fault_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.write = fault_write,
	.release = single_release,
};

/* One register read shaped as the driver sends it. */
static int read_reg(u8 addr, u8 *value)
{
	struct spi_transfer t[2] = {
		{ .tx_buf = &addr, .len = 1 },
		{ .rx_buf = value, .len = 1, .cs_change = 1 },
	};
	struct spi_message m;

	spi_message_init_with_transfers(&m, t, 2);
	return spi_sync(sim.spi, &m);
}

static int poll_cost_show(struct seq_file *m, void *v)
{
	mutex_lock(&sim.lock);
	seq_printf(m, "polls=%u ns=%llu\n", sim.poll_count, (unsigned long long)sim.poll_ns);
	mutex_unlock(&sim.lock);
	return 0;
}

static int poll_cost_open(struct inode *inode, struct file *file)
{
	return single_open(file, poll_cost_show, NULL);
}

static ssize_t poll_cost_write(struct file *file, const char __user *ubuf, size_t len,
			       loff_t *ppos)
{
	static const u8 regs[4] = {
		TMI_REG_PAN + TMI_CUR_CYCLE_L, TMI_REG_PAN + TMI_CUR_CYCLE_H,
		TMI_REG_PAN + TMI_CUR_PHASE_L, TMI_REG_PAN + TMI_PHASE_H,
	};
	unsigned int polls, i, j;
	u64 start, ns;
	u8 value;
	int ret;

	ret = kstrtouint_from_user(ubuf, len, 0, &polls);
	if (ret)
		return ret;
	if (!sim.spi)
		return -ENODEV;
	if (polls > 1000000)
		return -EINVAL;
	start = ktime_get_ns();
	for (i = 0; i < polls; i++)
		for (j = 0; j < 4; j++) {
			ret = read_reg(regs[j], &value);
			if (ret)
				return ret;
		}
	ns = ktime_get_ns() - start;
	mutex_lock(&sim.lock);
	sim.poll_count = polls;
	sim.poll_ns = ns;
	mutex_unlock(&sim.lock);
	return len;
}

static const struct file_operations poll_cost_fops = {
	.owner = THIS_MODULE,
	.open = poll_cost_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.write = poll_cost_write,
	.release = single_release,
};

static void sim_debugfs_init(void)
{
	sim.dir = debugfs_create_dir("tmi8150b", NULL);
	debugfs_create_file("frames", 0644, sim.dir, &sim.frames, &snap_fops);
	debugfs_create_file("gpio", 0644, sim.dir, &sim.gpio, &snap_fops);
	debugfs_create_file("fault", 0644, sim.dir, NULL, &fault_fops);
	debugfs_create_file("state", 0444, sim.dir, NULL, &state_fops);
	debugfs_create_file("poll_cost", 0644, sim.dir, NULL, &poll_cost_fops);
}

/* Load and unload */

static int ring_init(struct ring *r, u32 cap)
{
	r->buf = vzalloc((size_t)cap * sizeof(struct rec));
	r->cap = cap;
	return r->buf ? 0 : -ENOMEM;
}

static int __init tmi8150b_sim_init(void)
{
	struct spi_board_info info = {
		.modalias = "tmi8150b",
		.max_speed_hz = 10000000,
		.mode = SPI_MODE_0,
	};
	int ret;

	if (bus_num > 32767 || chip_select > 254 || !step_phase || step_phase > 1024) {
		pr_err("tmi8150b_sim: bus_num, chip_select or step_phase out of range\n");
		return -EINVAL;
	}
	mutex_init(&sim.lock);
	spin_lock_init(&sim.gpio_lock);
	tmi_chip_reset(&sim.chip, step_phase);
	ret = ring_init(&sim.frames, FRAME_LINES);
	if (!ret)
		ret = ring_init(&sim.gpio, GPIO_LINES);
	if (ret)
		goto err_free_rings;

	sim.pdev = platform_device_register_simple("tmi8150b-sim", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(sim.pdev)) {
		ret = PTR_ERR(sim.pdev);
		goto err_free_rings;
	}

	sim.ctlr = spi_alloc_master(&sim.pdev->dev, 0);
	if (!sim.ctlr) {
		ret = -ENOMEM;
		goto err_unregister_pdev;
	}
	sim.ctlr->bus_num = bus_num;
	sim.ctlr->num_chipselect = chip_select + 1;
	sim.ctlr->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH;
	sim.ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	sim.ctlr->max_speed_hz = 10000000;
	sim.ctlr->setup = sim_setup;
	sim.ctlr->transfer_one_message = sim_transfer_one_message;
	ret = spi_register_controller(sim.ctlr);
	if (ret) {
		spi_controller_put(sim.ctlr);
		goto err_unregister_pdev;
	}

	if (gpio_base >= 0) {
		sim.gc.label = "tmi8150b-enable";
		sim.gc.owner = THIS_MODULE;
		sim.gc.base = gpio_base;
		sim.gc.ngpio = 1;
		sim.gc.request = sim_gpio_request;
		sim.gc.free = sim_gpio_free;
		sim.gc.get_direction = sim_gpio_get_direction;
		sim.gc.direction_input = sim_gpio_direction_input;
		sim.gc.direction_output = sim_gpio_direction_output;
		sim.gc.get = sim_gpio_get;
		sim.gc.set = sim_gpio_set;
		ret = gpiochip_add_data(&sim.gc, NULL);
		if (ret)
			goto err_unregister_ctlr;
		sim.gc_added = true;
	}

	if (declare) {
		info.bus_num = bus_num;
		info.chip_select = chip_select;
		sim.spi = spi_new_device(sim.ctlr, &info);
		if (!sim.spi) {
			ret = -ENODEV;
			goto err_remove_gpio;
		}
	}
	sim.declared = true;
	sim_debugfs_init();
	pr_info("tmi8150b_sim: spi%u.%u%s\n", bus_num, chip_select,
		declare ? "" : " (not declared)");
	return 0;

err_remove_gpio:
	if (sim.gc_added)
		gpiochip_remove(&sim.gc);
err_unregister_ctlr:
	spi_unregister_controller(sim.ctlr);
err_unregister_pdev:
	platform_device_unregister(sim.pdev);
err_free_rings:
	vfree(sim.gpio.buf);
	vfree(sim.frames.buf);
	return ret;
}

static void __exit tmi8150b_sim_exit(void)
{
	debugfs_remove_recursive(sim.dir);
	if (sim.spi)
		spi_unregister_device(sim.spi);
	spi_unregister_controller(sim.ctlr);
	if (sim.gc_added)
		gpiochip_remove(&sim.gc);
	platform_device_unregister(sim.pdev);
	vfree(sim.gpio.buf);
	vfree(sim.frames.buf);
}

module_init(tmi8150b_sim_init);
module_exit(tmi8150b_sim_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("simulated TMI8150B on its own SPI controller");
