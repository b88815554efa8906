// Virtual-node ports: packets of virtual-node tables are tagged with their
// table on the way out, leave the shared external port with their table's
// VLAN, charge that VLAN's unit, and are matched against the IPv4 code's
// packet records on the way in. The external port's sysctls live here too.
#include "sys/net/if/if_vnode.h"

#include "sys/net/media/if_ether_filter.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Tags outgoing packets of virtual-node IPv4 tables with their table id, then turns that tag into
// a VLAN header at the external port. vn_output_proc attaches the tag, so it must run before
// vn_get_rewrite, which reads it back, finds the table and builds the link header with the table's
// shared VLAN. vn_update_egress_stats follows the same mapping from table to VLAN to find the unit
// to charge. Input goes to the record matcher in vn_inet_hooks. The sysctls hold the port's MAC
// address and switch a multicast filter on a named device.
char vnode_hw_addr_str[VN_HW_ADDR_STR_LEN];
uint8_t vnode_hw_addr[6];
namespace {
// Default hook that does nothing, so the egress path can call through vn_port_hooks without a null
// test.
void vn_no_charge(struct ifl_t *, uint64_t, uint64_t) {}
} // namespace
struct vn_port_ops vn_port_hooks = {vn_no_charge};

namespace {

char ext_port_set_name[VN_IFD_NAME_LEN];
char ext_port_clear_name[VN_IFD_NAME_LEN];

// IS-IS all level-1 routers: what the external port must accept.
constexpr uint8_t isis_AllL1ISs[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x14 };

// Gate for both packet hooks: address family 2 is IPv4, and a null table simply fails the test.
bool vnode_ipv4_table(const struct rtb *rtb)
{
	return rtb != nullptr && rtb->rtb_af == 2 && (rtb->rtb_flags & RTBF_VNODE);
}

struct ifd_t *family_device(const struct iff_t *iff)
{
	return iff && iff->iff_ifl ? iff->iff_ifl->ifl_dev : nullptr;
}

bool ext_port(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == VN_EXT_PORTTYPE;
}

// A read ends after the copy out, since newptr is null. A written string that does not parse is
// logged while the write itself still returns 0.
int sysctl_vnode_hw_addr_str(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_string(oidp, vnode_hw_addr_str, sizeof(vnode_hw_addr_str), req);
	if (error || req->newptr == nullptr)
		return error;
	if (!mac_addr_parse(vnode_hw_addr_str, vnode_hw_addr))
		log(LOG_ERR, "%s(): %s is not a MAC address\n", "sysctl_vnode_hw_addr_str", vnode_hw_addr_str);
	return 0;
}

// The name is stored before the device is looked up, so a write answered with ENOENT still leaves
// the new name in the buffer. Set and clear pass separate buffers and thus read back separately.
int ext_port_filter(struct sysctl_req *req, struct sysctl_oid *oidp, char *name, bool add)
{
	int error = sysctl_handle_string(oidp, name, VN_IFD_NAME_LEN, req);
	if (error || req->newptr == nullptr)
		return error;
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strlen(name));
	if (ifd == nullptr)
		return ENOENT;
	return add ? ether_add_da_mac_filter(ifd, isis_AllL1ISs) : ether_del_da_mac_filter(ifd, isis_AllL1ISs);
}

int sysctl_vnode_ext_port_ifd_set(SYSCTL_HANDLER_ARGS)
{
	return ext_port_filter(req, oidp, ext_port_set_name, true);
}

int sysctl_vnode_ext_port_ifd_clear(SYSCTL_HANDLER_ARGS)
{
	return ext_port_filter(req, oidp, ext_port_clear_name, false);
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, vnode_hw_addr_str, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_vnode_hw_addr_str,
    "A", "Set the vnode external port mac");
SYSCTL_PROC(_net, OID_AUTO, vnode_ext_port_ifd_set, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_vnode_ext_port_ifd_set, "A", "Set the vnode external port ifd");
SYSCTL_PROC(_net, OID_AUTO, vnode_ext_port_ifd_clear, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_vnode_ext_port_ifd_clear, "A", "Clear the vnode external port ifd");

int vn_output_proc(struct rtb *rtb, struct rnh_t *nh, struct mbuf *m, int record)
{
	if (!vnode_ipv4_table(rtb))
		return EOPNOTSUPP;
	struct rnh_t *fnh = nh ? rnh_get_forwarding_nh(nh, 0) : nullptr;
	if (fnh == nullptr)
		return EHOSTUNREACH;
	int error = 0;
	struct ifd_t *ifd = family_device(fnh->rnh_iff);
	// The tag depends on the device of the forwarding next hop, which can differ from the next hop
	// passed in.
	if (ifd != nullptr && (ifd->ifd_flags & IFD_F_VNODE_PATH)) {
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VNODE_RTB, sizeof(uint16_t), M_NOWAIT);
		if (t == nullptr) {
			error = ENOMEM;
		} else {
			memcpy(m_tag_data(t), &rtb->rtb_id, sizeof(uint16_t));
			m_tag_prepend(m, t);
			vnode_stats.output_tagged++;
		}
	}
	if (!record)
		return error;
	return vn_inet_hooks.create_pkt_record(rtb, m);
}

int vn_input_proc(struct rtb *rtb, struct ifl_t *ctx, uint32_t len, const uint8_t *data)
{
	if (!vnode_ipv4_table(rtb))
		return EOPNOTSUPP;
	// This only counts; packets from other devices go to the matcher as well.
	if (ctx != nullptr && ctx->ifl_dev != nullptr && (ctx->ifl_dev->ifd_flags & IFD_F_VNODE_PATH))
		vnode_stats.input_flagged++;
	return vn_inet_hooks.match_pkt_rec(rtb, ctx, len, data);
}

// Builds destination and source MAC (bytes 0-11), VLAN tag (12-15) and EtherType (16-17). The
// output arguments are written on success alone, and the error path frees the buffer.
int vn_get_rewrite(struct mbuf *m, struct rnh_t *nh, const uint8_t *hdr, int kind, uint8_t **rewrite,
    uint32_t *rewrite_len, struct rtb **rtb)
{
	if (nh == nullptr || !ext_port(family_device(nh->rnh_iff)))
		return EINVAL;
	auto *rw = static_cast<uint8_t *>(malloc(VN_REWRITE_LEN, M_TEMP, M_NOWAIT | M_ZERO));
	if (rw == nullptr)
		return ENOMEM;
	int error = 0;
	struct rtb *table = nullptr;
	uint16_t vlan = 0;
	if ((kind != 14 && kind != 18) || hdr == nullptr || m == nullptr) {
		error = EINVAL;
	} else {
		memcpy(rw, hdr, 12);
		// The EtherType sits at offset 12 in an untagged header and at 16 behind one tag, so a tag
		// already present in a kind 18 header is left out and replaced.
		memcpy(rw + 16, hdr + (kind == 14 ? 12 : 16), 2);
		struct m_tag *t = m_tag_find(m, PACKET_TAG_VNODE_RTB, nullptr);
		uint16_t tid = 0;
		// The length is checked before the copy, so a tag shorter than two bytes counts as no tag.
		if (t != nullptr && t->m_tag_len >= sizeof(tid))
			memcpy(&tid, m_tag_data(t), sizeof(tid));
		table = t != nullptr && t->m_tag_len >= sizeof(tid) ? rt_table_get(nh->rnh_iff->iff_af, tid) : nullptr;
		if (t == nullptr || t->m_tag_len < sizeof(tid)) {
			vnode_stats.rewrite_no_tag++;
			error = ENOENT;
		} else if (table == nullptr) {
			vnode_stats.rewrite_no_table++;
			error = ENOENT;
		} else {
			error = vn_get_shared_vlan(table, &vlan, 0);
		}
	}
	if (error) {
		free(rw, M_TEMP);
		return error;
	}
	// 0x8100 is the 802.1Q tag type; the VLAN follows in network byte order.
	rw[12] = 0x81;
	rw[13] = 0x00;
	be16enc(rw + 14, vlan);
	*rewrite = rw;
	*rewrite_len = VN_REWRITE_LEN;
	*rtb = table;
	return 0;
}

void vn_update_egress_stats(struct rtb *rtb, struct iff_t *iff, uint64_t bytes, uint64_t packets)
{
	struct ifd_t *ifd = family_device(iff);
	// This test also rejects a null iff, which makes the later read of iff->iff_af valid.
	if (!ext_port(ifd)) {
		log(LOG_ERR, "%s(): Unexpected port-type for egress ifd %s\n", "vn_update_egress_stats",
		    ifd ? ifd->ifd_name : "NONE");
		return;
	}
	uint16_t vlan = 0;
	struct ifl_t *ifl = vn_get_shared_vlan(rtb, &vlan, 0) == 0 ? vn_vlan_tag_to_ifl(ifd, vlan) : nullptr;
	struct iff_t *fam = ifl ? iff_find(ifl, iff->iff_af) : nullptr;
	// A unit of another table is configuration gone stale, not a reason to stop.
	if (fam == nullptr || fam->iff_rtbid != rtb->rtb_id) {
		vnode_stats.egress_unresolved++;
		return;
	}
	vn_port_hooks.charge_local_output(ifl, bytes, packets);
}
