// The identity calls through the system-call entry: the set-id rules with
// the ids they leave and the set-id mark (from starting ids a program
// cannot reach unmarked), the credential records a change leaves, and the
// exported credential. (Groups, the login name and getres[ug]id as a
// program sees them are usr/tests/creds's.)
#include <initializer_list>

#include "sys/errno.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

constexpr register_t KEEP = -1;

int call(int code, std::initializer_list<register_t> a, register_t *rv0 = nullptr)
{
	register_t args[8] = {}, rv[2] = {};
	int n = 0;
	for (register_t v : a)
		args[n++] = v;
	int error = syscall_enter(code, args, n, rv);
	if (rv0 != nullptr)
		*rv0 = rv[0];
	return error;
}

uvaddr_t user_mem(size_t len)
{
	uvaddr_t m = 0;
	if (hosted_user_alloc(len, &m) != 0)
		panic("user_mem: %zu", len);
	return m;
}

void clear_sugid(void)
{
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	p->p_flag &= ~P_SUGID;
	PROC_UNLOCK(p);
}

bool issetugid(void)
{
	register_t v = -1;
	(void)call(SYS_issetugid, {}, &v);
	return v == 1;
}

// The three ids getres[ug]id reports.
struct ids {
	uint32_t r, e, s;
	bool operator==(const ids &o) const { return r == o.r && e == o.e && s == o.s; }
};

ids getres(int code)
{
	uvaddr_t m = user_mem(12);
	if (call(code, {(register_t)m, (register_t)(m + 4), (register_t)(m + 8)}) != 0)
		return {0xdead, 0xdead, 0xdead};
	return {(uint32_t)fuword(m), (uint32_t)fuword(m + 4), (uint32_t)fuword(m + 8)};
}

struct id_case {
	ids before;
	int code;
	register_t a0, a1, a2;
	int error;
	ids after;
	bool sugid;         // the call marks the process set-id
};

void run_id_cases(const id_case *cases, size_t n, bool gids)
{
	for (size_t i = 0; i < n; i++) {
		const id_case &c = cases[i];
		struct ucred *cr;
		if (gids) {
			cr = kt_cred(1000);
			cr->cr_rgid = c.before.r;
			cr->cr_groups[0] = c.before.e;
			cr->cr_svgid = c.before.s;
		} else
			cr = kt_cred(c.before.r, c.before.e, c.before.s, 0);
		kt_as_cred as(cr);
		clear_sugid();
		int error = call(c.code, {c.a0, c.a1, c.a2});
		ids got = getres(gids ? SYS_getresgid : SYS_getresuid);
		bool sugid = issetugid();
		if (error != c.error || !(got == c.after) || sugid != c.sugid)
			printf("    case %zu (call %d)\n", i, c.code);
		KT_EXPECT_EQ(error, c.error);
		KT_EXPECT_EQ(got.r, c.after.r);
		KT_EXPECT_EQ(got.e, c.after.e);
		KT_EXPECT_EQ(got.s, c.after.s);
		KT_EXPECT_EQ(sugid, c.sugid);
	}
}

} // namespace

KTEST(Cred, SetUidRules)
{
	static const id_case cases[] = {
		// Back to the real uid needs no privilege and sets all three.
		{{100, 200, 200}, SYS_setuid, 100, 0, 0, 0, {100, 100, 100}, true},
		{{100, 200, 200}, SYS_setuid, 300, 0, 0, EPERM, {100, 200, 200}, false},
		{{0, 0, 0}, SYS_setuid, 1000, 0, 0, 0, {1000, 1000, 1000}, true},
		{{1000, 1000, 1000}, SYS_setuid, 0, 0, 0, EPERM, {1000, 1000, 1000}, false},
		{{100, 200, 300}, SYS_seteuid, 300, 0, 0, 0, {100, 300, 300}, true},
		{{100, 200, 300}, SYS_seteuid, 400, 0, 0, EPERM, {100, 200, 300}, false},
		{{100, 100, 300}, SYS_setreuid, KEEP, KEEP, 0, 0, {100, 100, 300}, false},
		// An effective uid other than the real one becomes the saved uid
		// even when nothing is given.
		{{100, 200, 300}, SYS_setreuid, KEEP, KEEP, 0, 0, {100, 200, 200}, true},
		// The effective uid back to the real one keeps the saved uid.
		{{100, 200, 300}, SYS_setreuid, KEEP, 100, 0, 0, {100, 100, 300}, true},
		// A real uid given: the saved uid follows the effective one.
		{{100, 200, 300}, SYS_setreuid, 300, KEEP, 0, 0, {300, 200, 200}, true},
		{{100, 200, 300}, SYS_setreuid, 200, KEEP, 0, EPERM, {100, 200, 300}, false},
		{{100, 200, 300}, SYS_setresuid, 300, 100, 200, 0, {300, 100, 200}, true},
		{{100, 200, 300}, SYS_setresuid, 400, KEEP, KEEP, EPERM, {100, 200, 300}, false},
		{{100, 200, 300}, SYS_setresuid, KEEP, KEEP, KEEP, 0, {100, 200, 300}, false},
		{{0, 0, 0}, SYS_setresuid, 1, 2, 3, 0, {1, 2, 3}, true},
	};
	run_id_cases(cases, sizeof(cases) / sizeof(cases[0]), false);
}

KTEST(Cred, SetGidRules)
{
	static const id_case cases[] = {
		{{10, 20, 20}, SYS_setgid, 10, 0, 0, 0, {10, 10, 10}, true},
		{{10, 20, 20}, SYS_setgid, 30, 0, 0, EPERM, {10, 20, 20}, false},
		{{10, 20, 30}, SYS_setegid, 30, 0, 0, 0, {10, 30, 30}, true},
		{{10, 20, 30}, SYS_setegid, 20, 0, 0, EPERM, {10, 20, 30}, false},
		{{10, 20, 30}, SYS_setregid, KEEP, 10, 0, 0, {10, 10, 30}, true},
		{{10, 20, 30}, SYS_setregid, 30, KEEP, 0, 0, {30, 20, 20}, true},
		{{10, 20, 30}, SYS_setresgid, 30, 10, 20, 0, {30, 10, 20}, true},
		{{10, 20, 30}, SYS_setresgid, KEEP, 40, KEEP, EPERM, {10, 20, 30}, false},
	};
	run_id_cases(cases, sizeof(cases) / sizeof(cases[0]), true);
}

// A change builds a new credential; holders of the old one see no change,
// and the real user's process count moves with the process.
KTEST(Cred, ChangesNeverTouchASharedCredential)
{
	kt_as_cred root(kt_cred(0));
	struct proc *p = curthread->td_proc;
	struct ucred *old = crhold(p->p_ucred);
	struct uidinfo *u77 = uifind(77);
	int before0 = old->cr_ruidinfo->ui_proccnt;
	KT_ASSERT_EQ(call(SYS_setuid, {77}), 0);
	KT_EXPECT_TRUE(p->p_ucred != old);
	KT_EXPECT_EQ(old->cr_uid, 0u);
	KT_EXPECT_EQ(old->cr_ruid, 0u);
	KT_EXPECT_TRUE(p->p_ucred->cr_ruidinfo == u77);
	KT_EXPECT_EQ(u77->ui_proccnt, 1);
	KT_EXPECT_EQ(old->cr_ruidinfo->ui_proccnt, before0 - 1);
	// The thread's cached credential followed at the next entry.
	register_t v;
	KT_EXPECT_EQ(call(SYS_geteuid, {}, &v), 0);
	KT_EXPECT_EQ(v, 77);
	KT_EXPECT_TRUE(curthread->td_ucred == p->p_ucred);
	crfree(old);
	uifree(u77);
}

// The exported credential's 80 bytes: version, effective uid, the count in
// 16 bits with two bytes of padding, 16 groups, a zero reserved word.
KTEST(Cred, ExportedCredential)
{
	struct ucred *cr = kt_cred(3, 0x01020304, 5, 0x0a0b0c0d);
	cr->cr_groups[1] = 0x11223344;
	cr->cr_ngroups = 2;
	struct xucred x;
	cru2x(cr, &x);
	uint8_t b[XUCRED_SIZE];
	memset(b, 0xff, sizeof(b));
	xucred_encode(&x, b);
	static const uint8_t head[20] = {0, 0, 0, 0, 4, 3, 2, 1, 2, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 0x44, 0x33, 0x22, 0x11};
	KT_EXPECT_EQ(memcmp(b, head, sizeof(head)), 0);
	bool rest_zero = true;
	for (size_t i = sizeof(head); i < sizeof(b); i++)
		rest_zero = rest_zero && b[i] == 0;
	KT_EXPECT_TRUE(rest_zero);
	crfree(cr);
}
