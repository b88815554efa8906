// Verified execution's table and marks without files: entries keyed by
// (fsid, fileid, gen) in the two tables, the generation rule, loads with
// and without override, unmount removal, the fingerprint modules'
// registry, and the vnode marks, trust and status the policy reads.
#include "security/veriexec/mac_veriexec_internal.h"
#include "security/mac/mac_policy.h"
#include "fs/nullfs/null.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/linker.h"
#include "sys/mac.h"
#include "sys/module.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "tests/ktest.h"

namespace {

// File systems no real mount has.
constexpr uint32_t FS_A = 0xfe000001, FS_B = 0xfe000002;

// Every byte of the fingerprint gets the same value, so a test can tell which load an entry came
// from by reading one byte: add() with 0x22 would leave 0x22 at every index it stored.
uint8_t fp_of(int n, uint8_t out[VERIEXEC_FPLEN])
{
	memset(out, n, VERIEXEC_FPLEN);
	return (uint8_t)n;
}

// Builds the fingerprint on its own stack and holds ve_mutex across the table update, then hands
// back the update's error unchanged. A plain of 0 loads the executable table and 1 the plain-file
// table.
int add(int plain, uint32_t fsid, uint32_t fileid, uint32_t gen, int fpbyte, uint8_t flags, const char *type,
    int override)
{
	uint8_t fp[VERIEXEC_FPLEN];
	fp_of(fpbyte, fp);
	mtx_lock(&ve_mutex);
	int error = mac_veriexec_metadata_add_file(plain, fsid, fileid, gen, fp, flags, type, override);
	mtx_unlock(&ve_mutex);
	return error;
}

// The destructor drops what a test loaded under both made-up file systems, on every way out of the
// scope. The tests that count entries rely on this, as they compare with the counts found at their
// start.
struct table_clean {
	~table_clean()
	{
		mac_veriexec_metadata_unmounted(FS_A, curthread);
		mac_veriexec_metadata_unmounted(FS_B, curthread);
	}
};

} // namespace

KTEST(veriexec, an_entry_of_an_earlier_generation_is_released_when_a_lookup_meets_it)
{
	table_clean clean;
	int entries = mac_veriexec_metadata_count(nullptr);
	KT_ASSERT_EQ(add(0, FS_A, 7, 1, 0x11, 0, "SHA256", 0), 0);
	KT_EXPECT_EQ(mac_veriexec_metadata_count(nullptr), entries + 1);
	int found = -1;
	// Asking for generation 2 misses the entry of generation 1 and also frees it, so a lookup can
	// change the table: the count falls back to its starting value.
	KT_EXPECT_TRUE(find_veriexec_file(FS_A, 7, 2, &found, 0) == nullptr);
	KT_EXPECT_EQ(mac_veriexec_metadata_count(nullptr), entries);
	// Asking for the old generation again shows that the entry is gone, not merely passed over.
	KT_EXPECT_FALSE(mac_veriexec_metadata_has_file(FS_A, 7, 1));
}

KTEST(veriexec, a_second_load_keeps_the_first_fingerprint_unless_it_overrides)
{
	table_clean clean;
	// The lower-case type name is accepted too: types are matched without regard to case.
	KT_ASSERT_EQ(add(0, FS_A, 9, 3, 0x11, VE_NO_DEBUG, "sha256", 0), 0);
	// A repeated load is no error: it returns 0, yet both its fingerprint 0x22 and its VE_TRUSTED
	// flag are dropped.
	KT_ASSERT_EQ(add(0, FS_A, 9, 3, 0x22, VE_TRUSTED, "SHA256", 0), 0);
	// This pointer is read again after the later loads, so the test also depends on a load
	// updating the entry in place and not replacing it.
	struct veriexec_file *ip = find_veriexec_file(FS_A, 9, 3, nullptr, 0);
	KT_ASSERT_TRUE(ip != nullptr);
	KT_EXPECT_EQ(ip->fingerprint[0], 0x11);
	// Only the interpreter-only and plain-file flags join an entry.
	KT_EXPECT_EQ(ip->flags, VE_NO_DEBUG);
	KT_ASSERT_EQ(add(0, FS_A, 9, 3, 0x33, VE_INDIRECT_ONLY, "SHA256", 0), 0);
	KT_EXPECT_EQ(ip->flags, VE_NO_DEBUG | VE_INDIRECT_ONLY);
	KT_EXPECT_EQ(ip->fingerprint[0], 0x11);
	// With override set, the flags are replaced and not merged: VE_NO_DEBUG and VE_INDIRECT_ONLY
	// both vanish, and the entry switches to the SHA1 operations.
	KT_ASSERT_EQ(add(0, FS_A, 9, 3, 0x44, VE_TRUSTED, "SHA1", 1), 0);
	KT_EXPECT_EQ(ip->flags, VE_TRUSTED);
	KT_EXPECT_EQ(ip->fingerprint[0], 0x44);
	KT_EXPECT_STREQ(ip->ops->type, "SHA1");
	// SHA-1 keeps 20 bytes: what lies past them is the first load's.
	KT_EXPECT_EQ(ip->fingerprint[20], 0x11);
}

KTEST(veriexec, a_type_no_module_has_adds_nothing_and_leaves_the_record)
{
	table_clean clean;
	int records = 0, after = 0;
	int entries = mac_veriexec_metadata_count(&records);
	// The file system's record is made before the type is rejected, so a failed add still raises
	// the record count by one while the entry count stays put.
	KT_EXPECT_EQ(add(0, FS_B, 1, 1, 0x11, 0, "MD5", 0), EOPNOTSUPP);
	KT_EXPECT_EQ(mac_veriexec_metadata_count(&after), entries);
	KT_EXPECT_EQ(after, records + 1);
	// Starts at 0 so that the 1 below must come from the lookup. A null result with found set to 1
	// means the file system is known but the file is not.
	int found = 0;
	KT_EXPECT_TRUE(find_veriexec_file(FS_B, 1, 1, &found, 1) == nullptr);
	// The executable table, searched last, has the record.
	KT_EXPECT_EQ(found, 1);
}

KTEST(veriexec, the_two_tables_hold_one_key_each_and_the_mode_picks_which_answers_first)
{
	table_clean clean;
	KT_ASSERT_EQ(add(0, FS_A, 5, 1, 0x11, VE_NO_FIPS, "SHA256", 0), 0);
	// Same key as the entry above but in the other table, and neither load disturbs the other. The
	// differing flags reveal which table answered: a last argument of 0 asks the executable table
	// first, 1 the plain-file table.
	KT_ASSERT_EQ(add(1, FS_A, 5, 1, 0x22, VE_PLAIN_FILE, "SHA256", 0), 0);
	uint8_t flags = 0;
	KT_EXPECT_EQ(mac_veriexec_metadata_get_file_flags(FS_A, 5, 1, &flags, 0), 0);
	KT_EXPECT_EQ(flags, VE_NO_FIPS);
	KT_EXPECT_EQ(mac_veriexec_metadata_get_file_flags(FS_A, 5, 1, &flags, 1), 0);
	KT_EXPECT_EQ(flags, VE_PLAIN_FILE);
	KT_EXPECT_EQ(mac_veriexec_metadata_get_file_flags(FS_A, 6, 1, &flags, 0), ENOENT);
	// Starts at -1 to prove that the lookup itself writes 0 when no table has a record for the
	// file system.
	int found = -1;
	KT_EXPECT_TRUE(find_veriexec_file(FS_B, 5, 1, &found, 0) == nullptr);
	KT_EXPECT_EQ(found, 0);
}

KTEST(veriexec, an_unmount_releases_the_file_systems_records_in_both_tables_only)
{
	table_clean clean;
	int records = 0;
	int entries = mac_veriexec_metadata_count(&records);
	KT_ASSERT_EQ(add(0, FS_A, 1, 1, 0x11, 0, "SHA256", 0), 0);
	KT_ASSERT_EQ(add(1, FS_A, 2, 1, 0x11, VE_PLAIN_FILE, "SHA256", 0), 0);
	KT_ASSERT_EQ(add(0, FS_B, 1, 1, 0x11, 0, "SHA256", 0), 0);
	KT_EXPECT_EQ(mac_veriexec_metadata_unmounted(FS_A, curthread), 0);
	int after = 0;
	// Three entries went in and the two of FS_A went out, one from each table, which leaves
	// entries + 1. Records are kept per table, so they follow the same sum: three made, two
	// released.
	KT_EXPECT_EQ(mac_veriexec_metadata_count(&after), entries + 1);
	KT_EXPECT_EQ(after, records + 1);
	KT_EXPECT_FALSE(mac_veriexec_metadata_has_file(FS_A, 1, 1));
	KT_EXPECT_TRUE(mac_veriexec_metadata_has_file(FS_B, 1, 1));
}

KTEST(veriexec, the_module_registry_refuses_incomplete_duplicate_and_late_modules)
{
	KT_EXPECT_TRUE(mac_veriexec_fingerprint_lookup_ops("sha256") != nullptr);
	KT_EXPECT_TRUE(mac_veriexec_fingerprint_lookup_ops("Sha1") != nullptr);
	KT_EXPECT_TRUE(mac_veriexec_fingerprint_lookup_ops("SHA512") == nullptr);
	KT_EXPECT_TRUE(mac_veriexec_fingerprint_lookup_ops(nullptr) == nullptr);
	// A copy of a complete, registered module. Each case below spoils one thing in it, so that the
	// error can be traced to that one cause.
	struct mac_veriexec_fpops dup = *mac_veriexec_fingerprint_lookup_ops("SHA256");
	dup.type = "sha256";
	KT_EXPECT_EQ(mac_veriexec_fingerprint_add_ops(&dup), EEXIST);
	struct mac_veriexec_fpops incomplete = dup;
	// A fresh name keeps the duplicate check from answering first; the missing final function is
	// then the reason for EINVAL.
	incomplete.type = "NEW";
	incomplete.final = nullptr;
	KT_EXPECT_EQ(mac_veriexec_fingerprint_add_ops(&incomplete), EINVAL);
	struct mac_veriexec_fpops wide = dup;
	wide.type = "WIDE";
	// One byte more than a fingerprint buffer of VERIEXEC_FPLEN bytes can hold.
	wide.digest_len = VERIEXEC_FPLEN + 1;
	KT_EXPECT_EQ(mac_veriexec_fingerprint_add_ops(&wide), EINVAL);
	// Start-up is over: no module may join.
	KT_EXPECT_EQ(mac_veriexec_late, 1);
	struct mac_veriexec_fpops late = dup;
	late.type = "LATE";
	// This module is complete and its name is new, so EBUSY comes from the late mark alone.
	// Unloading is refused with the same error, and events other than load and unload give
	// EOPNOTSUPP.
	KT_EXPECT_EQ(mac_veriexec_fingerprint_modevent(nullptr, MOD_LOAD, &late), EBUSY);
	KT_EXPECT_TRUE(mac_veriexec_fingerprint_lookup_ops("LATE") == nullptr);
	KT_EXPECT_EQ(mac_veriexec_fingerprint_modevent(nullptr, MOD_UNLOAD, &dup), EBUSY);
	KT_EXPECT_EQ(mac_veriexec_fingerprint_modevent(nullptr, MOD_SHUTDOWN, &dup), EOPNOTSUPP);
}

KTEST(veriexec, an_entrys_flags_mark_the_vnode_and_no_fips_refuses_above_level_0)
{
	table_clean clean;
	KT_ASSERT_EQ(add(0, FS_A, 3, 1, 0x11, VE_TRUSTED | VE_NO_FIPS, "SHA256", 0), 0);
	KT_ASSERT_EQ(add(0, FS_A, 4, 1, 0x11, VE_NO_DEBUG, "SHA256", 0), 0);
	struct vnode trusted = {}, nodebug = {}, plain = {};
	struct vattr va = {};
	va.va_fsid = FS_A;
	va.va_gen = 1;
	int saved = fips_level;
	fips_level = 0;
	va.va_fileid = 3;
	KT_EXPECT_EQ(mac_veriexec_vnode_check_nofips(&trusted, &va), 0);
	// The entry has only VE_TRUSTED and VE_NO_FIPS, yet three marks appear: a trusted file is also
	// barred from debugging.
	KT_EXPECT_EQ(trusted.v_vflag, VNODE_TRUSTED | VNODE_NO_DEBUG | VNODE_NO_FIPS);
	va.va_fileid = 4;
	KT_EXPECT_EQ(mac_veriexec_vnode_check_nofips(&nodebug, &va), 0);
	KT_EXPECT_EQ(nodebug.v_vflag, VNODE_NO_DEBUG);
	// No entry has this fileid: the check passes and leaves the vnode unmarked.
	va.va_fileid = 99;
	KT_EXPECT_EQ(mac_veriexec_vnode_check_nofips(&plain, &va), 0);
	KT_EXPECT_EQ(plain.v_vflag, 0u);
	// The same two files at level 1: only the one loaded with VE_NO_FIPS is now refused.
	fips_level = 1;
	va.va_fileid = 3;
	KT_EXPECT_EQ(mac_veriexec_vnode_check_nofips(&trusted, &va), EAUTH);
	va.va_fileid = 4;
	KT_EXPECT_EQ(mac_veriexec_vnode_check_nofips(&nodebug, &va), 0);
	fips_level = saved;

	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	// The process's own text vnode is kept and put back under the lock at the end, because the
	// vnodes swapped in live on this stack and die with the test.
	struct vnode *text = p->p_textvp;
	p->p_textvp = &trusted;
	// The caller's mutex held or not, the answer is the same.
	KT_EXPECT_EQ(mac_veriexec_trusted(p), 0);
	p->p_textvp = &nodebug;
	KT_EXPECT_EQ(mac_veriexec_trusted(p), EPERM);
	// A process without a text vnode is refused just like one whose executable lacks the trusted
	// mark.
	p->p_textvp = nullptr;
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(mac_veriexec_trusted(p), EPERM);
	PROC_LOCK(p);
	p->p_textvp = text;
	PROC_UNLOCK(p);
}

KTEST(veriexec, a_null_layer_vnode_reports_and_stores_the_lower_vnodes_status)
{
	struct label upper_label = {}, lower_label = {};
	struct vnode lower = {}, upper = {};
	struct null_node xp = {};
	lower.v_label = &lower_label;
	lower.v_tag = "ufs";
	upper.v_label = &upper_label;
	upper.v_tag = "null";
	// The "null" tag and this null_node lead from the upper vnode to the lower one; the status
	// functions follow that path.
	upper.v_data = &xp;
	xp.null_lowervp = &lower;
	lower_label.slots[mac_veriexec_slot].num = FINGERPRINT_VALID;
	KT_EXPECT_EQ(mac_veriexec_get_fingerprint_status(&upper), FINGERPRINT_VALID);
	// The upper label's own verified status wins.
	upper_label.slots[mac_veriexec_slot].num = FINGERPRINT_NOT_EXECUTABLE;
	KT_EXPECT_EQ(mac_veriexec_get_fingerprint_status(&upper), FINGERPRINT_NOT_EXECUTABLE);
	// FINGERPRINT_NO_ENTRY on the upper label is not a verdict of its own, so the read falls
	// through to the lower vnode again.
	upper_label.slots[mac_veriexec_slot].num = FINGERPRINT_NO_ENTRY;
	KT_EXPECT_EQ(mac_veriexec_get_fingerprint_status(&upper), FINGERPRINT_VALID);
	// The store goes to the lower label only. The upper one keeps FINGERPRINT_NO_ENTRY, which is
	// why the next read finds the new status below.
	mac_veriexec_set_fingerprint_status(&upper, FINGERPRINT_MISMATCH);
	KT_EXPECT_EQ(lower_label.slots[mac_veriexec_slot].num, FINGERPRINT_MISMATCH);
	KT_EXPECT_EQ(upper_label.slots[mac_veriexec_slot].num, FINGERPRINT_NO_ENTRY);
	KT_EXPECT_EQ(mac_veriexec_get_fingerprint_status(&upper), FINGERPRINT_MISMATCH);
}

KTEST(veriexec, the_message_text_names_the_file_its_identity_and_the_process)
{
	struct vattr va = {};
	va.va_fsid = 26;
	va.va_fileid = 100;
	va.va_gen = 7;
	struct image_args args = {};
	char name[] = "/sbin/x";
	args.fname = name;
	struct image_params img = {};
	img.proc = curthread->td_proc;
	img.attr = &va;
	img.args = &args;
	char want[160];
	snprintf(want, sizeof(want), "file='/sbin/x' fsid=26 fileid=100 gen=7 uid=%u pid=%u",
	    (unsigned)img.proc->p_ucred->cr_ruid, (unsigned)img.proc->p_pid);
	KT_EXPECT_STREQ(identify_error(&img), want);
	// Without image arguments the name is printed as an empty string and the rest of the text is
	// unchanged.
	img.args = nullptr;
	snprintf(want, sizeof(want), "file='' fsid=26 fileid=100 gen=7 uid=%u pid=%u",
	    (unsigned)img.proc->p_ucred->cr_ruid, (unsigned)img.proc->p_pid);
	KT_EXPECT_STREQ(identify_error(&img), want);
}

namespace {

// The state word, the securelevel and a vnode's label, put back after.
struct verdict_fixture {
	// Saved by the member initialisers, before the test body can alter either global.
	int state = mac_veriexec_state, level = securelevel;
	struct label label = {};
	struct vnode vn = {};
	struct vattr va = {};
	struct image_params img = {};
	// Links image, vnode and label, so that a status written to the label's slot is what the image
	// check reads. The file lies on FS_B, for which no record is loaded.
	verdict_fixture()
	{
		vn.v_label = &label;
		vn.v_tag = "ufs";
		va.va_fsid = FS_B;
		va.va_fileid = 1;
		img.proc = curthread->td_proc;
		img.vp = &vn;
		img.attr = &va;
	}
	~verdict_fixture()
	{
		mac_veriexec_state = state;
		securelevel = level;
	}
};

} // namespace

KTEST(veriexec, the_verdict_on_an_image_by_status_mode_and_strictness)
{
	verdict_fixture f;
	constexpr int ACT = VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE, ENF = ACT | VERIEXEC_STATE_ENFORCE;
	// Strict means enforcing, or merely active at securelevel 2: a mismatch passes when active at
	// level 1 but gives EAUTH at level 2. Being interpreted excuses FINGERPRINT_INDIRECT_ONLY, and
	// mode 1 excuses FINGERPRINT_NOT_EXECUTABLE. A status outside the known ones, here 7, is
	// refused even when not strict.
	struct {
		int state, level, status, interpreted, mode;
		int result, status_after;
	} cases[] = {
		// Not active: nothing is looked at.
		{VERIEXEC_STATE_LOADED, 2, FINGERPRINT_MISMATCH, 0, 0, 0, FINGERPRINT_MISMATCH},
		{ACT, 0, FINGERPRINT_VALID, 0, 0, 0, FINGERPRINT_VALID},
		{ENF, 0, FINGERPRINT_VALID, 0, 0, 0, FINGERPRINT_VALID},
		{ACT, 0, FINGERPRINT_INDIRECT_ONLY, 0, 0, 0, FINGERPRINT_INDIRECT_ONLY},
		{ACT, 2, FINGERPRINT_INDIRECT_ONLY, 0, 0, EPERM, FINGERPRINT_INDIRECT_ONLY},
		{ENF, 0, FINGERPRINT_INDIRECT_ONLY, 0, 0, EPERM, FINGERPRINT_INDIRECT_ONLY},
		{ENF, 0, FINGERPRINT_INDIRECT_ONLY, 1, 0, 0, FINGERPRINT_INDIRECT_ONLY},
		{ENF, 0, FINGERPRINT_NOT_EXECUTABLE, 0, 0, EPERM, FINGERPRINT_NOT_EXECUTABLE},
		{ENF, 0, FINGERPRINT_NOT_EXECUTABLE, 0, 1, 0, FINGERPRINT_NOT_EXECUTABLE},
		{ACT, 0, FINGERPRINT_NOT_EXECUTABLE, 0, 0, 0, FINGERPRINT_NOT_EXECUTABLE},
		{ACT, 1, FINGERPRINT_MISMATCH, 0, 0, 0, FINGERPRINT_MISMATCH},
		{ACT, 2, FINGERPRINT_MISMATCH, 0, 0, EAUTH, FINGERPRINT_MISMATCH},
		{ENF, 0, FINGERPRINT_NO_ENTRY, 0, 0, EAUTH, FINGERPRINT_NO_ENTRY},
		{ACT, 0, FINGERPRINT_NO_ENTRY, 0, 0, 0, FINGERPRINT_NO_ENTRY},
		// No device is looked up again every time: FS_B has no record.
		{ACT, 0, FINGERPRINT_NO_DEVICE, 0, 0, 0, FINGERPRINT_NO_DEVICE},
		{ACT, 2, FINGERPRINT_INVALID, 0, 0, EAUTH, FINGERPRINT_NO_DEVICE},
		{ENF, 0, FINGERPRINT_INVALID, 0, 0, EAUTH, FINGERPRINT_NO_DEVICE},
		{ACT, 0, 7, 0, 0, EPERM, 7},
	};
	for (const auto &c : cases) {
		mac_veriexec_state = c.state;
		securelevel = c.level;
		// Set afresh for each case, since a check can rewrite it: FINGERPRINT_INVALID is evaluated
		// and comes back as FINGERPRINT_NO_DEVICE.
		f.label.slots[mac_veriexec_slot].num = c.status;
		f.img.interpreted = (uint8_t)c.interpreted;
		KT_EXPECT_EQ(mac_veriexec_fingerprint_check_image(&f.img, c.mode, curthread), c.result);
		KT_EXPECT_EQ(mac_veriexec_get_fingerprint_status(&f.vn), c.status_after);
	}
}

KTEST(veriexec, a_module_load_before_activation_follows_the_securelevel)
{
	verdict_fixture f;
	// With no state bits set the fingerprint verdict plays no part, and the securelevel decides: 0
	// allows the load, 1 refuses it. The fixture restores both globals.
	mac_veriexec_state = 0;
	securelevel = 0;
	KT_EXPECT_EQ(mac_check_kld_load(curthread->td_ucred, &f.vn), 0);
	securelevel = 1;
	KT_EXPECT_EQ(mac_check_kld_load(curthread->td_ucred, &f.vn), EPERM);
	KT_EXPECT_EQ(kld_on_securelevel, 1);
}

KTEST(veriexec, a_process_whose_executable_is_marked_no_debug_cannot_be_debugged)
{
	struct proc *p = curthread->td_proc;
	static int image;
	struct vnode marked = {}, plain = {};
	marked.v_vflag = VNODE_NO_DEBUG;
	int saved_fips = fips_level;
	fips_level = 0;
	PROC_LOCK(p);
	struct vnode *text = p->p_textvp;
	struct hosted_image *saved_image = p->p_image;
	// Only a non-null address is wanted here. It points at an int, so nothing may read it as a
	// real image.
	p->p_image = (struct hosted_image *)&image;
	p->p_textvp = &plain;
	// The unmarked vnode is the control: its 0 shows that the thread may otherwise debug this
	// process, so the later EPERM is due to the mark.
	int plain_error = p_candebug(curthread, p);
	p->p_textvp = &marked;
	int marked_error = p_candebug(curthread, p);
	// Both pointers go back before the lock is dropped, so no other holder of the lock meets the
	// stack vnodes. The results are checked only after that, with the process whole again.
	p->p_textvp = text;
	p->p_image = saved_image;
	PROC_UNLOCK(p);
	fips_level = saved_fips;
	KT_EXPECT_EQ(plain_error, 0);
	KT_EXPECT_EQ(marked_error, EPERM);
}
