// Privilege decisions and the checks of one process acting on another:
// the jail list, the superuser switch, secure levels, signalling rules,
// visibility and the FIPS block on debugging.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

int sysctl_get(const char *name)
{
	int v = -1000;
	size_t len = sizeof(v);
	int error = kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
	return error != 0 ? -1000 - error : v;
}

int sysctl_set(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// A credential in a new jail (the jail's reference passes to it).
struct ucred *jailed_cred(uid_t uid)
{
	struct ucred *cr = kt_cred(uid);
	if (prison_create("/jail", "jail", 0x0a000001, &cr->cr_prison) != 0)
		panic("jailed_cred");
	return cr;
}

// A process record for the checks to look at: locked, with a credential
// and a process group in the given session.
struct target {
	struct proc *p;
	struct pgrp pg;

	target(struct ucred *cr, struct session *sess, int flags = 0)
	{
		p = (struct proc *)malloc(sizeof(*p), M_TEMP, M_WAITOK | M_ZERO);
		mtx_init(&p->p_mtx, "test target", nullptr, MTX_DEF);
		bzero(&pg, sizeof(pg));
		pg.pg_session = sess;
		p->p_pgrp = &pg;
		p->p_ucred = cr;
		p->p_flag = flags;
		p->p_pid = 4242;
		PROC_LOCK(p);
	}
	~target()
	{
		PROC_UNLOCK(p);
		crfree(p->p_ucred);
		mtx_destroy(&p->p_mtx);
		free(p, M_TEMP);
	}
};

struct session *my_session(void) { return curthread->td_proc->p_pgrp->pg_session; }

} // namespace

KTEST(Priv, SecurityNodesAndDefaults)
{
	static const struct {
		const char *name;
		int value;
	} nodes[] = {
		{"security.bsd.suser_enabled", 1},
		{"security.bsd.unprivileged_proc_debug", 1},
		{"security.bsd.conservative_signals", 1},
		{"security.bsd.see_other_gids", 1},
		{"security.bsd.see_other_uids", 1},
		{"security.jail.jailed", 0},
		{"security.jail.allow_raw_sockets", 0},
		{"security.jail.chflags_allowed", 0},
		{"kern.securelevel", -1},
	};
	for (auto &n : nodes)
		KT_EXPECT_EQ(sysctl_get(n.name), n.value);
	KT_EXPECT_EQ(fips_level, -2);
	// The policy engine's parent exists, as a node.
	size_t len = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "security.talvo", nullptr, &len, nullptr, 0, nullptr, 0), EISDIR);
}

KTEST(Priv, SuperuserRule)
{
	struct ucred *root = kt_cred(0), *user = kt_cred(1000), *ruid0 = kt_cred(0, 1000, 1000, 0);
	KT_EXPECT_EQ(priv_check_cred(root, PRIV_ROOT, 0), 0);
	KT_EXPECT_EQ(priv_check_cred(user, PRIV_ROOT, 0), EPERM);
	KT_EXPECT_EQ(priv_check_cred(ruid0, PRIV_ROOT, 0), EPERM);
	KT_EXPECT_EQ(priv_check_cred(ruid0, PRIV_ROOT, PRIV_RUID), 0);
	KT_EXPECT_EQ(suser_xxx(root, nullptr, 0), 0);
	KT_EXPECT_EQ(suser_xxx(nullptr, curthread->td_proc, 0), 0);
	KT_EXPECT_EQ(suser_xxx(nullptr, nullptr, 0), EPERM);

	// Switched off, uid 0 has no privilege: not in the kernel, not through
	// the calls.
	KT_ASSERT_EQ(sysctl_set("security.bsd.suser_enabled", 0), 0);
	KT_EXPECT_EQ(priv_check_cred(root, PRIV_ROOT, 0), EPERM);
	KT_EXPECT_EQ(suser(curthread), EPERM);
	register_t args[1] = {5}, rv[2];
	KT_EXPECT_EQ(syscall_enter(SYS_setuid, args, 1, rv), EPERM);
	// Still allowed: what needs no privilege.
	args[0] = 0;
	KT_EXPECT_EQ(syscall_enter(SYS_setuid, args, 1, rv), 0);
	suser_enabled = 1;
	KT_EXPECT_EQ(suser(curthread), 0);
	crfree(root);
	crfree(user);
	crfree(ruid0);
}

KTEST(Priv, JailedRootKeepsOnlyTheJailList)
{
	struct ucred *j = jailed_cred(0);
	static const struct {
		int priv;
		int error;
	} cases[] = {
		{PRIV_ROOT, EPERM}, {PRIV_CRED_SETUID, 0}, {PRIV_CRED_SETRESGID, 0}, {PRIV_SEEOTHERUIDS, 0},
		{PRIV_JAIL_ATTACH, EPERM}, {PRIV_KLD_LOAD, EPERM}, {PRIV_KLD_UNLOAD, EPERM}, {PRIV_PROC_SETLOGIN, 0},
		{PRIV_SIGNAL_DIFFCRED, 0}, {PRIV_NETINET_RESERVEDPORT, 0}, {PRIV_NET_CONTROL, 0}, {PRIV_NETINET_RAW, EPERM},
		{PRIV_NET_RAW, EPERM}, {339, EPERM}, {61, EPERM}, {0, EPERM},
	};
	for (auto &c : cases) {
		int got = priv_check_cred(j, c.priv, PRIV_ALLOWJAIL);
		if (got != c.error)
			printf("    privilege %d\n", c.priv);
		KT_EXPECT_EQ(got, c.error);
	}
	// Two switches widen the list.
	jail_allow_raw_sockets = 1;
	jail_chflags_allowed = 1;
	KT_EXPECT_EQ(priv_check_cred(j, PRIV_NETINET_RAW, 0), 0);
	KT_EXPECT_EQ(priv_check_cred(j, 339, 0), 0);
	jail_allow_raw_sockets = 0;
	jail_chflags_allowed = 0;
	// The list only limits: a jailed ordinary user gets nothing from it.
	struct ucred *ju = jailed_cred(1000);
	KT_EXPECT_EQ(priv_check_cred(ju, PRIV_CRED_SETUID, 0), EPERM);

	// A copy stays in the jail and holds it.
	struct ucred *copy = crdup(j);
	KT_EXPECT_TRUE(copy->cr_prison == j->cr_prison);
	KT_EXPECT_EQ(j->cr_prison->pr_ref, 2);
	KT_EXPECT_EQ(prisoncount, 2);
	{
		kt_as_cred as(crhold(j));
		KT_EXPECT_EQ(sysctl_get("security.jail.jailed"), 1);
		KT_EXPECT_EQ(suser(curthread), EPERM);
	}
	crfree(j);
	KT_EXPECT_EQ(prisoncount, 2);
	crfree(copy);
	crfree(ju);
	KT_EXPECT_EQ(prisoncount, 0);
}

KTEST(Priv, JailIdsRoundRobin)
{
	struct prison *a, *b, *c;
	KT_ASSERT_EQ(prison_create("/", "a", 0, &a), 0);
	KT_ASSERT_EQ(prison_create("/", "b", 0, &b), 0);
	KT_EXPECT_EQ(b->pr_id, a->pr_id + 1);
	// After the last id the lowest free one from 1 upwards.
	lastprid = JAIL_MAXID;
	KT_ASSERT_EQ(prison_create("/", "c", 0, &c), 0);
	KT_EXPECT_EQ(c->pr_id, 3);
	KT_EXPECT_EQ(lastprid, 3);
	prison_free(a);
	prison_free(b);
	prison_free(c);
	KT_EXPECT_EQ(prisoncount, 0);
}

KTEST(Priv, SecureLevels)
{
	struct ucred *root = kt_cred(0), *j = jailed_cred(0);
	KT_EXPECT_EQ(securelevel_gt(root, -1), 0);
	KT_EXPECT_EQ(securelevel_ge(root, -1), EPERM);
	// The jail's level raises its members' level.
	j->cr_prison->pr_securelevel = 3;
	KT_EXPECT_EQ(securelevel_gt(j, 2), EPERM);
	KT_EXPECT_EQ(securelevel_gt(j, 3), 0);
	KT_EXPECT_EQ(securelevel_ge(j, 3), EPERM);
	KT_EXPECT_EQ(securelevel_gt(root, 2), 0);

	// Levels only rise; the same level may be set again.
	KT_EXPECT_EQ(sysctl_set("kern.securelevel", 1), 0);
	KT_EXPECT_EQ(sysctl_set("kern.securelevel", 1), 0);
	KT_EXPECT_EQ(sysctl_set("kern.securelevel", 0), EPERM);
	KT_EXPECT_EQ(securelevel, 1);
	{
		// A jailed caller sees and raises its own jail's level.
		kt_as_cred as(crhold(j));
		KT_EXPECT_EQ(sysctl_get("kern.securelevel"), 3);
		KT_EXPECT_EQ(sysctl_set("kern.securelevel", 2), EPERM);
		KT_EXPECT_EQ(sysctl_set("kern.securelevel", 4), 0);
		KT_EXPECT_EQ(j->cr_prison->pr_securelevel, 4);
		KT_EXPECT_EQ(securelevel, 1);
	}
	// A global level above the jail's is never lowered by it.
	KT_EXPECT_EQ(sysctl_set("kern.securelevel", 5), 0);
	KT_EXPECT_EQ(securelevel_gt(j, 4), EPERM);
	// Secure sysctl nodes and the clock follow the level.
	KT_EXPECT_EQ(sysctl_set("kern.msgbuf_clear", 1), EPERM);
	securelevel = -1;
	KT_EXPECT_EQ(sysctl_set("kern.msgbuf_clear", 1), 0);
	crfree(root);
	crfree(j);
}

KTEST(Priv, Signalling)
{
	struct session other = {};
	struct {
		uid_t sr, se;            // sender
		uid_t tr, te, ts;        // target
		int tflags;
		bool same_session;
		int sig;
		int conservative;
		int error;
	} cases[] = {
		// One's own set-id process: only the listed signals.
		{1000, 1000, 1000, 0, 0, P_SUGID, false, SIGTERM, 1, 0},
		{1000, 1000, 1000, 0, 0, P_SUGID, false, SIGSEGV, 1, EPERM},
		{1000, 1000, 1000, 0, 0, P_SUGID, false, 33, 1, EPERM},
		{1000, 1000, 1000, 0, 0, P_SUGID, false, SIGSEGV, 0, 0},
		{1000, 1000, 1000, 0, 0, 0, false, SIGSEGV, 1, 0},
		// Matching one of real or effective against real or saved.
		{1000, 1000, 2000, 2000, 2000, 0, false, SIGTERM, 1, EPERM},
		{1000, 2000, 3000, 3000, 2000, 0, false, SIGTERM, 1, 0},
		{3000, 1000, 3000, 2000, 2000, 0, false, SIGTERM, 1, 0},
		{0, 0, 2000, 2000, 2000, P_SUGID, false, SIGSEGV, 1, 0},
		// SIGCONT within a session, whoever owns the target.
		{1000, 1000, 2000, 2000, 2000, 0, true, SIGCONT, 1, 0},
		{1000, 1000, 2000, 2000, 2000, 0, false, SIGCONT, 1, EPERM},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		auto &c = cases[i];
		conservative_signals = c.conservative;
		kt_as_cred as(kt_cred(c.sr, c.se, c.se, 0));
		target t(kt_cred(c.tr, c.te, c.ts, 0), c.same_session ? my_session() : &other, c.tflags);
		int got = p_cansignal(curthread, t.p, c.sig);
		if (got != c.error)
			printf("    case %zu\n", i);
		KT_EXPECT_EQ(got, c.error);
	}
	conservative_signals = 1;
	// One's own process, always.
	kt_as_cred as(kt_cred(1000));
	PROC_LOCK(curthread->td_proc);
	KT_EXPECT_EQ(p_cansignal(curthread, curthread->td_proc, SIGSEGV), 0);
	PROC_UNLOCK(curthread->td_proc);
}

KTEST(Priv, SeeingSchedulingWaiting)
{
	struct session other = {};
	kt_as_cred as(kt_cred(1000, 1000, 1000, 10));
	{
		target t(kt_cred(2000, 2000, 2000, 20), &other);
		KT_EXPECT_EQ(p_cansee(curthread, t.p), 0);
		KT_EXPECT_EQ(p_cansched(curthread, t.p), EPERM);
		KT_EXPECT_EQ(p_canwait(curthread, t.p), 0);
		see_other_uids = 0;
		KT_EXPECT_EQ(p_cansee(curthread, t.p), ESRCH);
		KT_EXPECT_EQ(p_cansched(curthread, t.p), ESRCH);
		see_other_uids = 1;
		see_other_gids = 0;
		KT_EXPECT_EQ(p_cansee(curthread, t.p), ESRCH);
		t.p->p_ucred->cr_groups[1] = 10;
		t.p->p_ucred->cr_ngroups = 2;
		KT_EXPECT_EQ(p_cansee(curthread, t.p), 0);
		see_other_gids = 1;
	}
	{
		target t(kt_cred(1000, 3000, 3000, 20), &other);
		KT_EXPECT_EQ(p_cansched(curthread, t.p), 0);
	}
	{
		// A jailed caller sees nothing outside its jail, and cannot wait
		// for it either.
		kt_as_cred jail(jailed_cred(1000));
		target t(kt_cred(1000), &other);
		KT_EXPECT_EQ(p_cansee(curthread, t.p), ESRCH);
		KT_EXPECT_EQ(p_canwait(curthread, t.p), ESRCH);
		KT_EXPECT_EQ(p_cansignal(curthread, t.p, SIGTERM), ESRCH);
	}
	// Root sees past the switch.
	kt_as_cred root(kt_cred(0));
	see_other_uids = 0;
	target t(kt_cred(2000), &other);
	KT_EXPECT_EQ(p_cansee(curthread, t.p), 0);
	see_other_uids = 1;
}

// FIPS mode refuses debugging to everyone, a process itself included.
// (The rest of the right to debug is usr/tests/procdebug's.)
KTEST(Priv, Debugging)
{
	// The test's process as if it ran a program of its own.
	struct proc *p = curthread->td_proc;
	struct hosted_image *img = hosted_file_image(0, 0);
	PROC_LOCK(p);
	p->p_image = img;
	KT_EXPECT_EQ(p_candebug(curthread, p), 0);
	fips_level = 1;
	KT_EXPECT_EQ(p_candebug(curthread, p), EPERM);
	fips_level = -2;
	p->p_image = nullptr;
	PROC_UNLOCK(p);
	hosted_image_drop(img);

	// A kernel process has no executable to debug, not even for itself.
	PROC_LOCK(p);
	KT_EXPECT_EQ(p_candebug(curthread, p), EPERM);
	PROC_UNLOCK(p);
}
