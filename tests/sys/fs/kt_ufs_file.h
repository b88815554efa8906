#ifndef _TESTS_SYS_FS_KT_UFS_FILE_H_
#define _TESTS_SYS_FS_KT_UFS_FILE_H_
// A UFS file with no disk below it: a regular vnode over an inode of a
// mount of the given format (4096-byte blocks of 8 fragments), for what
// its calls decide before they read or write anything.
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

struct kt_ufs_file {
	superblock fs = {};
	ufsmount ump = {};
	mount mnt = {};
	dinode_v2 din = {};
	inode in = {};
	vnode vn = {};
	explicit kt_ufs_file(u_int type = 2)
	{
		fs.fs_blocksize = 4096;
		fs.fs_block_shift = 12;
		fs.fs_qblock_mask = 4095;
		fs.fs_fragsperblock = 8;
		fs.fs_max_run_per_group = 2048;
		ump.fstype = type;
		ump.fs = &fs;
		ump.balloc = type == 1 ? ffs_balloc_ufs1 : ffs_balloc_ufs2;
		in.fs = &fs;
		in.ufsmount = &ump;
		in.dinode.v2 = &din;
		in.vnode = &vn;
		vn.v_type = VREG;
		vn.v_mount = &mnt;
		vn.v_data = &in;
	}
};

#endif
