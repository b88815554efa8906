// The backup routing engine's receipt of the master's DDoS objects (type 44,
// subtypes 2, 4, 11, 13) against the booted kernel: each input becomes one
// peer record from the master, taken apart by the backup's mirror and
// written, as it writes every object message, into a routing socket with
// the backup's rights. Policers, the global control and states stay from
// input to input. A crash, a panic, a leak or a sanitizer report is a
// finding.
//
// Input: [mode][op][IDR image of ddos_msg], or with mode bit 7 [mode][body]
//   mode bits 0-1: the subtype (2, 4, 11, 13); bit 7: the rest is the body
//   as the master's record carries it (an encoded routing-socket message),
//   else op modulo 7 plus 1 and the image are made into one, as the master
//   encodes it
#include "fuzz/kfuzz_ddos.h"
#include "schema/ddos.h"
#include "fuzz/kfuzz_mirror.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/netddos/ddos.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t SUBTYPES[4] = { RE_MSG_DDOS_GLBCTRL, RE_MSG_DDOS_GSTATES, RE_MSG_DDOS_POLICER,
	RE_MSG_DDOS_PSTATES };
constexpr uint32_t MAX_BODY = 16384;

struct socket *fz_so;

void fz_setup(void)
{
	fz_so = kfuzz_mirror_socket("fuzz_ddos_mirror");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 2 || size > MAX_BODY)
		return 0;
	static uint8_t rec[PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + 4 * MAX_BODY];
	uint8_t *body = rec + PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN;
	const uint32_t room = (uint32_t)(sizeof(rec) - PFE_IPC_FRAME_HDR_LEN - RE_IPC_HDR_LEN);
	uint32_t n;
	if (data[0] & 0x80) {
		n = (uint32_t)(size - 1);
		memcpy(body, data + 1, n);
	} else {
		n = kfuzz_ddos_encode((uint8_t)(data[1] % 7 + 1), data + 2, (uint32_t)(size - 2), body, room);
		if (n == 0)
			return 0;
	}
	if (n + RE_IPC_HDR_LEN > 0xffff)
		return 0;
	// One whole message in one record, as the master frames it.
	uint32_t len = kt_re_record(rec, RE_MSG_TYPE_DDOS, SUBTYPES[data[0] & 3], nullptr, n);
	struct re_mirror_state st = {};
	kfuzz_mirror_input(&st, fz_so, rec, len, "fuzz_ddos_mirror",
	    [](struct re_mirror_state *) { re_mirror_forget_all(); });
	return 0;
}
