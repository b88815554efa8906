// A stop between a snapshot's two passes that build/kernel-ktestdom
// installs at start-up, so that an end-to-end test can change a group
// after its header was first copied (not part of build/ktest):
//
//   "debug.snaptest.hold"  written 1, the next snapshots wait after their
//                          first pass until it is written 0
//   "debug.snaptest.held"  1 while one waits there
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "ufs/ufs/inode.h"

namespace {

int snaptest_hold;
int snaptest_held;

void snaptest_between(struct mount *)
{
	if (snaptest_hold == 0)
		return;
	snaptest_held = 1;
	// The timeout only covers a wakeup that came before the sleep.
	while (snaptest_hold != 0)
		(void)tsleep(&snaptest_hold, PRIBIO, "snaptst", hz);
	snaptest_held = 0;
}

int snaptest_hold_sysctl(SYSCTL_HANDLER_ARGS)
{
	int v = snaptest_hold;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	snaptest_hold = v;
	wakeup(&snaptest_hold);
	return 0;
}

void snaptest_init(void *) { ffs_snapshot_between_passes = snaptest_between; }

} // namespace

SYSINIT(snaptest, SI_SUB_PROTO_END, SI_ORDER_ANY, snaptest_init, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, snaptest, CTLFLAG_RW, nullptr, "snapshot test stop");
SYSCTL_PROC(_debug_snaptest, OID_AUTO, hold, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, snaptest_hold_sysctl, "I",
    "stop snapshots between their passes");
SYSCTL_INT(_debug_snaptest, OID_AUTO, held, CTLFLAG_RD, &snaptest_held, 0, "a snapshot waits between its passes");
