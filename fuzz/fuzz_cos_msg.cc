// Class-of-service requests against the booted kernel: every input is one
// plain message of type 31, 32, 34, 36, 37, 38, 39, 55 or 71 written to a
// routing socket through the send path, over a device "cs-0/0/0" with units 0 and 1 for
// the bindings. Objects stay from input to input, so adds, changes, gets
// and deletes meet what earlier inputs left; now and then a clear-all runs
// and every class-of-service record must be gone after it. A daemon reads
// the ifstate stream of the class-of-service topic after every input, so
// each record's add, change and delete messages are built, from the live
// object or from the keys the record saved.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][message bytes]
//   mode bits 0-2 and 7 (as bit 3): the type (31, 32, 34, 55, 71, 36, 37, 38, 39,
//   modulo 9); bit 3: the length field stays as the input has it; bit 4:
//   the first buffer holds the 24-byte header only; bit 5: the unit index
//   at 32 becomes one of the device's units; bit 6: a clear-all follows
#include "fuzz/kfuzz_cos.h"
#include "fuzz/kfuzz_rtsock.h"
#include "fuzz/kfuzz_state.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netcos/cos.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

struct socket *fz_so, *fz_reader;
uint32_t fz_ifl[2];

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_cos_msg: no routing socket");
	kfuzz_cos_units(fz_ifl, "fuzz_cos_msg");
	fz_reader = kfuzz_rts_socket("fuzz_cos_msg");
	kfuzz_rts_stream_reader(fz_reader, 1ull << RTS_TOPIC_COS, "fuzz_cos_msg");
}

int fz_send(const uint8_t *msg, size_t size, bool split) { return kfuzz_rts_send(fz_so, msg, size, split); }

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	static uint8_t msg[4096];
	uint8_t mode;
	if (!kfuzz_rts_msg_input(data, size, 4096, msg, sizeof(msg), &mode, &size))
		return 0;
	static const uint8_t types[] = { RTS_TYPE_COS_INFO, RTS_TYPE_COS_FABRIC, RTS_TYPE_COS_CLASS, RTS_TYPE_COS_GLOBAL,
		RTS_TYPE_COS_FRAGMAP, RTS_TYPE_COS_RED, RTS_TYPE_COS_REWRT, RTS_TYPE_COS_POLICER, RTS_TYPE_COS_SHAPER,
		RTS_TYPE_COS_POLICY };
	kfuzz_rts_msg_head(msg, types[((mode & 7) | (mode & 0x80) >> 4) % (sizeof(types) / sizeof(types[0]))], size,
	    (mode & 8) == 0);
	if ((mode & 0x20) != 0 && size >= 36)
		le32enc(msg + 32, fz_ifl[msg[35] & 1]);

	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(fz_so, msg, size, (mode & 0x10) != 0, "fuzz_cos_msg");
	if ((mode & 0x40) != 0) {
		uint8_t clear[COS_INFO_LEN] = {};
		clear[RTS_HDR_VERSION] = COS_VERSION;
		clear[RTS_HDR_TYPE] = RTS_TYPE_COS_INFO;
		clear[RTS_HDR_OP] = RTM_DELETE;
		le32enc(clear + RTS_HDR_LEN, COS_INFO_LEN);
		le16enc(clear + COS_HDR_FIXLEN, COS_INFO_LEN);
		if (fz_send(clear, sizeof(clear), false) != 0)
			panic("fuzz_cos_msg: clear-all refused");
		if (malloc_type_inuse(M_COS) != 0)
			panic("fuzz_cos_msg: %llu bytes of class-of-service records outlive a clear-all",
			    (unsigned long long)malloc_type_inuse(M_COS));
	}
	sbflush(&fz_so->so_rcv);
	kfuzz_rts_drain(fz_reader);
	kfuzz_mbufs_same(was, "fuzz_cos_msg");
	return 0;
}
