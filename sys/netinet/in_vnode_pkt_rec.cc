// Packet records of virtual nodes: the shared local addresses per table,
// the records of echo requests and UDP datagrams sent from them, and the
// match that lets one answer in per record.
//
// Each record has its own callout under the records' mutex (the shared
// timeout pool is far smaller than the record limit), so a stop under the
// mutex is final and a record can be freed at once.
#include "sys/netinet/in_vnode_pkt_rec.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_vnode.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct vnode_pkt_rec_stats_t vnode_pkt_rec_stats;
int vnode_match_pkt_records = 1;
unsigned vnode_icmp_timeout_sec = 5, vnode_udp_timeout_sec = 25, vnode_max_pkt_rec_timers = 100000;
uint32_t vnode_num_shared_local_addr;

namespace {
constexpr int REC_KEY_LEN = 20, LADDR_KEY_LEN = 8;
}

struct vn_shared_laddr {
	struct patnode node;
	uint8_t key[LADDR_KEY_LEN];        // address (network order), table id (host order), 0, 0
	uint32_t gen;                      // of the address that made it
};

struct vn_pkt_rec {
	struct patnode node;
	uint8_t key[REC_KEY_LEN];
	struct callout timer;
	int type;
};

namespace {

constexpr uint8_t PROTO_ICMP = 1, PROTO_UDP = 17;
constexpr uint8_t ICMP_ECHOREPLY_T = 0, ICMP_UNREACH_T = 3, ICMP_ECHO_T = 8, ICMP_TIMXCEED_T = 11;
PATNODE_TO_STRUCT(node_to_laddr, struct vn_shared_laddr, node)
PATNODE_TO_STRUCT(node_to_rec, struct vn_pkt_rec, node)

struct patroot rec_root_store, laddr_root_store;
struct patroot *vnode_pkt_rec_root, *vnode_shared_laddr_root;
struct mtx vn_mtx;
bool vn_mtx_ready;

void laddr_key(uint8_t key[LADDR_KEY_LEN], uint32_t addr_n, uint16_t tid)
{
	memset(key, 0, LADDR_KEY_LEN);
	memcpy(key, &addr_n, 4);
	memcpy(key + 4, &tid, 2);
}

struct vn_shared_laddr *get_shared_laddr(uint16_t tid, uint32_t addr_n)
{
	if (vnode_shared_laddr_root == nullptr)
		return nullptr;
	uint8_t key[LADDR_KEY_LEN];
	laddr_key(key, addr_n, tid);
	return node_to_laddr(patricia_get(vnode_shared_laddr_root, LADDR_KEY_LEN, key));
}

uint32_t addr_at(const uint8_t *ip, int off)
{
	uint32_t a;
	memcpy(&a, ip + off, 4);
	return a;
}

// The IP header length of bytes that hold an IPv4 header, else 0.
uint32_t ip_hlen(const uint8_t *p, uint32_t len)
{
	if (len < 20 || (p[0] >> 4) != 4)
		return 0;
	uint32_t hlen = (p[0] & 0x0f) * 4u;
	return hlen >= 20 && hlen <= len ? hlen : 0;
}

void icmp_key(uint8_t key[REC_KEY_LEN], uint32_t src, uint32_t dst, const uint8_t *icmp, uint8_t type, uint8_t code,
    uint16_t tid)
{
	memset(key, 0, REC_KEY_LEN);
	memcpy(key, &src, 4);
	memcpy(key + 4, &dst, 4);
	key[8] = PROTO_ICMP;
	memcpy(key + 12, icmp + 4, 2);   // identifier, as on the wire
	memcpy(key + 14, icmp + 6, 2);   // sequence
	key[16] = type;
	key[17] = code;
	memcpy(key + 18, &tid, 2);
}

void udp_key(uint8_t key[REC_KEY_LEN], uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint16_t tid)
{
	memset(key, 0, REC_KEY_LEN);
	memcpy(key, &src, 4);
	memcpy(key + 4, &dst, 4);
	key[8] = PROTO_UDP;
	memcpy(key + 12, &sport, 2);
	memcpy(key + 14, &dport, 2);
	memcpy(key + 16, &tid, 2);
}

struct vn_pkt_rec *rec_lookup(const uint8_t key[REC_KEY_LEN])
{
	if (vnode_pkt_rec_root == nullptr)
		return nullptr;
	return node_to_rec(patricia_get(vnode_pkt_rec_root, REC_KEY_LEN, key));
}

// The key of the request an answer stands for: an echo reply's request,
// or the request an error quotes (icmp_len bytes from the ICMP header on);
// EOPNOTSUPP for an answer no record can stand for.
int reverse_icmp_key(uint16_t tid, const uint8_t *ip, const uint8_t *icmp, uint32_t icmp_len, uint8_t key[REC_KEY_LEN],
    int *type)
{
	*type = VN_REC_ICMP;
	switch (icmp[0]) {
	case ICMP_ECHOREPLY_T:
		icmp_key(key, addr_at(ip, 16), addr_at(ip, 12), icmp, ICMP_ECHO_T, 0, tid);
		return 0;
	case ICMP_UNREACH_T:
	case ICMP_TIMXCEED_T: {
		if (icmp_len < 8)
			return EOPNOTSUPP;
		const uint8_t *q = icmp + 8;
		uint32_t qhlen = ip_hlen(q, icmp_len - 8);
		if (qhlen == 0 || qhlen + 8 > icmp_len - 8)
			return EOPNOTSUPP;
		const uint8_t *ql4 = q + qhlen;
		if (q[9] == PROTO_ICMP) {
			icmp_key(key, addr_at(q, 12), addr_at(q, 16), ql4, ql4[0], ql4[1], tid);
			return 0;
		}
		if (q[9] == PROTO_UDP) {
			*type = VN_REC_UDP;
			udp_key(key, addr_at(q, 12), addr_at(q, 16), be16dec(ql4), be16dec(ql4 + 2), tid);
			return 0;
		}
		return EOPNOTSUPP;
	}
	default:
		return EOPNOTSUPP;
	}
}

int rec_add(const uint8_t key[REC_KEY_LEN], int type)
{
	if (rec_lookup(key) != nullptr)
		return EEXIST;
	auto *rec = static_cast<struct vn_pkt_rec *>(malloc(sizeof(struct vn_pkt_rec), M_VIRTUAL_NODE, M_NOWAIT | M_ZERO));
	if (rec == nullptr)
		return ENOMEM;
	memcpy(rec->key, key, REC_KEY_LEN);
	rec->type = type;
	patricia_node_init_length(&rec->node, REC_KEY_LEN);
	if (!patricia_add(vnode_pkt_rec_root, &rec->node))
		panic("Assertion %s failed!", "vn_insert_pkt_record(rec)");
	callout_init_mtx(&rec->timer, &vn_mtx, 0);
	unsigned secs = type == VN_REC_ICMP ? vnode_icmp_timeout_sec : vnode_udp_timeout_sec;
	callout_reset(&rec->timer, (int)(secs * (unsigned)hz), vn_pkt_rec_timeout_handler, rec);
	vnode_pkt_rec_stats.in_use++;
	vnode_pkt_rec_stats.added++;
	return 0;
}

int rec_delete(struct vn_pkt_rec *rec)
{
	if (rec == nullptr) {
		vnode_pkt_rec_stats.match_no_record++;
		return ENOENT;
	}
	callout_stop(&rec->timer);
	if (vnode_pkt_rec_stats.in_use > 0)
		vnode_pkt_rec_stats.in_use--;
	vn_teardown_pkt_rec(rec);
	vnode_pkt_rec_stats.deleted_by_match++;
	return 0;
}

bool vnode_ipv4_table(const struct rtb *rtb)
{
	return rtb != nullptr && rtb->rtb_af == AF_INET_FAMILY && (rtb->rtb_flags & RTBF_VNODE);
}

void lock() { mtx_lock(&vn_mtx); }
void unlock() { mtx_unlock(&vn_mtx); }

// Records a request going out, or matches an answer coming in, when the
// packet is eligible; counts the others. The bytes hold a whole IP
// header and the 8 bytes after it; l4_len counts from the latter on.
int eligible_op(struct rtb *rtb, const uint8_t *ip, const uint8_t *l4, uint32_t l4_len, bool icmp, int dir)
{
	bool out = dir == VN_DIR_OUT;
	lock();
	int error = 0;
	int special = icmp ? vn_special_icmp(rtb, ip, l4, dir) : vn_special_udp(rtb, ip, l4, dir);
	if (special)
		error = vn_pkt_rec_op(rtb, out ? VN_OP_ADD : VN_OP_DELETE, ip, icmp ? l4 : nullptr, l4_len,
		    icmp ? nullptr : l4, icmp ? VN_REC_ICMP : VN_REC_UDP, !out);
	else if (icmp)
		(out ? vnode_pkt_rec_stats.out_icmp_not_eligible : vnode_pkt_rec_stats.in_icmp_not_eligible)++;
	else
		(out ? vnode_pkt_rec_stats.out_udp_not_eligible : vnode_pkt_rec_stats.in_udp_not_eligible)++;
	unlock();
	return error;
}

void free_all_records(void)
{
	while (vnode_pkt_rec_root != nullptr && !patricia_isempty(vnode_pkt_rec_root)) {
		struct vn_pkt_rec *rec = node_to_rec(patricia_find_next(vnode_pkt_rec_root, nullptr));
		callout_stop(&rec->timer);
		vn_teardown_pkt_rec(rec);
	}
	vnode_pkt_rec_stats.in_use = 0;
	while (vnode_shared_laddr_root != nullptr && !patricia_isempty(vnode_shared_laddr_root)) {
		struct vn_shared_laddr *r = node_to_laddr(patricia_find_next(vnode_shared_laddr_root, nullptr));
		patricia_delete(vnode_shared_laddr_root, &r->node);
		free(r, M_VIRTUAL_NODE);
	}
	vnode_num_shared_local_addr = 0;
}

} // namespace

void vn_initialize_pkt_rec(void)
{
	if (!vn_mtx_ready) {
		mtx_init(&vn_mtx, "vnode pkt rec", nullptr, MTX_DEF);
		vn_mtx_ready = true;
	}
	if (vnode_pkt_rec_root != nullptr)
		panic("Assertion %s failed!", "!vnode_pkt_rec_root");
	if (vnode_shared_laddr_root != nullptr)
		panic("Assertion %s failed!", "!vnode_shared_laddr_root");
	vnode_pkt_rec_root = patricia_root_init(&rec_root_store, false, REC_KEY_LEN, 0);
	if (vnode_pkt_rec_root == nullptr)
		log(LOG_CRIT, "%s(): Unable to allocate root for packet records\n", "vn_init_pkt_rec_root");
	vnode_shared_laddr_root = patricia_root_init(&laddr_root_store, false, LADDR_KEY_LEN, 0);
	if (vnode_shared_laddr_root == nullptr)
		log(LOG_CRIT, "%s(): Unable to allocate root for local addresses\n", "vn_init_shared_local_addr_root");
	vnode_pkt_rec_stats.recording = (uint32_t)vnode_match_pkt_records;
}

void vn_un_initialize_pkt_rec(void)
{
	if (!vn_mtx_ready)
		return;
	lock();
	// records and their callouts go before the trees
	free_all_records();
	vnode_pkt_rec_root = nullptr;
	vnode_shared_laddr_root = nullptr;
	unlock();
}

int vn_check_for_shared_addr(struct rtb *rtb, uint32_t addr_n)
{
	return rtb != nullptr && get_shared_laddr(rtb->rtb_id, addr_n) != nullptr ? 1 : 0;
}

void vn_in_ifa_listener(int op, struct rtb *rtb, struct ifa_t *ifa)
{
	struct iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (rtb == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr ||
	    ifl->ifl_dev->ifd_media.ifm_kind != VN_SHARED_IFTYPE || !vn_mtx_ready)
		return;
	if (iff->iff_af != AF_INET_FAMILY)
		panic("Assertion %s failed!", "ifa->ifa_iff->iff_af == AF_INET");
	uint32_t local = 0;
	if (!in_ifa_local(ifa, &local))
		panic("Assertion %s failed!", "ifa->ifa_local");
	uint32_t addr_n;
	be32enc(&addr_n, local);
	lock();
	struct vn_shared_laddr *r = get_shared_laddr(rtb->rtb_id, addr_n);
	if (op == IF_OP_ADD && r == nullptr && vnode_shared_laddr_root != nullptr) {
		r = static_cast<struct vn_shared_laddr *>(malloc(sizeof(*r), M_VIRTUAL_NODE, M_NOWAIT | M_ZERO));
		if (r != nullptr) {
			laddr_key(r->key, addr_n, rtb->rtb_id);
			r->gen = ifa->ifa_gen;
			patricia_node_init_length(&r->node, LADDR_KEY_LEN);
			if (!patricia_add(vnode_shared_laddr_root, &r->node))
				panic("Assertion %s failed!", "vn_insert_shared_local_addr(rec)");
			vnode_num_shared_local_addr++;
		}
	} else if (op == IF_OP_DELETE && r != nullptr) {
		if (!patricia_delete(vnode_shared_laddr_root, &r->node))
			panic("Assertion %s failed!", "vn_delete_shared_local_addr(rec)");
		free(r, M_VIRTUAL_NODE);
		vnode_num_shared_local_addr--;
	}
	unlock();
}

struct vn_shared_laddr *vn_get_shared_laddr(struct rtb *rtb, uint32_t addr_n)
{
	return rtb != nullptr ? get_shared_laddr(rtb->rtb_id, addr_n) : nullptr;
}

int vn_special_icmp(struct rtb *rtb, const uint8_t *ip, const uint8_t *icmp, int dir)
{
	if (dir != VN_DIR_IN && dir != VN_DIR_OUT)
		panic("Assertion %s failed!", "0");
	if (dir == VN_DIR_OUT)
		return vn_check_for_shared_addr(rtb, addr_at(ip, 12)) && icmp[0] == ICMP_ECHO_T;
	uint8_t t = icmp[0];
	return vn_check_for_shared_addr(rtb, addr_at(ip, 16)) &&
	    (t == ICMP_ECHOREPLY_T || t == ICMP_UNREACH_T || t == ICMP_TIMXCEED_T);
}

int vn_special_udp(struct rtb *rtb, const uint8_t *ip, const uint8_t *udp, int dir)
{
	(void)udp;
	if (dir != VN_DIR_IN && dir != VN_DIR_OUT)
		panic("Assertion %s failed!", "0");
	return vn_check_for_shared_addr(rtb, addr_at(ip, dir == VN_DIR_IN ? 16 : 12));
}

struct vn_pkt_rec *vn_get_icmp_pkt_rec(struct rtb *rtb, const uint8_t *ip, const uint8_t *icmp)
{
	if (rtb == nullptr)
		return nullptr;
	uint8_t key[REC_KEY_LEN];
	icmp_key(key, addr_at(ip, 12), addr_at(ip, 16), icmp, icmp[0], icmp[1], rtb->rtb_id);
	return rec_lookup(key);
}

struct vn_pkt_rec *vn_get_udp_pkt_rec(struct rtb *rtb, const uint8_t *ip, const uint8_t *udp)
{
	if (rtb == nullptr)
		return nullptr;
	uint8_t key[REC_KEY_LEN];
	udp_key(key, addr_at(ip, 12), addr_at(ip, 16), be16dec(udp), be16dec(udp + 2), rtb->rtb_id);
	return rec_lookup(key);
}

int vn_pkt_rec_op(struct rtb *rtb, int op, const uint8_t *ip, const uint8_t *icmp, uint32_t icmp_len,
    const uint8_t *udp, int type, bool reverse)
{
	if (reverse && op == VN_OP_ADD)
		panic("Assertion %s failed!", "op != RTM_ADD");
	if (vnode_pkt_rec_root == nullptr) {
		if (op == VN_OP_ADD)
			vnode_pkt_rec_stats.add_failed++;
		return EOPNOTSUPP;
	}
	uint8_t key[REC_KEY_LEN];
	int error = 0;
	if (op == VN_OP_ADD) {
		if (ip == nullptr)
			panic("Assertion %s failed!", "ip");
		if (type == VN_REC_ICMP && !(icmp != nullptr && udp == nullptr))
			panic("Assertion %s failed!", "icmp && !udp");
		if (type == VN_REC_UDP && !(udp != nullptr && icmp == nullptr))
			panic("Assertion %s failed!", "udp && !icmp");
	}
	struct vn_pkt_rec *rec = nullptr;
	if (reverse) {
		if (icmp != nullptr) {
			error = reverse_icmp_key(rtb->rtb_id, ip, icmp, icmp_len, key, &type);
		} else if (udp != nullptr) {
			udp_key(key, addr_at(ip, 16), addr_at(ip, 12), be16dec(udp + 2), be16dec(udp), rtb->rtb_id);
			type = VN_REC_UDP;
		} else {
			error = EOPNOTSUPP;
		}
		if (error == 0)
			rec = rec_lookup(key);
	} else if (type == VN_REC_ICMP && icmp != nullptr) {
		icmp_key(key, addr_at(ip, 12), addr_at(ip, 16), icmp, icmp[0], icmp[1], rtb->rtb_id);
		rec = rec_lookup(key);
	} else if (type == VN_REC_UDP && udp != nullptr) {
		udp_key(key, addr_at(ip, 12), addr_at(ip, 16), be16dec(udp), be16dec(udp + 2), rtb->rtb_id);
		rec = rec_lookup(key);
	} else if (type != VN_REC_ICMP && type != VN_REC_UDP) {
		error = EINVAL;
	} else {
		error = EOPNOTSUPP;
	}
	switch (op) {
	case VN_OP_ADD:
		if (error == 0)
			error = rec != nullptr ? EEXIST : rec_add(key, type);
		if (error != 0)
			vnode_pkt_rec_stats.add_failed++;
		return error;
	case VN_OP_DELETE:
		if (error != 0) {
			vnode_pkt_rec_stats.delete_failed++;
			return error;
		}
		return rec_delete(rec);
	default:
		return EOPNOTSUPP;
	}
}

void vn_pkt_rec_timeout_handler(void *arg)
{
	auto *rec = static_cast<struct vn_pkt_rec *>(arg);
	if (rec->type == VN_REC_UDP)
		vnode_pkt_rec_stats.udp_expired++;
	else if (rec->type == VN_REC_ICMP)
		vnode_pkt_rec_stats.icmp_expired++;
	else
		panic("Unknown record type timed out!\n");
	vn_teardown_pkt_rec(rec);
	if (vnode_pkt_rec_stats.in_use > 0)
		vnode_pkt_rec_stats.in_use--;
}

void vn_teardown_pkt_rec(struct vn_pkt_rec *rec)
{
	if (!patricia_delete(vnode_pkt_rec_root, &rec->node))
		panic("Assertion %s failed!", "vn_delete_pkt_rec(rec)");
	free(rec, M_VIRTUAL_NODE);
}

int vn_in_create_pkt_record(struct rtb *rtb, struct mbuf *m)
{
	if (!vnode_match_pkt_records)
		return 0;
	if (vnode_pkt_rec_stats.in_use >= vnode_max_pkt_rec_timers) {
		vnode_pkt_rec_stats.refused_at_limit++;
		return ETOOMANYREFS;
	}
	uint8_t buf[68];
	uint32_t len = m != nullptr && m->m_pkthdr.len > 0 ? (uint32_t)m->m_pkthdr.len : 0;
	if (len > sizeof(buf))
		len = sizeof(buf);
	if (len > 0)
		m_copydata(m, 0, (int)len, buf);
	uint32_t hlen = ip_hlen(buf, len);
	if (!vnode_ipv4_table(rtb) || hlen == 0 || !vn_mtx_ready) {
		vnode_pkt_rec_stats.out_unsupported++;
		return EOPNOTSUPP;
	}
	uint8_t proto = buf[9];
	if (proto != PROTO_ICMP && proto != PROTO_UDP) {
		vnode_pkt_rec_stats.out_other_proto++;
		return 0;
	}
	if (hlen + 8 > len) {
		// too short to hold its transport header: nothing to record
		vnode_pkt_rec_stats.out_unsupported++;
		return EOPNOTSUPP;
	}
	int error = eligible_op(rtb, buf, buf + hlen, len - hlen, proto == PROTO_ICMP, VN_DIR_OUT);
	if (error == EOPNOTSUPP)
		vnode_pkt_rec_stats.out_unsupported++;
	return error;
}

int vn_in_match_pkt_rec(struct rtb *rtb, void *rcv_ifl, uint32_t len, const uint8_t *ip)
{
	if (!vnode_match_pkt_records)
		return 0;
	if (!vnode_ipv4_table(rtb) || ip == nullptr || len < 1 || (ip[0] >> 4) != 4 || !vn_mtx_ready) {
		vnode_pkt_rec_stats.in_not_accepted++;
		return EOPNOTSUPP;
	}
	uint32_t hlen = ip_hlen(ip, len);
	if (hlen == 0) {
		vnode_pkt_rec_stats.in_not_accepted++;
		return EOPNOTSUPP;
	}
	uint8_t proto = ip[9];
	if (proto != PROTO_ICMP && proto != PROTO_UDP) {
		vnode_pkt_rec_stats.in_other_proto++;
		return 0;
	}
	int error = EOPNOTSUPP;
	if (hlen + 8 <= len)
		error = eligible_op(rtb, ip, ip + hlen, len - hlen, proto == PROTO_ICMP, VN_DIR_IN);
	switch (error) {
	case 0:
		return 0;
	case ENOENT: {
		vnode_pkt_rec_stats.in_no_record++;
		auto *ifl = static_cast<struct ifl_t *>(rcv_ifl);
		if (ifl != nullptr && ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_flags & IFD_F_VNODE_PATH)) {
			error = ELOOP;
			vnode_pkt_rec_stats.in_no_record_ext_port++;
		}
		break;
	}
	case EOPNOTSUPP:
		vnode_pkt_rec_stats.in_icmp_err_unsupported++;
		break;
	default:
		panic("%s(): Unexpected error %d\n", "vn_in_match_pkt_rec", error);
	}
	vnode_pkt_rec_stats.in_not_accepted++;
	return error;
}

uint32_t vn_pkt_rec_count(void) { return vnode_pkt_rec_stats.in_use; }

namespace {

int sysctl_vnode_set_pkt_rec(SYSCTL_HANDLER_ARGS)
{
	int before = vnode_match_pkt_records;
	int error = sysctl_handle_int(oidp, &vnode_match_pkt_records, 0, req);
	if (error == 0 && vnode_match_pkt_records != before)
		vnode_pkt_rec_stats.recording = (uint32_t)vnode_match_pkt_records;
	return error;
}

} // namespace

SYSCTL_DECL(_net_inet);
SYSCTL_PROC(_net_inet, OID_AUTO, vnode_match_packet_records, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_vnode_set_pkt_rec, "I", "Set/clear vnode packet-recording");
SYSCTL_UINT(_net_inet, OID_AUTO, vnode_icmp_timeout_sec, CTLFLAG_RW, &vnode_icmp_timeout_sec, 0,
    "Timeout for aging vnode ICMP records");
SYSCTL_UINT(_net_inet, OID_AUTO, vnode_udp_timeout_sec, CTLFLAG_RW, &vnode_udp_timeout_sec, 0,
    "Timeout for aging vnode UDP records");
SYSCTL_UINT(_net_inet, OID_AUTO, vnode_max_pkt_rec_timers, CTLFLAG_RW, &vnode_max_pkt_rec_timers, 0,
    "Maximum number of timers for vnode packet records");
