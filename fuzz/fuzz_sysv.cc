// Runs of System V calls on the booted kernel against live message queues,
// semaphore sets and shared segments, through the real system-call entry
// with buffers in the process's user space (or an address where nothing is
// mapped): msgget, msgsnd, msgrcv, msgctl, semget, semop vectors,
// __semctl, shmget, shmat, shmdt, shmctl, and stores and loads through the
// segments attached. Nothing may wait (every queue and semaphore call is
// made with IPC_NOWAIT). After the input every object is removed and the
// space replaced, which detaches what is attached: every identifier made
// must then be invalid. A crash, a panic or a sanitizer report is a
// finding.
//
// Input: records of 8 bytes: call, object, 16-bit argument, 32-bit value.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/ipc.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

namespace {

constexpr int NOBJ = 4;
constexpr uvaddr_t BADADDR = 0x00f00000;   // nothing is mapped there
constexpr size_t MEMSIZE = 4 * 4096;

int msq[NOBJ], sems[NOBJ], shms[NOBJ];
uvaddr_t attached[NOBJ];
uvaddr_t mem;

register_t sys(int code, std::initializer_list<register_t> args, int *error)
{
	register_t w[SYS_MAXARGS] = {}, rv[2] = {0, 0};
	int n = 0;
	for (register_t a : args)
		w[n++] = a;
	*error = syscall_enter(code, w, n, rv);
	return rv[0];
}

// An identifier: one made earlier, or the value itself.
register_t pick(const int *ids, uint8_t which, uint32_t v) { return (which & 0x80) ? (register_t)v : ids[which % NOBJ]; }

// A user buffer: the process's memory (at an offset), or a bad address.
uvaddr_t buffer(uint32_t v) { return (v & 0x80000000u) ? BADADDR : mem + (v % (MEMSIZE / 2)); }

void fill(const uint8_t *r)
{
	uint8_t b[64];
	for (int i = 0; i < 64; i++)
		b[i] = r[i % 8] ^ (uint8_t)i;
	for (size_t off = 0; off < MEMSIZE; off += sizeof(b))
		copyout(b, mem + off, sizeof(b));
}

void op(const uint8_t *r)
{
	const uint8_t which = r[1];
	const uint16_t a = (uint16_t)(r[2] | r[3] << 8);
	const uint32_t v = (uint32_t)r[4] | (uint32_t)r[5] << 8 | (uint32_t)r[6] << 16 | (uint32_t)r[7] << 24;
	int error;
	register_t rv;
	switch (r[0] % 13) {
	case 0: // msgget: a private queue or one of four keys
		rv = sys(SYS_msgget, {(which & 1) ? IPC_PRIVATE : (register_t)(0x100 + which % 4), (register_t)(v & 0x7ff)},
		    &error);
		if (error == 0)
			msq[which % NOBJ] = (int)rv;
		break;
	case 1: { // msgsnd: the type word first, then the text
		int32_t type = (int32_t)v;
		copyout(&type, mem, 4);
		sys(SYS_msgsnd, {pick(msq, which, v), (register_t)((v & 0x40) ? BADADDR : mem), (register_t)(a % 2100),
		    (register_t)(IPC_NOWAIT | (v & 0x1000))}, &error);
		break;
	}
	case 2: // msgrcv
		sys(SYS_msgrcv, {pick(msq, which, v), (register_t)buffer(v), (register_t)(a % 2100), (register_t)(int8_t)r[4],
		    (register_t)(IPC_NOWAIT | ((a & 0x8000) ? MSG_NOERROR : 0))}, &error);
		break;
	case 3: // msgctl
		sys(SYS_msgctl, {pick(msq, which, v), (register_t)(a % 4), (register_t)buffer(v)}, &error);
		break;
	case 4: // semget
		rv = sys(SYS_semget, {(which & 1) ? IPC_PRIVATE : (register_t)(0x200 + which % 4), (register_t)(a % 70),
		    (register_t)(v & 0x7ff)}, &error);
		if (error == 0)
			sems[which % NOBJ] = (int)rv;
		break;
	case 5: { // semop: a vector of up to 12 operations made from the value
		int n = a % 13;
		struct sembuf ops[12];
		uint32_t x = v | 1;
		for (int i = 0; i < n; i++) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			ops[i].sem_num = (uint16_t)(x % 5);
			ops[i].sem_op = (int16_t)((int)((x >> 8) % 9) - 4 + ((x & 0x800000) ? 16380 : 0));
			ops[i].sem_flg = (int16_t)(IPC_NOWAIT | ((x & 0x10000) ? SEM_UNDO : 0));
		}
		copyout(ops, mem, sizeof(ops));
		sys(SYS_semop, {pick(sems, which, v), (register_t)((a & 0x8000) ? BADADDR : mem), (register_t)n}, &error);
		break;
	}
	case 6: { // __semctl: the argument word is a value or the buffer's address
		int cmd = a % 12;
		int32_t word = (cmd == SETVAL) ? (int32_t)(v % 40000) - 100 : (int32_t)buffer(v);
		copyout(&word, mem + MEMSIZE - 4, 4);
		sys(SYS___semctl, {pick(sems, which, v), (register_t)(r[4] % 6), (register_t)cmd,
		    (register_t)((a & 0x8000) ? BADADDR : mem + MEMSIZE - 4)}, &error);
		break;
	}
	case 7: // shmget
		rv = sys(SYS_shmget, {(which & 1) ? IPC_PRIVATE : (register_t)(0x300 + which % 4), (register_t)(v % (5 * 4096)),
		    (register_t)((v >> 16) & 0x7ff)}, &error);
		if (error == 0)
			shms[which % NOBJ] = (int)rv;
		break;
	case 8: // shmat: anywhere, or at (or about) the value
		rv = sys(SYS_shmat, {pick(shms, which, v), (register_t)((a & 1) ? (v & 0x3fffffff) : 0),
		    (register_t)(a & (SHM_RDONLY | SHM_RND))}, &error);
		if (error == 0)
			attached[which % NOBJ] = (uvaddr_t)rv;
		break;
	case 9: // shmdt
		sys(SYS_shmdt, {(which & 0x80) ? (register_t)v : (register_t)attached[which % NOBJ]}, &error);
		break;
	case 10: // shmctl, with every command number up to SHM_INFO and past it
		sys(SYS_shmctl, {pick(shms, which, v), (register_t)(a % 16), (register_t)buffer(v)}, &error);
		break;
	case 11: { // a store and a load through an attachment (they may fault)
		uvaddr_t at = attached[which % NOBJ];
		if (at != 0) {
			uint32_t x = v;
			copyout(&x, at + (a % (5 * 4096)), 4);
			copyin(at + (a % (5 * 4096)), &x, 4);
		}
		break;
	}
	case 12:
		fill(r);
		break;
	}
}

// Every object gone and every attachment with the old space.
void cleanup(struct proc *p)
{
	int error;
	for (int i = 0; i < NOBJ; i++) {
		sys(SYS_msgctl, {msq[i], IPC_RMID, 0}, &error);
		sys(SYS___semctl, {sems[i], 0, IPC_RMID, 0}, &error);
		sys(SYS_shmctl, {shms[i], IPC_RMID, 0}, &error);
	}
	// The keyed objects may have come from an identifier the input named.
	for (int k = 0; k < 4; k++) {
		register_t id = sys(SYS_msgget, {0x100 + k, 0}, &error);
		if (error == 0)
			sys(SYS_msgctl, {id, IPC_RMID, 0}, &error);
		id = sys(SYS_semget, {0x200 + k, 0, 0}, &error);
		if (error == 0)
			sys(SYS___semctl, {id, 0, IPC_RMID, 0}, &error);
		id = sys(SYS_shmget, {0x300 + k, 0, 0}, &error);
		if (error == 0)
			sys(SYS_shmctl, {id, IPC_RMID, 0}, &error);
	}
	if (vmspace_exec(p, M_WAITOK) != 0)
		panic("fuzz_sysv: no space");
	for (int i = 0; i < NOBJ; i++) {
		if (msq[i] >= 0 && (sys(SYS_msgctl, {msq[i], IPC_RMID, 0}, &error), error != EINVAL))
			panic("fuzz_sysv: queue %#x outlived its removal (%d)", msq[i], error);
		if (sems[i] >= 0 && (sys(SYS___semctl, {sems[i], 0, IPC_RMID, 0}, &error), error != EINVAL))
			panic("fuzz_sysv: set %#x outlived its removal (%d)", sems[i], error);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	struct proc *p = curthread->td_proc;
	if (vmspace_exec(p, M_WAITOK) != 0 || hosted_user_alloc(MEMSIZE, &mem) != 0)
		panic("fuzz_sysv: no space");
	for (int i = 0; i < NOBJ; i++) {
		msq[i] = sems[i] = shms[i] = -1;
		attached[i] = 0;
	}
	for (size_t at = 0; at + 8 <= size; at += 8)
		op(data + at);
	cleanup(p);
	return 0;
}
