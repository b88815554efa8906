/*
 * Declares what the policy, the digest modules, the fingerprint table and the device driver share.
 * A digest module registers an fpops record, and each loaded entry points to the one that checks
 * it. Entries hang off a record for their file system, and ve_mutex guards these lists. A status
 * lookup finds the entry for a vnode's fsid, fileid and generation, hashes the file through the
 * entry's ops and stores the outcome on the vnode. The init functions have to run before anything
 * registers or loads.
 */
#ifndef _SECURITY_VERIEXEC_MAC_VERIEXEC_INTERNAL_H_
#define _SECURITY_VERIEXEC_MAC_VERIEXEC_INTERNAL_H_
// Verified execution's pieces as they see each other: the policy, the
// fingerprint modules and table, and the device.
#include <cstddef>
#include <cstdint>

#include "sys/abi/veriexec.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/veriexec.h"

struct image_params;
struct thread;
struct vattr;
struct vnode;

// Check modes of the verdict: an exec, the policy call on a file without
// execute bits, and the open and module checks.
inline constexpr int VERIEXEC_CHECK_EXEC = 0;
inline constexpr int VERIEXEC_CHECK_NOEXEC = 1;
inline constexpr int VERIEXEC_CHECK_FILE = 2;

// While this is zero digest modules may still register; once nonzero, their load event is refused.
extern int mac_veriexec_late;
extern int mac_veriexec_debug;
extern int mac_veriexec_slot;

// ---- Fingerprint modules.
typedef void (*mac_veriexec_fpop_init_t)(void *ctx);
typedef void (*mac_veriexec_fpop_update_t)(void *ctx, const uint8_t *data, size_t len);
// The digest comes first here, whereas init and update take the context first.
typedef void (*mac_veriexec_fpop_final_t)(uint8_t *digest, void *ctx);

struct mac_veriexec_fpops {
	const char *type;
	// Bytes that final writes and that are compared; registration refuses 0 and anything above
	// VERIEXEC_FPLEN.
	size_t digest_len;
	// Size of the scratch context allocated for each file hashed.
	size_t context_size;
	mac_veriexec_fpop_init_t init;
	mac_veriexec_fpop_update_t update;
	mac_veriexec_fpop_final_t final;
	// The link is embedded, so a record can be on the module list only once.
	LIST_ENTRY(mac_veriexec_fpops) entries;
};

void mac_veriexec_fingerprint_init(void);
struct mac_veriexec_fpops *mac_veriexec_fingerprint_lookup_ops(const char *type);
int mac_veriexec_fingerprint_add_ops(struct mac_veriexec_fpops *fpops);
struct module;
int mac_veriexec_fingerprint_modevent(struct module *mod, int type, void *data);

// ---- The table.
struct veriexec_file {
	uint8_t flags;
	uint32_t fileid;
	uint32_t gen;
	// Borrowed from the module list; freeing an entry does not free it.
	struct mac_veriexec_fpops *ops;
	// Only the first ops->digest_len bytes are meaningful.
	uint8_t fingerprint[VERIEXEC_FPLEN];
	LIST_ENTRY(veriexec_file) entries;
};

// One file system's entries. The same fsid may have a record in each of the two tables.
struct veriexec_dev {
	uint32_t fsid;
	LIST_HEAD(, veriexec_file) file_head;
	LIST_ENTRY(veriexec_dev) entries;
};

// Held around every walk or change of the device and file lists, and by the driver when it changes
// the state.
extern struct mtx ve_mutex;

void mac_veriexec_metadata_init(void);
struct veriexec_file *find_veriexec_file(uint32_t fsid, uint32_t fileid, uint32_t gen, int *found_dev,
    int check_files);
int mac_veriexec_metadata_has_file(uint32_t fsid, uint32_t fileid, uint32_t gen);
int mac_veriexec_metadata_get_file_flags(uint32_t fsid, uint32_t fileid, uint32_t gen, uint8_t *flags,
    int check_files);
int mac_veriexec_metadata_add_file(int file_dev, uint32_t fsid, uint32_t fileid, uint32_t gen,
    const uint8_t fingerprint[VERIEXEC_FPLEN], uint8_t flags, const char *fp_type, int override);
int mac_veriexec_metadata_unmounted(uint32_t fsid, struct thread *td);
int mac_veriexec_metadata_fetch_fingerprint_status(struct vnode *vp, struct vattr *vap, struct thread *td,
    int check_files);
int mac_veriexec_fingerprint_check_vnode(struct vnode *vp, struct veriexec_file *ip, struct thread *td,
    uint64_t file_size, uint8_t fingerprint[VERIEXEC_FPLEN]);
// Entries and records in both tables (the tests' view).
int mac_veriexec_metadata_count(int *records);

// ---- The policy's own.
int mac_veriexec_fingerprint_check_image(struct image_params *imgp, int check_files, struct thread *td);
int mac_veriexec_vnode_check_nofips(struct vnode *vp, struct vattr *vap);
const char *identify_error(struct image_params *imgp);

#endif
