// Host packets to the forwarding engines: which engine transmits a
// device's packets, the wrapping with its TLVs from packet tags, and the
// send over TNP or to the local TTP socket.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/net/sysconf.h"
#include "sys/net/tunnel/if_st.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

// Wraps a packet leaving through a device in a TTP header, with optional TLVs and platform data,
// and sends it over IP, over TNP or into the local TTP socket. if_pfe_ttp_output runs the path: it
// settles the protocol, finds a destination through if_pfe_ttp_select_plane or its alternatives,
// gathers tags into TLVs and hint bits, prepends the header and calls if_pfe_ttp_send_packet. The
// tags have to be gathered before the header is built, because they decide its size and its hint
// word. The sysctl variables steer the choice of peer, and next_slot carries the last slot used
// from one packet to the next. The capture helpers at the middle of the path also serve the input
// side.
uint32_t ttp_output_addr;
int ttp_output_mode;
int ttp_output_slot;
uint32_t ttp_output_mask;
uint8_t current_ttp_map[TTP_MAP_LEN];
int ttp_debug_rpm_pkts;
int ttp_debug_l3_only_pkts;

namespace {

// Slot of the last type-2 peer chosen. Modes 0 and 1 of if_pfe_ttp_select_plane share it, so a
// switch to mode 1 goes on from the slot after the one mode 0 settled on.
int next_slot;

// Modes and slots take 0 to 3; anything else, or a failed write, leaves 0.
int sysctl_ttp_0_to_3(SYSCTL_HANDLER_ARGS)
{
	// arg1 is the variable being set, so one handler serves both outputmode and outputslot. The
	// work is done on a copy, and an out-of-range number never reaches the variable.
	int *var = static_cast<int *>(arg1);
	int v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr) {
		// A null newptr means a plain read; an error there leaves the setting as it was.
		if (error != 0 && req->newptr != nullptr)
			*var = 0;
		return error;
	}
	*var = v >= 0 && v <= 3 ? v : 0;
	return 0;
}

} // namespace

SYSCTL_DECL(_net_tnp_ttp);
SYSCTL_UINT(_net_tnp_ttp, OID_AUTO, outputaddr, CTLFLAG_RW, &ttp_output_addr, 0, "");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputmode, CTLTYPE_INT | CTLFLAG_RW, &ttp_output_mode, 0, sysctl_ttp_0_to_3,
    "I", "");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputslot, CTLTYPE_INT | CTLFLAG_RW, &ttp_output_slot, 0, sysctl_ttp_0_to_3,
    "I", "");
static int sysctl_ttp_outputmask(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = ttp_output_mask;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// Writing the value already in force does not mark the configuration as changed, unlike a
	// write to ttp_map below, which marks it each time.
	if (v != ttp_output_mask) {
		ttp_output_mask = v;
		sysconf_mark(SYSCONF_TTP_OUTPUTMASK);
	}
	return 0;
}
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputmask, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_ttp_outputmask, "IU", "");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, rpm_debug, CTLFLAG_RW, &ttp_debug_rpm_pkts, 0, "");
SYSCTL_DECL(_net_pfe);
static int sysctl_ttp_map(SYSCTL_HANDLER_ARGS)
{
	uint8_t v[TTP_MAP_LEN];
	memcpy(v, current_ttp_map, sizeof(v));
	int e = SYSCTL_OUT(req, v, sizeof(v));
	if (e != 0 || req->newptr == nullptr)
		return e;
	// The new table is read into the local copy first, so a failed copy-in leaves current_ttp_map
	// untouched.
	e = SYSCTL_IN(req, v, sizeof(v));
	if (e != 0)
		return e;
	memcpy(current_ttp_map, v, sizeof(v));
	sysconf_mark(SYSCONF_TTP_MAP);
	return 0;
}
SYSCTL_PROC(_net_pfe, OID_AUTO, ttp_map, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_ttp_map, "C",
    "Active FEB slot of FPC slots 0 to 5");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, l3_only_bug, CTLFLAG_RW, &ttp_debug_l3_only_pkts, 0, "");

namespace {

// Slot number that stands for no FPC: if_pfe_ttp_select_plane uses it when it has no device, and
// if_pfe_ttp_output maps it to the local TNP address on the direct path.
constexpr uint8_t SLOT_RE = 255;

// One row of the map from an address family to the TTP protocol number sent in the header;
// ttp_family_proto scans it, so family 28 gives protocol 6.
struct family_proto {
	uint8_t family;
	uint8_t proto;
};
constexpr family_proto family_protos[] = {
	{ 2, 2 }, { 7, 10 }, { 28, 6 }, { 37, 5 }, { 40, 14 }, { 47, 23 }, { 50, 27 }, { 51, 36 }, { 54, 39 },
	{ 55, 35 }, { 56, 40 }, { 57, 45 }, { 60, 41 }, { 61, 44 }, { 63, 49 }, { 64, 50 }, { 65, 46 }, { 66, 47 },
	{ 67, 51 }, { 69, 52 }, { 74, 55 }, { 75, 54 }, { 80, 56 },
};

// The address of the answering peer of type at index, or false.
bool peer_addr(uint32_t type, uint32_t index, uint32_t *addr, bool *online = nullptr)
{
	if (tnp_pfe_hooks.active_addr(0, type, index, addr, nullptr) != 0)
		return false;
	// Having an address and being online are separate answers: a peer can be returned here with
	// online false, and type2_mode0 relies on the difference.
	if (online != nullptr)
		*online = tnp_pfe_hooks.online(0, type, index);
	return true;
}

// Prefers the lowest slot that is online, and failing that the lowest slot that has an address at
// all. With slot 1 answering but offline and slot 3 online, slot 3 is taken; with slot 3 silent,
// slot 1 is.
bool type2_mode0(uint32_t *addr)
{
	int first = -1, chosen = -1;
	uint32_t first_addr = 0, chosen_addr = 0;
	for (int s = 0; s < 4; s++) {
		uint32_t a;
		bool online = false;
		if (!peer_addr(2, (uint32_t)s, &a, &online))
			continue;
		if (first < 0) {
			first = s;
			first_addr = a;
		}
		if (online) {
			chosen = s;
			chosen_addr = a;
			break;
		}
	}
	if (chosen < 0) {
		chosen = first;
		chosen_addr = first_addr;
	}
	if (chosen < 0)
		return false;
	// Logged on a change only, as this runs once for each packet sent in mode 0.
	if (chosen != next_slot) {
		log(LOG_INFO, "if_pfe_ttp: changing TTP slot to %d (addr %u) from slot %d\n", chosen, chosen_addr,
		    next_slot);
		next_slot = chosen;
	}
	*addr = chosen_addr;
	return true;
}

// The first byte of tag type, or false without one; the tag is removed
// when asked.
bool tag_byte(struct mbuf *m, int type, uint8_t *out, bool remove)
{
	// A tag without data still counts as found and reads as 0, so callers must look at the result
	// and not just at the byte.
	struct m_tag *t = m_tag_find(m, type, nullptr);
	if (t == nullptr)
		return false;
	*out = t->m_tag_len > 0 ? *static_cast<uint8_t *>(m_tag_data(t)) : 0;
	if (remove)
		m_tag_delete(m, t);
	return true;
}

bool take_tag(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_find(m, type, nullptr);
	if (t == nullptr)
		return false;
	m_tag_delete(m, t);
	return true;
}

// The output TLVs from their tags, in their order; the tags go.
int collect_tlvs(struct mbuf *m, uint32_t ifl_index, uint32_t cookie_len, uint8_t *out)
{
	int n = 0;
	// Writes a TLV head: a 16-bit big-endian word holding the type above a low "more" bit, a zero
	// byte, and the value's length. Type 4 becomes 0x0009, which ttp_process_tlv_data turns back
	// with (word >> 1) & 0xff. The bit is set on each TLV because it is not yet known which one
	// will be last.
	auto head = [&](uint8_t type, uint8_t len) {
		be16enc(out + n, (uint16_t)(type << 1 | 1));
		out[n + 2] = 0;
		out[n + 3] = len;
		n += 4;
	};
	// Offset of the newest TLV's head, kept so that its "more" bit can be cleared at the end; -1
	// means none was written.
	int last = -1;
	struct m_tag *t;
	if ((t = m_tag_find(m, TTP_TAG_OUT_SRC, nullptr)) != nullptr) {
		uint8_t b = t->m_tag_len > 0 ? *static_cast<uint8_t *>(m_tag_data(t)) : 0;
		last = n;
		// The length byte tells the value's own 4 bytes: the tag's data
		// length would misframe every TLV after it.
		head(1, 4);
		be32enc(out + n, b);
		n += 4;
		m_tag_delete(m, t);
	}
	if ((t = m_tag_find(m, TTP_TAG_OUT_IFL, nullptr)) != nullptr) {
		last = n;
		head(4, 4);
		be32enc(out + n, ifl_index & 0xff);
		n += 4;
		m_tag_delete(m, t);
	}
	if ((t = m_tag_find(m, TTP_TAG_OUT_COOKIE, nullptr)) != nullptr) {
		last = n;
		head(8, 4);
		be32enc(out + n, cookie_len);
		n += 4;
		m_tag_delete(m, t);
	}
	// A tag shorter than the two 4-byte words it should hold yields no TLV and stays on the
	// packet.
	if ((t = m_tag_find(m, TTP_TAG_LAYER25, nullptr)) != nullptr && t->m_tag_len >= 8) {
		const uint8_t *d = static_cast<uint8_t *>(m_tag_data(t));
		uint32_t idx, nh;
		memcpy(&idx, d, 4);
		memcpy(&nh, d + 4, 4);
		log(LOG_DEBUG, "%s: TAG_LAYER_25 layer_25_tlv_entry: %p\n", "if_pfe_ttp_parse_tlvs", (void *)t);
		log(LOG_DEBUG, "%s: Setting LAYER_2_5 TTP TLV type: %d, ifl index: %d, nh id: %d\n",
		    "if_pfe_ttp_parse_tlvs", 128, (int)idx, (int)nh);
		last = n;
		head(128, 8);
		be32enc(out + n, idx);
		be32enc(out + n + 4, nh);
		n += 8;
		m_tag_delete(m, t);
	}
	// Byte last + 1 is the low half of the big-endian type word, where the "more" bit sits. Left
	// set, it would make the receiver parse packet data as another TLV.
	if (last >= 0)
		out[last + 1] &= 0xfe;   // no more after the last
	return n;
}

} // namespace

uint32_t if_pfe_get_ttp_output_addr(void) { return ttp_output_addr; }

int pfe_peer_get_active_feb_slot(uint32_t fpc_slot)
{
	// A slot beyond the table, such as SLOT_RE, gives -1, which if_pfe_ttp_select_plane refuses.
	return fpc_slot < TTP_MAP_LEN ? current_ttp_map[fpc_slot] : -1;
}

namespace {

// Returns the first capture point met while following ifl_get_uifl, without looking at the
// starting unit's own. The walk ends at a unit that links to itself or back to the start, and the
// step limit ends any other loop.
struct bpf_if *stack_point(struct ifl_t *ifl)
{
	struct ifl_t *cur = ifl;
	for (uint32_t i = 0; cur != nullptr && i < IFL_STACK_MAX_WALK; i++) {
		struct ifl_t *u = ifl_get_uifl(cur);
		if (u == nullptr || u == cur || u == ifl)
			break;
		if (struct bpf_if *bp = bpf_if_of(u, u->ifl_dev))
			return bp;
		cur = u;
	}
	return nullptr;
}

} // namespace

void if_pfe_ttp_ifl_stack_mtap(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m, uint16_t dir)
{
	struct bpf_if *bp = stack_point(ifl);
	if (bp == nullptr && ifd != nullptr)
		bp = ifd->ifd_bpf;
	if (bp != nullptr)
		bpf_mtap(bp, m, dir);
}

// Looks for a listener from the nearest outwards: the unit's own, then one along its stack, then
// the device given as last. Null means nobody to capture for, which ttp_capture accepts.
struct bpf_if *ttp_capture_point(struct ifl_t *ifl, struct ifd_t *last)
{
	if (ifl != nullptr) {
		if (struct bpf_if *bp = bpf_if_of(ifl, ifl->ifl_dev))
			return bp;
		if (ifl_is_stacked(ifl))
			if (struct bpf_if *bp = stack_point(ifl))
				return bp;
	}
	return last != nullptr ? last->ifd_bpf : nullptr;
}

void ttp_capture(struct bpf_if *bp, struct mbuf *m, bool with_word, uint32_t word, uint16_t dir, const char *fn)
{
	if (bp == nullptr)
		return;
	if (with_word)
		bpf_mtap_word(bp, m, word, dir, fn);
	else
		bpf_mtap(bp, m, dir);
}

// Family 0 gives -1 and a family absent from the table gives 1. if_pfe_ttp_output tests for family
// 0 before calling, since -1 cast to its 8-bit protocol would go out as 255.
int ttp_family_proto(uint8_t family)
{
	if (family == 0)
		return -1;
	for (const family_proto &f : family_protos)
		if (f.family == family)
			return f.proto;
	return 1;
}

// Reuses a tag already on the packet, so a later call overrides the earlier protocol instead of
// adding a second tag. if_pfe_ttp_output then takes this number and skips its own family lookup
// for layer-3 packets.
int if_pfe_ttp_update_packet_tag_ttp_proto(struct mbuf *m, uint8_t proto)
{
	struct m_tag *t = m_tag_find(m, TTP_TAG_PROTO, nullptr);
	if (t == nullptr) {
		if ((t = m_tag_alloc(MTAG_ABI_COMPAT, TTP_TAG_PROTO, 4, M_NOWAIT)) == nullptr)
			return ENOMEM;
		memset(m_tag_data(t), 0, 4);
		m_tag_prepend(m, t);
	}
	*static_cast<uint8_t *>(m_tag_data(t)) = proto;
	return 0;
}

// The peer types present decide the rule, and the order of the tests is the precedence. Types 10,
// 1, 17, 27, 23 and 13 are final: once one exists, its failure is ENOENT and later types are not
// tried. Types 6, 5 and 12 may miss and fall through, but if type 5 exists a miss on both 5 and 12
// ends the search before type 2.
int if_pfe_ttp_select_plane(struct ifd_t *ifd, struct ifl_t *, uint32_t *addr, int *flag)
{
	if (flag != nullptr)
		*flag = 1;
	uint32_t slot = ifd != nullptr ? ifd->ifd_media.ifm_fpc_slot : SLOT_RE;
	if (tnp_pfe_hooks.type_exists(10))
		return peer_addr(10, 0, addr) ? 0 : ENOENT;
	if (tnp_pfe_hooks.type_exists(1))
		return peer_addr(1, 0, addr) ? 0 : ENOENT;
	if (tnp_pfe_hooks.type_exists(6) && peer_addr(6, slot, addr))
		return 0;
	if (tnp_pfe_hooks.type_exists(17))
		return peer_addr(17, slot, addr) ? 0 : ENOENT;
	if (tnp_pfe_hooks.type_exists(27))
		return peer_addr(27, slot, addr) ? 0 : ENOENT;
	if (tnp_pfe_hooks.type_exists(23))
		return peer_addr(23, slot, addr) ? 0 : ENOENT;
	if (tnp_pfe_hooks.type_exists(13)) {
		// Type 13 only signals this layout; the address comes from type 14, indexed by the slot's
		// entry in the map. With entry 2 holding 4, a device in slot 2 uses type 14, index 4. The
		// range test is needed because the sysctl stores map bytes unchecked.
		int feb = pfe_peer_get_active_feb_slot(slot);
		if (feb < 0 || feb > 5)
			return ENOENT;
		return peer_addr(14, (uint32_t)feb, addr) ? 0 : ENOENT;
	}
	bool had5 = tnp_pfe_hooks.type_exists(5);
	if (had5 && peer_addr(5, slot, addr))
		return 0;
	if (tnp_pfe_hooks.type_exists(12) && peer_addr(12, slot, addr))
		return 0;
	if (had5)
		return ENOENT;
	if (!tnp_pfe_hooks.type_exists(2))
		return ENOENT;
	switch (ttp_output_mode) {
	case 2:
		if (peer_addr(2, (uint32_t)ttp_output_slot, addr))
			return 0;
		[[fallthrough]];
	case 0:
		return type2_mode0(addr) ? 0 : ENOENT;
	case 1:
		for (int i = 0; i < 4; i++) {
			// Steps before trying, so successive packets rotate over the answering slots: from 3
			// the next try is 0. Four steps cover each slot once and, if none answers, bring
			// next_slot back to where it began.
			next_slot = next_slot >= 3 ? 0 : next_slot + 1;
			if (peer_addr(2, (uint32_t)next_slot, addr))
				return 0;
		}
		return ENOENT;
	case 3:
		// Only bits 0 and 1 of the mask matter here, and slot 0 wins when both are set and both
		// peers answer.
		for (uint32_t s = 0; s < 2; s++)
			if ((ttp_output_mask & (1u << s)) && peer_addr(2, s, addr))
				return 0;
		return ENOENT;
	}
	return ENOENT;
}

// Tells which devices may hand over a layer-2 packet without TTP_MF_FRAME; if_pfe_ttp_output
// refuses the rest with EOPNOTSUPP.
bool ttp_link_header_in_place(const struct ifd_t *ifd)
{
	// the service cards' monitoring and PIC-peer devices: their family put
	// the card's header in front, which is their rewrite
	constexpr uint8_t media_ether = 3, media_ether_39 = 39, media_monitor = 19, media_picpeer = 28;
	const uint8_t t = ifd->ifd_media.ifm_type;
	return t == media_ether || t == media_ether_39 || t == media_monitor || t == media_picpeer;
}

struct m_tag *(*ttp_platform_dependent_find_pfe_tag)(struct mbuf *, void *, uint32_t *);
int (*ttp_platform_dependent_copy_pfe_tag)(struct mbuf *, uint8_t *, struct m_tag *, uint32_t, void *, uint32_t,
    uint32_t);

int (*ttp_ip_output_addr_hook)(struct ifd_t *, struct ifl_t *, uint32_t *, int *, struct mbuf *);

// ip_arg, when given, points at the table (the selection's flag result).
int if_pfe_ttp_send_packet(struct mbuf *m, uint32_t dst, int over_ip, void *ip_arg)
{
	// Counted before the send and taken back on failure, so the net count covers successful sends
	// only.
	ttp_stats[TTPS_SENT]++;
	int error;
	if (over_ip) {
		int table = ip_arg != nullptr ? *static_cast<const int *>(ip_arg) : 1;
		error = ip_ttp_output(m, dst, (uint16_t)table);
	} else if (ttp_direct_product()) {
		error = tnp_output_internal(m, dst, 0, TNP_PROTO_TTP, nullptr, nullptr, 0);
	} else if (dst == tnp_local_addr ||
	    (dst == tnp_addr_chassis_server && (tnp_master_re == 0 || tnp_master_re == 1))) {
		error = ttp_appendrcvbuf(m);
		// A refused ttp_appendrcvbuf leaves the packet with its caller, here as in
		// if_pfe_ttp_input.
		if (error != 0)
			m_freem(m);
	} else {
		error = tnp_output_internal(m, dst, 0, TNP_PROTO_TTP, nullptr, nullptr, 0);
	}
	if (error != 0) {
		ttp_stats[TTPS_SENT]--;
		if (error == EHOSTUNREACH)
			ttp_stats[TTPS_OUT_NOPFE]++;
		else if (error == ENOBUFS)
			ttp_stats[TTPS_NOBUFS_OUT]++;
	}
	return error;
}

// Takes over m: each refusal before the send frees it, so the caller must not touch it after an
// error either.
int if_pfe_ttp_output(struct ifd_t *ifd, struct mbuf *m)
{
	if (ifd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ifd->ifd_flags & IFX_NOTRANSMIT) {
		m_freem(m);
		return EOPNOTSUPP;
	}
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl != nullptr && (ifl->ifl_flags & IFX_NOTRANSMIT)) {
		m_freem(m);
		return EOPNOTSUPP;
	}
	const int over_ip = tnp_platform_flag(TNP_PROP_BME_TNP) ? 1 : 0;
	// Three kinds of packet follow from two flags: layer 3, which wins when both are set, ready
	// frame, and, with neither, a packet whose link header is sent as its rewrite.
	bool l3 = (m->m_flags & TTP_MF_L3) != 0;
	bool frame = !l3 && (m->m_flags & TTP_MF_FRAME) != 0;
	uint8_t proto = 0;
	bool has_proto = tag_byte(m, TTP_TAG_PROTO, &proto, false);
	uint8_t queue = 0;
	bool queue_tag = false;
	if (l3) {
		if (!has_proto) {
			int fam = 0;
			int error = get_l3_proto(&m, 0, 0, &fam);
			if (error != 0) {
				// get_l3_proto works through the pointer and can leave it null, in which case
				// there is nothing left to free.
				if (m != nullptr)
					m_freem(m);
				return EINVAL;
			}
			if (fam == 0) {
				m_freem(m);
				return EAFNOSUPPORT;
			}
			proto = (uint8_t)ttp_family_proto((uint8_t)fam);
		}
		m->m_flags &= ~TTP_MF_L3;
		queue_tag = tag_byte(m, TTP_TAG_QUEUE, &queue, false);
	} else if (!frame && !ttp_link_header_in_place(ifd)) {
		// Layer-2 packets take their link rewrite from the device's
		// rewrite routine; only Ethernet ports have one here.
		m_freem(m);
		return EOPNOTSUPP;
	}
	// An Ethernet port's rewrite is the link header its layer put in
	// front: it already sits where the rewrite bytes go, after the TLVs.
	const bool rewrite = !l3 && !frame;
	if (!ttp_traffic_flows(ifd) || !ttp_unit_ready(ifd, ifl)) {
		ttp_stats[TTPS_OUT_NODEST]++;
		m_freem(m);
		return ENETDOWN;
	}
	uint32_t dst = 0;
	int flag = 1;
	uint8_t slot = ifd->ifd_media.ifm_fpc_slot;
	bool found;
	if (over_ip) {
		found = ttp_ip_output_addr_hook != nullptr ? ttp_ip_output_addr_hook(ifd, ifl, &dst, &flag, m) == 0
							   : if_pfe_ttp_select_plane(ifd, ifl, &dst, &flag) == 0;
	} else if (ifd->ifd_media.ifm_kind == TTP_KIND_ALWAYS_UP || (slot == SLOT_RE && ttp_direct_product())) {
		// Without a peer lookup the address follows from the slot number: slot 3 becomes 19.
		dst = slot == SLOT_RE ? tnp_local_addr : (uint32_t)slot + 16;
		found = true;
	} else {
		found = if_pfe_ttp_select_plane(ifd, ifl, &dst, &flag) == 0;
	}
	if (!found) {
		// The configured address is the last resort, and 0 means that none is set.
		dst = ttp_output_addr;
		if (dst == 0) {
			ttp_stats[TTPS_OUT_NODEST]++;
			m_freem(m);
			return ENETDOWN;
		}
	}
	if (ifd->ifd_flags & IFX_DOWN_BITS) {
		// On a device that is down, only a frame carrying both tag 40 and tag 38 passes. take_tag
		// stands last so that tag 38 is consumed only when it is what lets the frame through.
		if (!(frame && m_tag_find(m, 40, nullptr) != nullptr && take_tag(m, TTP_TAG_38))) {
			ttp_stats[TTPS_OUT_DOWN]++;
			m_freem(m);
			return ENETDOWN;
		}
	}
	if (ifd->ifd_pfe == nullptr) {
		ttp_stats[TTPS_OUT_NOPFE]++;
		m_freem(m);
		return ENETDOWN;
	}
	// A layer-3 header names the unit, so a packet without one cannot be addressed; layer-2
	// headers carry the device's index and can do without.
	if (l3 && ifl == nullptr) {
		ttp_stats[TTPS_OUT_NODEST]++;
		m_freem(m);
		return ENETDOWN;
	}
	// Layer-3 packets are seen behind their protocol, frames as they are.
	ttp_capture(ttp_capture_point(ifl, ifd), m, l3, proto, l3 ? BPF_DIR_NOL2 : 0, "if_pfe_ttp_output");
	if (frame)
		proto = m_tag_find(m, 40, nullptr) != nullptr ? 14 : 35;
	uint32_t ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
	// collect_tlvs writes at most 8 + 8 + 8 + 12 = 36 bytes, within this buffer. A new TLV there
	// must be counted against it.
	uint8_t tlvs[4 * 12 + 20];
	int tlv_len = collect_tlvs(m, ifl_index, 0, tlvs);
	uint32_t pdata_len = 0;
	struct m_tag *pfe_tag = ttp_platform_dependent_find_pfe_tag != nullptr
	    ? ttp_platform_dependent_find_pfe_tag(m, nullptr, &pdata_len)
	    : nullptr;
	// Both hooks are needed: without the copier, room would be reserved in front of the packet and
	// never filled.
	if (pfe_tag == nullptr || ttp_platform_dependent_copy_pfe_tag == nullptr)
		pdata_len = 0;
	uint32_t hint = 0;
	uint8_t rpm = 0;
	if (tag_byte(m, TTP_TAG_RPM, &rpm, true) || ttp_debug_rpm_pkts) {
		if (ttp_debug_rpm_pkts)
			log(LOG_DEBUG, "%s(): RPM Tag is %s for packet with protocol %d and value %d\n ", "if_pfe_ttp_output",
			    rpm != 0 ? "FOUND" : "NOT FOUND", proto, rpm);
		// A tag whose byte is 0 is removed like any other but sets no hint.
		if (rpm != 0)
			hint |= 0x00004000;
	}
	if (take_tag(m, 112))
		hint |= 0x00020000;
	if (queue_tag)
		hint |= 0x00000010;
	if (m->m_flags & TTP_MF_FLAG200)
		hint |= 0x40000000;
	if (tlv_len > 0)
		hint |= TTP_HINT_TLVS;
	if (m_tag_find(m, 35, nullptr) != nullptr)
		hint |= 0x00000002;
	if (take_tag(m, 68))
		hint |= 0x00000004;
	if (take_tag(m, 72))
		hint |= 0x00200000;
	if (take_tag(m, 76))
		hint |= 0x00400000;
	if (m->m_flags & TTP_MF_FLAG100000)
		hint |= 0x01000000;
	if (rewrite)
		hint |= TTP_HINT_REWRITE;
	// pdata_len is the platform's word: the length is checked in 64 bits.
	const uint64_t total = (uint64_t)m->m_pkthdr.len + (uint64_t)tlv_len + pdata_len;
	// The header's length field has 16 bits, and a larger total would be cut to a wrong length.
	if (total > 0xffff) {
		m_freem(m);
		return EMSGSIZE;
	}
	// len leaves out the TTP header while front includes it, matching the receiver, which adds
	// TTP_HDR_LEN to the length it reads. A 1500-byte packet with 8 bytes of TLVs and no platform
	// data gets length 1508.
	const int len = (int)total, front = TTP_HDR_LEN + tlv_len + (int)pdata_len;
	m = m_prepend(m, front, M_NOWAIT);
	// m_prepend frees the chain when it fails, so there is no m_freem here.
	if (m == nullptr) {
		ttp_stats[TTPS_NOBUFS_OUT]++;
		return ENOBUFS;
	}
	// m_prepend does not adjust the packet header's total, so it is done by hand.
	m->m_pkthdr.len += front;
	struct ttp_hdr h = {};
	h.type = l3 ? TTP_TYPE_L3_OUT : TTP_TYPE_L2_OUT;
	h.protocol = proto;
	h.queue = queue;
	be32enc(h.ifl_index, l3 ? ifl_index : ifd->ifd_index);
	be16enc(h.length, (uint16_t)len);
	be32enc(h.hint, hint);
	memcpy(mtod(m, uint8_t *), &h, sizeof(h));
	// The order is header, TLVs, platform data, packet; the receiver finds the TLVs directly
	// behind the header.
	memcpy(mtod(m, uint8_t *) + TTP_HDR_LEN, tlvs, (size_t)tlv_len);
	if (pdata_len != 0)
		ttp_platform_dependent_copy_pfe_tag(m, mtod(m, uint8_t *) + TTP_HDR_LEN + tlv_len, pfe_tag, pdata_len, nullptr,
		    (uint32_t)len, (uint32_t)tlv_len);
	if (l3 && ttp_debug_l3_only_pkts)
		log(LOG_DEBUG,
		    "ttp_data %p, l3-start %p; ttp_len %u, l3-len %u; tty-typ %u, ttp-hint 0x%x, ttp-proto %u, ttp-ifl %u, "
		    "ttp-nh %u\n",
		    (void *)mtod(m, uint8_t *), (void *)(mtod(m, uint8_t *) + TTP_HDR_LEN + tlv_len), (unsigned)len,
		    (unsigned)(len - tlv_len - (int)pdata_len), (unsigned)h.type, hint, (unsigned)proto, (unsigned)ifl_index, 0u);
	return if_pfe_ttp_send_packet(m, dst, over_ip, &flag);
}

// A VXLAN endpoint's packets reach the engines through the layer-3 device;
// what the host sends into a secure tunnel, through the tunnel's.
void ttp_vtep_sysinit(void *)
{
	vtep_out_hooks.engine_output = if_pfe_ttp_output;
	st_engine_output = if_pfe_ttp_output;
}
SYSINIT(ttp_vtep, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ttp_vtep_sysinit, nullptr);
