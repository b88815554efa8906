#ifndef _SYS_BUF_H_
#define _SYS_BUF_H_
// The buffer cache: a fixed array of headers, each naming one block of one
// vnode and owning memory for it (a malloc block, kernel pages, or the
// pages of the vnode's VM object), kept on five free queues while unlocked.
#include "sys/lockmgr.h"
#include "sys/priority.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/types.h"

struct bio;
struct bufobj;
struct cdev;
struct thread;
struct ucred;
struct vm_page;
struct vnode;

inline constexpr int MAXBSIZE = 65536;
inline constexpr int BKVASIZE = 16384;
inline constexpr int BKVAMASK = BKVASIZE - 1;
inline constexpr int BUF_MAXPAGES = 32;        // 128 KB, the largest I/O
inline constexpr int DEV_BSIZE_BUF = 512;

// b_flags.
inline constexpr uint32_t B_AGE = 0x00000001;
inline constexpr uint32_t B_NEEDCOMMIT = 0x00000002;
inline constexpr uint32_t B_ASYNC = 0x00000004;
inline constexpr uint32_t B_DIRECT = 0x00000008;
inline constexpr uint32_t B_DEFERRED = 0x00000010;
inline constexpr uint32_t B_CACHE = 0x00000020;
inline constexpr uint32_t B_VALIDSUSPWRT = 0x00000040;
inline constexpr uint32_t B_DELWRI = 0x00000080;
inline constexpr uint32_t B_PERSISTENT = 0x00000100;
inline constexpr uint32_t B_DONE = 0x00000200;
inline constexpr uint32_t B_EINTR = 0x00000400;
inline constexpr uint32_t B_SNAPOWN = 0x00000800;   // a snapshot's own block: its write copies nothing
inline constexpr uint32_t B_INVAL = 0x00002000;
inline constexpr uint32_t B_NOCACHE = 0x00008000;
inline constexpr uint32_t B_MALLOC = 0x00010000;
inline constexpr uint32_t B_CLUSTEROK = 0x00020000;
inline constexpr uint32_t B_DIRTY = 0x00200000;
inline constexpr uint32_t B_RELBUF = 0x00400000;
inline constexpr uint32_t B_PAGING = 0x04000000;
inline constexpr uint32_t B_RAM = 0x10000000;
inline constexpr uint32_t B_VMIO = 0x20000000;
inline constexpr uint32_t B_CLUSTER = 0x40000000;
inline constexpr uint32_t B_REMFREE = 0x80000000;
#define PRINT_BUF_FLAGS "\20\40remfree\37cluster\36vmio\35ram\34b27" \
	"\33paging\32b25\31b24\30b23\27relbuf\26dirty\25b20" \
	"\24b19\23b18\22clusterok\21malloc\20nocache\17b14\16inval" \
	"\15b12\14b11\13eintr\12done\11persist\10delwri\7validsuspwrt" \
	"\6cache\5deferred\4direct\3async\2needcommit\1age"

// b_iocmd (the storage layer's commands) and b_iostatus.
inline constexpr uint8_t BIO_IOCMD_READ = 1;
inline constexpr uint8_t BIO_IOCMD_WRITE = 2;
inline constexpr uint8_t BIO_IOERROR = 0x1;

// b_listflags.
inline constexpr uint8_t BX_VNDIRTY = 0x01;
inline constexpr uint8_t BX_VNCLEAN = 0x02;
inline constexpr uint8_t BX_BKGRDWRITE = 0x10;
inline constexpr uint8_t BX_BKGRDMARKER = 0x20;
inline constexpr uint8_t BX_ALTDATA = 0x40;

// b_objflags.
inline constexpr uint32_t BV_SCANNED = 0x1;   // seen by this fsync pass
inline constexpr uint32_t BV_BKGRDINPROG = 0x2;
inline constexpr uint32_t BV_BKGRDWAIT = 0x4;     // a writer waits for the background write

// Free queues.
enum : uint16_t { BQ_NONE, BQ_CLEAN, BQ_DIRTY, BQ_KVAONLY, BQ_EMPTY, BUFFER_QUEUES };

// needsbuffer bits.
inline constexpr int NEED_ANYBUF = 0x1;
inline constexpr int NEED_DIRTYFLUSH = 0x2;
inline constexpr int NEED_FREEBUFS = 0x4;
inline constexpr int NEED_BUFSPACE = 0x8;

// getblk flags.
inline constexpr int GETBLK_NOWAIT = 0x1;
inline constexpr int GETBLK_NOCREATE = 0x2;

// bufobj_invalbuf flags.
inline constexpr int V_SAVE = 0x1;
inline constexpr int V_ALT = 0x2;
inline constexpr int V_NORMAL = 0x4;

inline constexpr int PRIBUF = 80;     // buffer locks and waits for headers

struct worklist;
LIST_HEAD(workhead, worklist);    // a buffer's write dependencies

struct buf {
	struct bufobj *b_bufobj;
	long b_bcount;
	void *b_callerdata;
	char *b_data;
	int b_error;
	uint8_t b_iocmd;
	uint8_t b_iostatus;
	int64_t b_diskoffset;
	long b_resid;
	void (*b_donefn)(struct buf *);
	int64_t b_blkno;
	int64_t b_fileoffset;
	TAILQ_ENTRY(buf) b_objlink;
	struct buf *b_treeleft, *b_treeright;
	uint32_t b_objflags;
	TAILQ_ENTRY(buf) b_queuelink;
	uint16_t b_queue;
	uint32_t b_flags;
	uint8_t b_listflags;
	struct lockmgr_lock b_buflock;
	long b_bufsize;
	long b_runningspace;
	vm_offset_t b_kvaaddr;
	int b_kvasize;
	int64_t b_lblkno;
	struct vnode *b_vp;
	int b_dirtylo, b_dirtyhi;
	struct ucred *b_readcred, *b_writecred;
	char *b_savedata;
	int b_reqpage;
	TAILQ_ENTRY(buf) b_clusterlink;     // a component's place in its cluster
	TAILQ_HEAD(cluster_list_head, buf) b_cluster;   // a cluster's components, in block order
	struct vm_page *b_pages[BUF_MAXPAGES];
	int b_npages;
	struct workhead b_deps;
	vm_offset_t b_run;     // the pages under the range, while it has any
};
struct worklist;

// Dependency hooks the soft-update code installs; every caller tests its
// slot first.
struct bio_ops {
	void (*io_start)(struct buf *);
	void (*io_complete)(struct buf *);
	void (*io_deallocate)(struct buf *);
	int (*io_countdeps)(struct buf *, int);
};
extern struct bio_ops bioops;

extern struct buf *buf;          // the header array
extern struct buf *swbuf;        // the pager headers in front of it
extern int nswbuf;    // nbuf and maxbcache: sys/systm.h
extern struct vm_page *bogus_page;
extern int bufspace, maxbufspace, hibufspace, lobufspace;
extern int bufmallocspace, maxbufmallocspace;
extern int numfreebuffers, lofreebuffers, hifreebuffers;
extern int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
extern int dirtybufferflushes, altbufferflushes, recursiveflushes, flushwithdeps;
extern int runningbufspace, lorunningspace, hirunningspace;
extern int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls, getnewbufrestarts;
extern int reassignbufcalls;
extern int needsbuffer;
extern struct proc *bufdaemonproc;

// Start-up: nbuf and nswbuf from memory (the submaps are sized by them
// before the tables are laid out), then the tables from address v.
void kern_vfs_bio_buffer_size(long physmem_est);
vm_offset_t kern_vfs_bio_buffer_alloc(vm_offset_t v, long physmem_est);
void bufinit(void);
// The limits bufinit derives from nbuf.
void bufinit_limits(void);

// Buffer locks.
void BUF_LOCKINIT(struct buf *bp);
int BUF_LOCK(struct buf *bp, u_int locktype, struct mtx *interlock);
int BUF_TIMELOCK(struct buf *bp, u_int locktype, struct mtx *interlock, int catch_pri, int timo);
void BUF_UNLOCK(struct buf *bp);
int BUF_ISLOCKED(struct buf *bp);
int BUF_REFCNT(struct buf *bp);
void BUF_KERNPROC(struct buf *bp);
int BUF_LOCKWAITERS(struct buf *bp);

// Finding, creating and releasing buffers.
struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags);
struct buf *geteblk(int size);
struct buf *incore(struct bufobj *bo, int64_t blkno);
int allocbuf(struct buf *bp, int size);
void brelse(struct buf *bp);
void bqrelse(struct buf *bp);
void bremfree(struct buf *bp);
void bremfreef(struct buf *bp);

// Reads, writes and completion.
int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred, struct buf **bpp);
int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno, int *rabsize, int cnt,
    struct ucred *cred, struct buf **bpp);
int bufwrite(struct buf *bp);
int bwrite(struct buf *bp);
void bawrite(struct buf *bp);
void bdwrite(struct buf *bp);
int vfs_bio_awrite(struct buf *bp);
void bdirty(struct buf *bp);
void bundirty(struct buf *bp);
void bufdone(struct buf *bp);
void bufdonebio(struct bio *bip);
int bufwait(struct buf *bp);
// One block read (false) or written (true) in the current process's usage.
void count_block(bool out);
void bwait(struct buf *bp, int pri, const char *wchan);
void bdone(struct buf *bp);
void bufstrategy(struct bufobj *bo, struct buf *bp);
int bufsync(struct bufobj *bo, int waitfor, struct thread *td);
void dev_strategy(struct cdev *dev, struct buf *bp);

// Clustered I/O: runs of blocks contiguous on the device in one transfer.
extern int read_max, write_behind;
int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size, struct ucred *cred, long totread,
    int seqcount, struct buf **bpp);
void cluster_write(struct vnode *vp, struct buf *bp, uint64_t filesize, int seqcount);
// The same for a buffer of logical block lbn of vp that is another
// object's (the device's, keyed by its block).
void cluster_write_at(struct vnode *vp, struct buf *bp, int64_t lbn, uint64_t filesize, int seqcount);
int cluster_wbuild(struct vnode *vp, long size, int64_t start_lbn, int len);
void cluster_callback(struct buf *bp);
// The buffers of a cluster handed to the file system's block reallocation
// (the first three words are the file system's).
struct cluster_save {
	long bs_bcount, bs_bufsize;
	void *bs_saveaddr;
	int bs_nchildren;
	struct buf **bs_children;
};

// Raw I/O: holds the user pages under b_data/b_bufsize and points b_data
// at them (-1 when one cannot be faulted in); vunmapbuf gives them back.
int vmapbuf(struct buf *bp);
void vunmapbuf(struct buf *bp);

// Throttles and the buffer daemon.
void waitrunningbufspace(void);
void runningbufwakeup(struct buf *bp);
void bwillwrite(void);
int buf_dirty_count_severe(void);
// Free and cached pages below the severe shortage mark.
bool buf_page_count_severe(void);
void bd_wakeup(int dirtybuflevel);

// Writes in flight of a buffer object.
void bufobj_wref(struct bufobj *bo);
void bufobj_wrefl(struct bufobj *bo);
void bufobj_wdrop(struct bufobj *bo);
int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo);

// Buffer memory and VM pages.
void vfs_vmio_release(struct buf *bp);
void vfs_busy_pages(struct buf *bp, int clear_modify);
void vfs_unbusy_pages(struct buf *bp);
void vfs_bio_clrbuf(struct buf *bp);
void vfs_bio_set_validclean(struct buf *bp, int base, int size);

// Writes the dirty buffers of the devices file systems opened (the
// storage graph fills it); null until then.
extern int (*buf_sync_devices)(int waitfor);

// The shutdown's count of buffers still to be written (panicking counts
// every locked one).
int buf_count_busy(int panicking);

// The VM side of a buffer object's object (no vnode pager yet): wait for
// its paging to end; drop its unwired resident pages from index `from` on.
struct vm_object;
void bufobj_vm_pip_wait(struct vm_object *obj, const char *wmesg);
void bufobj_vm_remove_pages(struct vm_object *obj, uint64_t from);

// Vnode buffer lists.
void bgetvp(struct vnode *vp, struct buf *bp);
void brelvp(struct buf *bp);
void reassignbuf(struct buf *bp);
struct buf *gbincore(struct bufobj *bo, int64_t lblkno);
void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags);
void buf_vlist_remove(struct buf *bp);
int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td, int slpflag, int slptimeo);
int vtruncbuf(struct vnode *vp, struct ucred *cred, struct thread *td, off_t length, int blksize);

#endif
