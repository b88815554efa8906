// The mounts a jailed credential sees and the names it is shown, for each
// setting of security.jail.enforce_statfs.
#include "sys/jail.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"

namespace {

struct kt_mount_view {
	const char *on;        // mount-on path of a mount other than the root's
	int enforce;
	int visible;           // prison_canseemount: 0 or ENOENT
	const char *shown;     // the mount-on name of its status record
};

const char *kt_shown(struct ucred *cred, struct mount *mp)
{
	static struct statfs sf;
	bzero(&sf, sizeof(sf));
	strlcpy(sf.f_mntonname, mp->mnt_stat.f_mntonname, sizeof(sf.f_mntonname));
	prison_enforce_statfs(cred, mp, &sf);
	return sf.f_mntonname;
}

} // namespace

KTEST(JailMounts, EnforceStatfsDecidesWhatAJailSees)
{
	struct prison *pr;
	KT_ASSERT_EQ(prison_create("/jail", "j", 0, &pr), 0);
	vref(rootvnode);
	pr->pr_root = rootvnode;
	struct ucred *cred = crdup(curthread->td_ucred);
	cred->cr_prison = pr;
	struct mount *rootmp = rootvnode->v_mount;
	static struct mount other;
	const kt_mount_view rows[] = {
		{"/jail/sub", 0, 0, "/jail/sub"},
		{"/jail/sub", 1, 0, "/sub"},
		{"/jail", 1, 0, "/"},
		{"/jailx", 1, ENOENT, "[restricted]"},
		{"/other", 1, ENOENT, "[restricted]"},
		{"/jail/sub", 2, ENOENT, "[restricted]"},
	};
	int saved = jail_enforce_statfs;
	for (const kt_mount_view &r : rows) {
		jail_enforce_statfs = r.enforce;
		strlcpy(other.mnt_stat.f_mntonname, r.on, sizeof(other.mnt_stat.f_mntonname));
		KT_EXPECT_EQ(prison_canseemount(cred, &other), r.visible);
		KT_EXPECT_STREQ(kt_shown(cred, &other), r.shown);
		// The mount holding the jail's root is always seen, as "/".
		KT_EXPECT_EQ(prison_canseemount(cred, rootmp), 0);
		KT_EXPECT_STREQ(kt_shown(cred, rootmp), r.enforce == 0 ? rootmp->mnt_stat.f_mntonname : "/");
		// An unjailed credential sees everything as it is.
		KT_EXPECT_EQ(prison_canseemount(curthread->td_ucred, &other), 0);
		KT_EXPECT_STREQ(kt_shown(curthread->td_ucred, &other), r.on);
	}
	jail_enforce_statfs = saved;
	crfree(cred);
}
