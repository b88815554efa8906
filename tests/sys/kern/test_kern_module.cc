// The module registry on the booted kernel: the kernel file's modules,
// registration and release, the events an unload delivers, the module calls
// through the real system-call entry, and system-call modules.
#include "sys/abi/module.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/syscall.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// A handler that records the events it saw and answers from a table.
struct recorder {
	int events[8];
	int n;
	int answer[4];          // by event
};

int record_event(module_t, int what, void *arg)
{
	auto *r = static_cast<recorder *>(arg);
	if (r->n < 8)
		r->events[r->n++] = what;
	return what >= 0 && what < 4 ? r->answer[what] : EOPNOTSUPP;
}

uvaddr_t ustr(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return u;
}

int kt_call_answer(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = 4242;
	return 0;
}

int kt_chain_load_fails(module_t, int what, void *) { return what == MOD_LOAD ? ENXIO : 0; }

} // namespace

KTEST(KernelModules, EveryDeclaredModuleIsInTheKernelFile)
{
	struct mod_metadata **mdp;
	int declared = 0;
	SET_FOREACH(mdp, modmetadata_set) {
		if ((*mdp)->md_type != MDT_MODULE)
			continue;
		declared++;
		const auto *md = static_cast<const moduledata_t *>((*mdp)->md_data);
		module_t mod = module_lookupbyname(md->name);
		KT_ASSERT_NE(mod, nullptr);
		KT_EXPECT_EQ(mod->file, linker_kernel_file);
		KT_EXPECT_EQ(mod->refs, 1);
		KT_EXPECT_TRUE(mod->handler == md->evhand);
	}
	KT_EXPECT_GE(declared, 10);
	for (const char *name : {"rt_pfe", "ifpfed_eth", "if_pfe_demux", "if_vlan", "peer_pic", "resync_pfe", "resync_re",
		 "peertype_pfe_relay", "peertype_pic_relay", "bmeb_kernel", "devrt kernel", "if_dsc", "if_loop", "platform", "ipsec"})
		KT_EXPECT_NE(module_lookupbyname(name), nullptr);
	KT_EXPECT_EQ(module_lookupbyname("RT_PFE"), nullptr);
	// The kernel's modules refuse to leave, normal or forced, and stay.
	for (int flags : {0, 1}) {
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(module_unload(module_lookupbyname("if_loop"), flags), EINVAL);
		char text[256];
		console_since(seq, text, sizeof(text));
		KT_EXPECT_NE(strstr(text, "if_loop module unload - not possible for this module type\n"), nullptr);
	}
	KT_EXPECT_NE(if_loop_device(), nullptr);

	// kldfirstmod and modfnext walk the kernel file's modules; modnext the
	// same ones from the head of the global list.
	register_t id = 0;
	KT_ASSERT_EQ(kt_sc(SYS_kldfirstmod, {1}, &id), 0);
	KT_EXPECT_EQ(id, module_getid(TAILQ_FIRST(&linker_kernel_file->modules)));
	register_t gid = 0;
	KT_ASSERT_EQ(kt_sc(SYS_modnext, {0}, &gid), 0);
	int walked = 0;
	while (id != 0 && walked <= declared) {
		walked++;
		KT_EXPECT_EQ(gid, id);
		KT_ASSERT_EQ(kt_sc(SYS_modfnext, {id}, &id), 0);
		KT_ASSERT_EQ(kt_sc(SYS_modnext, {gid}, &gid), 0);
	}
	KT_EXPECT_EQ(walked, declared);
	KT_EXPECT_EQ(gid, 0);
	KT_EXPECT_EQ(kt_sc(SYS_kldfirstmod, {2}), ENOENT);
}

KTEST(ModuleRegistry, RegistrationDuplicatesIdsAndRelease)
{
	recorder r = {};
	moduledata_t first = {"kt_first", record_event, &r};
	moduledata_t dup = {"kt_first", nullptr, nullptr};
	KT_ASSERT_EQ(module_register(&first, nullptr), 0);
	module_t mod = module_lookupbyname("kt_first");
	KT_ASSERT_NE(mod, nullptr);
	int id = module_getid(mod);
	KT_EXPECT_EQ(module_lookupbyid(id), mod);
	KT_EXPECT_EQ(mod->data.intval, 0);
	KT_EXPECT_EQ(mod->file, nullptr);
	KT_EXPECT_NE(mod->name, first.name);      // a copy in the record

	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(module_register(&dup, nullptr), EEXIST);
	char text[256];
	console_since(seq, text, sizeof(text));
	KT_EXPECT_NE(strstr(text, "module_register: module kt_first already exists!\n"), nullptr);
	KT_EXPECT_EQ(module_lookupbyname("kt_first"), mod);
	KT_EXPECT_TRUE(mod->handler == record_event);

	// Ids only grow: a released module's id is not handed out again.
	module_reference(mod);
	KT_EXPECT_EQ(mod->refs, 2);
	module_lock_exclusive();
	module_release(mod);
	KT_EXPECT_EQ(module_lookupbyid(id), mod);
	module_release(mod);
	module_unlock_exclusive();
	KT_EXPECT_EQ(module_lookupbyid(id), nullptr);
	KT_EXPECT_EQ(module_lookupbyname("kt_first"), nullptr);
	moduledata_t again = {"kt_first", nullptr, nullptr};
	KT_ASSERT_EQ(module_register(&again, nullptr), 0);
	KT_EXPECT_EQ(module_getid(module_lookupbyname("kt_first")), id + 1);
	KT_EXPECT_EQ(r.n, 0);      // registration delivers no event
}

KTEST(ModuleRegistry, NullHandlerLoadsAndRefusesEveryUnload)
{
	moduledata_t md = {"kt_nop", nullptr, nullptr};
	KT_ASSERT_EQ(module_register(&md, nullptr), 0);
	module_t mod = module_lookupbyname("kt_nop");
	KT_ASSERT_NE(mod, nullptr);
	KT_EXPECT_TRUE(mod->handler == modevent_nop);
	KT_EXPECT_EQ(mod->handler(mod, MOD_LOAD, nullptr), 0);
	KT_EXPECT_EQ(mod->handler(mod, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(mod->handler(mod, MOD_QUIESCE, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(module_unload(mod, 0), EBUSY);
	KT_EXPECT_EQ(module_unload(mod, 1), EBUSY);
}

KTEST(ModuleRegistry, UnloadQuiescesFirst)
{
	static const struct {
		int quiesce, flags, want;
		bool unload_delivered;
	} cases[] = {
		{0, 0, 0, true},
		{EINVAL, 0, 0, true},          // quiesce not understood: success
		{EOPNOTSUPP, 0, 0, true},
		{EBUSY, 0, EBUSY, false},       // refused, nothing unloaded
		{EBUSY, 1, 0, true},            // forced: the refusal is ignored
	};
	for (const auto &c : cases) {
		recorder r = {};
		r.answer[MOD_QUIESCE] = c.quiesce;
		moduledata_t md = {"kt_unload", record_event, &r};
		KT_ASSERT_EQ(module_register(&md, nullptr), 0);
		module_t mod = module_lookupbyname("kt_unload");
		KT_EXPECT_EQ(module_unload(mod, c.flags), c.want);
		KT_EXPECT_EQ(r.events[0], MOD_QUIESCE);
		KT_EXPECT_EQ(r.n, c.unload_delivered ? 2 : 1);
		if (c.unload_delivered)
			KT_EXPECT_EQ(r.events[1], MOD_UNLOAD);
		module_lock_exclusive();
		module_release(mod);
		module_unlock_exclusive();
	}
}

KTEST(ModuleRegistry, AFailedLoadUnloadsAndReleases)
{
	recorder r = {};
	r.answer[MOD_LOAD] = ENXIO;
	r.answer[MOD_UNLOAD] = EBUSY;          // ignored
	moduledata_t md = {"kt_badload", record_event, &r};
	KT_ASSERT_EQ(module_register(&md, nullptr), 0);
	u_int seq = msgbufp->write_seq;
	module_register_init(&md);
	KT_EXPECT_EQ(r.n, 2);
	KT_EXPECT_EQ(r.events[0], MOD_LOAD);
	KT_EXPECT_EQ(r.events[1], MOD_UNLOAD);
	KT_EXPECT_EQ(module_lookupbyname("kt_badload"), nullptr);
	char text[256], want[160];
	console_since(seq, text, sizeof(text));
	snprintf(want, sizeof(want), "module_register_init: MOD_LOAD (kt_badload, %p, %p) error 6\n",
	    reinterpret_cast<void *>(record_event), static_cast<void *>(&r));
	KT_EXPECT_NE(strstr(text, want), nullptr);

	recorder ok = {};
	moduledata_t good = {"kt_goodload", record_event, &ok};
	KT_ASSERT_EQ(module_register(&good, nullptr), 0);
	module_register_init(&good);
	KT_EXPECT_EQ(ok.n, 1);
	KT_EXPECT_NE(module_lookupbyname("kt_goodload"), nullptr);
}

KTEST(ModuleCalls, StatFindAndNextThroughTheEntry)
{
	const char *name32 = "kt_a_module_name_of_32_chars_xx";     // 31 characters
	static const char long_name[] = "kt_a_module_name_of_32_chars_xyz";
	static_assert(sizeof(long_name) == 33);
	moduledata_t a = {name32, nullptr, nullptr};
	moduledata_t b = {long_name, nullptr, nullptr};
	KT_ASSERT_EQ(module_register(&a, nullptr), 0);
	KT_ASSERT_EQ(module_register(&b, nullptr), 0);
	module_t ma = module_lookupbyname(name32), mb = module_lookupbyname(long_name);
	modspecific_t word = {0x5a5a};
	module_setspecific(mb, &word);
	module_reference(mb);

	register_t r0 = 0;
	KT_EXPECT_EQ(kt_sc(SYS_modfind, {(register_t)ustr(name32)}, &r0), 0);
	KT_EXPECT_EQ(r0, ma->id);
	KT_EXPECT_EQ(kt_sc(SYS_modfind, {(register_t)ustr("rt_pfe")}, &r0), 0);
	KT_EXPECT_EQ(r0, module_lookupbyname("rt_pfe")->id);
	KT_EXPECT_EQ(kt_sc(SYS_modfind, {(register_t)ustr("kt_nosuch")}), ENOENT);
	KT_EXPECT_EQ(kt_sc(SYS_modfind, {(register_t)ustr(long_name)}), ENAMETOOLONG);
	KT_EXPECT_EQ(kt_sc(SYS_modfind, {(register_t)0xdead0000}), EFAULT);

	// The last module has no next; an unknown id is refused.
	KT_EXPECT_EQ(kt_sc(SYS_modnext, {mb->id}, &r0), 0);
	KT_EXPECT_EQ(r0, 0);
	KT_EXPECT_EQ(kt_sc(SYS_modnext, {ma->id}, &r0), 0);
	KT_EXPECT_EQ(r0, mb->id);
	KT_EXPECT_EQ(kt_sc(SYS_modnext, {mb->id + 100}, &r0), ENOENT);
	KT_EXPECT_EQ(kt_sc(SYS_modfnext, {ma->id}, &r0), 0);      // no file
	KT_EXPECT_EQ(r0, 0);
	KT_EXPECT_EQ(kt_sc(SYS_modfnext, {-3}, &r0), ENOENT);

	static const struct {
		int32_t version;
		int error;
	} versions[] = {{48, 0}, {44, 0}, {40, EINVAL}, {0, EINVAL}, {52, EINVAL}};
	for (const auto &v : versions) {
		struct module_stat st;
		memset(&st, 0xee, sizeof(st));
		st.version = v.version;
		uvaddr_t u = kt_umem(sizeof(st));
		copyout(&st, u, sizeof(st));
		KT_EXPECT_EQ(kt_sc(SYS_modstat, {mb->id, (register_t)u}), v.error);
		struct module_stat back;
		copyin(u, &back, sizeof(back));
		if (v.error != 0) {
			KT_EXPECT_EQ(memcmp(&back, &st, sizeof(st)), 0);      // nothing written
			continue;
		}
		// 32 characters or more: 32 bytes without a NUL.
		KT_EXPECT_EQ(memcmp(back.name, long_name, MAXMODNAME), 0);
		KT_EXPECT_EQ(back.refs, 2);
		KT_EXPECT_EQ(back.id, mb->id);
		KT_EXPECT_EQ(back.data, v.version == 48 ? 0x5a5a : (int32_t)0xeeeeeeee);
	}
	struct module_stat st = {};
	st.version = 48;
	uvaddr_t u = kt_umem(sizeof(st));
	copyout(&st, u, sizeof(st));
	KT_EXPECT_EQ(kt_sc(SYS_modstat, {ma->id, (register_t)u}), 0);
	struct module_stat back;
	copyin(u, &back, sizeof(back));
	KT_EXPECT_STREQ(back.name, name32);
	KT_EXPECT_EQ(kt_sc(SYS_modstat, {9999, (register_t)u}), ENOENT);
	KT_EXPECT_EQ(kt_sc(SYS_modstat, {ma->id, (register_t)0xdead0000}), EFAULT);
}

KTEST(SyscallModules, FreeSlotsInOrderThenENFILE)
{
	struct sysent answer = SYSENT(kt_call_answer, SYF_MPSAFE);
	static int offsets[11];
	static syscall_module_data data[11];
	static moduledata_t md[11];
	static char names[11][16];
	int first_free = -1;
	for (int s = 1; s < SYS_MAXSYSCALL && first_free < 0; s++)
		if (sysent[s].sy_call == sysent_call<lkmnosys>)
			first_free = s;
	KT_ASSERT_EQ(first_free, 210);
	int loaded = 0;
	for (int i = 0; i < 11; i++) {
		offsets[i] = -1;
		data[i] = {nullptr, nullptr, &offsets[i], &answer, {}, 0};
		snprintf(names[i], sizeof(names[i]), "kt_sys%d", i);
		md[i] = {names[i], syscall_module_handler, &data[i]};
		KT_ASSERT_EQ(module_register(&md[i], nullptr), 0);
		static struct sysent before[SYS_MAXSYSCALL];
		memcpy(before, sysent, sizeof(before));
		module_register_init(&md[i]);
		module_t mod = module_lookupbyname(names[i]);
		if (i < 10) {
			KT_ASSERT_NE(mod, nullptr);
			KT_EXPECT_EQ(offsets[i], 210 + i);
			KT_EXPECT_EQ(mod->data.intval, 210 + i);
			KT_EXPECT_TRUE(data[i].old_sysent.sy_call == sysent_call<lkmnosys>);
			loaded++;
		} else {
			// No free slot: the load fails with ENFILE, the unload that
			// follows leaves the table as it was, and the module is gone.
			KT_EXPECT_EQ(mod, nullptr);
			KT_EXPECT_EQ(memcmp(before, sysent, sizeof(before)), 0);
		}
	}
	KT_EXPECT_EQ(loaded, 10);
	int spare = -1;
	struct sysent old;
	KT_EXPECT_EQ(syscall_register(&spare, &answer, &old), ENFILE);

	// The installed call is reachable through the entry; unloading puts the
	// free slot back.
	register_t r0 = 0;
	KT_EXPECT_EQ(kt_sc(213, {}, &r0), 0);
	KT_EXPECT_EQ(r0, 4242);
	module_t m3 = module_lookupbyname("kt_sys3");
	KT_EXPECT_EQ(module_unload(m3, 0), 0);
	KT_EXPECT_TRUE(sysent[213].sy_call == sysent_call<lkmnosys>);
	KT_EXPECT_EQ(module_unload(m3, 0), 0);      // once only
	KT_EXPECT_TRUE(sysent[213].sy_call == sysent_call<lkmnosys>);
	KT_EXPECT_EQ(syscall_module_handler(m3, MOD_SHUTDOWN, &data[3]), EOPNOTSUPP);
}

KTEST(SyscallModules, NumberedSlotsAndChainedHandlers)
{
	struct sysent answer = SYSENT(kt_call_answer, SYF_MPSAFE);
	static const struct {
		int slot, error;
	} cases[] = {
		{SYS_getpid, EEXIST},      // an ordinary call
		{489, EINVAL},
		{-2, EINVAL},
		{159, EEXIST},             // the multiplexed call's, installed by its module
		{441, 0},                  // reserved: claimable by number
		{215, 0},
	};
	for (const auto &c : cases) {
		int slot = c.slot;
		struct syscall_module_data d = {nullptr, nullptr, &slot, &answer, {}, 0};
		moduledata_t md = {"kt_numbered", syscall_module_handler, &d};
		KT_ASSERT_EQ(module_register(&md, nullptr), 0);
		module_t mod = module_lookupbyname("kt_numbered");
		struct sysent before = sysent[(u_int)c.slot < (u_int)SYS_MAXSYSCALL ? c.slot : 0];
		KT_EXPECT_EQ(syscall_module_handler(mod, MOD_LOAD, &d), c.error);
		if (c.error == 0) {
			KT_EXPECT_TRUE(sysent[c.slot].sy_call == answer.sy_call);
			KT_EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &d), 0);
			KT_EXPECT_TRUE(sysent[c.slot].sy_call == before.sy_call);
		} else {
			KT_EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &d), 0);
			if ((u_int)c.slot < (u_int)SYS_MAXSYSCALL)
				KT_EXPECT_TRUE(sysent[c.slot].sy_call == before.sy_call);
		}
		module_lock_exclusive();
		module_release(mod);
		module_unlock_exclusive();
	}

	// A chained handler: its load failure is the module's, and its unload
	// refusal keeps the slot installed.
	recorder r = {};
	r.answer[MOD_UNLOAD] = EBUSY;
	int slot = -1;
	struct syscall_module_data d = {record_event, &r, &slot, &answer, {}, 0};
	moduledata_t md = {"kt_chained", syscall_module_handler, &d};
	KT_ASSERT_EQ(module_register(&md, nullptr), 0);
	module_t mod = module_lookupbyname("kt_chained");
	KT_EXPECT_EQ(syscall_module_handler(mod, MOD_LOAD, &d), 0);
	KT_EXPECT_EQ(r.n, 1);
	KT_EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &d), EBUSY);
	KT_EXPECT_TRUE(sysent[slot].sy_call == answer.sy_call);
	r.answer[MOD_UNLOAD] = 0;
	KT_EXPECT_EQ(syscall_module_handler(mod, MOD_UNLOAD, &d), 0);
	KT_EXPECT_TRUE(sysent[slot].sy_call == sysent_call<lkmnosys>);
	KT_EXPECT_EQ(syscall_module_handler(mod, MOD_QUIESCE, &d), EOPNOTSUPP);
	KT_EXPECT_EQ(r.n, 3);      // quiesce is not chained

	int slot2 = -1;
	struct syscall_module_data bad = {kt_chain_load_fails, nullptr, &slot2, &answer, {}, 0};
	moduledata_t badmd = {"kt_chain_fails", syscall_module_handler, &bad};
	KT_ASSERT_EQ(module_register(&badmd, nullptr), 0);
	module_register_init(&badmd);
	KT_EXPECT_EQ(module_lookupbyname("kt_chain_fails"), nullptr);
	KT_EXPECT_TRUE(sysent[slot2].sy_call == sysent_call<lkmnosys>);
}

KTEST(SyscallModules, HelperListUndoesAPartialRegistration)
{
	struct syscall_helper_data list[] = {
		SYSCALL_INIT_HELPER(kt_call_answer, 211, SYF_MPSAFE),
		SYSCALL_INIT_HELPER(kt_call_answer, 212, SYF_MPSAFE),
		SYSCALL_INIT_HELPER(kt_call_answer, SYS_getpid, SYF_MPSAFE),
		SYSCALL_INIT_LAST,
	};
	struct sysent getpid_entry = sysent[SYS_getpid];
	KT_EXPECT_EQ(syscall_helper_register(list), EEXIST);
	KT_EXPECT_TRUE(sysent[211].sy_call == sysent_call<lkmnosys>);
	KT_EXPECT_TRUE(sysent[212].sy_call == sysent_call<lkmnosys>);
	KT_EXPECT_TRUE(sysent[SYS_getpid].sy_call == getpid_entry.sy_call);
	for (const auto &e : list)
		KT_EXPECT_EQ(e.registered, 0);

	list[2] = SYSCALL_INIT_HELPER(kt_call_answer, 214, SYF_MPSAFE);
	KT_ASSERT_EQ(syscall_helper_register(list), 0);
	register_t r0 = 0;
	KT_EXPECT_EQ(kt_sc(214, {}, &r0), 0);
	KT_EXPECT_EQ(r0, 4242);
	KT_EXPECT_EQ(syscall_helper_unregister(list), 0);
	for (int s : {211, 212, 214})
		KT_EXPECT_TRUE(sysent[s].sy_call == sysent_call<lkmnosys>);
}

KTEST(ModuleRegistry, ShutdownDeliversEventTwoUnlessNoSync)
{
	recorder a = {}, b = {};
	a.answer[MOD_SHUTDOWN] = EBUSY;      // ignored: the next module still hears it
	moduledata_t ma = {"kt_shut_a", record_event, &a}, mb = {"kt_shut_b", record_event, &b};
	KT_ASSERT_EQ(module_register(&ma, nullptr), 0);
	KT_ASSERT_EQ(module_register(&mb, nullptr), 0);
	// The registry's handler is the one at the default priority.
	struct eventhandler_list *list = eventhandler_find_list("shutdown_final");
	KT_ASSERT_NE(list, nullptr);
	shutdown_fn fn = nullptr;
	struct eventhandler_reg *ep;
	TAILQ_FOREACH(ep, &list->el_entries, ee_link)
		if (ep->ee_priority == SHUTDOWN_PRI_DEFAULT)
			fn = reinterpret_cast<shutdown_fn>(ep->ee_func);
	mtx_unlock(&list->el_lock);
	KT_ASSERT_TRUE(fn != nullptr);
	fn(nullptr, RB_NOSYNC);
	KT_EXPECT_EQ(a.n + b.n, 0);
	fn(nullptr, 0);
	KT_EXPECT_EQ(a.n, 1);
	KT_EXPECT_EQ(a.events[0], MOD_SHUTDOWN);
	KT_EXPECT_EQ(b.n, 1);
	KT_EXPECT_EQ(b.events[0], MOD_SHUTDOWN);
}

KTEST_BOOT(ModuleRegistry, OverReleasePanics, {nullptr, {}, "module_release: bad reference count", 0, nullptr})
{
	moduledata_t md = {"kt_over", nullptr, nullptr};
	KT_ASSERT_EQ(module_register(&md, nullptr), 0);
	module_t mod = module_lookupbyname("kt_over");
	mod->refs = 0;
	module_lock_exclusive();
	module_release(mod);
}

KTEST_BOOT(ModuleRegistry, AStepWithoutARecordPanics,
    {nullptr, {}, "module_register_init: module named kt_unregistered not found*", 0, nullptr})
{
	static moduledata_t md = {"kt_unregistered", nullptr, nullptr};
	module_register_init(&md);
}
