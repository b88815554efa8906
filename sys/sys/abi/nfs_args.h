#ifndef _SYS_ABI_NFS_ARGS_H_
#define _SYS_ABI_NFS_ARGS_H_
// The "nfs_args" mount option of the "nfs" file-system type, for the kernel
// and the programs that mount: 92 bytes of 32-bit host-order words; the
// three pointers are user addresses.
#include <cstdint>

struct __attribute__((packed)) nfs_args {
	int32_t version;         // NFS_ARGSVERSION
	uint32_t addr;           // server socket address
	int32_t addrlen;
	int32_t sotype;          // 1 stream, 2 datagram
	int32_t proto;
	uint32_t fh;             // root file handle
	int32_t fhsize;          // at most NFSX_V3FHMAX
	int32_t flags;           // NFSMNT_*
	int32_t wsize;
	int32_t rsize;
	int32_t readdirsize;
	int32_t timeo;           // tenths of a second
	int32_t retrans;
	int32_t maxgrouplist;
	int32_t readahead;
	int32_t wcommitsize;
	int32_t deadthresh;
	uint32_t hostname;       // "server:/path"
	int32_t acregmin;
	int32_t acregmax;
	int32_t acdirmin;
	int32_t acdirmax;
	int32_t rtable;
};
static_assert(sizeof(struct nfs_args) == 92, "nfs_args layout");

inline constexpr int NFS_ARGSVERSION = 3;
inline constexpr int NFSX_V3FHMAX = 64;

inline constexpr uint32_t NFSMNT_SOFT = 0x00000001;
inline constexpr uint32_t NFSMNT_WSIZE = 0x00000002;
inline constexpr uint32_t NFSMNT_RSIZE = 0x00000004;
inline constexpr uint32_t NFSMNT_TIMEO = 0x00000008;
inline constexpr uint32_t NFSMNT_RETRANS = 0x00000010;
inline constexpr uint32_t NFSMNT_MAXGRPS = 0x00000020;
inline constexpr uint32_t NFSMNT_INT = 0x00000040;
inline constexpr uint32_t NFSMNT_NOCONN = 0x00000080;
inline constexpr uint32_t NFSMNT_NFSV3 = 0x00000200;
inline constexpr uint32_t NFSMNT_DUMBTIMR = 0x00000800;
inline constexpr uint32_t NFSMNT_WCOMMITSIZE = 0x00001000;
inline constexpr uint32_t NFSMNT_READAHEAD = 0x00002000;
inline constexpr uint32_t NFSMNT_DEADTHRESH = 0x00004000;
inline constexpr uint32_t NFSMNT_RESVPORT = 0x00008000;
inline constexpr uint32_t NFSMNT_RDIRPLUS = 0x00010000;
inline constexpr uint32_t NFSMNT_READDIRSIZE = 0x00020000;
inline constexpr uint32_t NFSMNT_ACREGMIN = 0x00040000;
inline constexpr uint32_t NFSMNT_ACREGMAX = 0x00080000;
inline constexpr uint32_t NFSMNT_ACDIRMIN = 0x00100000;
inline constexpr uint32_t NFSMNT_ACDIRMAX = 0x00200000;
inline constexpr uint32_t NFSMNT_NOLOCKD = 0x00400000;
inline constexpr uint32_t NFSMNT_NFSV4 = 0x00800000;
inline constexpr uint32_t NFSMNT_RTABLE = 0x02000000;

// The client's statistics record (vfs.nfs.nfsstats): 46 signed counters.
inline constexpr int NFSSTATS_WORDS = 46;
inline constexpr int NFSSTATS_ATTRHITS = 0;
inline constexpr int NFSSTATS_ATTRMISSES = 1;
inline constexpr int NFSSTATS_DIREOFHITS = 4;     // listings ended without asking
inline constexpr int NFSSTATS_DIREOFMISSES = 5;
inline constexpr int NFSSTATS_ACCESSHITS = 6;
inline constexpr int NFSSTATS_ACCESSMISSES = 7;
inline constexpr int NFSSTATS_DIRREADS = 16;      // cached directory reads
inline constexpr int NFSSTATS_DIRIOS = 17;        // directory blocks filled
inline constexpr int NFSSTATS_RPCRETRIES = 18;
inline constexpr int NFSSTATS_RPCREQUESTS = 19;
inline constexpr int NFSSTATS_RPCTIMEOUTS = 20;
inline constexpr int NFSSTATS_RPCUNEXPECTED = 21;
inline constexpr int NFSSTATS_RPCINVALID = 22;
inline constexpr int NFSSTATS_RPCCNT = 23;   // then one per version 3 procedure
inline constexpr int NFSSTATS_RPC_READ = NFSSTATS_RPCCNT + 6;
inline constexpr int NFSSTATS_RPC_WRITE = NFSSTATS_RPCCNT + 7;
inline constexpr int NFSSTATS_RPC_CREATE = NFSSTATS_RPCCNT + 8;
inline constexpr int NFSSTATS_RPC_COMMIT = NFSSTATS_RPCCNT + 21;

#endif
