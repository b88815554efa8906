// The backup routing engine's receipt of the master's class-of-service
// objects (type 15, subtypes 15-21, 23, 25, 26) against the booted kernel:
// each input becomes one peer record from the master, taken apart by the
// backup's mirror, keyed and written, as it writes every object message,
// into a routing socket with the backup's rights. Objects and what the
// mirror keeps of them stay from input to input, so deletes meet what
// earlier adds left (and a refused delete is retried with the message
// kept); now and then the mirror deletes all it made, as after a lost
// connection. A crash, a panic, a leak or a sanitizer report is a finding.
//
// Input: [mode][body]
//   mode bits 0-3 modulo 10: the subtype; bit 4: the body's first word
//   stays as the input has it (else 0: a plain message); bit 5: its length
//   field too;
//   bit 6: the mirror deletes everything it made after the record; bit 7:
//   the unit index at 32 becomes one of the device's units
#include "fuzz/kfuzz_cos.h"
#include "fuzz/kfuzz_mirror.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/netcos/cos.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t SUBTYPES[10] = { RE_MSG_COS_FABRIC, RE_MSG_COS_CLASS, RE_MSG_COS_POLICY, RE_MSG_COS_RED,
	RE_MSG_COS_REWRT, RE_MSG_COS_POLICER, RE_MSG_COS_SHAPER, RE_MSG_COS_GLOBAL, RE_MSG_COS_FRAGMAP_TABLE,
	RE_MSG_COS_FRAGMAP_IFLMAP };
constexpr uint32_t MAX_BODY = 8192;

struct socket *fz_so;
uint32_t fz_ifl[2];

void fz_setup(void)
{
	fz_so = kfuzz_mirror_socket("fuzz_cos_mirror");
	kfuzz_cos_units(fz_ifl, "fuzz_cos_mirror");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 1 + RTS_HDRLEN || size > MAX_BODY)
		return 0;
	uint8_t mode = data[0];
	static uint8_t rec[PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + MAX_BODY];
	uint8_t *body = rec + PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN;
	uint32_t n = (uint32_t)(size - 1);
	memcpy(body, data + 1, n);
	if ((mode & 0x10) == 0)
		le32enc(body + RTS_HDR_RESERVED, 0);
	if ((mode & 0x20) == 0)
		le32enc(body + RTS_HDR_LEN, n);
	if ((mode & 0x80) != 0 && n >= 36)
		le32enc(body + 32, fz_ifl[body[35] & 1]);
	// One whole message in one record, as the master frames it.
	uint32_t len = kt_re_record(rec, RE_MSG_TYPE_COS, SUBTYPES[(mode & 0x0f) % 10], nullptr, n);
	static struct re_mirror_state st;
	void (*after)(struct re_mirror_state *) = [](struct re_mirror_state *) {};
	if (mode & 0x40)
		after = re_mirror_flush;
	kfuzz_mirror_input(&st, fz_so, rec, len, "fuzz_cos_mirror", after);
	return 0;
}
