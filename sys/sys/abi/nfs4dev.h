#ifndef _SYS_ABI_NFS4DEV_H_
#define _SYS_ABI_NFS4DEV_H_
// The records of the "nfs4" upcall device between the version 4 NFS client
// and its id-mapping daemon: host-order integers, packed. For code of
// either world: the daemon in usr/ includes it as C, after <stdint.h>.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#endif

#define NFS4DEV_VERSION 0x00030174u
#define NFS4DEV_MAXDATA 352
// The largest answer the device takes (the data field holds two more).
#define NFS4DEV_MAXANSWER 350
#define NFS4DEV_TYPE_IDMAP 0u

struct __attribute__((packed)) nfs4dev_record {
	uint32_t msg_vers;       // NFS4DEV_VERSION
	uint32_t msg_type;       // requests from the kernel carry 0
	uint32_t msg_xid;        // an answer carries its request's
	uint32_t msg_error;      // an answer's errno, or 0
	uint32_t msg_len;        // bytes used in msg_data
	uint8_t msg_data[NFS4DEV_MAXDATA];
};

// The ioctls: take the oldest request ('C' 0, out), give an answer ('C' 1, in).
#define NFS4DEVIOCGET 0x41744300u
#define NFS4DEVIOCPUT 0x81744301u

// An id-mapping request, the data of an upcall; the answer completes it.
#define IDMAP_TYPE_GROUP 1u
#define IDMAP_TYPE_USER 2u
#define IDMAP_NAMESZ 252
// The longest name looked up (the cache holds nothing longer).
#define IDMAP_MAXNAMELEN 249

struct __attribute__((packed)) idmap_request {
	uint32_t id_type;        // IDMAP_TYPE_GROUP or IDMAP_TYPE_USER
	uint32_t id_id;
	uint32_t id_namelen;     // 0: the name of the id is asked
	char id_name[IDMAP_NAMESZ];
};

#ifdef __cplusplus
static_assert(sizeof(nfs4dev_record) == 372 && offsetof(nfs4dev_record, msg_data) == 20);
static_assert(sizeof(idmap_request) == 264 && offsetof(idmap_request, id_name) == 12);
static_assert(NFS4DEVIOCGET == (0x40000000u | (sizeof(nfs4dev_record) << 16) | ('C' << 8) | 0));
static_assert(NFS4DEVIOCPUT == (0x80000000u | (sizeof(nfs4dev_record) << 16) | ('C' << 8) | 1));
#else
_Static_assert(sizeof(struct nfs4dev_record) == 372, "nfs4dev_record");
_Static_assert(sizeof(struct idmap_request) == 264, "idmap_request");
#endif

#endif
