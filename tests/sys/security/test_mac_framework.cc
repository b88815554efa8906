// The MAC framework with small policies registered by the tests: error
// composition, registration rules, the switches, label text, and the label
// and set-id system calls driven through the real system-call entry.
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/mac.h"
#include "sys/imgact.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pipe.h"
#include "sys/socketvar.h"
#include "sys/vnode.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/syscall.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// Two plain policies whose answers a test sets, and what they were asked.
struct answers {
	// Tests assign the whole struct with a brace list, so the order of the fields matters: {EPERM,
	// 0, 1, 0, 0} refuses setuid, zeroes both counts and leaves a non-zero grant, which gives no
	// privilege.
	int setuid_error;
	int setuid_asked;
	int grant;              // priv_grant: 0 grants
	int priv_asked;
	int syscall_result;
};
// Shared by the hooks below and the tests. The values outlast a test, so a test sets what it
// relies on before it calls in.
answers ans_a, ans_b;

int a_setuid(struct ucred *, uid_t)
{
	ans_a.setuid_asked++;
	return ans_a.setuid_error;
}
int b_setuid(struct ucred *, uid_t)
{
	ans_b.setuid_asked++;
	return ans_b.setuid_error;
}
// Answers the same for whatever privilege is asked about, since both arguments are ignored; only
// the answer and the count matter here.
int a_grant(struct ucred *, int)
{
	ans_a.priv_asked++;
	return ans_a.grant;
}
// Adding the call number shows that the argument reached the policy: a result of 30 and call 5
// give 35.
int a_syscall(struct thread *, int call, uvaddr_t) { return ans_a.syscall_result + call; }

// Slots left null by the zeroed struct mean the policy has no say there. This one fills three;
// ops_b fills only the setuid check, so ans_b.grant and ans_b.syscall_result are not read by a
// hook.
struct mac_policy_ops ops_a = [] {
	struct mac_policy_ops o = {};
	o.check_proc_setuid = a_setuid;
	o.priv_grant = a_grant;
	o.policy_syscall = a_syscall;
	return o;
}();
struct mac_policy_ops ops_b = [] {
	struct mac_policy_ops o = {};
	o.check_proc_setuid = b_setuid;
	return o;
}();

// MAC_POLICY_UNLOADOK is what lets a test take the policy off again. The null after the flags is
// the slot pointer: this policy asks for no label slot.
struct mac_policy_conf conf_a = {"pa", "policy a", &ops_a, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
struct mac_policy_conf conf_b = {"pb", "policy b", &ops_b, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

int load(struct mac_policy_conf *c) { return mac_policy_modevent(nullptr, MOD_LOAD, c); }
int unload(struct mac_policy_conf *c) { return mac_policy_modevent(nullptr, MOD_UNLOAD, c); }

// A labelling policy: element "tp" holds a number in its slot of cred
// labels; element "dup" is claimed by both tp and tq.
int tp_slot = -1, tq_slot = -1;
int tp_relabel_error;
// Adds one to claimed for an element it knows and leaves the count alone otherwise, so the caller
// can tell nobody, one claimant and several apart. "dup" is claimed without writing text. A full
// sbuf makes sbuf_printf return -1, reported as ENOMEM.
int tp_ext(struct label *l, char *name, struct sbuf *sb, int *claimed)
{
	if (strcmp(name, "dup") == 0) {
		(*claimed)++;
		return 0;
	}
	if (strcmp(name, "tp") != 0)
		return 0;
	(*claimed)++;
	return sbuf_printf(sb, "%ld", l->slots[tp_slot].num) == -1 ? ENOMEM : 0;
}
// Claims before it judges the value, so "bad" comes back as the policy's own EACCES and not as an
// unknown element. That return also comes before the slot is written, so a refused value leaves
// the slot as it was.
int tp_int(struct label *l, char *name, char *value, int *claimed)
{
	if (strcmp(name, "dup") == 0) {
		(*claimed)++;
		return 0;
	}
	if (strcmp(name, "tp") != 0)
		return 0;
	(*claimed)++;
	if (strcmp(value, "bad") == 0)
		return EACCES;
	// An empty value skips the loop and counts as 0, which is why "tp/" is accepted. Characters
	// are not checked to be digits, so tests pass digits, nothing or "bad".
	long v = 0;
	for (const char *c = value; *c != '\0'; c++)
		v = v * 10 + (*c - '0');
	// From an empty slot, "tp/1,tp/2" gives 0 * 1000 + 1 = 1 and then 1 * 1000 + 2 = 1002; the
	// reverse order would give 2001.
	l->slots[tp_slot].num = l->slots[tp_slot].num * 1000 + v;   // keeps the order of repeats
	return 0;
}
void tp_copy(struct label *src, struct label *dst) { dst->slots[tp_slot].num = src->slots[tp_slot].num; }
// Overwrites the number in the credential's label and does not add to it, so after a relabel the
// slot equals that of the new label.
void tp_relabel(struct ucred *cred, struct label *nl) { cred->cr_label->slots[tp_slot].num = nl->slots[tp_slot].num; }
int tp_check_relabel(struct ucred *, struct label *) { return tp_relabel_error; }
// Claims "dup" and nothing else, so loading it beside tp brings the claim count for that element
// to two.
int tq_ext(struct label *, char *name, struct sbuf *, int *claimed)
{
	if (strcmp(name, "dup") == 0)
		(*claimed)++;
	return 0;
}

struct mac_policy_ops ops_tp = [] {
	struct mac_policy_ops o = {};
	o.externalize_cred_label = tp_ext;
	o.internalize_cred_label = tp_int;
	o.copy_cred_label = tp_copy;
	o.relabel_cred = tp_relabel;
	o.check_cred_relabel = tp_check_relabel;
	return o;
}();
struct mac_policy_ops ops_tq = [] {
	struct mac_policy_ops o = {};
	o.externalize_cred_label = tq_ext;
	return o;
}();
struct mac_policy_conf conf_tp = {"tp", "labelling policy", &ops_tp, MAC_POLICY_UNLOADOK, &tp_slot, 0, {}};
struct mac_policy_conf conf_tq = {"tq", "second claimant", &ops_tq, MAC_POLICY_UNLOADOK, &tq_slot, 0, {}};

// Externalizes the current credential's label for elements.
int ext(const char *elements, char *out, size_t outlen)
{
	// The text goes in as a writable private copy, so string literals are never handed to the
	// parser. strlcpy cuts at 63 characters, so longer element lists would be shortened silently.
	char list[64];
	strlcpy(list, elements, sizeof(list));
	return mac_externalize_cred_label(curthread->td_ucred->cr_label, list, out, outlen);
}

int intl(struct label *l, const char *text)
{
	char copy[64];
	strlcpy(copy, text, sizeof(copy));
	return mac_internalize_cred_label(l, copy);
}

} // namespace

// Both policies refuse with different errors and one errno must come out. The pairs given in both
// orders separate the two rules: EACCES beats EPERM whichever policy says it, while EBUSY and
// EEXIST rank alike, so the answer of conf_a, asked last, stands.
KTEST(mac_framework, errors_compose_by_rank_then_by_the_last_asked)
{
	KT_ASSERT_EQ(load(&conf_a), 0);
	KT_ASSERT_EQ(load(&conf_b), 0);   // newer: asked first
	struct {
		int a, b, expect;
	} cases[] = {
		{EACCES, EPERM, EACCES}, {EPERM, EACCES, EACCES}, {EBUSY, EEXIST, EBUSY}, {EEXIST, EBUSY, EEXIST},
		{0, EPERM, EPERM}, {EINVAL, EDEADLK, EDEADLK}, {ENOENT, ESRCH, ESRCH}, {0, 0, 0},
	};
	// The target is the id the process already has, which needs no privilege, so the result comes
	// from the two setuid checks alone. The {0, 0} case succeeds although grant is non-zero.
	kt_as_cred as(1000);
	for (const auto &c : cases) {
		// Renewed for each case so that the counts start at zero and can be compared with exactly
		// one.
		ans_a = {c.a, 0, 1, 0, 0};
		ans_b = {c.b, 0, 1, 0, 0};
		KT_EXPECT_EQ(kt_sc(SYS_setuid, {1000}), c.expect);
		KT_EXPECT_EQ(ans_a.setuid_asked, 1);   // every policy is asked
		KT_EXPECT_EQ(ans_b.setuid_asked, 1);
	}
	KT_EXPECT_EQ(curthread->td_proc->p_ucred->cr_uid, 1000u);
	KT_EXPECT_EQ(unload(&conf_b), 0);
	KT_EXPECT_EQ(unload(&conf_a), 0);
}

// The process starts as uid 0, so the first EPERM comes from the policy and not from missing
// privilege.
KTEST(mac_framework, a_refused_setuid_keeps_the_ids_and_the_switch_skips_the_policies)
{
	KT_ASSERT_EQ(load(&conf_a), 0);
	ans_a = {EPERM, 0, 1, 0, 0};
	KT_EXPECT_EQ(kt_sc(SYS_setuid, {5}), EPERM);
	KT_EXPECT_EQ(curthread->td_proc->p_ucred->cr_uid, 0u);
	mac_enforce_suid = 0;
	KT_EXPECT_EQ(kt_sc(SYS_setuid, {5}), 0);
	// Still one, from the refused call: with the switch off the policy was not asked, although it
	// would still have answered EPERM.
	KT_EXPECT_EQ(ans_a.setuid_asked, 1);
	KT_EXPECT_EQ(curthread->td_proc->p_ucred->cr_uid, 5u);
	// The switch is global, so it goes back on before the test ends.
	mac_enforce_suid = 1;
	KT_EXPECT_EQ(unload(&conf_a), 0);
}

KTEST(mac_framework, a_grant_needs_one_granting_policy)
{
	KT_EXPECT_EQ(mac_priv_grant(curthread->td_ucred, PRIV_CRED_SETUID), EPERM);   // none fills the slot
	// The two questions have opposite defaults: with nobody answering, a check passes because
	// nobody objects, while a grant fails because nobody vouches.
	KT_EXPECT_EQ(mac_priv_check(curthread->td_ucred, PRIV_CRED_SETUID), 0);
	kt_as_cred as(1000);
	KT_EXPECT_EQ(kt_sc(SYS_setuid, {7}), EPERM);
	KT_ASSERT_EQ(load(&conf_a), 0);
	KT_ASSERT_EQ(load(&conf_b), 0);
	ans_a = {0, 0, EPERM, 0, 0};
	// The zero in grant has no effect, because ops_b leaves priv_grant null. A policy without the
	// slot does not count as granting, so the next call still fails.
	ans_b = {0, 0, 0, 0, 0};
	KT_EXPECT_EQ(kt_sc(SYS_setuid, {7}), EPERM);
	// A lower bound, not an exact count, so the test does not depend on how many privileges one
	// setuid asks about.
	KT_EXPECT_GE(ans_a.priv_asked, 1);
	ans_a.grant = 0;
	KT_EXPECT_EQ(kt_sc(SYS_setuid, {7}), 0);
	KT_EXPECT_EQ(curthread->td_proc->p_ucred->cr_uid, 7u);
	KT_EXPECT_EQ(unload(&conf_b), 0);
	KT_EXPECT_EQ(unload(&conf_a), 0);
}

KTEST(mac_framework, registration_rules)
{
	// A start-up-only policy after start-up.
	static struct mac_policy_ops none = {};
	// Static because the framework links the conf itself into its lists, so it must outlive the
	// call that registers it.
	static struct mac_policy_conf early = {"early", "start-up only", &none, MAC_POLICY_NOTLATE, nullptr, 0, {}};
	// The flag allows loading only while mac_late is 0; it is already set here, so the load is
	// refused and the registered flag stays clear.
	KT_EXPECT_EQ(load(&early), EBUSY);
	KT_EXPECT_EQ(early.runtime_flags & MAC_POLICY_REGISTERED, 0u);
	KT_EXPECT_EQ(unload(&early), 0);   // never registered: silent
	// The same name twice on one list.
	KT_ASSERT_EQ(load(&conf_a), 0);
	// A different object with different ops: the clash is found by the name, not by the address of
	// the conf.
	static struct mac_policy_conf again = {"pa", "another pa", &none, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
	KT_EXPECT_EQ(load(&again), EEXIST);
	KT_EXPECT_EQ(unload(&conf_a), 0);
	// The same name once on each list.
	mac_late = 0;
	// Loaded while mac_late is 0, so it lands on the static list. Its name does not block conf_a
	// below, since names are compared within one list only.
	static struct mac_policy_conf fixed = {"pa", "static pa", &none, 0, nullptr, 0, {}};
	KT_EXPECT_EQ(load(&fixed), 0);
	mac_late = 1;
	KT_EXPECT_EQ(LIST_FIRST(&mac_static_policy_list), &fixed);
	KT_EXPECT_EQ(load(&conf_a), 0);
	// Without MAC_POLICY_UNLOADOK in its flags the unload is refused, and the policy must stay
	// registered.
	KT_EXPECT_EQ(unload(&fixed), EBUSY);   // not unloadable
	KT_EXPECT_TRUE(fixed.runtime_flags & MAC_POLICY_REGISTERED);
	// The framework will not unlink this one, and it would otherwise remain at the head of the
	// static list.
	LIST_REMOVE(&fixed, list);             // the test takes it back off
	KT_EXPECT_EQ(unload(&conf_a), 0);
	// Other events.
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, 7, &conf_a), EOPNOTSUPP);
}

namespace {

// Lives on the test's stack and is shared with the unloading thread. Its address is also the
// channel the test sleeps on.
struct unloading {
	int error;
	int done;
};

// Runs in its own thread because the unload is expected to block. The error is stored before done
// is set, and done before the wakeup, so a test that sees done can read a valid error.
void unload_b(void *arg)
{
	auto *u = static_cast<unloading *>(arg);
	u->error = unload(&conf_b);
	u->done = 1;
	wakeup(u);
	kthread_exit(0);
}

} // namespace

KTEST(mac_framework, walkers_of_the_dynamic_list)
{
	KT_ASSERT_TRUE(LIST_EMPTY(&mac_policy_list));
	// Nothing loaded late: nothing to walk, nothing counted.
	KT_EXPECT_EQ(mac_policy_list_conditional_busy(), 0);
	// A zero return means no reference was taken, so no mac_policy_list_unbusy is owed. Only a
	// return of 1 must be paired with one.
	KT_EXPECT_EQ(mac_policy_count, 0);
	// A refused load leaves the loaded one's walkers counted, no more.
	KT_ASSERT_EQ(load(&conf_a), 0);
	static struct mac_policy_ops none = {};
	static struct mac_policy_conf again = {"pa", "another pa", &none, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
	KT_EXPECT_EQ(load(&again), EEXIST);
	// One busy call gives a count of exactly one, so the failed load just before left no reference
	// behind. A stray one would make later unloads wait.
	KT_EXPECT_EQ(mac_policy_list_conditional_busy(), 1);
	KT_EXPECT_EQ(mac_policy_count, 1);
	mac_policy_list_unbusy();
	KT_EXPECT_EQ(mac_policy_count, 0);
	KT_EXPECT_EQ(unload(&conf_a), 0);
	KT_EXPECT_EQ(mac_policy_list_conditional_busy(), 0);
	KT_EXPECT_EQ(load(&again), 0);   // refused once, then loads and unloads as any
	KT_EXPECT_EQ(unload(&again), 0);
	KT_EXPECT_EQ(mac_policy_list_conditional_busy(), 0);

	// An unload waits for the walker that is busy on the list.
	KT_ASSERT_EQ(load(&conf_b), 0);
	// The test itself plays the walker and holds the list busy until the unbusy below.
	KT_ASSERT_EQ(mac_policy_list_conditional_busy(), 1);
	unloading u = {};
	kt_spawn(unload_b, &u, curthread->td_priority, "macunload");
	kt_settle();
	// The unload must still be waiting, and the policy must still be registered while a walker
	// could be using it.
	KT_EXPECT_EQ(u.done, 0);
	KT_EXPECT_TRUE(conf_b.runtime_flags & MAC_POLICY_REGISTERED);
	mac_policy_list_unbusy();
	// Each sleep lasts one tick at most, so a wakeup sent before the test sleeps costs only a
	// tick. The bound of 100 turns a stuck unload into a failed check, not a hang.
	for (int i = 0; i < 100 && !u.done; i++)
		tsleep(&u, 0, "macunld", 1);
	KT_EXPECT_EQ(u.done, 1);
	KT_EXPECT_EQ(u.error, 0);
	KT_EXPECT_EQ(conf_b.runtime_flags & MAC_POLICY_REGISTERED, 0u);
	KT_EXPECT_EQ(mac_policy_list_conditional_busy(), 0);
}

KTEST(mac_framework, four_label_slots_over_the_systems_life)
{
	static int slots[5];
	static struct mac_policy_ops none = {};
	static struct mac_policy_conf c[5] = {
		{"s0", "s0", &none, MAC_POLICY_UNLOADOK, &slots[0], 0, {}},
		{"s1", "s1", &none, MAC_POLICY_UNLOADOK, &slots[1], 0, {}},
		{"s2", "s2", &none, MAC_POLICY_UNLOADOK, &slots[2], 0, {}},
		{"s3", "s3", &none, MAC_POLICY_UNLOADOK, &slots[3], 0, {}},
		{"s4", "s4", &none, MAC_POLICY_UNLOADOK, &slots[4], 0, {}},
	};
	// The built-in policies hold the lowest slots for good.
	int first = __builtin_ctz(mac_slot_offsets_free);
	// Set bits in the mask are free slots: with four slots and the lowest taken, 0b1110 gives
	// first 1 and left 3. That the two add up to MAC_MAX_SLOTS shows the free slots are one run at
	// the top.
	int left = __builtin_popcount(mac_slot_offsets_free);
	KT_EXPECT_EQ(first + left, MAC_MAX_SLOTS);
	KT_ASSERT_TRUE(left >= 1);
	for (int i = 0; i < left; i++) {
		KT_ASSERT_EQ(load(&c[i]), 0);
		// Slots are given out from the lowest free one upwards, in the order of loading.
		KT_EXPECT_EQ(slots[i], first + i);
	}
	// Frees a place on the list but no slot, so the load that follows still has none to take and
	// must fail without registering.
	KT_EXPECT_EQ(unload(&c[left - 1]), 0);
	KT_EXPECT_EQ(load(&c[4]), ENOMEM);   // an unloaded policy's slot is not given back
	KT_EXPECT_EQ(c[4].runtime_flags & MAC_POLICY_REGISTERED, 0u);
	// The last one loaded is already off, hence the bound of left - 1.
	for (int i = 0; i < left - 1; i++)
		KT_EXPECT_EQ(unload(&c[i]), 0);
}

KTEST(mac_framework, label_text_elements)
{
	KT_ASSERT_EQ(load(&conf_tp), 0);
	char out[64];
	// A leading "?" makes an element optional: unknown ones are skipped without a stray comma,
	// where a plain unknown one fails. A null text means the buffer is not compared after an
	// error.
	struct {
		const char *elements;
		int error;
		const char *text;
	} outs[] = {
		{"?zz", 0, ""},
		{"zz", EINVAL, nullptr},
		{"", EINVAL, nullptr},
		{"tp", 0, "tp/0"},
		{"tp,?zz,tp", 0, "tp/0,tp/0"},
		{"?zz,tp", 0, "tp/0"},
		{"?tp", 0, "tp/0"},
	};
	for (const auto &c : outs) {
		// Filled with a non-zero byte so that the empty result for "?zz" passes only if the call
		// really ends the string.
		memset(out, 'x', sizeof(out));
		KT_EXPECT_EQ(ext(c.elements, out, sizeof(out)), c.error);
		if (c.text != nullptr)
			KT_EXPECT_STREQ(out, c.text);
	}
	// Out of room: the framework's own append, or the policy's.
	KT_EXPECT_EQ(ext("tp", out, 3), EINVAL);
	// "tp/" and its terminator fill four bytes. With three the framework's own part does not fit,
	// giving EINVAL; with four that part fits but the policy's "0" does not, giving ENOMEM; five
	// hold it all.
	KT_EXPECT_EQ(ext("tp", out, 4), ENOMEM);
	KT_EXPECT_EQ(ext("tp", out, 5), 0);
	KT_EXPECT_STREQ(out, "tp/0");
	// Two claimants of one element.
	KT_ASSERT_EQ(load(&conf_tq), 0);
	// Both policies raise the claim count, and an element with two owners is refused although
	// neither policy returned an error.
	KT_EXPECT_EQ(ext("dup", out, sizeof(out)), EINVAL);
	KT_EXPECT_EQ(unload(&conf_tq), 0);

	struct label *l = mac_cred_label_alloc();
	// The value is what the slot holds afterwards, also on failure. Elements are applied from left
	// to right with no undoing: "tp/3," stores 3 before the empty element fails, while ",tp/3"
	// fails first and stores nothing.
	struct {
		const char *text;
		int error;
		long value;
	} ins[] = {
		{"", EINVAL, 0}, {"tp", EINVAL, 0}, {"tp/", 0, 0}, {"tp/7", 0, 7}, {"tp/1,tp/2", 0, 1002},
		{"zz/1", EINVAL, 0}, {"tp/bad", EACCES, 0}, {"tp/3,", EINVAL, 3}, {",tp/3", EINVAL, 0},
	};
	for (const auto &c : ins) {
		// tp_int builds on the old number, so a value left over from the case before would show up
		// multiplied by 1000.
		l->slots[tp_slot].num = 0;
		KT_EXPECT_EQ(intl(l, c.text), c.error);
		KT_EXPECT_EQ(l->slots[tp_slot].num, c.value);
	}
	mac_cred_label_free(l);
	KT_EXPECT_EQ(unload(&conf_tp), 0);
}

KTEST(mac_framework, the_process_label_through_the_system_calls)
{
	KT_ASSERT_EQ(load(&conf_tp), 0);
	uvaddr_t um = kt_umem(8), ub = kt_umem(64), big = kt_umem(MAC_MAX_LABEL_BUF_LEN + 1);
	// Places a struct mac at um that points to buf, and the text with its terminator in buf. A get
	// call reads the element list from that buffer and writes its answer over it, so each request
	// has to be set up afresh.
	auto request = [&](uvaddr_t buf, uint32_t len, const char *text) {
		struct mac m = {len, buf};
		KT_ASSERT_EQ(copyout(&m, um, sizeof(m)), 0);
		KT_ASSERT_EQ(copyout(text, buf, strlen(text) + 1), 0);
	};
	char got[64];
	request(ub, 64, "tp/42");
	KT_EXPECT_EQ(kt_sc(SYS___mac_set_proc, {(register_t)um}), 0);
	// Exactly 42 also shows that the text was parsed into a label whose slot started at 0, as
	// tp_int would otherwise have added a multiple of 1000.
	KT_EXPECT_EQ(curthread->td_ucred->cr_label->slots[tp_slot].num, 42);
	request(ub, 64, "tp");
	KT_EXPECT_EQ(kt_sc(SYS___mac_get_proc, {(register_t)um}), 0);
	KT_ASSERT_EQ(copyin(ub, got, 8), 0);
	KT_EXPECT_STREQ(got, "tp/42");
	// The label follows the credential copies a fork makes.
	struct ucred *copy = crdup(curthread->td_ucred);
	// The number arrives through tp_copy; the copy has a label of its own, released with it by
	// crfree.
	KT_EXPECT_EQ(copy->cr_label->slots[tp_slot].num, 42);
	crfree(copy);
	// A refused relabel keeps the credential; so does text no policy takes.
	struct ucred *before = curthread->td_proc->p_ucred;
	tp_relabel_error = EPERM;
	request(ub, 64, "tp/9");
	KT_EXPECT_EQ(kt_sc(SYS___mac_set_proc, {(register_t)um}), EPERM);
	// Cleared so that the next failure can come only from the unknown element.
	tp_relabel_error = 0;
	request(ub, 64, "zz/9");
	KT_EXPECT_EQ(kt_sc(SYS___mac_set_proc, {(register_t)um}), EINVAL);
	// Compares pointers, not contents: a failed call must leave the very same credential in place,
	// not an equal replacement.
	KT_EXPECT_EQ(curthread->td_proc->p_ucred, before);
	KT_EXPECT_EQ(before->cr_label->slots[tp_slot].num, 42);
	// Another process's label by its id, and the request's bound.
	request(ub, 64, "tp");
	// Process 1 was never relabelled, so it shows 0 and not the caller's 42. The five bytes copied
	// back are "tp/0" and its terminator.
	KT_EXPECT_EQ(kt_sc(SYS___mac_get_pid, {1, (register_t)um}), 0);
	KT_ASSERT_EQ(copyin(ub, got, 5), 0);
	KT_EXPECT_STREQ(got, "tp/0");
	request(big, MAC_MAX_LABEL_BUF_LEN, "tp");
	KT_EXPECT_EQ(kt_sc(SYS___mac_get_proc, {(register_t)um}), 0);
	// The limit applies to the length given in the request, not to the text, which is the same
	// short "tp" both times. The maximum itself is accepted and one more is refused.
	request(big, MAC_MAX_LABEL_BUF_LEN + 1, "tp");
	KT_EXPECT_EQ(kt_sc(SYS___mac_get_proc, {(register_t)um}), EINVAL);
	KT_EXPECT_EQ(unload(&conf_tp), 0);
}

KTEST(mac_framework, the_policy_call_goes_to_the_policy_named)
{
	uvaddr_t name = kt_umem(64);
	// Three bytes: the two letters and the terminator that ends the name.
	KT_ASSERT_EQ(copyout("pa", name, 3), 0);
	KT_EXPECT_EQ(kt_sc(SYS_mac_syscall, {(register_t)name, 1, 0}), ENOSYS);
	KT_ASSERT_EQ(load(&conf_b), 0);        // no system-call slot: passed over
	KT_ASSERT_EQ(copyout("pb", name, 3), 0);
	// The name matches a loaded policy here, yet the result is the same as for an unknown name.
	KT_EXPECT_EQ(kt_sc(SYS_mac_syscall, {(register_t)name, 1, 0}), ENOSYS);
	KT_ASSERT_EQ(load(&conf_a), 0);
	ans_a.syscall_result = 30;
	KT_ASSERT_EQ(copyout("pa", name, 3), 0);
	// The policy's return value becomes the result of the system call: 30 + 5.
	KT_EXPECT_EQ(kt_sc(SYS_mac_syscall, {(register_t)name, 5, 0}), 35);
	char longname[33];
	// Makes 32 characters plus a terminator, 33 bytes in all. That is refused for its length,
	// before the question of a matching policy matters.
	memset(longname, 'p', 32);
	longname[32] = '\0';
	KT_ASSERT_EQ(copyout(longname, name, 33), 0);
	KT_EXPECT_EQ(kt_sc(SYS_mac_syscall, {(register_t)name, 5, 0}), ENAMETOOLONG);
	KT_EXPECT_EQ(unload(&conf_a), 0);
	KT_EXPECT_EQ(unload(&conf_b), 0);
}

KTEST(mac_framework, labels_go_back_to_the_zone)
{
	int before = mac_labelzone_used();
	// Repeated so that even one label lost per round would leave the count 200 too high.
	// Credentials are included because they carry a label too.
	for (int i = 0; i < 200; i++) {
		crfree(crget());
		struct label *l = mac_vnode_label_alloc();
		mac_vnode_label_free(l);
	}
	struct label *l = mac_pipe_label_alloc();
	KT_EXPECT_TRUE(l->flags & MAC_LABEL_INITIALIZED);
	mac_pipe_label_free(l);
	KT_EXPECT_EQ(mac_labelzone_used(), before);
	// Zero means no objection, so it never hides an error from the other side.
	KT_EXPECT_EQ(mac_error_select(EBUSY, 0), EBUSY);
	KT_EXPECT_EQ(mac_labelmbufs, 0);
}

namespace {

// A policy that counts what it is asked and refuses with `refuse`.
int asked, refuse;
int c_open(struct ucred *, struct vnode *, struct label *, int)
{
	asked++;
	return refuse;
}
int c_exec(struct ucred *, struct vnode *, struct label *, struct image_params *, struct label *)
{
	asked++;
	return refuse;
}
// Starts at an address no label can have, so finding null later proves that the hook ran and was
// given null.
struct label *acct_label_seen = (struct label *)1;
int c_acct(struct ucred *, struct vnode *, struct label *l)
{
	asked++;
	acct_label_seen = l;
	return refuse;
}
// Returns EACCES, so the ENOMEM the test sees must have been chosen by the framework.
int c_peer(struct label *, int) { return EACCES; }
int c_pipe_read(struct ucred *, struct pipepair *, struct label *)
{
	asked++;
	return refuse;
}
// Never refuses, so a relabel that fails with asked still 0 was stopped before the policies were
// reached.
int c_relabel(struct ucred *, struct vnode *, struct label *, struct label *)
{
	asked++;
	return 0;
}
// Each of the two hooks clears a different bit, so the result shows whether both ran: 7 loses 2
// and 4 and ends as 1, in either order.
void c_downgrade(struct ucred *, struct vnode *, struct label *, int *prot) { *prot &= ~2; }
void c_downgrade2(struct ucred *, struct vnode *, struct label *, int *prot) { *prot &= ~4; }

struct mac_policy_ops counting_ops = [] {
	struct mac_policy_ops o = {};
	o.check_vnode_open = c_open;
	o.check_vnode_exec = c_exec;
	o.check_system_acct = c_acct;
	o.check_pipe_read = c_pipe_read;
	o.check_vnode_relabel = c_relabel;
	o.check_vnode_mmap_downgrade = c_downgrade;
	return o;
}();
struct mac_policy_ops second_ops = [] {
	struct mac_policy_ops o = {};
	o.check_vnode_mmap_downgrade = c_downgrade2;
	return o;
}();
struct mac_policy_conf counting = {"count", "counting policy", &counting_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
struct mac_policy_conf second = {"second", "second policy", &second_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

} // namespace

KTEST(mac_framework, each_check_asks_only_while_its_switches_are_on)
{
	KT_ASSERT_EQ(load(&counting), 0);
	static struct vnode vn;
	vn.v_label = mac_vnode_label_alloc();
	struct ucred *cred = curthread->td_ucred;
	static struct image_params img;
	static struct vattr img_attr;
	img.attr = &img_attr;
	refuse = EACCES;
	// Opening is governed by the file-system switch alone. Executing is checked while either
	// switch is on, and only {0, 0} silences it.
	struct {
		int fs, process;
		int open_error, exec_error;
	} cases[] = {
		{1, 1, EACCES, EACCES}, {0, 1, 0, EACCES}, {1, 0, EACCES, EACCES}, {0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		mac_enforce_fs = c.fs;
		mac_enforce_process = c.process;
		asked = 0;
		KT_EXPECT_EQ(mac_check_vnode_open(cred, &vn, VREAD), c.open_error);
		KT_EXPECT_EQ(mac_check_vnode_exec(cred, &vn, &img), c.exec_error);
		// As refuse is non-zero, an asked policy always shows as an error, so the number of errors
		// must equal the number of questions: {0, 1} gives one.
		KT_EXPECT_EQ(asked, (c.open_error != 0) + (c.exec_error != 0));
	}
	mac_enforce_fs = mac_enforce_process = 1;
	// Accounting switched off passes no vnode and no label.
	KT_EXPECT_EQ(mac_check_system_acct(cred, nullptr), EACCES);
	KT_EXPECT_EQ(acct_label_seen, nullptr);
	// The downgrade narrows a copy; every policy may clear bits.
	int prot = 7;
	mac_enforce_vm = 0;
	mac_check_vnode_mmap_downgrade(cred, &vn, &prot);
	// With the switch off the policy is skipped and no bit is lost.
	KT_EXPECT_EQ(prot, 7);
	mac_enforce_vm = 1;
	KT_ASSERT_EQ(load(&second), 0);
	mac_check_vnode_mmap_downgrade(cred, &vn, &prot);
	KT_EXPECT_EQ(prot, 1);
	KT_EXPECT_EQ(unload(&second), 0);
	// A relabel: no mount, a single-label mount.
	asked = 0;
	KT_EXPECT_EQ(vn_setlabel(&vn, vn.v_label, cred), EBADF);
	// Zeroed, so it carries no flag for a label on each file, and the relabel is turned down as
	// unsupported.
	static struct mount mnt;
	vn.v_mount = &mnt;
	KT_EXPECT_EQ(vn_setlabel(&vn, vn.v_label, cred), EOPNOTSUPP);
	// Both refusals came from the framework itself, before c_relabel was asked.
	KT_EXPECT_EQ(asked, 0);
	vn.v_mount = nullptr;
	mac_vnode_label_free(vn.v_label);
	KT_EXPECT_EQ(unload(&counting), 0);
}

KTEST(mac_framework, a_refused_peer_label_fails_the_socket_with_enomem)
{
	static struct mac_policy_ops ops = {};
	ops.init_socket_peer_label = c_peer;
	static struct mac_policy_conf peer = {"peer", "peer refuser", &ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};
	// Taken before any socket label exists, so the later comparison covers the successful round
	// and the failed one together.
	int used = mac_labelzone_used();
	static struct socket so;
	KT_EXPECT_EQ(mac_init_socket(&so, M_WAITOK), 0);
	mac_destroy_socket(&so);
	KT_ASSERT_EQ(load(&peer), 0);
	KT_EXPECT_EQ(mac_init_socket(&so, M_WAITOK), ENOMEM);
	// A failure on the peer label must also undo the socket's own label: both pointers end null
	// and the zone's count is back at the start.
	KT_EXPECT_EQ(so.so_label, nullptr);
	KT_EXPECT_EQ(so.so_peerlabel, nullptr);
	KT_EXPECT_EQ(mac_labelzone_used(), used);
	// Through the socket call: no socket, no descriptor.
	register_t fd = -1;
	// The caller of socket sees ENOBUFS, not the ENOMEM that mac_init_socket returned.
	KT_EXPECT_EQ(kt_sc(SYS_socket, {1, 1, 0}, &fd), ENOBUFS);
	KT_EXPECT_EQ(unload(&peer), 0);
	KT_EXPECT_EQ(kt_sc(SYS_socket, {1, 1, 0}, &fd), 0);
	KT_EXPECT_EQ(kt_sc(SYS_close, {fd}), 0);
}

KTEST(mac_framework, a_pipe_read_refused_and_the_switch)
{
	KT_ASSERT_EQ(load(&counting), 0);
	int fds[2];
	KT_ASSERT_EQ(kern_pipe(curthread, fds), 0);
	uvaddr_t ub = kt_umem(8);
	KT_ASSERT_EQ(copyout("ab", ub, 2), 0);
	// The write passes because the counting policy fills only the read check for pipes.
	KT_EXPECT_EQ(kt_sc(SYS_write, {fds[1], (register_t)ub, 2}), 0);
	refuse = EPERM;
	asked = 0;
	KT_EXPECT_EQ(kt_sc(SYS_read, {fds[0], (register_t)ub, 1}), EPERM);
	KT_EXPECT_EQ(asked, 1);
	mac_enforce_pipe = 0;
	register_t n = 0;
	KT_EXPECT_EQ(kt_sc(SYS_read, {fds[0], (register_t)ub, 2}, &n), 0);
	// Both bytes are still there, so the refused read took nothing out of the pipe.
	KT_EXPECT_EQ(n, 2);
	// Unchanged since the refused read: with the switch off the policy is not consulted, although
	// refuse is still EPERM.
	KT_EXPECT_EQ(asked, 1);
	mac_enforce_pipe = 1;
	refuse = 0;
	kt_sc(SYS_close, {fds[0]});
	kt_sc(SYS_close, {fds[1]});
	KT_EXPECT_EQ(unload(&counting), 0);
}
