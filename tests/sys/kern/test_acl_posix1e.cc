// POSIX.1e ACLs: what the check accepts, the modes the conversions give,
// and the access decision for owners, named users, groups and others with
// and without privilege.
#include <initializer_list>

#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"

namespace {

// Holds only the three values the tables vary. kt_fill zeroes whatever else an ACL entry has.
struct ent {
	uint32_t tag, id, perm;
};

// Rebuilds the list from nothing, so one allocation serves every row of a table. The number of
// entries isn't checked here, so the caller must keep within ACL_MAX_ENTRIES; an empty list leaves
// entry_count at 0.
void kt_fill(struct acl *a, std::initializer_list<ent> es)
{
	memset(a, 0, sizeof(*a));
	// The memset has just wiped the limit that acl_alloc set, so it has to be put back.
	a->max_entries = ACL_MAX_ENTRIES;
	for (const ent &e : es) {
		a->entries[a->entry_count].ae_tag = e.tag;
		a->entries[a->entry_count].ae_id = e.id;
		a->entries[a->entry_count].ae_perm = e.perm;
		a->entry_count++;
	}
}

// R, W and X are the permission bits stored in entries. The access asked for in TheAccessDecision
// uses the separate V* bits; don't mix the two in a row.
constexpr uint32_t U = ACL_UNDEFINED_ID, R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;
constexpr uint32_t RWX = R | W | X;

// Owns one credential for the length of a scope. It must not be copied, because both copies would
// pass the same pointer to crfree.
struct kt_cred_holder {
	struct ucred *cr;
	kt_cred_holder(uid_t uid, std::initializer_list<gid_t> groups)
	{
		cr = crget();
		// The real, effective and saved ids agree, so no result hinges on which of them is
		// consulted.
		cr->cr_uid = cr->cr_ruid = cr->cr_svuid = uid;
		// Appending relies on crget returning a credential with no groups; a leftover group could
		// match an entry by accident.
		for (gid_t g : groups)
			cr->cr_groups[cr->cr_ngroups++] = g;
	}
	~kt_cred_holder() { crfree(cr); }
};

}  // namespace

KTEST(AclPosix1e, TheCheckAcceptsOnlyWellFormedLists)
{
	struct acl *a = acl_alloc(M_WAITOK);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->max_entries, 254u);
	// All rows share one failing line, so the text in each is what identifies it in the message.
	struct {
		const char *what;
		std::initializer_list<ent> es;
		int want;
	} cases[] = {
		{"the three base entries", {{ACL_USER_OBJ, 5, RWX}, {ACL_GROUP_OBJ, 6, R}, {ACL_OTHER, 7, 0}}, 0},
		{"a named user without a mask",
		    {{ACL_USER_OBJ, U, RWX}, {ACL_USER, 10, R}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
		{"a named user with a mask",
		    {{ACL_USER_OBJ, U, RWX}, {ACL_USER, 10, R}, {ACL_GROUP_OBJ, U, R}, {ACL_MASK, U, R}, {ACL_OTHER, U, 0}},
		    0},
		{"two masks",
		    {{ACL_USER_OBJ, U, RWX}, {ACL_GROUP_OBJ, U, R}, {ACL_MASK, U, R}, {ACL_MASK, U, R}, {ACL_OTHER, U, 0}},
		    EINVAL},
		{"a named group with the undefined id",
		    {{ACL_USER_OBJ, U, RWX}, {ACL_GROUP, U, R}, {ACL_GROUP_OBJ, U, R}, {ACL_MASK, U, R}, {ACL_OTHER, U, 0}},
		    EINVAL},
		{"no owner", {{ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
		{"two owners", {{ACL_USER_OBJ, U, R}, {ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
		{"no other", {{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, R}}, EINVAL},
		{"permissions past rwx", {{ACL_USER_OBJ, U, 8}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
		{"an unknown tag", {{ACL_USER_OBJ, U, R}, {0x40, 1, R}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
		{"no entries", {}, EINVAL},
	};
	for (auto &c : cases) {
		kt_fill(a, c.es);
		int got = acl_posix1e_check(a);
		if (got != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, got, c.want);
	}
	// The base entries' ids become the undefined id.
	kt_fill(a, {{ACL_USER_OBJ, 5, RWX}, {ACL_GROUP_OBJ, 6, R}, {ACL_OTHER, 7, 0}});
	// The check edits the list it is given: ids 5 and 7 went in, and the undefined id must come
	// back. The list is filled afresh because the table ended on an empty one.
	KT_EXPECT_EQ(acl_posix1e_check(a), 0);
	KT_EXPECT_EQ(a->entries[0].ae_id, U);
	KT_EXPECT_EQ(a->entries[2].ae_id, U);
	// Only the count changes. 255 is one past max_entries, so it has to be refused on the count
	// alone.
	a->entry_count = 255;
	KT_EXPECT_EQ(acl_posix1e_check(a), EINVAL);
	acl_free(a);
}

KTEST(AclPosix1e, ModesFromListsAndListsFromModes)
{
	struct acl *a = acl_alloc(M_WAITOK);
	kt_fill(a, {{ACL_USER_OBJ, U, RWX}, {ACL_GROUP_OBJ, U, R | X}, {ACL_OTHER, U, R}});
	// RWX, R|X and R become the octal digits 7, 5 and 4.
	KT_EXPECT_EQ(acl_posix1e_acl_to_mode(a), (mode_t)0754);
	// The mask stands for the owning group.
	kt_fill(a, {{ACL_USER_OBJ, U, R | W}, {ACL_GROUP_OBJ, U, RWX}, {ACL_USER, 9, RWX}, {ACL_MASK, U, R}, {ACL_OTHER, U, 0}});
	// The owner's R|W gives 6 and the mask's R gives 4, although the group entry itself holds RWX.
	// The named user has no digit of its own.
	KT_EXPECT_EQ(acl_posix1e_acl_to_mode(a), (mode_t)0640);
	// The permission bits are the requested ones ANDed with the list's: 0777 & 0640 is 0640. The
	// higher bits, 0104000, pass through.
	KT_EXPECT_EQ(acl_posix1e_newfilemode(0104777, a), (mode_t)0104640);
	// The list can't add what the request left out: 0600 & 0640 stays 0600.
	KT_EXPECT_EQ(acl_posix1e_newfilemode(0600, a), (mode_t)0600);
	KT_EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_USER_OBJ, 0751), 7u);
	KT_EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, 0751), 5u);
	KT_EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_OTHER, 0751), 1u);
	// The mask is none of the three classes a mode describes, so it yields no bits rather than the
	// group digit.
	KT_EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_MASK, 0751), 0u);
	// The id follows the tag: 20, the group argument, for the owning group, 10 for the owner, and
	// neither for other.
	struct acl_entry e = acl_posix1e_mode_to_entry(ACL_GROUP_OBJ, 10, 20, 0751);
	KT_EXPECT_EQ(e.ae_tag, ACL_GROUP_OBJ);
	KT_EXPECT_EQ(e.ae_id, 20u);
	KT_EXPECT_EQ(e.ae_perm, 5u);
	KT_EXPECT_EQ(acl_posix1e_mode_to_entry(ACL_USER_OBJ, 10, 20, 0751).ae_id, 10u);
	KT_EXPECT_EQ(acl_posix1e_mode_to_entry(ACL_OTHER, 10, 20, 0751).ae_id, U);
	acl_free(a);
}

KTEST(AclPosix1e, TheAccessDecision)
{
	// The ids differ from each other and from 0, and group 1 appears in no entry, so a match
	// happens only where a row intends it.
	constexpr uid_t OWNER = 100, NAMED = 200, STRANGER = 300;
	constexpr gid_t FILEGRP = 50, NAMEDGRP = 60;
	struct acl *a = acl_alloc(M_WAITOK);
	struct {
		const char *what;
		// With RWX for the named user and R in the mask, the effective grant is R: a read passes
		// and a write gets EACCES, without falling through to the other entry's RWX.
		std::initializer_list<ent> es;
		uid_t uid;
		std::initializer_list<gid_t> groups;
		int acc;
		// The type matters for VEXEC: with R in all three entries the super-user is refused on a
		// regular file but may search a directory.
		enum vtype type;
		int want;
		// Expected to be 1 only where the entries fell short and privilege made up the difference;
		// a refusal leaves it 0.
		int privused;
	} cases[] = {
		{"the owner reads", {{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}}, OWNER, {1}, VREAD, VREG,
		    0, 0},
		{"the owner may not write", {{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, RWX}, {ACL_OTHER, U, RWX}}, OWNER, {FILEGRP},
		    VWRITE, VREG, EACCES, 0},
		{"the owner administers", {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}}, OWNER, {1}, VADMIN,
		    VREG, 0, 0},
		{"no one else administers", {{ACL_USER_OBJ, U, RWX}, {ACL_GROUP_OBJ, U, RWX}, {ACL_OTHER, U, RWX}}, STRANGER,
		    {1}, VADMIN, VREG, EPERM, 0},
		{"write grants append", {{ACL_USER_OBJ, U, W}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}}, OWNER, {1},
		    VAPPEND, VREG, 0, 0},
		{"a named user within the mask",
		    {{ACL_USER_OBJ, U, 0}, {ACL_USER, NAMED, RWX}, {ACL_GROUP_OBJ, U, 0}, {ACL_MASK, U, R}, {ACL_OTHER, U, RWX}},
		    NAMED, {1}, VREAD, VREG, 0, 0},
		{"a named user past the mask",
		    {{ACL_USER_OBJ, U, 0}, {ACL_USER, NAMED, RWX}, {ACL_GROUP_OBJ, U, 0}, {ACL_MASK, U, R}, {ACL_OTHER, U, RWX}},
		    NAMED, {1}, VWRITE, VREG, EACCES, 0},
		{"a named group within the mask",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_GROUP, NAMEDGRP, RWX}, {ACL_MASK, U, R}, {ACL_OTHER, U, RWX}},
		    STRANGER, {1, NAMEDGRP}, VREAD, VREG, 0, 0},
		{"a named group past the mask",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_GROUP, NAMEDGRP, RWX}, {ACL_MASK, U, R}, {ACL_OTHER, U, RWX}},
		    STRANGER, {1, NAMEDGRP}, VWRITE, VREG, EACCES, 0},
		{"other is not masked",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_GROUP, NAMEDGRP, RWX}, {ACL_MASK, U, R}, {ACL_OTHER, U, RWX}},
		    STRANGER, {1}, VWRITE, VREG, 0, 0},
		{"a matching group that grants too little ends it",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, X}, {ACL_OTHER, U, RWX}}, STRANGER, {FILEGRP}, VREAD, VREG, EACCES,
		    0},
		{"the best of the matching groups",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, X}, {ACL_GROUP, NAMEDGRP, R}, {ACL_MASK, U, RWX}, {ACL_OTHER, U, 0}},
		    STRANGER, {FILEGRP, NAMEDGRP}, VREAD, VREG, 0, 0},
		{"the super-user past the entries",
		    {{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}}, 0, {0}, VREAD | VWRITE, VREG, 0, 1},
		{"the super-user runs only what someone may",
		    {{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, R}}, 0, {0}, VEXEC, VREG, EACCES, 0},
		{"the super-user runs what someone may",
		    {{ACL_USER_OBJ, U, X}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, R}}, 0, {0}, VEXEC, VREG, 0, 1},
		{"the super-user searches any directory",
		    {{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, R}}, 0, {0}, VEXEC, VDIR, 0, 1},
		{"no other entry", {{ACL_USER_OBJ, U, RWX}, {ACL_GROUP_OBJ, U, RWX}}, STRANGER, {1}, VREAD, VREG, EPERM, 0},
		{"no entries", {}, STRANGER, {1}, VREAD, VREG, EPERM, 0},
	};
	for (auto &c : cases) {
		kt_fill(a, c.es);
		kt_cred_holder h(c.uid, c.groups);
		// No row expects -1, so a path that forgets to set the flag shows up as a failure.
		int privused = -1;
		// The owner and owning-group entries carry no usable id; they are matched through OWNER
		// and FILEGRP passed here.
		int got = vaccess_acl_posix1e(c.type, OWNER, FILEGRP, a, c.acc, h.cr, &privused);
		if (got != c.want || privused != c.privused)
			ktest_fail(__FILE__, __LINE__, "%s: %d (privilege %d), not %d (%d)", c.what, got, privused, c.want,
			    c.privused);
	}
	acl_free(a);
}
