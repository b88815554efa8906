// The FIQ vector: the claimed handlers, the active one first, whose code
// is copied over the vector and whose banked registers it keeps. Nothing
// on the hosted board raises FIQ, so the code is kept but never run.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

struct fiqhandler *fiqhandler_stack;

// The hosted core's FIQ bank, r8 to r13.
static struct fiqregs fiq_bank;

// subs pc, lr, #4
static const uint32_t fiq_nullhandler_code = 0xe25ef004;

void fiq_getregs(struct fiqregs *fr) { *fr = fiq_bank; }

void fiq_setregs(const struct fiqregs *fr) { fiq_bank = *fr; }

static void fiq_installhandler(const void *func, size_t size)
{
	vector_page_setprot(VM_PROT_READ | VM_PROT_WRITE);
	char *page = vector_page == ARM_VECTORS_HIGH ? (char *)systempage.pv_va : (char *)pmap_kaddr(vector_page);
	if (page != nullptr)
		memcpy(page + ARM_FIQ_VECTOR_OFFSET, func, size);
	vector_page_setprot(VM_PROT_READ);
	cpufuncs.cf_icache_sync_range(vector_page + ARM_FIQ_VECTOR_OFFSET, (uint32_t)size);
}

static void fiq_unlink(struct fiqhandler *fh)
{
	if (fh->fh_next != nullptr)
		fh->fh_next->fh_prev = fh->fh_prev;
	*fh->fh_prev = fh->fh_next;
	fh->fh_next = nullptr;
	fh->fh_prev = nullptr;
}

int fiq_claim(struct fiqhandler *fh)
{
	if (fh->fh_size > ARM_FIQ_CODE_MAX)
		return EFBIG;
	uint32_t s = disable_interrupts(F32_bit);
	struct fiqhandler *active = fiqhandler_stack;
	if (active != nullptr) {
		if (!(active->fh_flags & FH_CANPUSH)) {
			restore_interrupts(s);
			return EBUSY;
		}
		if (active->fh_regs != nullptr)
			fiq_getregs(active->fh_regs);
	}
	if (fh->fh_regs != nullptr)
		fiq_setregs(fh->fh_regs);
	fh->fh_next = fiqhandler_stack;
	if (fh->fh_next != nullptr)
		fh->fh_next->fh_prev = &fh->fh_next;
	fiqhandler_stack = fh;
	fh->fh_prev = &fiqhandler_stack;
	fiq_installhandler(fh->fh_func, fh->fh_size);
	// The new handler's FIQs are on.
	s &= ~F32_bit;
	restore_interrupts(s);
	return 0;
}

void fiq_release(struct fiqhandler *fh)
{
	uint32_t s = disable_interrupts(F32_bit);
	if (fh == fiqhandler_stack) {
		if (fh->fh_regs != nullptr)
			fiq_getregs(fh->fh_regs);
		fiq_unlink(fh);
		struct fiqhandler *next = fiqhandler_stack;
		if (next != nullptr) {
			if (next->fh_regs != nullptr)
				fiq_setregs(next->fh_regs);
			fiq_installhandler(next->fh_func, next->fh_size);
		}
	} else if (fh->fh_prev != nullptr)
		fiq_unlink(fh);
	if (fiqhandler_stack == nullptr) {
		fiq_installhandler(&fiq_nullhandler_code, sizeof(fiq_nullhandler_code));
		s |= F32_bit;
	}
	restore_interrupts(s);
}
