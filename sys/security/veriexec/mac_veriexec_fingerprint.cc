// Fingerprint modules (one per digest) and the table of loaded
// fingerprints keyed by (fsid, fileid, gen), and the status of a vnode
// computed by hashing the file against its entry.
#include "security/veriexec/mac_veriexec_internal.h"

#include <initializer_list>

#include "crypto/crypto.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// ---- Modules.

static LIST_HEAD(, mac_veriexec_fpops) fpops_list = LIST_HEAD_INITIALIZER(fpops_list);

// Empties the list of digest modules. It has to run before the first module registers, since a
// later call would drop every registration from the list.
void mac_veriexec_fingerprint_init(void) { LIST_INIT(&fpops_list); }

// Walks the registered modules and compares names without regard to case, so "sha256" in a load
// request finds "SHA256". A null or unknown type gives null.
struct mac_veriexec_fpops *mac_veriexec_fingerprint_lookup_ops(const char *type)
{
	if (type == nullptr)
		return nullptr;
	struct mac_veriexec_fpops *ops;
	LIST_FOREACH(ops, &fpops_list, entries) {
		if (strcasecmp(type, ops->type) == 0)
			return ops;
	}
	return nullptr;
}

int mac_veriexec_fingerprint_add_ops(struct mac_veriexec_fpops *fpops)
{
	// Each of these fields is relied on later without another check. A digest_len of 0, for
	// example, would make the final memcmp compare no bytes and report a match for any file.
	if (fpops->type == nullptr || fpops->digest_len == 0 || fpops->context_size == 0 || fpops->init == nullptr ||
	    fpops->update == nullptr || fpops->final == nullptr)
		return EINVAL;
	// Entries keep VERIEXEC_FPLEN bytes.
	if (fpops->digest_len > VERIEXEC_FPLEN)
		return EINVAL;
	// The lookup ignores case, so "sha1" is a duplicate of "SHA1" and gets EEXIST.
	if (mac_veriexec_fingerprint_lookup_ops(fpops->type) != nullptr)
		return EEXIST;
	// The record is linked in place rather than copied, so it must stay allocated for as long as
	// the list can reach it.
	LIST_INSERT_HEAD(&fpops_list, fpops, entries);
	printf("MAC/veriexec fingerprint module loaded: %s\n", fpops->type);
	return 0;
}

// Shared event handler for the digest modules. The data pointer given in each moduledata_t is that
// module's fpops record, which is how one function serves them all.
int mac_veriexec_fingerprint_modevent(struct module *, int type, void *data)
{
	auto *fpops = (struct mac_veriexec_fpops *)data;
	switch (type) {
	case MOD_LOAD:
		// Once mac_veriexec_late is nonzero the set of digests is closed, and further loads get
		// EBUSY.
		if (mac_veriexec_late) {
			printf("%s: can't load %s fingerprint module after booting\n", "mac_veriexec_fingerprint_modevent",
			    fpops->type);
			return EBUSY;
		}
		return mac_veriexec_fingerprint_add_ops(fpops);
	// Unloading is refused because loaded entries keep a pointer to the module's fpops in their
	// ops field, and hashing calls through it.
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return EOPNOTSUPP;
	}
}

// These wrappers give the library functions the exact void-pointer signatures of the fpops
// members. Calling the library through a cast function pointer of another type would be undefined
// behaviour.
static void sha1_fp_init(void *ctx) { sha1_init((struct sha1_ctxt *)ctx); }
static void sha1_fp_update(void *ctx, const uint8_t *p, size_t n) { sha1_loop((struct sha1_ctxt *)ctx, p, n); }
// The library's result takes the context first.
static void SHA1_Final(uint8_t *digest, void *ctx) { sha1_result((struct sha1_ctxt *)ctx, digest); }
static void sha256_fp_init(void *ctx) { SHA256_Init((struct sha256_ctx *)ctx); }
static void sha256_fp_update(void *ctx, const uint8_t *p, size_t n) { SHA256_Update((struct sha256_ctx *)ctx, p, n); }
static void sha256_fp_final(uint8_t *digest, void *ctx) { SHA256_Final(digest, (struct sha256_ctx *)ctx); }

// Contexts are the library's records as the kernel declares them.
static struct mac_veriexec_fpops sha1_fpops = {"SHA1", SHA1_RESULTLEN, sizeof(struct sha1_ctxt), sha1_fp_init,
    sha1_fp_update, SHA1_Final, {}};
static struct mac_veriexec_fpops sha256_fpops = {"SHA256", SHA256_RESULTLEN, sizeof(struct sha256_ctx),
    sha256_fp_init, sha256_fp_update, sha256_fp_final, {}};

static moduledata_t mac_veriexec_sha1_mod = {"mac_veriexec/SHA1", mac_veriexec_fingerprint_modevent, &sha1_fpops};
DECLARE_MODULE(mac_veriexec_sha1, mac_veriexec_sha1_mod, SI_SUB_MAC_POLICY, SI_ORDER_ANY);
MODULE_VERSION(mac_veriexec_SHA1, 1);
MODULE_DEPEND(mac_veriexec_SHA1, mac_veriexec, 1, 1, 1);
static moduledata_t mac_veriexec_sha256_mod = {"mac_veriexec/SHA256", mac_veriexec_fingerprint_modevent,
    &sha256_fpops};
DECLARE_MODULE(mac_veriexec_sha256, mac_veriexec_sha256_mod, SI_SUB_MAC_POLICY, SI_ORDER_ANY);
MODULE_VERSION(mac_veriexec_SHA256, 1);
MODULE_DEPEND(mac_veriexec_SHA256, mac_veriexec, 1, 1, 1);

// ---- The table.

struct mtx ve_mutex;
LIST_HEAD(veriexec_devhead, veriexec_dev);
// Two tables with the same layout: this one takes entries added with file_dev 0, the next one
// those added with it nonzero. The device driver chooses the second for entries flagged
// VE_PLAIN_FILE.
static struct veriexec_devhead veriexec_dev_head = LIST_HEAD_INITIALIZER(veriexec_dev_head);
static struct veriexec_devhead veriexec_file_dev_head = LIST_HEAD_INITIALIZER(veriexec_file_dev_head);

// Has to run before any other function of the table, as they take ve_mutex and walk both lists.
void mac_veriexec_metadata_init(void)
{
	mtx_init(&ve_mutex, "veriexec lock", nullptr, MTX_DEF);
	LIST_INIT(&veriexec_dev_head);
	LIST_INIT(&veriexec_file_dev_head);
}

// Linear search for the record of one file system. The caller holds ve_mutex, and the result is
// only good until the mutex is released.
static struct veriexec_dev *find_dev(struct veriexec_devhead *head, uint32_t fsid)
{
	struct veriexec_dev *lp;
	LIST_FOREACH(lp, head, entries) {
		if (lp->fsid == fsid)
			return lp;
	}
	return nullptr;
}

// The search of find_veriexec_file; a found entry is copied into *copy
// (when given) before the mutex goes, so that a caller hashing the file
// holds no pointer an unmount or a newer generation may free.
static struct veriexec_file *veriexec_search(uint32_t fsid, uint32_t fileid, uint32_t gen, int *found_dev,
    int check_files, struct veriexec_file *copy)
{
	// Both tables are searched in either case; check_files only decides which one comes first and
	// so which entry wins when a file is in both.
	struct veriexec_devhead *order[2] = {&veriexec_dev_head, &veriexec_file_dev_head};
	if (check_files != 0) {
		order[0] = &veriexec_file_dev_head;
		order[1] = &veriexec_dev_head;
	}
	for (struct veriexec_devhead *head : order) {
		if (found_dev != nullptr)
			*found_dev = 0;
		// The mutex is taken for each table separately, not across the two.
		mtx_lock(&ve_mutex);
		struct veriexec_dev *lp = find_dev(head, fsid);
		if (lp != nullptr) {
			if (found_dev != nullptr)
				*found_dev = 1;
			struct veriexec_file *ip, *tip;
			// The SAFE form is needed because the body may free the entry it stands on.
			LIST_FOREACH_SAFE(ip, &lp->file_head, entries, tip) {
				if (ip->fileid != fileid)
					continue;
				// The generation tells apart files that reused an id. With an entry for fileid 42,
				// gen 3, a search for fileid 42, gen 4 frees that entry and goes on looking, so a
				// lookup can change the table.
				if (ip->gen == gen) {
					if (copy != nullptr)
						*copy = *ip;
					mtx_unlock(&ve_mutex);
					return ip;
				}
				// An earlier file that had the same id.
				LIST_REMOVE(ip, entries);
				free(ip, M_TEMP);
			}
		}
		mtx_unlock(&ve_mutex);
	}
	return nullptr;
}

// The pointer comes back after ve_mutex was released, so the entry may be freed at any time. Test
// it for null, as mac_veriexec_metadata_has_file does; to read fields, go through the copying
// search.
struct veriexec_file *find_veriexec_file(uint32_t fsid, uint32_t fileid, uint32_t gen, int *found_dev,
    int check_files)
{
	return veriexec_search(fsid, fileid, gen, found_dev, check_files, nullptr);
}

int mac_veriexec_metadata_has_file(uint32_t fsid, uint32_t fileid, uint32_t gen)
{
	return find_veriexec_file(fsid, fileid, gen, nullptr, 1) != nullptr;
}

// Reads the flags from a copy made under the mutex. When there is no entry the result is ENOENT
// and *flags is left untouched.
int mac_veriexec_metadata_get_file_flags(uint32_t fsid, uint32_t fileid, uint32_t gen, uint8_t *flags,
    int check_files)
{
	struct veriexec_file copy;
	if (veriexec_search(fsid, fileid, gen, nullptr, check_files, &copy) == nullptr)
		return ENOENT;
	*flags = copy.flags;
	return 0;
}

// Exact match on both id and generation, under the caller's ve_mutex. Unlike veriexec_search it
// leaves entries of other generations in place.
static struct veriexec_file *find_file(struct veriexec_dev *lp, uint32_t fileid, uint32_t gen)
{
	struct veriexec_file *ip;
	LIST_FOREACH(ip, &lp->file_head, entries) {
		if (ip->fileid == fileid && ip->gen == gen)
			return ip;
	}
	return nullptr;
}

// Adds or updates one entry. The caller holds ve_mutex and gets it back held, but it may be
// released in between to allocate memory, so pointers into the table taken before the call must
// not be used after it.
int mac_veriexec_metadata_add_file(int file_dev, uint32_t fsid, uint32_t fileid, uint32_t gen,
    const uint8_t fingerprint[VERIEXEC_FPLEN], uint8_t flags, const char *fp_type, int override)
{
	mtx_assert(&ve_mutex, MA_OWNED);
	struct veriexec_devhead *head = file_dev ? &veriexec_file_dev_head : &veriexec_dev_head;
	struct veriexec_dev *lp = find_dev(head, fsid);
	if (lp == nullptr) {
		// A sleeping allocation is not allowed with the mutex held, so a non-sleeping one is tried
		// first and the mutex is released only if that fails.
		auto *np = (struct veriexec_dev *)malloc(sizeof(struct veriexec_dev), M_TEMP, M_NOWAIT | M_ZERO);
		if (np == nullptr) {
			mtx_unlock(&ve_mutex);
			np = (struct veriexec_dev *)malloc(sizeof(struct veriexec_dev), M_TEMP, M_WAITOK | M_ZERO);
			mtx_lock(&ve_mutex);
			// Another thread may have added the same device while the mutex was out; searching
			// again prevents a second record for one fsid.
			lp = find_dev(head, fsid);
		}
		if (lp != nullptr) {
			free(np, M_TEMP);
		} else {
			lp = np;
			lp->fsid = fsid;
			LIST_INIT(&lp->file_head);
			LIST_INSERT_HEAD(head, lp, entries);
		}
	}
	struct mac_veriexec_fpops *fpops = mac_veriexec_fingerprint_lookup_ops(fp_type);
	if (fpops == nullptr)
		return EOPNOTSUPP;
	for (;;) {
		struct veriexec_file *ip = find_file(lp, fileid, gen);
		if (ip != nullptr) {
			// With override the new digest, its module and the flags replace the old ones.
			// Otherwise the first fingerprint loaded stays, and a repeated load can only add
			// flags, and only if it carries one of the two tested here.
			if (override) {
				ip->flags = flags;
				ip->ops = fpops;
				// Only digest_len bytes are written. Going from a 32-byte SHA256 to a 20-byte SHA1
				// leaves bytes 20 to 31 as they were, which does no harm because the comparison
				// also stops at digest_len.
				memcpy(ip->fingerprint, fingerprint, fpops->digest_len);
			} else if (flags & (VE_INDIRECT_ONLY | VE_PLAIN_FILE)) {
				ip->flags |= flags;
			}
			return 0;
		}
		ip = (struct veriexec_file *)malloc(sizeof(*ip), M_TEMP, M_NOWAIT | M_ZERO);
		if (ip == nullptr) {
			mtx_unlock(&ve_mutex);
			ip = (struct veriexec_file *)malloc(sizeof(*ip), M_TEMP, M_WAITOK | M_ZERO);
			mtx_lock(&ve_mutex);
			// The table may have changed while the mutex was out.
			lp = find_dev(head, fsid);
			// If the device record went away, the whole call starts over to create it again. If
			// another thread added the same file, the loop runs again and treats it as an existing
			// entry.
			if (lp == nullptr || find_file(lp, fileid, gen) != nullptr) {
				free(ip, M_TEMP);
				if (lp == nullptr)
					return mac_veriexec_metadata_add_file(file_dev, fsid, fileid, gen, fingerprint, flags,
					    fp_type, override);
				continue;
			}
		}
		ip->flags = flags;
		ip->ops = fpops;
		ip->fileid = fileid;
		ip->gen = gen;
		memcpy(ip->fingerprint, fingerprint, fpops->digest_len);
		LIST_INSERT_HEAD(&lp->file_head, ip, entries);
		return 0;
	}
}

// Frees a device record with all its files. The record must already be off its list, so that no
// other thread can reach it; the mutex is then not needed.
static void free_dev(struct veriexec_dev *lp)
{
	struct veriexec_file *ip, *tip;
	LIST_FOREACH_SAFE(ip, &lp->file_head, entries, tip) {
		LIST_REMOVE(ip, entries);
		free(ip, M_TEMP);
	}
	free(lp, M_TEMP);
}

// Drops what both tables hold for a file system. An fsid with no records is not an error.
int mac_veriexec_metadata_unmounted(uint32_t fsid, struct thread *)
{
	mtx_lock(&ve_mutex);
	for (struct veriexec_devhead *head : {&veriexec_dev_head, &veriexec_file_dev_head}) {
		struct veriexec_dev *lp = find_dev(head, fsid);
		if (lp == nullptr)
			continue;
		// Unlinking happens under the mutex and freeing outside it. The mutex is then retaken so
		// that each pass starts with it held.
		LIST_REMOVE(lp, entries);
		mtx_unlock(&ve_mutex);
		free_dev(lp);
		mtx_lock(&ve_mutex);
	}
	mtx_unlock(&ve_mutex);
	return 0;
}

// Returns the number of file entries and stores the number of device records in *records unless
// that is null. A file system present in both tables counts as two records.
int mac_veriexec_metadata_count(int *records)
{
	int entries = 0, recs = 0;
	mtx_lock(&ve_mutex);
	for (struct veriexec_devhead *head : {&veriexec_dev_head, &veriexec_file_dev_head}) {
		struct veriexec_dev *lp;
		LIST_FOREACH(lp, head, entries) {
			recs++;
			struct veriexec_file *ip;
			LIST_FOREACH(ip, &lp->file_head, entries)
				entries++;
		}
	}
	mtx_unlock(&ve_mutex);
	if (records != nullptr)
		*records = recs;
	return entries;
}

// ---- Hashing and status.

inline constexpr int VERIEXEC_READ_CHUNK = 4096;

// Hashes up to file_size bytes of the file and compares the result with the entry: 0 for a match,
// EAUTH for a difference, or the read error. The reads pass IO_NODELOCKED, so the caller must hold
// the vnode lock.
int mac_veriexec_fingerprint_check_vnode(struct vnode *vp, struct veriexec_file *ip, struct thread *td,
    uint64_t file_size, uint8_t fingerprint[VERIEXEC_FPLEN])
{
	// With a writer present the contents could change during or after hashing, so no verdict is
	// given.
	if (vp->v_writecount > 0)
		return ETXTBSY;
	// Files on a mount marked as a verified image are accepted without being read. The fingerprint
	// buffer is not filled in on this path.
	if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_IMAGE_VERIFIED))
		return 0;
	struct mac_veriexec_fpops *ops = ip->ops;
	auto *buf = (uint8_t *)malloc(VERIEXEC_READ_CHUNK, M_TEMP, M_WAITOK);
	void *ctx = malloc(ops->context_size, M_TEMP, M_WAITOK);
	ops->init(ctx);
	uint64_t offset = 0;
	while (offset < file_size) {
		uint64_t left = file_size - offset;
		// A file of 10000 bytes is read as 4096, 4096 and 1808 bytes.
		int count = left < (uint64_t)VERIEXEC_READ_CHUNK ? (int)left : VERIEXEC_READ_CHUNK;
		int resid = 0;
		int error = vn_rdwr(UIO_READ, vp, buf, count, (off_t)offset, UIO_SYSSPACE, IO_NODELOCKED,
		    td->td_ucred, nullptr, &resid, td);
		if (error != 0) {
			free(ctx, M_TEMP);
			free(buf, M_TEMP);
			return error;
		}
		// A short read is hashed for the bytes it delivered, and the next read starts right after
		// them.
		int got = count - resid;
		// A file that shrank under us: what it holds is what is hashed.
		if (got <= 0)
			break;
		ops->update(ctx, buf, (size_t)got);
		offset += (uint64_t)got;
	}
	ops->final(fingerprint, ctx);
	free(ctx, M_TEMP);
	free(buf, M_TEMP);
	return memcmp(ip->fingerprint, fingerprint, ops->digest_len) == 0 ? 0 : EAUTH;
}

// Computes the status of a vnode and stores it there. The return value is only the error of this
// computation: a cached mismatch, or a file with no entry, also returns 0, so callers have to read
// the stored status for the verdict.
int mac_veriexec_metadata_fetch_fingerprint_status(struct vnode *vp, struct vattr *vap, struct thread *td,
    int check_files)
{
	int status = mac_veriexec_get_fingerprint_status(vp);
	// Other statuses are final until someone resets them to FINGERPRINT_INVALID, as loading an
	// entry does. NO_DEVICE is tried again because entries for that file system may have been
	// loaded since.
	if (status != FINGERPRINT_INVALID && status != FINGERPRINT_NO_DEVICE)
		return 0;
	int found_dev = 0;
	struct veriexec_file entry;
	struct veriexec_file *ip = veriexec_search(vap->va_fsid, vap->va_fileid, vap->va_gen, &found_dev, check_files,
	    &entry);
	int error = 0;
	if (ip == nullptr) {
		status = found_dev ? FINGERPRINT_NO_ENTRY : FINGERPRINT_NO_DEVICE;
	} else {
		uint8_t digest[VERIEXEC_FPLEN];
		// From here on the private copy is used, since the table's entry may be freed while the
		// file is being read.
		ip = &entry;
		error = mac_veriexec_fingerprint_check_vnode(vp, ip, td, vap->va_size, digest);
		if (error == EAUTH)
			status = FINGERPRINT_MISMATCH;
		else if (error != 0)
			;       // left as it was, computed again next time
		else if (ip->flags & VE_INDIRECT_ONLY)
			status = FINGERPRINT_INDIRECT_ONLY;
		else if (ip->flags & VE_PLAIN_FILE)
			status = FINGERPRINT_NOT_EXECUTABLE;
		else
			status = FINGERPRINT_VALID;
	}
	mac_veriexec_set_fingerprint_status(vp, status);
	return error;
}
