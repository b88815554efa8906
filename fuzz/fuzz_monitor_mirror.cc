// The backup routing engine's receipt of the master's traffic-monitoring
// instances (19/7, the plain monitoring message) against the booted
// kernel: each input becomes one peer record from the master, taken apart
// by the backup's mirror, keyed by its output unit and key words and
// written into a routing socket with the backup's rights. Instances and
// what the mirror keeps of them stay from input to input, so deletes and
// changes meet what earlier adds left; now and then the mirror deletes all
// it made, as after a lost connection. A crash, a panic, a leak or a
// sanitizer report is a finding.
//
// Input: [mode][bytes]
//   mode bits 0-1 modulo 3 plus 1: the header's operation; bit 4: the
//   header length at 20 stays as the input has it (else the fixed part's);
//   bit 5: the length field too; bit 6: the mirror deletes everything it
//   made after the record. The bytes are the message from offset 22 on.
#include "fuzz/kfuzz_mirror.h"
#include "sys/mbuf.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/sample/rtsock_monitor.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t MAX_BODY = 4096;

struct socket *fz_so;

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_so = kfuzz_mirror_socket("fuzz_monitor_mirror");
	const uint32_t at = sizeof(struct rts_mon_hdr);
	if (size < 1 || size - 1 + at > MAX_BODY)
		return 0;
	const uint8_t mode = data[0];
	static uint8_t rec[PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + MAX_BODY];
	uint8_t *body = rec + PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN;
	const uint32_t n = (uint32_t)(size - 1) + at;
	memset(body, 0, at);
	memcpy(body + at, data + 1, size - 1);
	auto *hdr = reinterpret_cast<struct rts_mon_hdr *>(body);
	hdr->version = RTS_MON_VERSION;
	hdr->type = RTS_TYPE_MONITOR;
	hdr->op = (uint8_t)((mode & 3) % 3 + 1);
	if ((mode & 0x10) == 0)
		hdr->hdrlen = RTS_MON_HDRLEN;
	if ((mode & 0x20) == 0)
		hdr->len = n;
	uint32_t len = kt_re_record(rec, RE_MSG_TYPE_MONITOR, RE_MSG_MONITOR, nullptr, n);
	static struct re_mirror_state st;
	void (*after)(struct re_mirror_state *) = [](struct re_mirror_state *) {};
	if (mode & 0x40)
		after = re_mirror_flush;
	kfuzz_mirror_input(&st, fz_so, rec, len, "fuzz_monitor_mirror", after);
	return 0;
}
