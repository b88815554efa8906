// Flow-aggregation requests against the booted kernel: every input is one
// plain message of type 73 to 78 written to a routing socket through the
// send path. Objects stay from input to input, so adds, changes, gets and
// deletes meet what earlier inputs left; now and then every object is
// deleted and none may be left. A subscriber of the topic hears each
// change and a daemon reads the ifstate stream after every input, so each
// kind's message is built from the live object and each delete from its
// record's identity.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][message bytes]
//   mode bits 0-2: the type (73 + n modulo 6); bit 3: the length field stays
//   as the input has it; bit 4: the first buffer holds the 24-byte header
//   only; bit 5: the version becomes the current one; bit 6: every object
//   is deleted after the input
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/net/tree/itable.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so, *fz_reader, *fz_sub;

void fz_setup(void)
{
	fz_so = kfuzz_rts_socket("fuzz_aggr_msg");
	// A statistics query of a non-blocking writer never waits for a card.
	fz_so->so_state |= SS_NBIO;
	fz_reader = kfuzz_rts_socket("fuzz_aggr_msg");
	fz_sub = kfuzz_rts_socket("fuzz_aggr_msg");
	kfuzz_rts_stream_reader(fz_reader, 1ull << RTS_TOPIC_AGGR, "fuzz_aggr_msg");
	kfuzz_rts_subscriber(fz_sub, 1ull << RTS_TOPIC_AGGR, "fuzz_aggr_msg");
}

int fz_send(const uint8_t *msg, size_t size, bool split) { return kfuzz_rts_send(fz_so, msg, size, split); }

// A delete of one object by its key, as the daemon writes it.
void delete_one(uint8_t type, uint32_t fixlen, uint32_t id)
{
	uint8_t m[AGGR_INST_LEN + 12] = {};
	m[RTS_HDR_VERSION] = AGGR_VERSION;
	m[RTS_HDR_TYPE] = type;
	m[RTS_HDR_OP] = RTM_DELETE;
	le16enc(m + 20, (uint16_t)fixlen);
	le32enc(m + 32, id);
	uint32_t len = fixlen;
	// Every kind's name parts non-zero, each one byte and its NUL.
	if (type == RTS_TYPE_AGGR_HIST)
		m[AGGR_HIST_NAMELEN] = 2;
	else if (type == RTS_TYPE_AGGR_INST) {
		le32enc(m + AGGR_INST_NAMELEN, 2);
		le32enc(m + AGGR_INST_FSPECLEN, 2);
		le32enc(m + AGGR_INST_FLTLEN, 2);
		len += 12;
	}
	if (type == RTS_TYPE_AGGR_HIST)
		len += 4;
	le32enc(m + RTS_HDR_LEN, len);
	if (fz_send(m, len, false) != 0)
		panic("fuzz_aggr_msg: delete of %u/%u refused", type, id);
}

void delete_all(void)
{
	for (uint32_t h = 0; h < AGGR_HIST_NSLOTS; h++)
		if (aggr_hist_table[h].present)
			delete_one(RTS_TYPE_AGGR_HIST, AGGR_HIST_LEN, h);
	if (aggr_flft_params.present)
		delete_one(RTS_TYPE_AGGR_FLFT, AGGR_FLFT_LEN, 0);
	struct itable32 *tables[] = { aggr_inst_table, aggr_flt_table, aggr_cfg_table };
	const uint8_t types[] = { RTS_TYPE_AGGR_INST, RTS_TYPE_AGGR_FLT, RTS_TYPE_AGGR_CFG };
	const uint32_t lens[] = { AGGR_INST_LEN, AGGR_FLT_LEN, AGGR_CFG_LEN };
	for (int k = 0; k < 3; k++) {
		uint32_t id = 0;
		while (tables[k] != nullptr && itable32_getnext(tables[k], nullptr, &id, ITABLE_MASK_ALL) != nullptr)
			delete_one(types[k], lens[k], id);
	}
	if (malloc_type_inuse(M_AGGREGATOR) != 0)
		panic("fuzz_aggr_msg: %llu bytes of aggregation objects outlive their deletes",
		    (unsigned long long)malloc_type_inuse(M_AGGREGATOR));
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	static uint8_t msg[4096];
	uint8_t mode;
	if (!kfuzz_rts_msg_input(data, size, 4096, msg, sizeof(msg), &mode, &size))
		return 0;
	kfuzz_rts_msg_head(msg, (uint8_t)(RTS_TYPE_AGGR_HIST + (mode & 7) % 6), size, (mode & 8) == 0);
	if ((mode & 0x20) != 0)
		msg[RTS_HDR_VERSION] = msg[RTS_HDR_TYPE] == RTS_TYPE_AGGR_STATS ? AGGR_STATS_VERSION : AGGR_VERSION;

	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(fz_so, msg, size, (mode & 0x10) != 0, "fuzz_aggr_msg");
	if ((mode & 0x40) != 0)
		delete_all();
	sbflush(&fz_so->so_rcv);
	sbflush(&fz_sub->so_rcv);
	kfuzz_rts_drain(fz_reader);
	kfuzz_mbufs_same(was, "fuzz_aggr_msg");
	return 0;
}
