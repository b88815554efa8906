// The listener lists of the System V event filters: a listener that asked
// for a note gets one event record per create (ident the new identifier,
// data the creator's pid, udata the key), notes it did not ask for make
// nothing, and the 64th listener is refused with ENOMEM. The records are
// caught where the event queue takes them.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ipc.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "tests/ktest.h"

namespace {

struct caught {
	struct knote *listener;
	struct kevent kev;
};
caught records[128];
int nrecords;

int catch_record(struct knote *listener, struct kevent *kev)
{
	if (nrecords < 128)
		records[nrecords++] = {listener, *kev};
	return 0;
}

struct knote listeners[64];

// Attaches listeners until one is refused; how many were taken.
int attach_all(const struct filterops *fop, uint32_t sfflags, int *refusal)
{
	int n = 0;
	*refusal = 0;
	for (struct knote &kn : listeners) {
		kn = {};
		kn.kn_fop = fop;
		kn.kn_sfflags = sfflags;
		kn.kn_id = (uint32_t)n;
		int error = fop->f_attach(&kn);
		if (error != 0) {
			*refusal = error;
			break;
		}
		n++;
	}
	return n;
}

void detach_all(const struct filterops *fop, int n)
{
	for (int i = 0; i < n; i++)
		fop->f_detach(&listeners[i]);
}

bool every_record_is(int n, int16_t filter, uint32_t ident, uint32_t event, int32_t data, int32_t key)
{
	if (nrecords != n)
		return false;
	for (int i = 0; i < n; i++) {
		const struct kevent &k = records[i].kev;
		if (k.ident != ident || k.filter != filter || k.flags != 0x2015 || k.fflags != event || k.data != data ||
		    k.udata != (uint32_t)key)
			return false;
	}
	return true;
}

} // namespace

KTEST(SysvListeners, SemaphoreCreatesReachEveryListenerThatAsked)
{
	ipc_kevent_register = catch_record;
	nrecords = 0;
	int refusal;
	int n = attach_all(&sysvsem_filtops, NOTE_IPC_CREATE, &refusal);
	KT_EXPECT_EQ(n, 63);
	KT_EXPECT_EQ(refusal, ENOMEM);
	// A listener is marked clear-on-read; one made by the filter is not one.
	KT_EXPECT_TRUE((listeners[0].kn_flags & EV_CLEAR) != 0);
	register_t args[3] = {0x1e1, 2, IPC_CREAT | 0600}, rv[2];
	KT_ASSERT_EQ(syscall_enter(SYS_semget, args, 3, rv), 0);
	const uint32_t id = (uint32_t)rv[0];
	const pid_t pid = curthread->td_proc->p_pid;
	KT_EXPECT_TRUE(every_record_is(63, IPC_EVFILT_SYSVSEM, id, NOTE_IPC_CREATE, pid & 0xfffff, 0x1e1));
	// Removal: only a listener that asked for it, with data 0.
	listeners[5].kn_sfflags = NOTE_IPC_CREATE | NOTE_IPC_RMID;
	nrecords = 0;
	register_t rm[4] = {(register_t)id, 0, IPC_RMID, 0};
	KT_ASSERT_EQ(syscall_enter(SYS___semctl, rm, 4, rv), 0);
	KT_EXPECT_TRUE(every_record_is(1, IPC_EVFILT_SYSVSEM, id, NOTE_IPC_RMID, 0, 0x1e1));
	KT_EXPECT_TRUE(records[0].listener == &listeners[5]);
	// Room again once one leaves.
	listeners[62].kn_fop->f_detach(&listeners[62]);
	struct knote extra = {};
	extra.kn_fop = &sysvsem_filtops;
	KT_EXPECT_EQ(sysvsem_filtops.f_attach(&extra), 0);
	KT_EXPECT_EQ(sysvsem_filtops.f_attach(&listeners[63]), ENOMEM);
	sysvsem_filtops.f_detach(&extra);
	detach_all(&sysvsem_filtops, 62);
	// An event knote the filter made is ready with its event bit.
	struct knote ev = {};
	ev.kn_flags = EV_ADD | EV_ENABLE | EV_ONESHOT | EV_FLAG1;
	ev.kn_sfflags = NOTE_IPC_CREATE;
	ev.kn_sdata = 77;
	KT_EXPECT_EQ(sysvsem_filtops.f_attach(&ev), 0);
	KT_EXPECT_EQ(ev.kn_data, 77);
	KT_EXPECT_EQ(sysvsem_filtops.f_event(&ev, 0), 1);
	KT_EXPECT_EQ(ev.kn_fflags, NOTE_IPC_CREATE);
	KT_EXPECT_EQ(sysvsem_filtops.f_event(&listeners[0], 0), 0);
	ipc_kevent_register = nullptr;
}

KTEST(SysvListeners, SegmentCreatesCarryTheCreatorAndTheKey)
{
	ipc_kevent_register = catch_record;
	nrecords = 0;
	int refusal;
	int n = attach_all(&sysvshm_filtops, NOTE_IPC_CREATE | NOTE_IPC_SET, &refusal);
	KT_EXPECT_EQ(n, 63);
	KT_EXPECT_EQ(refusal, ENOMEM);
	register_t args[3] = {0x5e9, 4096, IPC_CREAT | 0600}, rv[2];
	int error = syscall_enter(SYS_shmget, args, 3, rv);
	KT_ASSERT_EQ(error, 0);
	const uint32_t id = (uint32_t)rv[0];
	KT_EXPECT_TRUE(every_record_is(63, IPC_EVFILT_SYSVSHM, id, NOTE_IPC_CREATE, curthread->td_proc->p_pid, 0x5e9));
	// Removal was not asked for: nothing.
	nrecords = 0;
	register_t rm[3] = {(register_t)id, IPC_RMID, 0};
	KT_ASSERT_EQ(syscall_enter(SYS_shmctl, rm, 3, rv), 0);
	KT_EXPECT_EQ(nrecords, 0);
	detach_all(&sysvshm_filtops, n);
	ipc_kevent_register = nullptr;
}
