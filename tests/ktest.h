#ifndef _TESTS_KTEST_H_
#define _TESTS_KTEST_H_

// Kernel-world tests. A test is a record in the linker set "ktest_set"; the
// host runner registers each one as a GoogleTest case and boots a fresh
// kernel for it on the virtual clock. The body runs inside the booted kernel,
// holding Giant as a system call does while the network stack is not MP-safe
// (its entries check for it); a test of a bare thread declares a
// kt_without_giant first.
//
// KTEST(suite, name) { ... }                  boots the default board
// KTEST_BOOT(suite, name, { ...ktest_boot... }) { ... }  with its own boot
//
// The runner gives the kernel the dump partition named by the environment
// variable KTEST_DUMP_FILE when it is set (build/kernel's --dump).
//
// This header is read by both worlds: the records are plain data.
#include "sys/sys/linker_set.h"

struct ktest_boot {
	const char *board;             // hw.board.type value; "none" omits it; null: default
	const char *env[8];            // extra loader variables NAME=VALUE
	const char *expect_panic;      // the run must panic with this message ('*' at the end: a prefix)
	unsigned memory_mb;            // 0: the board's default
	const char *expect_output;     // text the console must show (e.g. before a panic)
	int real_clock;                // boot on the host's clock instead of the virtual one
	int usb_loopback;              // the loopback device on the USB port (else it is empty)
	const char *console_input;     // text typed on the console (the debugger's commands), or null
};

struct ktest {
	const char *suite;
	const char *name;
	void (*body)(void);
	const char *file;
	int line;
	struct ktest_boot boot;
};

SET_DECLARE(ktest_set, struct ktest);

#define KTEST_BOOT(suite, name, ...)                                           \
	static void ktest_body_##suite##_##name(void);                         \
	static struct ktest ktest_rec_##suite##_##name = { #suite, #name,      \
		ktest_body_##suite##_##name, __FILE__, __LINE__, __VA_ARGS__ }; \
	DATA_SET(ktest_set, ktest_rec_##suite##_##name);                       \
	static void ktest_body_##suite##_##name(void)

#define KTEST(suite, name) KTEST_BOOT(suite, name, {})

#ifdef _KERNEL
#include "sys/mutex.h"
#include "sys/systm.h"
#include <type_traits>

// Failure reporting; the harness turns any failure into the exit status.
void ktest_fail(const char *file, int line, const char *fmt, ...);
extern int ktest_failures;

template <typename T> static inline void ktest_print_value(const T &v)
{
	if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
		printf("%p", (const void *)v);
	else if constexpr (requires { (const void *)v.get(); })   // a 32-bit kernel link
		printf("%p", (const void *)v.get());
	else if constexpr (std::is_enum_v<T>)
		printf("%jd", (intmax_t)v);
	else if constexpr (std::is_signed_v<T>)
		printf("%jd", (intmax_t)v);
	else
		printf("%ju (0x%jx)", (uintmax_t)v, (uintmax_t)v);
}

template <typename A, typename B>
static inline bool ktest_cmp(bool ok, const char *file, int line, const char *op,
    const char *ea, const char *eb, const A &a, const B &b)
{
	if (ok)
		return true;
	ktest_fail(file, line, "expected %s %s %s", ea, op, eb);
	printf("    left:  ");
	ktest_print_value(a);
	printf("\n    right: ");
	ktest_print_value(b);
	printf("\n");
	return false;
}

bool ktest_streq(const char *file, int line, const char *ea, const char *eb,
    const char *a, const char *b, bool want_equal);

// Each operand is evaluated once: the checked expressions may have effects.
#define KT__CMP(op, a, b)                                                      \
	([&](const auto &ktest_a_, const auto &ktest_b_) {                     \
		return ktest_cmp((ktest_a_ op ktest_b_), __FILE__, __LINE__, #op, \
		    #a, #b, ktest_a_, ktest_b_);                               \
	}((a), (b)))

#define KT_EXPECT_EQ(a, b) (void)KT__CMP(==, a, b)
#define KT_EXPECT_NE(a, b) (void)KT__CMP(!=, a, b)
#define KT_EXPECT_LT(a, b) (void)KT__CMP(<, a, b)
#define KT_EXPECT_LE(a, b) (void)KT__CMP(<=, a, b)
#define KT_EXPECT_GT(a, b) (void)KT__CMP(>, a, b)
#define KT_EXPECT_GE(a, b) (void)KT__CMP(>=, a, b)
#define KT_EXPECT_TRUE(c)                                                      \
	do { if (!(c)) ktest_fail(__FILE__, __LINE__, "expected %s", #c); } while (0)
#define KT_EXPECT_FALSE(c)                                                     \
	do { if (c) ktest_fail(__FILE__, __LINE__, "expected !(%s)", #c); } while (0)
#define KT_EXPECT_STREQ(a, b) (void)ktest_streq(__FILE__, __LINE__, #a, #b, (a), (b), true)
#define KT_EXPECT_STRNE(a, b) (void)ktest_streq(__FILE__, __LINE__, #a, #b, (a), (b), false)

#define KT_ASSERT_EQ(a, b) do { if (!KT__CMP(==, a, b)) return; } while (0)
#define KT_ASSERT_NE(a, b) do { if (!KT__CMP(!=, a, b)) return; } while (0)
#define KT_ASSERT_TRUE(c)                                                      \
	do { if (!(c)) { ktest_fail(__FILE__, __LINE__, "expected %s", #c); return; } } while (0)
#define KT_ASSERT_STREQ(a, b)                                                  \
	do { if (!ktest_streq(__FILE__, __LINE__, #a, #b, (a), (b), true)) return; } while (0)

// Lets the body's Giant go for the scope: for tests of Giant's own handling
// and of threads that need it while the test thread runs or yields.
class kt_without_giant {
public:
	kt_without_giant() : held_(giant_drop()) {}
	~kt_without_giant() { giant_pickup(held_); }
	kt_without_giant(const kt_without_giant &) = delete;
	kt_without_giant &operator=(const kt_without_giant &) = delete;

private:
	int held_;
};
#endif

#endif
