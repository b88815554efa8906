// The RPC reply header an NFS client reads after the transaction id and
// message type: accepted replies pass their verifier and give the body's
// place, denied ones answer the refusal's errno, and a reply state or
// verifier the protocol has not, or a reply cut short, is refused.
#include <initializer_list>

#include "nfsclient/nfs.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

struct rpc_case {
	const char *what;
	std::initializer_list<uint32_t> words;
	int error;
	uint32_t pos;  // where the body starts, on success
};

} // namespace

KTEST(NfsRpc, ReplyHeadersAreCheckedBeforeTheBody)
{
	const rpc_case cases[] = {
		{ "accepted, empty verifier", { rpc_msgaccepted, 0, 0, 0, 77 }, 0, 16 },
		{ "accepted, 8-byte verifier", { rpc_msgaccepted, 1, 8, 0, 0, 0, 77 }, 0, 24 },
		{ "accepted, program unavailable", { rpc_msgaccepted, 0, 0, 1 }, EPROTONOSUPPORT, 0 },
		{ "denied, version mismatch", { rpc_msgdenied, rpc_mismatch, 2, 2 }, EOPNOTSUPP, 0 },
		{ "denied, authentication", { rpc_msgdenied, rpc_autherr, 1 }, EACCES, 0 },
		{ "no such reply state", { 7, 0, 0, 0 }, EBADRPC, 0 },
		{ "verifier past the limit", { rpc_msgaccepted, 1, 404, 0 }, EBADRPC, 0 },
		{ "verifier past the reply", { rpc_msgaccepted, 1, 40, 0 }, EBADRPC, 0 },
		{ "cut after the state", { rpc_msgaccepted }, EBADRPC, 0 },
		{ "denied, cut", { rpc_msgdenied }, EBADRPC, 0 },
		{ "empty", {}, EBADRPC, 0 },
	};
	for (const rpc_case &c : cases) {
		uint8_t buf[64] = {};
		uint32_t n = 0;
		for (uint32_t w : c.words) {
			nfsm_put32(buf + n, w);
			n += 4;
		}
		struct nfsreply rep = { buf, n };
		uint32_t pos = 0;
		int error = nfs_rpc_reply_check(&rep, &pos);
		if (error != c.error || (c.error == 0 && pos != c.pos))
			printf("NfsRpc case: %s\n", c.what);
		KT_EXPECT_EQ(error, c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(pos, c.pos);
	}
}

// The client's start made the nodes' zone, listed with the others at the
// size of one node.
KTEST(NfsNode, NodesComeFromTheirZone)
{
	KT_ASSERT_TRUE(nfsnode_zone != nullptr);
	static char buf[16384];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "vm.zone", buf, &len, nullptr, 0, &len, 0), 0);
	const char *line = strstr(buf, "\nNFSNODE:");
	KT_ASSERT_TRUE(line != nullptr);
	unsigned size = 0;
	KT_ASSERT_EQ(sscanf(line + strlen("\nNFSNODE:"), "%u", &size), 1);
	KT_EXPECT_EQ(size, (unsigned)sizeof(struct nfsnode));
}
