// PKCS requests against the booted kernel: every input is one plain
// message of type 42 written to a routing socket through the send path,
// in the relay's test mode (its made-up reply goes to a subscriber of
// topic 17) or to the engines' driver. Whatever the lengths and parts
// say, the answer is 0 or an errno, the request state is cleared and no
// buffer is left behind; a crash, a panic or a sanitizer report is a
// finding.
//
// Input: [mode][message bytes]
//   mode bit 0: test mode; bit 3: the length field stays as the input has
//   it; bit 4: the first buffer holds the 24-byte header only
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static struct socket *so, *sub;
	if (so == nullptr) {
		so = kfuzz_rts_socket("fuzz_pkcs_msg");
		sub = kfuzz_rts_socket("fuzz_pkcs_msg");
		// Another process's subscription hears the requester's replies.
		sotortcb(sub)->rtcb_pid += 1000;
		uint64_t topics = 1ull << RTS_TOPIC_PKCS;
		struct sockopt sopt = {};
		sopt.sopt_dir = SOPT_SET;
		sopt.sopt_level = AF_ROUTE;
		sopt.sopt_name = 1;
		sopt.sopt_val = &topics;
		sopt.sopt_valsize = sizeof(topics);
		if (sosetopt(sub, &sopt) != 0)
			panic("fuzz_pkcs_msg: no subscription");
	}
	if (size < 1 + RTS_HDRLEN || size > 2048)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	static uint8_t msg[2048];
	memcpy(msg, data, size);
	msg[RTS_HDR_TYPE] = RTS_TYPE_PKCS;
	if ((mode & 8) == 0)
		le32enc(msg + RTS_HDR_LEN, (uint32_t)size);
	le32enc(msg + RTS_HDR_RESERVED, 0);
	ipsec_pkcs_testing = mode & 1;
	routecb_t *rtcb = sotortcb(so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int error = kfuzz_rts_send(so, msg, size, (mode & 0x10) != 0);
	if (error < 0 || error > 200)
		panic("fuzz_pkcs_msg: result %d", error);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("fuzz_pkcs_msg: request state left behind");
	sbflush(&so->so_rcv);
	sbflush(&sub->so_rcv);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_pkcs_msg: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
