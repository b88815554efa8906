#ifndef _FS_CD9660_ISO_H_
#define _FS_CD9660_ISO_H_
// ISO 9660 and High Sierra on the medium, and the in-core mount and node.
#include "sys/sys/abi/stat.h"
#include "sys/types.h"

struct buf;
struct bufobj;
struct g_consumer;
struct lockf;
struct mount;
struct vnode;
struct cdev;
struct kiconv_ops;

// ---- On the medium. Every multi-byte number is read through these.

inline uint16_t isonum_711(const uint8_t *p) { return p[0]; }
inline int8_t isonum_712(const uint8_t *p) { return (int8_t)p[0]; }
// Both-endian: the little-endian half comes first and is the one read.
inline uint16_t isonum_723(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t isonum_733(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline constexpr int ISO_SECTOR = 2048;
inline constexpr int ISO_VD_FIRST = 16;
inline constexpr int ISO_VD_END = 100;
inline constexpr uint8_t ISO_VD_PRIMARY = 1;
inline constexpr uint8_t ISO_VD_SUPPLEMENTARY = 2;
inline constexpr uint8_t ISO_VD_END_TYPE = 255;

// A volume descriptor, ISO 9660 layout.
struct iso_volume_descriptor {
	uint8_t type[1];
	char id[5];
	uint8_t version[1];
	uint8_t flags[1];
	uint8_t unused1[72];
	uint8_t volume_space_size[8];
	uint8_t escape[32];
	uint8_t unused2[8];
	uint8_t logical_block_size[4];
	uint8_t unused3[24];
	uint8_t root_directory_record[34];
	uint8_t rest[ISO_SECTOR - 190];
} __attribute__((packed));
static_assert(__builtin_offsetof(iso_volume_descriptor, volume_space_size) == 80);
static_assert(__builtin_offsetof(iso_volume_descriptor, escape) == 88);
static_assert(__builtin_offsetof(iso_volume_descriptor, logical_block_size) == 128);
static_assert(__builtin_offsetof(iso_volume_descriptor, root_directory_record) == 156);
static_assert(sizeof(iso_volume_descriptor) == ISO_SECTOR);

// The same descriptor on a High Sierra volume.
struct iso_sierra_descriptor {
	uint8_t lbn[8];
	uint8_t type[1];
	char id[5];
	uint8_t version[1];
	uint8_t unused1[73];
	uint8_t volume_space_size[8];
	uint8_t unused2[40];
	uint8_t logical_block_size[4];
	uint8_t unused3[40];
	uint8_t root_directory_record[34];
	uint8_t rest[ISO_SECTOR - 214];
} __attribute__((packed));
static_assert(__builtin_offsetof(iso_sierra_descriptor, type) == 8);
static_assert(__builtin_offsetof(iso_sierra_descriptor, id) == 9);
static_assert(__builtin_offsetof(iso_sierra_descriptor, volume_space_size) == 88);
static_assert(__builtin_offsetof(iso_sierra_descriptor, logical_block_size) == 136);
static_assert(__builtin_offsetof(iso_sierra_descriptor, root_directory_record) == 180);
static_assert(sizeof(iso_sierra_descriptor) == ISO_SECTOR);

// A directory record's fixed part; the name and the system-use area follow.
struct iso_directory_record {
	uint8_t length[1];
	uint8_t ext_attr_length[1];
	uint8_t extent[8];
	uint8_t size[8];
	// Seven bytes on ISO 9660; High Sierra keeps six and its flags in the
	// seventh (ISO_HS_FLAGS).
	uint8_t date[7];
	uint8_t flags[1];
	uint8_t file_unit_size[1];
	uint8_t interleave[1];
	uint8_t volume_sequence_number[4];
	uint8_t name_len[1];
	uint8_t name[1];
} __attribute__((packed));
static_assert(__builtin_offsetof(iso_directory_record, size) == 10);
static_assert(__builtin_offsetof(iso_directory_record, date) == 18);
static_assert(__builtin_offsetof(iso_directory_record, flags) == 25);
static_assert(__builtin_offsetof(iso_directory_record, name_len) == 32);
inline constexpr int ISO_DIRREC_MIN = 33;
inline constexpr int ISO_HS_FLAGS = 6;  // in date[]
inline constexpr int ISO_ROOTREC_SIZE = 34;
inline constexpr uint8_t ISO_FLAG_DIRECTORY = 0x2;
inline constexpr uint8_t ISO_FLAG_ASSOCIATED = 0x4;

// The extended attribute record in front of a file's data.
struct iso_extended_attributes {
	uint8_t owner[4];
	uint8_t group[4];
	uint8_t perm[2];
	char ctime[17];
	char mtime[17];
	char xtime[17];
	char ftime[17];
	uint8_t recfmt[1];
	uint8_t recattr[1];
	uint8_t reclen[4];
	char system_id[32];
	char system_use[64];
	uint8_t version[1];
	uint8_t len_esc[1];
	uint8_t reserved[64];
	uint8_t len_au[4];
} __attribute__((packed));
static_assert(__builtin_offsetof(iso_extended_attributes, perm) == 8);
static_assert(__builtin_offsetof(iso_extended_attributes, ctime) == 10);
static_assert(__builtin_offsetof(iso_extended_attributes, mtime) == 27);
static_assert(__builtin_offsetof(iso_extended_attributes, xtime) == 44);
static_assert(__builtin_offsetof(iso_extended_attributes, ftime) == 61);
static_assert(__builtin_offsetof(iso_extended_attributes, version) == 180);

// A SUSP entry's header; the data follows.
struct iso_susp_header {
	char type[2];
	uint8_t length[1];
	uint8_t version[1];
} __attribute__((packed));
static_assert(sizeof(iso_susp_header) == 4);

// ---- The old mount entry's argument record.

struct iso_args {
	uint32_t fspec;  // device path (user address)
	struct export_args export_info;
	uint32_t flags;
	int32_t ssector;
	uint32_t cs_disk;   // user address
	uint32_t cs_local;  // user address
	uint32_t uid;
	uint32_t gid;
};
static_assert(sizeof(iso_args) == 136);
static_assert(__builtin_offsetof(iso_args, flags) == 112);

inline constexpr uint32_t ISOMNT_NORRIP = 0x1;
inline constexpr uint32_t ISOMNT_GENS = 0x2;
inline constexpr uint32_t ISOMNT_EXTATT = 0x4;
inline constexpr uint32_t ISOMNT_NOJOLIET = 0x8;
inline constexpr uint32_t ISOMNT_BROKENJOLIET = 0x10;
inline constexpr uint32_t ISOMNT_KICONV = 0x20;
inline constexpr uint32_t ISOMNT_UID = 0x1000;
inline constexpr uint32_t ISOMNT_GID = 0x2000;

inline constexpr int ISOFMT_DEFAULT = 0;
inline constexpr int ISOFMT_9660 = 1;
inline constexpr int ISOFMT_ROCKRIDGE = 2;
inline constexpr int ISOFMT_HIGHSIERRA = 5;

// ---- In core.

struct iso_mnt {
	uint32_t im_flags;
	struct mount *im_mountp;
	struct cdev *im_dev;
	struct vnode *im_devvp;
	struct g_consumer *im_cp;
	struct bufobj *im_bo;
	int logical_block_size;
	int im_bshift;
	int im_bmask;
	int64_t volume_space_size;
	uint8_t root[ISO_ROOTREC_SIZE];
	uint32_t root_extent;
	uint32_t root_size;
	int iso_ftype;
	int rr_skip;
	int rr_skip0;
	int joliet_level;
	void *im_d2l;
	void *im_l2d;
	uint32_t im_uid;
	uint32_t im_gid;
};

inline constexpr uint32_t IN_ACCESS = 0x20;

// A file's number is a byte address on the volume, which passes 4 GiB:
// kept whole here, cut to 32 bits only where a record has room for no more.
typedef uint64_t cd9660_ino_t;

struct iso_node {
	struct vnode *i_vnode;
	uint32_t i_flag;
	cd9660_ino_t i_number;
	struct iso_mnt *i_mnt;
	struct lockf *i_lockf;
	int64_t i_endoff;
	int64_t i_diroff;
	int64_t i_offset;
	cd9660_ino_t i_ino;
	uint32_t iso_extent;
	uint32_t i_size;
	uint32_t iso_start;
	struct timespec32 {
		int32_t tv_sec, tv_nsec;
	} inode_atime, inode_mtime, inode_ctime;
	uint16_t iso_mode;
	uint32_t iso_uid;
	uint32_t iso_gid;
	uint16_t iso_links;
	uint32_t iso_rdev;
};

#define VFSTOISOFS(mp) ((struct iso_mnt *)((mp)->mnt_data))
#define VTOI_ISO(vp) ((struct iso_node *)(vp)->v_data)

// The file handle. A volume ends below 2^43 bytes, so the number's high
// bits ride in the pad word, zero on any volume under 4 GiB.
struct ifid {
	uint16_t ifid_len;
	uint16_t ifid_pad;
	uint32_t ifid_ino;
	uint32_t ifid_start;
};
static_assert(sizeof(ifid) == 12);
inline cd9660_ino_t ifid_number(const struct ifid *f) { return ((cd9660_ino_t)f->ifid_pad << 32) | f->ifid_ino; }

// Reads of the medium go in logical blocks, addressed in 512-byte units.
inline int64_t iso_devblk(const struct iso_mnt *imp, int64_t lbn) { return lbn << (imp->im_bshift - 9); }
inline cd9660_ino_t isodirino(const iso_directory_record *ep, const struct iso_mnt *imp)
{
	return ((cd9660_ino_t)isonum_733(ep->extent) + isonum_711(ep->ext_attr_length)) << imp->im_bshift;
}
// The flags byte of a record on this volume.
inline uint8_t iso_rec_flags(const iso_directory_record *ep, const struct iso_mnt *imp)
{
	return imp->iso_ftype == ISOFMT_HIGHSIERRA ? ep->date[ISO_HS_FLAGS] : ep->flags[0];
}

// ---- Between the files of the file system.

extern struct vop_vector cd9660_vnodeops;
extern struct vop_vector cd9660_fifoops;

int cd9660_vget_internal(struct mount *mp, cd9660_ino_t ino, int flags, struct vnode **vpp, int relocated,
    const iso_directory_record *isodir);
int cd9660_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
int cd9660_lookup(void *v);

// Names. The conversion service, set by the cd9660_iconv module.
extern struct kiconv_ops *cd9660_iconv;
int isochar(const uint8_t *isofn, const uint8_t *isoend, int joliet_level, uint16_t *c, int *clen, int flags,
    void *handle);
void isofntrans(const uint8_t *infn, int infnlen, uint8_t *outfn, int *outfnlen, int original, int assoc,
    int joliet_level, int flags, void *handle);
int isofncmp(const uint8_t *fn, int fnlen, const uint8_t *isofn, int isolen, int joliet_level, int flags,
    void *handle, void *lhandle);
inline constexpr int ISO_NAME_BUF = 2 * 256 + 2;

// Times.
int cd9660_tstamp_conv7(const uint8_t *pi, int32_t *sec, int ftype);
int cd9660_tstamp_conv17(const uint8_t *pi, int32_t *sec);
void cd9660_defattr(const iso_directory_record *isodir, struct iso_node *inop, struct buf *bp, int ftype);
void cd9660_deftstamp(const iso_directory_record *isodir, struct iso_node *inop, struct buf *bp, int ftype);

// Rock Ridge. held: the buffer the caller holds the record in, if any: a
// continuation area in that very block is read from it, not locked again.
int cd9660_rrip_analyze(const iso_directory_record *isodir, struct iso_node *inop, struct iso_mnt *imp,
    struct buf *held = nullptr);
int cd9660_rrip_getname(const iso_directory_record *isodir, char *outbuf, uint16_t *outlen, cd9660_ino_t *inump,
    struct iso_mnt *imp, struct buf *held = nullptr);
int cd9660_rrip_getsymname(const iso_directory_record *isodir, char *outbuf, uint16_t *outlen,
    struct iso_mnt *imp, struct buf *held = nullptr);
int cd9660_rrip_offset(const iso_directory_record *isodir, struct iso_mnt *imp, struct buf *held = nullptr);

#endif
