// Signal frames through sigreturn on the booted kernel: every input is a
// frame (its first 324 bytes, zero-filled when shorter) placed in user
// memory, or, with the input's first byte odd, left short at the end of
// the mapped memory, and handed to sigreturn for a thread whose trap frame
// is a user one. sigreturn must answer EJUSTRETURN, EINVAL or EFAULT; what
// it takes must leave the frame in user mode with interrupts enabled and
// the thread's mask without SIGKILL and SIGSTOP. A crash, a panic or a
// sanitizer report is a finding.
//
// Input: the frame's bytes.
#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"

namespace {

bool fz_ready;
uvaddr_t fz_user;

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	struct thread *td = curthread;
	if (!fz_ready) {
		if (hosted_user_setup(td) != 0 || hosted_user_alloc(PAGE_SIZE, &fz_user) != 0)
			panic("fuzz_sigreturn: no user memory");
		fz_ready = true;
	}
	uint8_t frame[SIGFRAME_LEN] = {};
	bcopy(data, frame, size < sizeof(frame) ? size : sizeof(frame));
	// Odd first byte: the frame runs past the mapped page.
	uvaddr_t at = size > 0 && (data[0] & 1) ? fz_user + PAGE_SIZE - 100 : fz_user;
	uint32_t room = (uint32_t)(fz_user + PAGE_SIZE - at);
	copyout(frame, at, room < sizeof(frame) ? room : sizeof(frame));

	struct trapframe tf = {};
	tf.tf_spsr = PSR_USR32_MODE;
	struct trapframe *saved = td->td_frame;
	sigset_t mask = td->td_sigmask;
	td->td_frame = &tf;
	struct sigreturn_args a = {at};
	int error = sys_sigreturn(td, &a);
	td->td_frame = saved;
	if (error != EJUSTRETURN && error != EINVAL && error != EFAULT)
		panic("fuzz_sigreturn: sigreturn answered %d", error);
	if (error == EJUSTRETURN) {
		if ((tf.tf_spsr & (PSR_MODE | I32_bit | F32_bit)) != PSR_USR32_MODE)
			panic("fuzz_sigreturn: status word %#x taken", tf.tf_spsr);
		if (SIGISMEMBER(td->td_sigmask, SIGKILL) || SIGISMEMBER(td->td_sigmask, SIGSTOP))
			panic("fuzz_sigreturn: the mask holds SIGKILL or SIGSTOP");
	}
	PROC_LOCK(td->td_proc);
	td->td_sigmask = mask;
	PROC_UNLOCK(td->td_proc);
	return 0;
}
