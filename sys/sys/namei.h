/*
 * Defines the request that carries one path lookup and the flag sets that steer it. A caller fills
 * a nameidata with NDINIT and hands it to namei; the same record has room for the vnodes found,
 * and NDFREE takes it afterwards with its own, separate set of flags.
 */
#ifndef _SYS_NAMEI_H_
#define _SYS_NAMEI_H_
// Path-name lookup requests.
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/types.h"

struct thread;
struct ucred;
struct vnode;

struct componentname {
	uint32_t cn_nameiop;
	uint32_t cn_flags;
	struct thread *cn_thread;
	struct ucred *cn_cred;
	int cn_lkflags;
	char *cn_pnbuf;
	char *cn_nameptr;
	int cn_namelen;
	int cn_consume;
};

struct nameidata {
	const char *ni_dirp;          // the caller's path: kernel pointer, or a user address
	int ni_segflg;                // 0 user, 1 kernel
	struct vnode *ni_startdir;
	struct vnode *ni_rootdir;
	struct vnode *ni_topdir;
	struct vnode *ni_vp;
	struct vnode *ni_dvp;
	u_int ni_pathlen;
	char *ni_next;
	u_int ni_loopcnt;
	// Embedded by value, so it lives exactly as long as the request. relookup takes a
	// componentname alone, without the nameidata around it.
	struct componentname ni_cnd;
};

// Operations are plain numbers, not bits: 3 equals 1 | 2, so compare with == and don't mask.
inline constexpr uint32_t NAMEI_LOOKUP = 0;
inline constexpr uint32_t NAMEI_CREATE = 1;
inline constexpr uint32_t NAMEI_DELETE = 2;
inline constexpr uint32_t NAMEI_RENAME = 3;

// One bit each, so they combine with | in cn_flags.
inline constexpr uint32_t LOCKRESULT = 0x4;
inline constexpr uint32_t LOCKDIR = 0x8;
inline constexpr uint32_t WANTDIR = 0x10;
inline constexpr uint32_t DONTCACHE = 0x20;
inline constexpr uint32_t FOLLOWLINK = 0x40;
inline constexpr uint32_t SHAREDRESULT = 0x100;
inline constexpr uint32_t READONLYLOOKUP = 0x200;
inline constexpr uint32_t HASPATHBUF = 0x400;
inline constexpr uint32_t KEEPNAME = 0x800;
inline constexpr uint32_t SAVESTART = 0x1000;
inline constexpr uint32_t DOTDOT = 0x2000;
inline constexpr uint32_t CACHEENTRY = 0x4000;
inline constexpr uint32_t LASTCOMPONENT = 0x8000;
inline constexpr uint32_t LINKFOUND = 0x10000;
inline constexpr uint32_t WHITEOUTFOUND = 0x20000;
inline constexpr uint32_t FINDWHITEOUT = 0x40000;
inline constexpr uint32_t WILLBEDIRECTORY = 0x80000;
inline constexpr uint32_t NOMOUNTCROSS = 0x400000;
inline constexpr uint32_t SKIPMACCHECK = 0x800000;
inline constexpr uint32_t MPSAFELOOKUP = 0x1000000;
inline constexpr uint32_t HOLDSGIANT = 0x2000000;

inline constexpr u_int NDFREE_KEEPDIRREF = 0x1;
inline constexpr u_int NDFREE_KEEPDIRLOCK = 0x2;
inline constexpr u_int NDFREE_KEEPRESULTREF = 0x4;
inline constexpr u_int NDFREE_KEEPRESULTLOCK = 0x8;
inline constexpr u_int NDFREE_KEEPSTARTREF = 0x10;
inline constexpr u_int NDFREE_KEEPPATHBUF = 0x20;
// All bits but NDFREE_KEEPPATHBUF: ~0x20 is 0xffffffdf. A keep bit added later is covered without
// changing this value.
inline constexpr u_int NDFREE_PATHBUFONLY = 0xffffffdfu;

inline constexpr int NAME_MAX = 255;
// A bound is needed because two links naming each other would never resolve.
inline constexpr u_int MAXSYMLINKS = 32;


// Fills a request: operation, flags, space and path of the caller.
static inline void NDINIT(struct nameidata *ndp, uint32_t op, uint32_t flags, int segflg, const char *path,
    struct thread *td)
{
	// Only these five fields are set; the rest, cn_cred and ni_startdir among them, keep whatever
	// the memory held.
	ndp->ni_cnd.cn_nameiop = op;
	// Assigned, not merged, so reusing a request drops earlier flags, HASPATHBUF included.
	ndp->ni_cnd.cn_flags = flags;
	ndp->ni_segflg = segflg;
	// Only the pointer is stored, so the path must stay valid until the lookup has read it.
	ndp->ni_dirp = path;
	ndp->ni_cnd.cn_thread = td;
}

int namei(struct nameidata *ndp);
int lookup(struct nameidata *ndp);
int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
void NDFREE(struct nameidata *ndp, u_int flags);
int kern_alternate_path(struct thread *td, const char *prefix, const char *path, int pathseg, char **pathbuf,
    int create);
extern int lookup_shared;

#endif
