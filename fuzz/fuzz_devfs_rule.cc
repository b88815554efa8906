// The device file system's ruleset commands as a program sends them on a
// directory of /dev: each input is a run of commands, each with its whole
// argument, given to the directory's ioctl entry as the system call gives
// it (the kernel's copy of the argument). Whatever the record holds, the
// answer is 0 or an errno; rule numbers come back in order; and once the
// input's rules are deleted and /dev uses no ruleset again, no rule or
// ruleset record is left. Now and then the include depth is raised, so
// that included (and self-including) rulesets run deep.
//
// Input: ([selector][argument bytes, zero-filled to the rule record's size])...
//   at most sixteen commands; the selector picks the command (modulo the
//   table), its top bit sets the magic, the next one a depth of 200.
#include "fs/devfs/devfs.h"
#include "sys/abi/devfs_rule.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_devopen.h"

namespace {

constexpr size_t REC = sizeof(struct devfs_rule);
constexpr int MAX_STEPS = 16;
// The commands, and one no layer of the directory takes.
const uint32_t commands[] = { DEVFSIO_RADD, DEVFSIO_RDEL, DEVFSIO_RAPPLY, DEVFSIO_RAPPLYID, DEVFSIO_RGETNEXT,
	DEVFSIO_SUSE, DEVFSIO_SAPPLY, DEVFSIO_SGETNEXT, 0xc0ec4405 };

int fz_fd = -1;

int fz_ioctl(uint32_t cmd, void *arg)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_devfs_rule: the directory's descriptor went away");
	return fo_ioctl(fp.get(), cmd, arg, td->td_ucred, td);
}

void fz_set_depth(int depth)
{
	int error = kernel_sysctlbyname(curthread, "vfs.devfs.rule_depth", nullptr, nullptr, &depth, sizeof(depth),
	    nullptr, 0);
	if (error != 0)
		panic("fuzz_devfs_rule: vfs.devfs.rule_depth (%d)", error);
}

// The rules of one ruleset, in the order the kernel walks them; the
// numbers must climb.
int fz_rules(uint16_t set, uint32_t *ids, int max)
{
	struct devfs_rule r = {};
	r.dr_magic = DEVFS_MAGIC;
	r.dr_id = mkrid(set, 0);
	int n = 0;
	uint16_t last = 0;
	while (n < max && fz_ioctl(DEVFSIO_RGETNEXT, &r) == 0) {
		if (rid2rsn(r.dr_id) != set || rid2rn(r.dr_id) <= last)
			panic("fuzz_devfs_rule: rule %#x after %u in ruleset %u", r.dr_id, last, set);
		last = rid2rn(r.dr_id);
		ids[n++] = r.dr_id;
		r.dr_magic = DEVFS_MAGIC;
	}
	return n;
}

// Deletes every rule. A ruleset with no rule of its own goes with the last
// rule including it; one left with neither is a leak.
void fz_cleanup(void)
{
	uint16_t none = 0;
	if (fz_ioctl(DEVFSIO_SUSE, &none) != 0)
		panic("fuzz_devfs_rule: /dev does not give up its ruleset");
	for (;;) {
		int deleted = 0, sets = 0;
		for (uint16_t set = 0; fz_ioctl(DEVFSIO_SGETNEXT, &set) == 0;) {
			sets++;
			uint32_t ids[MAX_STEPS];
			int n = fz_rules(set, ids, MAX_STEPS);
			for (int i = 0; i < n; i++) {
				uint32_t id = ids[i];
				if (fz_ioctl(DEVFSIO_RDEL, &id) != 0)
					panic("fuzz_devfs_rule: rule %#x listed but not deleted", ids[i]);
				deleted++;
			}
		}
		if (sets == 0)
			break;
		if (deleted == 0)
			panic("fuzz_devfs_rule: %d rulesets left with no rule and no user", sets);
	}
	if (malloc_type_inuse(M_DEVFSRULE) != 0)
		panic("fuzz_devfs_rule: %ju bytes of rules left", (uintmax_t)malloc_type_inuse(M_DEVFSRULE));
	// What the input hid comes back, for the next.
	struct devfs_rule show = {};
	show.dr_magic = DEVFS_MAGIC;
	show.dr_iacts = DRA_BACTS;
	show.dr_bacts = DRB_UNHIDE;
	if (fz_ioctl(DEVFSIO_RAPPLY, &show) != 0)
		panic("fuzz_devfs_rule: the unhide rule was refused");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0) {
		int error = kt_devopen(curthread, "", FREAD, &fz_fd);
		if (error != 0)
			panic("fuzz_devfs_rule: no /dev (%d)", error);
	}
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t sel = data[0];
		data++, size--;
		union {
			struct devfs_rule r;
			uint8_t b[REC];
		} arg;
		bzero(&arg, REC);
		size_t take = size < REC ? size : REC;
		memcpy(&arg, data, take);
		data += take, size -= take;
		uint32_t cmd = commands[(sel & 0x3f) % (sizeof(commands) / sizeof(commands[0]))];
		if (sel & 0x80)
			arg.r.dr_magic = DEVFS_MAGIC;
		fz_set_depth((sel & 0x40) ? 200 : 1);
		struct devfs_rule sent = arg.r;
		int error = fz_ioctl(cmd, &arg);
		if (error < 0)
			panic("fuzz_devfs_rule: command %x answered %d", cmd, error);
		if ((cmd == DEVFSIO_RADD || cmd == DEVFSIO_RAPPLY || cmd == DEVFSIO_RGETNEXT) &&
		    sent.dr_magic != DEVFS_MAGIC && error != ERPCMISMATCH)
			panic("fuzz_devfs_rule: a record with magic %#x answered %d", sent.dr_magic, error);
		if (cmd == DEVFSIO_RADD && error == 0 && rid2rn(arg.r.dr_id) != rid2rn(sent.dr_id))
			panic("fuzz_devfs_rule: rule number %u sent, %u back", rid2rn(sent.dr_id), rid2rn(arg.r.dr_id));
	}
	fz_set_depth(1);
	fz_cleanup();
	return 0;
}
