// Processor contexts (fibers) for kernel threads, with the annotations
// AddressSanitizer needs to follow stack switches.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/hostif.h"

// gcc says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN_CLANG 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HOST_ASAN_CLANG)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOST_ASAN 1
#endif

extern "C" void hostif_ctx_raw_switch(void **save_sp, void *new_sp);
extern "C" void hostif_ctx_trampoline(void);

extern "C" [[noreturn]] void hostif_ctx_start(void *arg, void (*entry)(void *))
{
#ifdef HOST_ASAN
	__sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
	entry(arg);
	// A context's entry must never return.
	abort();
}

void *hostif_ctx_init(void *stack_base, size_t stack_size, void (*entry)(void *), void *arg)
{
	uintptr_t top = ((uintptr_t)stack_base + stack_size) & ~(uintptr_t)15;
#ifdef HOST_ASAN
	// A stack's memory may have been an exited thread's, whose frames
	// never returned: their poison would stand in the new thread's way.
	__asan_unpoison_memory_region(stack_base, stack_size);
#endif
#if defined(__arm__)
	// The frame hostif_ctx_raw_switch pops: r3-r11, then pc.
	uint32_t *sp = (uint32_t *)top;
	*--sp = (uint32_t)(uintptr_t)hostif_ctx_trampoline;   // pc
	for (int r = 11; r >= 6; r--)
		*--sp = 0;                                   // r11 .. r6
	*--sp = (uint32_t)(uintptr_t)arg;            // r5
	*--sp = (uint32_t)(uintptr_t)entry;          // r4
	*--sp = 0;                                   // r3 (alignment)
#else
	// After the final ret the stack pointer is back at the 16-aligned top,
	// as the trampoline's call needs.
	uint64_t *sp = (uint64_t *)top;
	*--sp = (uint64_t)(uintptr_t)hostif_ctx_trampoline;
	*--sp = 0;                                   // rbp
	*--sp = 0;                                   // rbx
	*--sp = (uint64_t)(uintptr_t)entry;          // r12
	*--sp = (uint64_t)(uintptr_t)arg;            // r13
	*--sp = 0;                                   // r14
	*--sp = 0;                                   // r15
#endif
	return sp;
}

void hostif_ctx_switch(void **save_sp, void *new_sp, void *new_stack_base, size_t new_stack_size)
{
#ifdef HOST_ASAN
	void *fake = nullptr;
	__sanitizer_start_switch_fiber(&fake, new_stack_base, new_stack_size);
	hostif_ctx_raw_switch(save_sp, new_sp);
	__sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
	(void)new_stack_base;
	(void)new_stack_size;
	hostif_ctx_raw_switch(save_sp, new_sp);
#endif
}

// Where a switched-out context's words of its last switch lie: its frame
// pointer and the address its switch returns to, as word indexes from
// the saved stack pointer.
void hostif_ctx_saved_slots(int *fp_slot, int *pc_slot)
{
#if defined(__arm__)
	*fp_slot = 8;                                // r3-r11, then pc: r11
	*pc_slot = 9;
#else
	*fp_slot = 5;                                // r15 r14 r13 r12 rbx rbp, then the return
	*pc_slot = 6;
#endif
}
