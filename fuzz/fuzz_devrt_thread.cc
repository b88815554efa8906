// The device-route kernel thread's input: every record is one frame as the
// thread reads it from its routing socket (an encoded envelope, or bytes
// that only claim to be one), decoded into the thread's arena and handed
// to the library. After each, a good frame (a stacking blob) must still be
// decoded and applied: nothing a frame holds may stop the thread or leave
// the arena or the library unusable. A crash, a panic or a sanitizer
// report is a finding.
//
// Input: records, each a frame.
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_state.h"
#include "schema/gencfg.h"
#include "schema/rtsmsg.h"
#include "sys/netdevrt/devrt.h"
#include "sys/netdevrt/devrt_kernel_thread.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

uint8_t fz_frame[65536 + 16] __attribute__((aligned(8)));
uint8_t fz_good[512] __attribute__((aligned(8)));
uint32_t fz_good_len;

// A stacking blob as the routing socket hands it to the thread.
void fz_make_good(void)
{
	static gencfg_msg_rec g;
	memset(&g, 0, sizeof(g));
	g.hdr.version = 105;
	g.hdr.type = RTS_TYPE_GENCFG;
	g.hdr.op = RTM_ADD;
	g.gm_major = 34;   // not the stacking blob: applied, told to no client
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_GENCFG;
	msg.member.set(&g);
	fz_good_len = idr_encode_rts_msg_0(&msg, fz_good, sizeof(fz_good));
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 1 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!devrt_lib_started() || size > 65536)
		return 0;
	if (fz_good_len == 0)
		fz_make_good();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		// The thread reads into its own buffer; so does this.
		memcpy(fz_frame, rec, len);
		devrt_kernel_msg_input(fz_frame, (uint32_t)len);
		kfuzz_changed = 1;
		uint32_t applied = devrt_kernel_stats.dks_applied;
		memcpy(fz_frame, fz_good, fz_good_len);
		if (devrt_kernel_msg_input(fz_frame, fz_good_len) != 0 || devrt_kernel_stats.dks_applied != applied + 1)
			panic("fuzz_devrt_thread: a good frame was not applied after a bad one");
		uint32_t ids[32], count = 0;
		devrt_members(ids, &count);
	}
	return 0;
}
