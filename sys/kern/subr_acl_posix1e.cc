// POSIX.1e access control lists: the checks and conversions a file system
// that keeps ACLs uses, and the access decision over an ACL.
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Checks POSIX.1e access control lists, converts them to and from mode bits and decides access by
// them. The conversion to a mode panics on a malformed list, so a list has to pass the check
// first, while the access decision tolerates one and returns an error. That decision tries the
// owner, then a named user, then the groups, then everyone else, and the first class that matches
// settles it. Privilege is counted only when the entries alone do not suffice.
MALLOC_DEFINE(M_ACL, "acl", "access control list");

// Can return null if flags allow a failing allocation. Apart from max_entries the contents are
// whatever malloc gave, so a caller wanting zeros passes M_ZERO.
struct acl *acl_alloc(int flags)
{
	struct acl *aclp = (struct acl *)malloc(sizeof(*aclp), M_ACL, flags);
	if (aclp != nullptr)
		aclp->max_entries = ACL_MAX_ENTRIES;
	return aclp;
}

void acl_free(struct acl *aclp) { free(aclp, M_ACL); }

// Also normalises the list: the ids of the four tags without a qualifier are set to
// ACL_UNDEFINED_ID. Entries before a bad one have already been changed when EINVAL is returned.
int acl_posix1e_check(struct acl *aclp)
{
	// The count is tested before the loop uses it to index the fixed array.
	if (aclp->entry_count == 0 || aclp->entry_count > (uint32_t)ACL_MAX_ENTRIES)
		return EINVAL;
	int user_obj = 0, user = 0, group_obj = 0, group = 0, mask = 0, other = 0;
	for (uint32_t i = 0; i < aclp->entry_count; i++) {
		struct acl_entry *e = &aclp->entries[i];
		switch (e->ae_tag) {
		case ACL_USER_OBJ:
			e->ae_id = ACL_UNDEFINED_ID;
			user_obj++;
			break;
		case ACL_GROUP_OBJ:
			e->ae_id = ACL_UNDEFINED_ID;
			group_obj++;
			break;
		case ACL_MASK:
			e->ae_id = ACL_UNDEFINED_ID;
			mask++;
			break;
		case ACL_OTHER:
			e->ae_id = ACL_UNDEFINED_ID;
			other++;
			break;
		case ACL_USER:
			if (e->ae_id == ACL_UNDEFINED_ID)
				return EINVAL;
			user++;
			break;
		case ACL_GROUP:
			if (e->ae_id == ACL_UNDEFINED_ID)
				return EINVAL;
			group++;
			break;
		default:
			return EINVAL;
		}
		if (e->ae_perm > ACL_PERM_BITS)
			return EINVAL;
	}
	// One owner, one owning group and one other entry are required. A mask is optional until a
	// named user or group appears, and then it is required.
	if (user_obj != 1 || group_obj != 1 || other != 1 || mask > 1)
		return EINVAL;
	if ((user != 0 || group != 0) && mask != 1)
		return EINVAL;
	return 0;
}

// Permissions 6, 4 and 0 give 0640.
mode_t acl_posix1e_perms_to_mode(struct acl_entry *acl_user_obj, struct acl_entry *acl_group_obj,
    struct acl_entry *acl_other)
{
	return (mode_t)(((acl_user_obj->ae_perm & 7) << 6) | ((acl_group_obj->ae_perm & 7) << 3) |
	    (acl_other->ae_perm & 7));
}

mode_t acl_posix1e_acl_to_mode(struct acl *aclp)
{
	struct acl_entry *user_obj = nullptr, *group_obj = nullptr, *mask = nullptr, *other = nullptr;
	for (uint32_t i = 0; i < aclp->entry_count && i < (uint32_t)ACL_MAX_ENTRIES; i++) {
		struct acl_entry *e = &aclp->entries[i];
		switch (e->ae_tag) {
		case ACL_USER_OBJ: user_obj = e; break;
		case ACL_GROUP_OBJ: group_obj = e; break;
		case ACL_MASK: mask = e; break;
		case ACL_OTHER: other = e; break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		default:
			panic("acl_posix1e_acl_to_mode: bad ae_tag");
		}
	}
	if (user_obj == nullptr || group_obj == nullptr || other == nullptr)
		panic("acl_posix1e_acl_to_mode: missing base ae_tags");
	// A mask takes the place of the group bits: group rwx with mask r-x shows as 5 in the middle
	// digit.
	return acl_posix1e_perms_to_mode(user_obj, mask != nullptr ? mask : group_obj, other);
}

// The default ACL can only take permission bits away, and bits above 0777 pass unchanged. A cmode
// of 0666 with an ACL worth 0750 gives 0640.
mode_t acl_posix1e_newfilemode(mode_t cmode, struct acl *dacl)
{
	return (mode_t)((cmode & ~(mode_t)0777) | (cmode & acl_posix1e_acl_to_mode(dacl) & 0777));
}

uint32_t acl_posix1e_mode_to_perm(uint32_t tag, mode_t mode)
{
	// Only the three base tags have bits in a mode: 0754 gives 7, 5 and 4. A mask or a named entry
	// ends in the default case with no permissions.
	switch (tag) {
	case ACL_USER_OBJ: return (mode >> 6) & 7;
	case ACL_GROUP_OBJ: return (mode >> 3) & 7;
	case ACL_OTHER: return mode & 7;
	default:
		printf("acl_posix1e_mode_to_perm: invalid tag (%d)\n", (int)tag);
		return 0;
	}
}

struct acl_entry acl_posix1e_mode_to_entry(uint32_t tag, uid_t uid, gid_t gid, mode_t mode)
{
	struct acl_entry e = {};
	e.ae_tag = tag;
	e.ae_perm = acl_posix1e_mode_to_perm(tag, mode);
	switch (tag) {
	case ACL_USER_OBJ: e.ae_id = uid; break;
	case ACL_GROUP_OBJ: e.ae_id = gid; break;
	case ACL_OTHER: e.ae_id = ACL_UNDEFINED_ID; break;
	default:
		printf("acl_posix1e_mode_to_entry: invalid tag (%d)\n", (int)tag);
		e.ae_id = ACL_UNDEFINED_ID;
		break;
	}
	return e;
}

static int acl_perm_to_access(uint32_t perm)
{
	int a = 0;
	if (perm & ACL_EXECUTE)
		a |= VEXEC;
	if (perm & ACL_READ)
		a |= VREAD;
	// Write permission covers appending too, so a request for VAPPEND alone is met by it.
	if (perm & ACL_WRITE)
		a |= VWRITE | VAPPEND;
	return a;
}

int vaccess_acl_posix1e(enum vtype type, uid_t file_uid, gid_t file_gid, struct acl *aclp, int acc_mode,
    struct ucred *cred, int *privused)
{
	// Cleared first, so the caller sees 1 only if a privilege was really needed for the grant.
	if (privused != nullptr)
		*privused = 0;
	// The count may come from a disk, so it is held to the size of the array.
	uint32_t count = aclp->entry_count;
	if (count > (uint32_t)ACL_MAX_ENTRIES)
		count = ACL_MAX_ENTRIES;
	// The privileges that could make up for what the entries lack.
	int priv_granted = 0;
	if (type == VDIR) {
		if ((acc_mode & VEXEC) && priv_check_cred(cred, PRIV_VFS_LOOKUP, PRIV_ALLOWJAIL) == 0)
			priv_granted |= VEXEC;
	} else if ((acc_mode & VEXEC) && count != 0) {
		// Only a file someone may run: the ACL's mode needs an execute bit.
		// Worked out here without the base-entry panic: the ACL may come
		// from a disk.
		uint32_t u = 0, g = 0, m = 0, o = 0;
		bool has_mask = false;
		for (uint32_t i = 0; i < count; i++) {
			const struct acl_entry *e = &aclp->entries[i];
			if (e->ae_tag == ACL_USER_OBJ)
				u = e->ae_perm;
			else if (e->ae_tag == ACL_GROUP_OBJ)
				g = e->ae_perm;
			else if (e->ae_tag == ACL_MASK) {
				m = e->ae_perm;
				has_mask = true;
			} else if (e->ae_tag == ACL_OTHER)
				o = e->ae_perm;
		}
		// Named entries do not count by themselves; the mask stands for them. A file with no
		// execute bit here cannot be run even with the privilege.
		bool any_exec = ((u | (has_mask ? m : g) | o) & ACL_EXECUTE) != 0;
		if (any_exec && priv_check_cred(cred, PRIV_VFS_EXEC, PRIV_ALLOWJAIL) == 0)
			priv_granted |= VEXEC;
	}
	if ((acc_mode & VREAD) && priv_check_cred(cred, PRIV_VFS_READ, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VREAD;
	if ((acc_mode & (VWRITE | VAPPEND)) && priv_check_cred(cred, PRIV_VFS_WRITE, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VWRITE | VAPPEND;
	if ((acc_mode & VADMIN) && priv_check_cred(cred, PRIV_VFS_ADMIN, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VADMIN;

	// Tries the entry alone before adding privileges. A request for read and write, with an entry
	// giving read and a privilege giving write, succeeds with *privused set to 1.
	auto covers = [&](int granted, int *result) {
		if ((acc_mode & granted) == acc_mode) {
			*result = 0;
			return true;
		}
		if ((acc_mode & (granted | priv_granted)) == acc_mode) {
			if (privused != nullptr)
				*privused = 1;
			*result = 0;
			return true;
		}
		return false;
	};
	int result;
	if (count == 0) {
		printf("vaccess_acl_posix1e: ACL_OTHER missing\n");
		return EPERM;
	}
	const struct acl_entry *mask = nullptr, *other = nullptr;
	// Finds the mask and the other entry, and settles the matter at once for the file's owner.
	for (uint32_t i = 0; i < count; i++) {
		const struct acl_entry *e = &aclp->entries[i];
		if (e->ae_tag == ACL_MASK)
			mask = e;
		else if (e->ae_tag == ACL_OTHER)
			other = e;
		else if (e->ae_tag == ACL_USER_OBJ) {
			if (file_uid != cred->cr_uid)
				continue;
			// The owner holds VADMIN implicitly and is not limited by the mask. If refused, the
			// owner does not go on to the group or other entries.
			if (covers(VADMIN | acl_perm_to_access(e->ae_perm), &result))
				return result;
			goto denied;
		}
	}
	if (other == nullptr) {
		printf("vaccess_acl_posix1e: ACL_OTHER missing\n");
		return EPERM;
	}
	{
		// Applies to named users and to all group entries. Without a mask nothing is held back.
		int maskbits = mask != nullptr ? acl_perm_to_access(mask->ae_perm) : (VEXEC | VREAD | VWRITE | VAPPEND);
		for (uint32_t i = 0; i < count; i++) {
			const struct acl_entry *e = &aclp->entries[i];
			if (e->ae_tag != ACL_USER || e->ae_id != cred->cr_uid)
				continue;
			if (covers(acl_perm_to_access(e->ae_perm) & maskbits, &result))
				return result;
			goto denied;
		}
		auto group_matches = [&](const struct acl_entry *e) {
			return (e->ae_tag == ACL_GROUP_OBJ && groupmember(file_gid, cred)) ||
			    (e->ae_tag == ACL_GROUP && groupmember(e->ae_id, cred));
		};
		bool matched = false;
		// One group entry must grant the whole request: read from one group and write from another
		// do not add up. Privileges wait for a second pass, so they are not reported as used when
		// a later entry suffices.
		for (uint32_t i = 0; i < count; i++) {
			const struct acl_entry *e = &aclp->entries[i];
			if (!group_matches(e))
				continue;
			if ((acc_mode & (acl_perm_to_access(e->ae_perm) & maskbits)) == acc_mode)
				return 0;
			matched = true;
		}
		if (matched) {
			for (uint32_t i = 0; i < count; i++) {
				const struct acl_entry *e = &aclp->entries[i];
				if (group_matches(e) && covers(acl_perm_to_access(e->ae_perm) & maskbits, &result))
					return result;
			}
			// A member of a matching group is refused here and never falls through to the other
			// entry.
			goto denied;
		}
		if (covers(acl_perm_to_access(other->ae_perm), &result))
			return result;
	}
denied:
	return (acc_mode & VADMIN) ? EPERM : EACCES;
}
