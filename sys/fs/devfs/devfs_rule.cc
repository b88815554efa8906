// Device file-system rulesets: numbered lists of rules, shared by every
// mount, that hide, reveal and set the owner, group and mode of entries
// chosen by device-switch flags and name patterns. A mount uses at most
// one ruleset, run on each entry as population makes it; rules and whole
// rulesets can also be run once over a mount's existing entries.
#include "fs/devfs/devfs.h"
#include "sys/abi/devfs_rule.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_DEVFSRULE, "DEVFS_RULE", "DEVFS rules");

struct devfs_ruleset;

struct devfs_rule_entry {
	TAILQ_ENTRY(devfs_rule_entry) dk_list;
	struct devfs_ruleset *dk_ruleset;
	struct devfs_rule dk_rule;
};

TAILQ_HEAD(devfs_rule_list, devfs_rule_entry);

struct devfs_ruleset {
	TAILQ_ENTRY(devfs_ruleset) ds_list;
	struct devfs_rule_list ds_rules;
	uint16_t ds_number;
	int ds_refcount;
};

static TAILQ_HEAD(, devfs_ruleset) devfs_rulesets = TAILQ_HEAD_INITIALIZER(devfs_rulesets);
static struct sx sx_rules;
SX_SYSINIT(sx_rules, &sx_rules, "devfsrules");

static u_int devfs_rule_depth = 1;
SYSCTL_DECL(_vfs_devfs);
SYSCTL_UINT(_vfs_devfs, OID_AUTO, rule_depth, CTLFLAG_RW, &devfs_rule_depth, 0, "Max depth of ruleset include");

// Rulesets may include each other in a cycle: however deep the setting,
// the walk stays within the kernel stack.
static constexpr unsigned DEVFS_RULE_DEPTH_LIMIT = 64;
static unsigned devfs_rule_depth_now(void)
{
	return devfs_rule_depth < DEVFS_RULE_DEPTH_LIMIT ? devfs_rule_depth : DEVFS_RULE_DEPTH_LIMIT;
}

static struct devfs_ruleset *devfs_ruleset_bynum(uint16_t rsnum)
{
	struct devfs_ruleset *ds;
	TAILQ_FOREACH(ds, &devfs_rulesets, ds_list)
		if (ds->ds_number == rsnum)
			return ds;
	return nullptr;
}

static struct devfs_ruleset *devfs_ruleset_create(uint16_t rsnum)
{
	KASSERT(devfs_ruleset_bynum(rsnum) == nullptr, ("devfs ruleset %u exists", rsnum));
	struct devfs_ruleset *ds = (struct devfs_ruleset *)malloc(sizeof(*ds), M_DEVFSRULE, M_WAITOK | M_ZERO);
	ds->ds_number = rsnum;
	TAILQ_INIT(&ds->ds_rules);
	struct devfs_ruleset *s;
	TAILQ_FOREACH(s, &devfs_rulesets, ds_list)
		if (s->ds_number > rsnum) {
			TAILQ_INSERT_BEFORE(s, ds, ds_list);
			return ds;
		}
	TAILQ_INSERT_TAIL(&devfs_rulesets, ds, ds_list);
	return ds;
}

// Frees a ruleset nothing refers to and that holds no rule.
static void devfs_ruleset_reap(struct devfs_ruleset *ds)
{
	sx_assert(&sx_rules, SA_XLOCKED);
	if (ds->ds_refcount != 0 || !TAILQ_EMPTY(&ds->ds_rules))
		return;
	TAILQ_REMOVE(&devfs_rulesets, ds, ds_list);
	free(ds, M_DEVFSRULE);
}

static struct devfs_rule_entry *devfs_rule_byid(uint32_t rid)
{
	struct devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(rid));
	if (ds == nullptr)
		return nullptr;
	struct devfs_rule_entry *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list) {
		if (rid2rn(dk->dk_rule.dr_id) == rid2rn(rid))
			return dk;
		if (rid2rn(dk->dk_rule.dr_id) > rid2rn(rid))
			break;
	}
	return nullptr;
}

// A rule id whose ruleset part is 0 means the mount's current ruleset.
static void devfs_rid_input(uint32_t *rid, struct devfs_mount_state *dm)
{
	if (rid2rsn(*rid) == 0)
		*rid = mkrid((uint16_t)dm->dm_ruleset, rid2rn(*rid));
}

// Checks a record from user space: its magic, and a pattern the kernel
// reads only up to its own end.
static int devfs_rule_input(struct devfs_rule *dr, struct devfs_mount_state *dm)
{
	if (dr->dr_magic != DEVFS_MAGIC)
		return ERPCMISMATCH;
	dr->dr_pathptrn[DEVFS_MAXPTRNLEN - 1] = '\0';
	devfs_rid_input(&dr->dr_id, dm);
	return 0;
}

static int devfs_rule_insert(struct devfs_rule *dr)
{
	uint16_t rsnum = rid2rsn(dr->dr_id);
	if (rsnum == 0)
		return EIO;
	struct devfs_ruleset *dsi = nullptr;
	if (dr->dr_iacts & DRA_INCSET) {
		dsi = devfs_ruleset_bynum(dr->dr_incset);
		if (dsi == nullptr)
			return ESRCH;
	}
	struct devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
	if (ds == nullptr)
		ds = devfs_ruleset_create(rsnum);
	uint32_t rnum = rid2rn(dr->dr_id);
	if (rnum == 0) {
		struct devfs_rule_entry *last = TAILQ_LAST(&ds->ds_rules, devfs_rule_list);
		uint32_t n = last == nullptr ? 100 : (uint32_t)rid2rn(last->dk_rule.dr_id) + 100;
		if (n > 0xffff) {
			devfs_ruleset_reap(ds);
			return ERANGE;
		}
		rnum = n;
	}
	struct devfs_rule_entry *dk = (struct devfs_rule_entry *)malloc(sizeof(*dk), M_DEVFSRULE, M_WAITOK | M_ZERO);
	dk->dk_ruleset = ds;
	dk->dk_rule = *dr;
	dk->dk_rule.dr_id = mkrid(rsnum, (uint16_t)rnum);
	if (dsi != nullptr)
		dsi->ds_refcount++;
	struct devfs_rule_entry *k;
	TAILQ_FOREACH(k, &ds->ds_rules, dk_list)
		if (rid2rn(k->dk_rule.dr_id) > rnum) {
			TAILQ_INSERT_BEFORE(k, dk, dk_list);
			return 0;
		}
	TAILQ_INSERT_TAIL(&ds->ds_rules, dk, dk_list);
	return 0;
}

static void devfs_rule_delete(struct devfs_rule_entry *dk)
{
	struct devfs_ruleset *ds = dk->dk_ruleset;
	if (dk->dk_rule.dr_iacts & DRA_INCSET) {
		struct devfs_ruleset *dsi = devfs_ruleset_bynum(dk->dk_rule.dr_incset);
		KASSERT(dsi != nullptr, ("devfs: included ruleset %u gone", dk->dk_rule.dr_incset));
		dsi->ds_refcount--;
		devfs_ruleset_reap(dsi);
	}
	TAILQ_REMOVE(&ds->ds_rules, dk, dk_list);
	free(dk, M_DEVFSRULE);
	devfs_ruleset_reap(ds);
}

// The device behind an entry, while that device is still active.
static struct cdev *devfs_rule_getdev(struct devfs_dirent *de)
{
	struct cdev_priv *cdp = de->de_cdp;
	if (cdp == nullptr)
		return nullptr;
	dev_lock();
	bool active = (cdp->cdp_flags & CDP_ACTIVE) != 0;
	dev_unlock();
	return active ? &cdp->cdp_c : nullptr;
}

static bool devfs_rule_matchpath(struct devfs_rule *dr, struct devfs_dirent *de)
{
	const char *subject;
	char name[SPECNAMELEN + 1];
	struct cdev *dev = devfs_rule_getdev(de);
	if (de->de_dirent->d_type == DT_CHR) {
		if (dev == nullptr)
			return false;
		strlcpy(name, dev->si_name, sizeof(name));
		subject = name;
	} else if (de->de_dirent->d_type == DT_LNK || de->de_dirent->d_type == DT_DIR) {
		// The entry's own name: the record's name is not NUL-terminated.
		size_t n = de->de_dirent->d_namlen;
		if (n > SPECNAMELEN)
			n = SPECNAMELEN;
		memcpy(name, de->de_dirent->d_name, n);
		name[n] = '\0';
		subject = name;
	} else
		return false;
	return fnmatch(dr->dr_pathptrn, subject, 0) == 0;
}

static bool devfs_rule_match(struct devfs_rule *dr, struct devfs_dirent *de)
{
	if (dr->dr_icond & DRC_DSWFLAGS) {
		struct cdev *dev = devfs_rule_getdev(de);
		if (dev == nullptr || dev->si_devsw == nullptr || (dev->si_devsw->d_flags & (uint32_t)dr->dr_dswflags) == 0)
			return false;
	}
	if ((dr->dr_icond & DRC_PATHPTRN) && !devfs_rule_matchpath(dr, de))
		return false;
	return true;
}

// Includes fan out: two rules of a ruleset including the same ruleset
// double the work at every level, so rulesets including each other run
// exponentially in the depth. One rule's run on one entry therefore follows
// at most this many included rules; past it, includes are not followed.
// A sound setting of a few rulesets, a few levels deep, never comes near.
static constexpr unsigned DEVFS_RULE_INCLUDED_RUNS = 1024;

static void devfs_rule_run(struct devfs_rule_entry *dk, struct devfs_dirent *de, unsigned depth, unsigned *left);

static void devfs_ruleset_included(struct devfs_ruleset *ds, struct devfs_dirent *de, unsigned depth, unsigned *left)
{
	struct devfs_rule_entry *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list) {
		if (*left == 0)
			return;
		(*left)--;
		devfs_rule_run(dk, de, depth, left);
	}
}

static void devfs_rule_run(struct devfs_rule_entry *dk, struct devfs_dirent *de, unsigned depth, unsigned *left)
{
	struct devfs_rule *dr = &dk->dk_rule;
	if (!devfs_rule_match(dr, de))
		return;
	if (dr->dr_iacts & DRA_BACTS) {
		if (dr->dr_bacts & DRB_HIDE)
			de->de_flags |= DE_WHITEOUT;
		if (dr->dr_bacts & DRB_UNHIDE)
			de->de_flags &= ~DE_WHITEOUT;
	}
	if (dr->dr_iacts & DRA_UID)
		de->de_uid = dr->dr_uid;
	if (dr->dr_iacts & DRA_GID)
		de->de_gid = dr->dr_gid;
	// Permission bits only: the entry's type is not the rule's to change.
	if (dr->dr_iacts & DRA_MODE)
		de->de_mode = dr->dr_mode & 07777;
	if ((dr->dr_iacts & DRA_INCSET) && depth > 0) {
		struct devfs_ruleset *ds = devfs_ruleset_bynum(dr->dr_incset);
		KASSERT(ds != nullptr, ("devfs: included ruleset %u gone", dr->dr_incset));
		if (ds != nullptr)
			devfs_ruleset_included(ds, de, depth - 1, left);
	}
}

// One rule on one entry, with what it includes.
static void devfs_rule_run_one(struct devfs_rule_entry *dk, struct devfs_dirent *de, unsigned depth)
{
	unsigned left = DEVFS_RULE_INCLUDED_RUNS;
	devfs_rule_run(dk, de, depth, &left);
}

static void devfs_ruleset_applyde(struct devfs_ruleset *ds, struct devfs_dirent *de, unsigned depth)
{
	struct devfs_rule_entry *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
		devfs_rule_run_one(dk, de, depth);
}

// Children before their directory. The "." and ".." entries stand for
// directories met elsewhere in the walk and are left alone.
static void devfs_rule_applyde_recursive(struct devfs_rule_entry *dk, struct devfs_dirent *de, unsigned depth)
{
	struct devfs_dirent *de2;
	TAILQ_FOREACH(de2, &de->de_dlist, de_list) {
		if (de2->de_flags & (DE_DOT | DE_DOTDOT))
			continue;
		devfs_rule_applyde_recursive(dk, de2, depth);
	}
	devfs_rule_run_one(dk, de, depth);
}

static void devfs_rule_applydm(struct devfs_rule_entry *dk, struct devfs_mount_state *dm)
{
	devfs_rule_applyde_recursive(dk, dm->dm_rootdir, devfs_rule_depth_now());
}

static void devfs_ruleset_applydm(struct devfs_ruleset *ds, struct devfs_mount_state *dm)
{
	struct devfs_rule_entry *dk;
	TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
		devfs_rule_applydm(dk, dm);
}

static void devfs_ruleset_use(uint16_t rsnum, struct devfs_mount_state *dm)
{
	// Number 0 is no ruleset: a record of that number would be held by
	// a mount that counts as using none, and never released.
	if (rsnum == 0) {
		if (dm->dm_ruleset != 0) {
			struct devfs_ruleset *cds = devfs_ruleset_bynum((uint16_t)dm->dm_ruleset);
			KASSERT(cds != nullptr, ("devfs: mount's ruleset %u gone", dm->dm_ruleset));
			cds->ds_refcount--;
			devfs_ruleset_reap(cds);
		}
		dm->dm_ruleset = 0;
		return;
	}
	struct devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
	if (ds == nullptr)
		ds = devfs_ruleset_create(rsnum);
	if (dm->dm_ruleset != 0) {
		struct devfs_ruleset *cds = devfs_ruleset_bynum((uint16_t)dm->dm_ruleset);
		KASSERT(cds != nullptr, ("devfs: mount's ruleset %u gone", dm->dm_ruleset));
		// Taken first: a mount switching to the ruleset it uses keeps it.
		ds->ds_refcount++;
		cds->ds_refcount--;
		devfs_ruleset_reap(cds);
	} else
		ds->ds_refcount++;
	dm->dm_ruleset = rsnum;
}

int devfs_rules_ioctl(struct devfs_mount_state *dm, u_long cmd, void *data, struct thread *td)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	int error = suser(td);
	if (error != 0)
		return error;
	sx_xlock(&sx_rules);
	switch ((uint32_t)cmd) {
	case DEVFSIO_RADD: {
		struct devfs_rule *dr = (struct devfs_rule *)data;
		uint32_t asked = dr->dr_id;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		if (devfs_rule_byid(dr->dr_id) != nullptr) {
			error = EEXIST;
			break;
		}
		error = devfs_rule_insert(dr);
		// The caller gets the ruleset filled in, its own rule number.
		dr->dr_id = mkrid(rid2rsn(dr->dr_id), rid2rn(asked));
		break;
	}
	case DEVFSIO_RDEL: {
		uint32_t rid = *(uint32_t *)data;
		devfs_rid_input(&rid, dm);
		struct devfs_rule_entry *dk = devfs_rule_byid(rid);
		if (dk == nullptr) {
			error = ENOENT;
			break;
		}
		devfs_rule_delete(dk);
		break;
	}
	case DEVFSIO_RAPPLY: {
		struct devfs_rule *dr = (struct devfs_rule *)data;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		if ((dr->dr_iacts & DRA_INCSET) && devfs_ruleset_bynum(dr->dr_incset) == nullptr) {
			error = ESRCH;
			break;
		}
		// Run once, never stored.
		struct devfs_rule_entry dk = {};
		dk.dk_rule = *dr;
		devfs_rule_applydm(&dk, dm);
		break;
	}
	case DEVFSIO_RAPPLYID: {
		uint32_t rid = *(uint32_t *)data;
		devfs_rid_input(&rid, dm);
		struct devfs_rule_entry *dk = devfs_rule_byid(rid);
		if (dk == nullptr) {
			error = ENOENT;
			break;
		}
		devfs_rule_applydm(dk, dm);
		break;
	}
	case DEVFSIO_RGETNEXT: {
		struct devfs_rule *dr = (struct devfs_rule *)data;
		error = devfs_rule_input(dr, dm);
		if (error != 0)
			break;
		struct devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(dr->dr_id));
		if (ds == nullptr) {
			error = ENOENT;
			break;
		}
		struct devfs_rule_entry *dk;
		TAILQ_FOREACH(dk, &ds->ds_rules, dk_list)
			if (rid2rn(dk->dk_rule.dr_id) > rid2rn(dr->dr_id))
				break;
		if (dk == nullptr) {
			error = ENOENT;
			break;
		}
		*dr = dk->dk_rule;
		break;
	}
	case DEVFSIO_SUSE:
		devfs_ruleset_use(*(uint16_t *)data, dm);
		break;
	case DEVFSIO_SAPPLY: {
		uint16_t rsnum = *(uint16_t *)data;
		if (rsnum == 0)
			rsnum = (uint16_t)dm->dm_ruleset;
		struct devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
		if (ds == nullptr) {
			error = ESRCH;
			break;
		}
		devfs_ruleset_applydm(ds, dm);
		break;
	}
	case DEVFSIO_SGETNEXT: {
		uint16_t *rsnum = (uint16_t *)data;
		struct devfs_ruleset *ds;
		TAILQ_FOREACH(ds, &devfs_rulesets, ds_list)
			if (ds->ds_number > *rsnum)
				break;
		if (ds == nullptr)
			error = ENOENT;
		else
			*rsnum = ds->ds_number;
		break;
	}
	default:
		error = ENOIOCTL;
		break;
	}
	sx_xunlock(&sx_rules);
	return error;
}

void devfs_rules_apply(struct devfs_mount_state *dm, struct devfs_dirent *de)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	if (dm->dm_ruleset == 0)
		return;
	sx_slock(&sx_rules);
	struct devfs_ruleset *ds = devfs_ruleset_bynum((uint16_t)dm->dm_ruleset);
	KASSERT(ds != nullptr, ("devfs: mount's ruleset %u gone", dm->dm_ruleset));
	if (ds != nullptr)
		devfs_ruleset_applyde(ds, de, devfs_rule_depth_now());
	sx_sunlock(&sx_rules);
}

void devfs_rules_cleanup(struct devfs_mount_state *dm)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	sx_xlock(&sx_rules);
	if (dm->dm_ruleset != 0) {
		struct devfs_ruleset *ds = devfs_ruleset_bynum((uint16_t)dm->dm_ruleset);
		if (ds != nullptr) {
			ds->ds_refcount--;
			devfs_ruleset_reap(ds);
		}
		dm->dm_ruleset = 0;
	}
	sx_xunlock(&sx_rules);
}
