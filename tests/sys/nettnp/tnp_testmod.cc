// Test handles of the chassis transport in build/kernel-ktestdom, for
// end-to-end tests and benchmarks of two kernels on one wire: configure a
// TNP address on "bme0", report stack members, send echoes and datagrams,
// and read what arrived.
#include "sys/kernel.h"
#include "sys/nettnp/tnp_devrt.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

struct tnptest_rx {
	uint64_t echo_replies;
	uint64_t datagrams;
	uint64_t bytes;
	uint64_t bad_sums;
	uint64_t last_len;
};
tnptest_rx rx;
uint32_t members;      // present stack members, a bit each
int master_member = -1;

// What the sockets would have had; the counters here see it first.
void (*next_raw)(struct mbuf *, uint32_t, int);
void (*next_udp)(struct mbuf *);

void echo_reply(struct mbuf *m, uint32_t src, int proto)
{
	rx.echo_replies++;
	if (next_raw != nullptr)
		next_raw(m, src, proto);
	else
		m_freem(m);
}

void datagram_in(struct mbuf *m)
{
	if (tnp_checksum(m) != 0)
		rx.bad_sums++;
	uint8_t b0 = mtod(m, uint8_t *)[0];
	uint64_t len = (uint64_t)(m->m_pkthdr.len - tnp_hdr_len(b0));
	rx.datagrams++;
	rx.bytes += len;
	rx.last_len = len;
	if (next_udp != nullptr)
		next_udp(m);
	else
		m_freem(m);
}

int max_members() { return 10; }
bool present(int idx) { return idx < 32 && (members & (1u << idx)) != 0; }
int mode(int idx, int *out)
{
	*out = idx == master_member ? 1 : 0;
	return 0;
}
const struct tnp_devrt_source source = { max_members, present, mode, nullptr };

void tnptest_init(void *)
{
	next_raw = tnp_upper.rawinput;
	next_udp = tnp_upper.udp_input;
	tnp_upper.rawinput = echo_reply;
	tnp_upper.udp_input = datagram_in;
}
SYSINIT(tnptest, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tnptest_init, nullptr);

int sysctl_config(SYSCTL_HANDLER_ARGS)
{
	uint32_t addr = tnp_local_addr;
	int error = sysctl_handle_int(oidp, &addr, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct ifd_t *bme = ifd_find("bme0", 4);
	if (bme == nullptr)
		return ENXIO;
	return tnptest::configure(bme, addr);
}

// Members as a bit mask; the master is the lowest one.
int sysctl_members(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = members;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	members = v;
	master_member = v != 0 ? __builtin_ctz(v) : -1;
	tnp_devrt_register(&source);
	tnp_process_devrt_table();
	return 0;
}

int sysctl_echo(SYSCTL_HANDLER_ARGS)
{
	uint32_t dst = 0;
	int error = sysctl_handle_int(oidp, &dst, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_align(m, 8);
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 8);
	be16enc(p + 2, 1);
	m->m_len = m->m_pkthdr.len = 8;
	return tnp_output_internal(m, dst, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0);
}

// Writes {destination, payload bytes, count}: count datagrams, each with an
// 8-byte zero transport header in front of the payload.
int sysctl_send(SYSCTL_HANDLER_ARGS)
{
	uint32_t v[3] = {};
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, v, sizeof(v));
	int error = SYSCTL_IN(req, v, sizeof(v));
	if (error != 0)
		return error;
	if (v[1] < 8 || v[1] > 65535)
		return EINVAL;
	static const uint8_t zero[256] = {};
	for (uint32_t i = 0; i < v[2]; i++) {
		struct mbuf *pkt = m_gethdr(M_WAITOK, MT_DATA);
		pkt->m_data = pkt->m_data.get() + 64;   // room for the headers in front
		int left = (int)v[1];
		while (left > 0) {
			int k = left < (int)sizeof(zero) ? left : (int)sizeof(zero);
			if (m_append(pkt, k, zero) == 0) {
				m_freem(pkt);
				return ENOBUFS;
			}
			left -= k;
		}
		error = tnp_output_internal(pkt, v[0], 0, TNP_PROTO_UDP, nullptr, nullptr, 0);
		if (error != 0)
			return error;
	}
	return 0;
}

// A device of the routing engine itself (slot 255, passing in every system
// state) whose host packets leave through the forwarding-engine output.
struct ifd_t host_dev;
alignas(16) uint8_t host_dev_pfe[256];   // a zeroed engine record

// Writes a layer-3 host packet (an IPv4 packet) that bme0.0 sends through
// the routing engine's own device; the output's result is the answer.
int sysctl_hostpkt(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return 0;
	size_t len = req->newlen;
	if (len < 20 || len > 9000)
		return EINVAL;
	struct ifd_t *bme = ifd_find("bme0", 4);
	struct ifl_t *ifl = bme != nullptr ? ifl_find(bme, 0) : nullptr;
	if (ifl == nullptr)
		return ENXIO;
	uint8_t *buf = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
	int error = SYSCTL_IN(req, buf, len);
	if (error != 0) {
		free(buf, M_TEMP);
		return error;
	}
	struct mbuf *m = m_devget((char *)buf, (int)len, 0, 0, nullptr);
	free(buf, M_TEMP);
	if (m == nullptr)
		return ENOBUFS;
	strlcpy(host_dev.ifd_name, "ttptest0", sizeof(host_dev.ifd_name));
	host_dev.ifd_media.ifm_fpc_slot = 255;
	host_dev.ifd_media.ifm_kind = TTP_KIND_ALWAYS_UP;
	host_dev.ifd_pfe = reinterpret_cast<struct ifd_pfe *>(host_dev_pfe);
	m->m_flags |= TTP_MF_L3;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return if_pfe_ttp_output(&host_dev, m);
}

int sysctl_rx(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &rx, sizeof(rx)); }
int sysctl_stat(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &tnpstat, sizeof(tnpstat)); }
int sysctl_ttp(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, ttp_stats, sizeof(ttp_stats)); }

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, tnptest, CTLFLAG_RW, nullptr, "TNP test handles");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, config, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_config, "IU",
    "TNP address of bme0.0");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, members, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_members, "IU",
    "Present stack members");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, echo, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_echo, "IU",
    "Send an echo request");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, send, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_send, "S",
    "Send datagrams");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, hostpkt, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, sysctl_hostpkt, "S",
    "Send a host packet of bme0.0 through the engine's own device");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, rx, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_rx, "S",
    "What arrived");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, stat, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_stat, "S",
    "TNP statistics");
SYSCTL_PROC(_debug_tnptest, OID_AUTO, ttp, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_ttp, "S",
    "TTP counters");
