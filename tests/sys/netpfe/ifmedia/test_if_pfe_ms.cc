// Monitoring and PIC-peer devices and their multiservice record: the adds'
// refusals and the device they make, the configuration hook's operations,
// the elements that fill the record and the chassis-internal addresses,
// the bytes of each IFD ioctl command, the device information and the
// optics decoders' edge cases.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/netpfe/ifmedia/if_pfe_ms.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "schema/ifd.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_monitor.h"
#include "sys/sys/mbuf.h"
#include "tests/sys/netinet/kt_svc_capture.h"

namespace {

struct add_case {
	const char *what;
	bool picpeer;
	uint8_t fpc, pic;
	uint16_t porttype, pic_id;
	int error;
	const char *log;          // a line the refusal logs, or null
};

// A device request with its location block.
struct add_req {
	struct ifd_attrs attrs = {};
	struct ifd_req req = {};
	struct ifd_add_arg arg = {};
	add_req(uint8_t fpc, uint8_t pic, uint16_t porttype, uint16_t pic_id)
	{
		attrs.media.ifm_fpc_slot = fpc;
		attrs.media.ifm_porttype = porttype;
		attrs.media.ifm_card_id = pic_id;
		attrs.media.ifm_pic_slot = pic;
		attrs.pic_slot = pic;
		attrs.port = 2;
		attrs.channel = 5;
		req.attrs = &attrs;
		arg.req = &req;
	}
};

int add(bool picpeer, const char *name, struct ifd_add_arg *arg)
{
	const uint32_t len = (uint32_t)strlen(name);
	return picpeer ? if_pfe_picpeer_ifd_add(name, len, arg) : if_pfe_monitor_ifd_add(name, len, arg);
}

void drop(struct ifd_t *ifd)
{
	ifd->ifd_pic = nullptr;
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig(ifd, IFR_DELETE, nullptr), 0);
}

int svc_adds;
int svc_add(const char *, uint32_t, void *) { return ++svc_adds, EALREADY; }
const struct if_pfe_svcs_drv_apis svc_apis = { nullptr, nullptr, nullptr, svc_add, nullptr };

// A monitoring device at PIC slot 1 of a router with eight FPC slots,
// made and taken away again (the slot count put back) under Giant, which
// it holds for its life unless the caller does; d is null when the add
// failed.
struct mo_dev {
	bool lock;
	int fpcs;
	add_req r;
	struct ifd_t *d = nullptr;
	mo_dev(uint8_t fpc, const char *name, bool take_giant = true)
	    : lock((take_giant ? mtx_lock(&Giant) : (void)0, take_giant)), fpcs(qzv_router_max_fpc_slots),
	      r(fpc, 1, MO_PORTTYPE, 700)
	{
		qzv_router_max_fpc_slots = 8;
		if (add(false, name, &r.arg) == 0)
			d = r.arg.ifd;
	}
	~mo_dev()
	{
		if (d != nullptr)
			drop(d);
		qzv_router_max_fpc_slots = fpcs;
		if (lock)
			mtx_unlock(&Giant);
	}
};

// A PIC-peer device at FPC 1, PIC slot 2 of a card whose attribute 0 has
// the PIC-peer bit and bit 14 (the test registers it: the board knows no
// such card), made and taken away again under Giant; d is null when the
// add failed.
struct pc_dev {
	uint32_t pics;
	uint32_t card;
	add_req p;
	struct ifd_t *d = nullptr;
	pc_dev() : pics((mtx_lock(&Giant), platform_attributes.pics_per_fpc)), card(0), p(1, 2, 0, 0)
	{
		platform_attributes.pics_per_fpc = 4;
		card = pic_pfe_get_id(1, 2);
		const uint32_t bits = PIC_ATTR_PICPEER | PIC_ATTR_NO_DOWN;
		if (attrib_pic_store(card, ATTRIB_PIC_GENERIC, sizeof(bits), &bits) != 0)
			return;
		p.attrs.media.ifm_card_id = (uint16_t)card;
		if (add(true, "pc-1/2/0", &p.arg) == 0)
			d = p.arg.ifd;
	}
	~pc_dev()
	{
		if (d != nullptr)
			drop(d);
		attrib_pic_delete(card, ATTRIB_PIC_GENERIC);
		platform_attributes.pics_per_fpc = pics;
		mtx_unlock(&Giant);
	}
};

struct opcode_item {
	iftlv_opcode_rec e[3];
	if_opcode_rec rec = {};
	struct if_info_item item = {};
};

// A services platform while it lives: the services vector is kept only
// there.
struct svcs_platform {
	uint8_t was;
	svcs_platform() : was(wpf->funcs->flags) { wpf->funcs->flags |= 0x2; }
	~svcs_platform() { wpf->funcs->flags = was; }
};

} // namespace

// Every refusal of the two adds with its errno and line; the adds a
// service driver owns go to its vector, refused without one.
KTEST(IfPfeMs, AddsRefuseBadLocationsAndCards)
{
	svcs_platform svcs;
	mtx_lock(&Giant);
	const int fpcs = qzv_router_max_fpc_slots;
	const uint32_t pics = platform_attributes.pics_per_fpc;
	qzv_router_max_fpc_slots = 8;
	platform_attributes.pics_per_fpc = 4;
	const uint32_t card = pic_pfe_get_id(2, 4);
	const uint32_t peer_bits = PIC_ATTR_PICPEER;
	const add_case cases[] = {
		{ "monitoring: PIC id 656", false, 2, 1, 38, 656, ENXIO, nullptr },
		{ "monitoring: the service driver's card, none installed", false, 2, 1, 38, 623, EOPNOTSUPP,
		    "no service driver for the add" },
		{ "monitoring: FPC past the router's", false, 8, 1, 38, 0, EINVAL,
		    "if_pfe_monitor: Add attempted with bad nic 8/n" },
		{ "monitoring: PIC slot 4", false, 2, 4, 38, 0, EINVAL, "if_pfe_monitor: Add attempted with bad pic 4/n" },
		{ "monitoring: port type 37", false, 2, 1, 37, 0, EINVAL,
		    "if_pfe_monitor: Add attempted with unknown port type 0x25" },
		{ "PIC-peer: PIC slot 4 of four", true, 2, 4, 0, 0, EINVAL, "if_pfe_picpeer: Add attempted with bad pic 4/n" },
		{ "PIC-peer: a card without bit 17", true, 2, 1, 0, 0, EINVAL,
		    "if_pfe_picpeer: Ifd pc-2/1/0 doesn's support picpeer interface." },
	};
	for (const add_case &c : cases) {
		add_req r(c.fpc, c.pic, c.porttype, c.pic_id);
		int err = -1;
		const char *log = getest::logged([&] { err = add(c.picpeer, c.picpeer ? "pc-2/1/0" : "mo-2/1/0", &r.arg); });
		KT_EXPECT_EQ(err, c.error);
		KT_EXPECT_TRUE(r.arg.ifd == nullptr);
		if (c.log != nullptr)
			KT_EXPECT_TRUE(strstr(log, c.log) != nullptr);
	}
	KT_EXPECT_TRUE(ifd_find("mo-2/1/0", 8) == nullptr);
	KT_EXPECT_TRUE(ifd_find("pc-2/1/0", 8) == nullptr);
	// With the vector the add is its answer.
	(void)if_pfe_drv_svcs_set_apis(&svc_apis);
	add_req s(2, 1, 38, 2572);
	KT_EXPECT_EQ(add(false, "mo-2/1/0", &s.arg), EALREADY);
	KT_EXPECT_EQ(svc_adds, 1);
	(void)if_pfe_drv_svcs_set_apis(nullptr);
	// A PIC-peer device in PIC slot 4 where the platform has eight.
	platform_attributes.pics_per_fpc = 8;
	KT_ASSERT_EQ(attrib_pic_store(card, ATTRIB_PIC_GENERIC, sizeof(peer_bits), &peer_bits), 0);
	add_req p(2, 4, 0, 0);
	p.attrs.media.ifm_card_id = (uint16_t)card;
	KT_EXPECT_EQ(add(true, "pc-2/4/0", &p.arg), 0);
	KT_ASSERT_TRUE(p.arg.ifd != nullptr);
	// Not a replica, the card's attribute without bit 14: the device is down.
	KT_EXPECT_EQ(p.arg.ifd->ifd_flags & 0x13u, 0x13u);
	KT_EXPECT_EQ(p.arg.ifd->ifd_media.ifm_type, PC_MEDIA);
	KT_EXPECT_EQ(p.arg.ifd->ifd_media.ifm_link, PC_LINK);
	drop(p.arg.ifd);
	attrib_pic_delete(card, ATTRIB_PIC_GENERIC);
	qzv_router_max_fpc_slots = fpcs;
	platform_attributes.pics_per_fpc = pics;
	mtx_unlock(&Giant);
}

// A PIC-peer device of a card whose attribute has bits 17 and 14 (the
// test registers it: the board knows no such card): its unit 16383 is the
// one the options' field 13 names, and another unit leaves the field
// alone.
KTEST(IfPfeMs, PicPeerUnitsAndTheNoDownBit)
{
	pc_dev pc;
	struct ifd_t *d = pc.d;
	KT_ASSERT_TRUE(d != nullptr);
	add_req &p = pc.p;
	// Bit 14 spares the device the driver's bits 0 and 1; the add
	// message's first configuration still sets bit 1 (bit 0 is not one a
	// configuration sets), so 0x12 where a card without bit 14 gets 0x13.
	KT_EXPECT_EQ(d->ifd_flags, 0x12u);
	struct if_pfe_multiservice_rec *r = if_pfe_ms_rec_of(d);
	KT_ASSERT_TRUE(r != nullptr);
	const struct { uint32_t unit; bool names; } units[] = { { PICPEER_UNIT + 1, false }, { PICPEER_UNIT, true } };
	struct ifl_t *made[2] = {};
	uint32_t named = 0;
	for (int i = 0; i < 2; i++) {
		struct ifl_req lr = {};
		lr.unit = units[i].unit;
		struct ifl_config_arg la = { &p.req, &lr, nullptr };
		KT_ASSERT_EQ(d->ifd_iflconfig(d, nullptr, IFR_ADD, &la), 0);
		made[i] = la.result;
		KT_ASSERT_TRUE(made[i] != nullptr);
		if (units[i].names)
			named = made[i]->ifl_index;
		KT_EXPECT_EQ(r->opts.attr13.value, named);
		// the link defaults of the kind
		KT_EXPECT_EQ(made[i]->ifl_linktype, 44);
		KT_EXPECT_EQ(made[i]->ifl_encaps, 67);
	}
	KT_EXPECT_NE(named, 0u);
	// Only the two peer units: any other is refused, nothing made.
	for (uint32_t unit : { 0u, 5u, 16385u }) {
		struct ifl_req lr = {};
		lr.unit = unit;
		struct ifl_config_arg la = { &p.req, &lr, nullptr };
		KT_EXPECT_EQ(d->ifd_iflconfig(d, nullptr, IFR_ADD, &la), EOPNOTSUPP);
		KT_EXPECT_TRUE(la.result == nullptr);
		KT_EXPECT_TRUE(ifl_find(d, unit) == nullptr);
	}
	for (struct ifl_t *u : made)
		KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
}

// A monitoring device: its context, media, flags and hooks; the
// configuration hook's operations; a delete takes it away.
KTEST(IfPfeMs, AMonitoringDeviceAndItsConfigurationHook)
{
	mtx_lock(&Giant);
	const int fpcs = qzv_router_max_fpc_slots;
	qzv_router_max_fpc_slots = 8;
	add_req r(3, 1, MO_PORTTYPE, 700);
	KT_ASSERT_EQ(add(false, "mo-3/1/0", &r.arg), 0);
	struct ifd_t *d = r.arg.ifd;
	KT_ASSERT_TRUE(d != nullptr);
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(d);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(c->pfe.driver == &if_pfe_monitor_driver);
	KT_EXPECT_TRUE(c->drv_data == &c->ms);
	KT_EXPECT_EQ(c->pfe.stat_tlv_len, MS_STAT_TLV_LEN);
	KT_EXPECT_EQ(be64dec(c->peer_mask), 1ull << 3);
	KT_EXPECT_EQ(c->port, 2);
	KT_EXPECT_EQ(c->channel, 5);
	KT_EXPECT_EQ(d->ifd_media.ifm_type, MO_MEDIA);
	KT_EXPECT_EQ(d->ifd_media.ifm_link, MO_LINK);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, 0xffffffffu);
	KT_EXPECT_EQ(d->ifd_media.ifm_speed, 800000000ull);
	KT_EXPECT_EQ(d->ifd_devflags, 3);
	KT_EXPECT_EQ(d->ifd_flags & 0x13u, 0x13u);
	KT_EXPECT_TRUE(d->ifd_statsop == if_pfe_monitor_stat && d->ifd_update == if_pfe_multiservice_ifdupdate &&
	    d->ifd_ifl_update == if_pfe_monitor_ifl_update && d->ifd_devinfo == if_pfe_multiservice_devinfo);
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, IFR_ADD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, 4, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, 7, nullptr), EOPNOTSUPP);
	// The unit update sends only for a peer new to the unit.
	KT_EXPECT_EQ(if_pfe_monitor_ifl_update(nullptr, nullptr, 2), 0);
	drop(d);
	KT_EXPECT_TRUE(ifd_find("mo-3/1/0", 8) == nullptr);
	qzv_router_max_fpc_slots = fpcs;
	mtx_unlock(&Giant);
}

namespace {
uint32_t gone_index;
uint16_t gone_pt;
int ams_ops;
void svc_gone(uint32_t index, uint16_t pt) { gone_index = index, gone_pt = pt; }
int ams_op(int, struct ifd_t *, int op) { return ams_ops += op == 2, 0; }
const struct if_pfe_svcs_drv_apis svc_gone_apis = { nullptr, nullptr, nullptr, nullptr, svc_gone };
const struct if_pfe_ams_drv_apis ams_gone_apis = { ams_op };
} // namespace

// A device of a port type the service (and, for 154, the aggregated-
// service) driver must hear of is deleted with the driver missing, its
// step skipped and logged, so nothing is stuck; with the drivers there
// they hear of it.
KTEST(IfPfeMs, DeletesOfTheServiceDriversPortTypes)
{
	svcs_platform svcs;
	const struct {
		uint16_t pt;
		bool drivers;
		const char *log;
	} cases[] = {
		{ 102, false, "mo-3/1/0: no service driver: its part of the delete of port type 102 skipped" },
		{ 53, false, "mo-3/1/0: no service driver: its part of the delete of port type 53 skipped" },
		{ 154, false, "mo-3/1/0: no aggregated-service driver: its part of the delete of port type 154 skipped" },
		{ 154, true, nullptr },
		{ 102, true, nullptr },
	};
	for (const auto &c : cases) {
		mo_dev m(3, "mo-3/1/0");
		KT_ASSERT_TRUE(m.d != nullptr);
		if (c.drivers) {
			(void)if_pfe_drv_svcs_set_apis(&svc_gone_apis);
			(void)if_pfe_drv_ams_set_apis(&ams_gone_apis);
		}
		gone_index = 0, gone_pt = 0, ams_ops = 0;
		const uint32_t index = m.d->ifd_index;
		m.d->ifd_media.ifm_porttype = c.pt;
		m.d->ifd_pic = nullptr;
		int err = -1;
		const char *log = getest::logged([&] { err = if_pfe_multiservice_ifdconfig(m.d, IFR_DELETE, nullptr); });
		KT_EXPECT_EQ(err, 0);
		if (err == 0)
			m.d = nullptr;
		KT_EXPECT_TRUE(ifd_find("mo-3/1/0", 8) == nullptr);
		if (c.log != nullptr)
			KT_EXPECT_TRUE(strstr(log, c.log) != nullptr);
		KT_EXPECT_TRUE(strstr(log, "no service driver: its part") == nullptr || !c.drivers);
		KT_EXPECT_EQ(gone_index, c.drivers ? index : 0u);
		KT_EXPECT_EQ(gone_pt, c.drivers ? c.pt : (uint16_t)0);
		KT_EXPECT_EQ(ams_ops, c.drivers && c.pt == 154 ? 1 : 0);
		(void)if_pfe_drv_svcs_set_apis(nullptr);
		(void)if_pfe_drv_ams_set_apis(nullptr);
	}
}

// The elements: addresses worked out once on a global chassis (FPC 3, PIC
// 1, a card outside the listed ones: 0x80000213 and the routing engine's
// 0x80000001 and 0x80000006), an opcode list whose unknown opcode is
// logged and skipped, the password, the unit index, the redundancy byte
// (refused without an element), a password longer than its field.
KTEST(IfPfeMs, ElementsFillTheRecord)
{
	mo_dev m(3, "mo-3/1/0");
	const uint32_t glob = qzv_kernel_caps[QZV_CAP_GLOB_CHAS];
	qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = 1;
	struct ifd_t *d = m.d;
	KT_ASSERT_TRUE(d != nullptr);
	struct if_pfe_multiservice_rec *rec = if_pfe_ms_rec_of(d);
	KT_ASSERT_TRUE(rec != nullptr);
	struct pic card = {};
	card.fpc = 3;
	card.pic_num = 1;
	card.pic_type_id = 700;
	d->ifd_pic = &card;
	opcode_item op;
	op.e[0] = { 1, 5 };
	op.e[1] = { 17, 9 };
	op.e[2] = { 11, 0x1234 };
	op.rec.entries.ptr.set(op.e);
	op.rec.entries.count = 3;
	op.item = { MS_INFO_OPCODES, &op.rec, 4, sizeof(op.rec) };
	int err = -1;
	const char *log = getest::logged([&] { err = if_pfe_multiservice_ifdconfig_tlv(MS_INFO_OPCODES, d, nullptr, &op.item); });
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_TRUE(strstr(log, "Unknown Multiservice TLV opcode 17 (value 9) (mo-3/1/0)") != nullptr);
	const if_pfe_multiservice_options_rec &o = rec->opts;
	KT_EXPECT_EQ(o.attr1, 5);
	KT_EXPECT_EQ(o.attr9, 0x1234u);
	KT_EXPECT_EQ(be32toh_k(o.pic_addr), 0x80000213u);
	KT_EXPECT_EQ(be32toh_k(o.scc_ip_addr), 0x80000001u);
	KT_EXPECT_EQ(be32toh_k(o.attr19), 0x80000006u);
	KT_EXPECT_EQ(be32toh_k(o.lcc_ip_addr), 0x80000001u);
	KT_EXPECT_EQ(be32toh_k(o.attr20), 0x80000006u);
	// Kept once worked out: another slot does not move them.
	card.fpc = 5;
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_OPCODES, d, nullptr, &op.item), 0);
	KT_EXPECT_EQ(be32toh_k(o.pic_addr), 0x80000213u);

	password_msg_rec pw = {};
	pw.password_len = 4;
	memcpy(pw.password, "abcd", 4);
	struct if_info_item pwi = { MS_INFO_PASSWORD, &pw, 4, sizeof(pw) };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_PASSWORD, d, nullptr, &pwi), 0);
	KT_EXPECT_EQ(o.password.password_len, 4u);
	KT_EXPECT_EQ(memcmp(o.password.password, "abcd", 4), 0);
	pw.password_len = 133;
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_PASSWORD, d, nullptr, &pwi), EINVAL);
	KT_EXPECT_EQ(o.password.password_len, 4u);
	// A shorter one leaves nothing of the longer behind.
	pw.password_len = 2;
	memcpy(pw.password, "xyzw", 4);
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_PASSWORD, d, nullptr, &pwi), 0);
	KT_EXPECT_EQ(o.password.password_len, 2u);
	KT_EXPECT_EQ(o.password.password[2], 0);

	ifl_idx_rec u = { 77 };
	struct if_info_item ui = { MS_INFO_UNIT, &u, 4, sizeof(u) };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_UNIT, d, nullptr, &ui), 0);
	KT_EXPECT_EQ(o.attr13.value, 77u);
	if_pfe_redundancy_options_rec red = {};
	red.attr1 = 3;
	red.attr2 = 9;
	struct if_info_item ri = { MS_INFO_REDUNDANCY, &red, 4, sizeof(red) };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_REDUNDANCY, d, nullptr, &ri), 0);
	KT_EXPECT_EQ(rec->red.attr1, 3);
	KT_EXPECT_EQ(rec->red.attr2, 0);
	log = getest::logged([&] { err = if_pfe_multiservice_ifdconfig_tlv(MS_INFO_REDUNDANCY, d, nullptr, nullptr); });
	KT_EXPECT_EQ(err, EINVAL);
	KT_EXPECT_TRUE(strstr(log, "info NULL for TLV 138 (mo-3/1/0)") != nullptr);
	// The redundancy state is a replica's, with a media statistics record.
	const uint8_t tlv142[8] = { 142, 0, 8, 0, 1, 0, 0, 0 };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_TLV_REDUNDANCY_STATE, d, tlv142, nullptr), 0);
	// Elements 93: the addresses stay (field 16 set), the rest comes.
	if_pfe_multiservice_options_rec e = {};
	e.pic_addr = htobe32_k(0x80000999u);
	e.attr1 = 11;
	e.attr21 = 4;
	e.attr13.value = 5;
	e.password.password_len = 2;
	memcpy(e.password.password, "xy", 2);
	struct if_info_item ei = { MS_INFO_OPTIONS, &e, 4, sizeof(e) };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_OPTIONS, d, nullptr, &ei), 0);
	KT_EXPECT_EQ(be32toh_k(o.pic_addr), 0x80000213u);
	KT_EXPECT_EQ(o.attr1, 11);
	KT_EXPECT_EQ(o.attr21, 4);
	KT_EXPECT_EQ(o.attr13.value, 5u);
	// A request's element 93 for modules.
	struct ifd_req q = {};
	struct if_info_item two[2] = { ui, ei };
	q.items = two;
	q.nitems = 2;
	KT_EXPECT_TRUE(if_pfe_get_multiservice_options_from_ifdm(&q) == &e);
	q.nitems = 1;
	KT_EXPECT_TRUE(if_pfe_get_multiservice_options_from_ifdm(&q) == nullptr);
	// No record: refused.
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_INFO_UNIT, nullptr, nullptr, &ui), EINVAL);
	d->ifd_pic = nullptr;
	qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = glob;
}

// Each command's bytes: the head, the fields at their places in network
// order (field 27 little-endian, the addresses as kept); command 1 not for
// port type 102; command 4 only for port types 53, 102, 154 with a peer;
// command 5 from a service-set record of at most 8 entries.
KTEST(IfPfeMs, EachCommandsBytes)
{
	struct ifd_t d = {};
	d.ifd_index = 0x41;
	d.ifd_media.ifm_mtu = 0x12345678;
	d.ifd_media.ifm_porttype = MO_PORTTYPE;
	struct if_pfe_multiservice_rec rec = {};
	if_pfe_multiservice_options_rec &o = rec.opts;
	o.attr1 = 1;
	o.attr2 = 2;
	o.attr3 = 3;
	o.attr4 = 4;
	o.attr5 = 5;
	o.attr6 = 6;
	o.attr7 = 0x1107;
	o.attr8 = 0x10008;
	o.attr9 = 0x09090909;
	o.attr11 = 0x211;
	o.attr12 = 0x312;
	o.attr21 = 21;
	o.attr22 = 0x22222222;
	o.attr23 = 23;
	o.attr25 = 25;
	o.vc_enabled = 1;
	o.cid = htobe16_k(0x0203);
	o.attr13.value = 0x13131313;
	o.attr24.value = 0x24;
	o.password.password_len = 3;
	memcpy(o.password.password, "pqr", 3);
	o.pic_addr = htobe32_k(0x80000213u);
	union if_msg_ms_ioctl b;
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_CONFIG, nullptr, &b));
	const uint8_t head[8] = { 0, 0, 0, 0x41, 1, 0, 0, 0 };
	KT_EXPECT_EQ(memcmp(b.bytes, head, 8), 0);
	const uint8_t at28[8] = { 1, 2, 0x56, 0x78, 0x07, 0, 0x00, 0x08 };
	KT_EXPECT_EQ(memcmp(b.bytes + 28, at28, 8), 0);
	KT_EXPECT_EQ(be32dec(b.bytes + 36), 3u);
	KT_EXPECT_EQ(memcmp(b.bytes + 40, "pqr", 3), 0);
	KT_EXPECT_EQ(be32dec(b.bytes + 172), 0x80000213u);
	KT_EXPECT_EQ(be32dec(b.bytes + 192), 0x09090909u);
	KT_EXPECT_EQ(b.bytes[198], 6);
	KT_EXPECT_EQ(b.bytes[201], 25);
	KT_EXPECT_EQ(b.bytes[202], 0x11);
	KT_EXPECT_EQ(b.bytes[203], 0x12);
	KT_EXPECT_EQ(b.bytes[217], 21);
	KT_EXPECT_EQ(b.bytes[220], 1);
	KT_EXPECT_EQ(le16dec(b.bytes + 222), 0x0302);   // the kept big-endian word, little-endian
	KT_EXPECT_EQ(b.bytes[216], 0);                  // no service options on this card
	for (uint32_t i = 224; i < IF_MSG_MS_IOCTL_LEN; i++)
		if (b.bytes[i] != 0) {
			KT_EXPECT_EQ(i, 0u);
			break;
		}
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_UNIT, nullptr, &b));
	KT_EXPECT_EQ(b.bytes[4], 2);
	KT_EXPECT_EQ(be32dec(b.bytes + 8), 0x13131313u);
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_SERVICE, nullptr, &b));
	const uint8_t at8[8] = { 3, 4, 5, 23, 0x22, 0x22, 0x22, 0x22 };
	KT_EXPECT_EQ(memcmp(b.bytes + 8, at8, 8), 0);
	// Command 4: not for this port type; for 53 with a peer; not without.
	KT_EXPECT_FALSE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_REDUNDANCY, nullptr, &b));
	d.ifd_media.ifm_porttype = 53;
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_REDUNDANCY, nullptr, &b));
	KT_EXPECT_EQ(be32dec(b.bytes + 8), 0x24u);
	o.attr24.value = 0;
	KT_EXPECT_FALSE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_REDUNDANCY, nullptr, &b));
	d.ifd_media.ifm_porttype = 102;
	KT_EXPECT_FALSE(if_pfe_multiservice_fill(&d, &rec, IF_MS_CMD_CONFIG, nullptr, &b));

	struct if_pfe_ms_svcset s = {};
	s.w72 = 0x72;
	s.w76 = 0x76;
	s.count = 2;
	memset(s.e[0].name, 'a', IF_MS_SVCSET_NAME);   // 60 long, no terminator
	strlcpy(s.e[1].name, "set-b", sizeof(s.e[1].name));
	s.e[1].v[2] = 0x0a0b0c0d;
	const uint32_t first = 0x01020304;
	memcpy(s.blob, &first, 4);
	s.blob[4] = 0xee;
	s.mode = 2;
	s.v852 = 0x852;
	s.v856 = 0x856;
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, nullptr, IF_MS_CMD_SVCSET, &s, &b));
	KT_EXPECT_EQ(be32dec(b.bytes + 72), 0x72u);
	KT_EXPECT_EQ(be32dec(b.bytes + 80), 2u);
	KT_EXPECT_EQ(b.bytes[84 + 59], 'a');
	KT_EXPECT_EQ(memcmp(b.bytes + 84 + 72, "set-b", 5), 0);
	KT_EXPECT_EQ(b.bytes[84 + 72 + 5], 0);
	KT_EXPECT_EQ(be32dec(b.bytes + 84 + 72 + 68), 0x0a0b0c0du);
	KT_EXPECT_EQ(be32dec(b.bytes + 660), 0x01020304u);
	KT_EXPECT_EQ(b.bytes[664], 0xee);
	KT_EXPECT_EQ(be32dec(b.bytes + 848), 2u);
	KT_EXPECT_EQ(be32dec(b.bytes + 852), 0x852u);
	KT_EXPECT_EQ(be32dec(b.bytes + 856), 0x856u);
	s.mode = 1;
	KT_ASSERT_TRUE(if_pfe_multiservice_fill(&d, nullptr, IF_MS_CMD_SVCSET, &s, &b));
	uint32_t raw;
	memcpy(&raw, b.bytes + 856, 4);
	KT_EXPECT_EQ(raw, 0x856u);   // as given
	s.count = 9;
	KT_EXPECT_FALSE(if_pfe_multiservice_fill(&d, nullptr, IF_MS_CMD_SVCSET, &s, &b));
	// The bundle's argument checks.
	KT_EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(nullptr, &rec, 1, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(&d, &rec, 0, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(&d, nullptr, 1, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(&d, &rec, 0x10, nullptr, &s), EINVAL);
}

// Device information: the room asked for, the plain TLV of the redundancy
// state when kept, unknown kinds refused.
KTEST(IfPfeMs, DeviceInformation)
{
	mo_dev m(3, "mo-3/1/0");
	struct ifd_t *d = m.d;
	KT_ASSERT_TRUE(d != nullptr);
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(d);
	KT_EXPECT_EQ(if_pfe_multiservice_devinfo(d, nullptr), 0);
	uint8_t area[8] = {};
	struct ifd_devinfo_req q = { 0, area, sizeof(area), nullptr, nullptr };
	KT_EXPECT_EQ(if_pfe_multiservice_devinfo(d, &q), 0);
	KT_EXPECT_EQ(q.format, IFD_DEVINFO_TLV);
	KT_EXPECT_EQ(area[0], 0);
	struct if_pfe_ms_media_stats ms = { 0, 7 };
	c->media_stats = &ms;
	KT_EXPECT_EQ(if_pfe_multiservice_devinfo(d, nullptr), 8);
	KT_EXPECT_EQ(if_pfe_multiservice_devinfo(d, &q), 0);
	const uint8_t want[8] = { 142, 0, 8, 0, 7, 0, 0, 0 };
	KT_EXPECT_EQ(memcmp(area, want, 8), 0);
	// A replica takes the state from TLV 142.
	const uint32_t isrep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const uint8_t tlv142[8] = { 142, 0, 8, 0, 1, 0, 0, 0 };
	KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_TLV_REDUNDANCY_STATE, d, tlv142, nullptr), 0);
	KT_EXPECT_EQ(ms.state, 1u);
	// Of port type 154 it needs the aggregated-service driver.
	d->ifd_media.ifm_porttype = 154;
	const char *log = getest::logged([&] {
		KT_EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(MS_TLV_REDUNDANCY_STATE, d, tlv142, nullptr), EINVAL);
	});
	KT_EXPECT_TRUE(strstr(log, "Failed to get ams driver apis") != nullptr);
	d->ifd_media.ifm_porttype = MO_PORTTYPE;
	qzv_kernel_caps[QZV_CAP_ISREP0] = isrep;
	q.format = 7;
	KT_EXPECT_EQ(if_pfe_multiservice_devinfo(d, &q), EOPNOTSUPP);
	c->media_stats = nullptr;
}

// The optics decoders' edge cases beside the link table: a lane's byte
// 19 is left alone, a lane count of 0 decodes no lane, an extension
// string of length 21 (or 0) copies nothing, 20 copies all of it.
KTEST(IfPfeMs, OpticsDecodersEdgeCases)
{
	struct if_msg_ge_optics_lane lane = {};
	lane.w[3] = 0x33;
	lane.b[0] = 1;
	lane.b[2] = 3;
	lane.b[3] = 0x44;
	lane.w20 = 0x20;
	uint8_t dst[24];
	memset(dst, 0xcc, sizeof(dst));
	KT_EXPECT_EQ(if_pfe_optics_lane_info_ipc(&lane, dst), 0);
	uint32_t w;
	memcpy(&w, dst + 12, 4);
	KT_EXPECT_EQ(w, 0x33u);
	KT_EXPECT_EQ(dst[16], 1);
	KT_EXPECT_EQ(dst[18], 3);
	KT_EXPECT_EQ(dst[19], 0xcc);
	memcpy(&w, dst + 20, 4);
	KT_EXPECT_EQ(w, 0x20u);

	struct if_msg_ge_optics_link link = {};
	link.lane_count = 0;
	link.lane[0].w[0] = 9;
	link.info[0] = 0x412;   // source byte 412, the first word after the lanes
	uint8_t big[GE_OPTICS_LEN] = {};
	KT_EXPECT_EQ(if_pfe_optics_link_info_ipc(&link, big), 0);
	memcpy(&w, big + 176, 4);
	KT_EXPECT_EQ(w, 0u);
	memcpy(&w, big + 4, 4);
	KT_EXPECT_EQ(w, 0x412u);

	struct if_msg_ge_optics_ext ext = {};
	ext.len1 = 21;
	memset(ext.text1, 'a', sizeof(ext.text1));
	ext.len2 = 20;
	memset(ext.text2, 'b', sizeof(ext.text2));
	uint8_t e[40] = {};
	KT_EXPECT_EQ(if_pfe_optics_ext_info_ipc(&ext, e), 0);
	KT_EXPECT_EQ(e[0], 0);
	KT_EXPECT_EQ(e[20], 'b');
	KT_EXPECT_EQ(e[39], 'b');
	ext.len2 = 0;
	memset(e, 0, sizeof(e));
	KT_EXPECT_EQ(if_pfe_optics_ext_info_ipc(&ext, e), 0);
	KT_EXPECT_EQ(e[20], 0);
	KT_EXPECT_EQ(if_pfe_optics_ext_info_ipc(nullptr, e), EINVAL);
}

// The modules load once and refuse to unload with their line.
KTEST(IfPfeMs, ModulesCannotUnload)
{
	const char *log = getest::logged([] { KT_EXPECT_EQ(if_pfe_monitor_modevent(nullptr, 1, nullptr), EINVAL); });
	KT_EXPECT_TRUE(strstr(log, "if_pfe_monitor module unload - not possible for this module type") != nullptr);
	log = getest::logged([] { KT_EXPECT_EQ(ifpfed_ppeer_modevent(nullptr, 1, nullptr), EINVAL); });
	KT_EXPECT_TRUE(strstr(log, "ifpfed_ppeer module unload - not possible for this module type") != nullptr);
	KT_EXPECT_EQ(if_pfe_monitor_modevent(nullptr, 5, nullptr), EOPNOTSUPP);
	KT_EXPECT_TRUE(ifd_add_find(3, "mo-") == &ifd_add_if_pfe_monitor);
	KT_EXPECT_TRUE(ifd_add_find(3, "pc-") == &ifd_add_if_pfe_picpeer);
}

// The device message a daemon reads carries the options without the
// password; the backup routing engine's copy keeps it, and the redundancy
// byte and option block come with both.
KTEST(IfPfeMs, DaemonsCopiesCarryNoPassword)
{
	mo_dev m(3, "mo-3/1/0");
	struct ifd_t *d = m.d;
	KT_ASSERT_TRUE(d != nullptr);
	struct if_pfe_multiservice_rec *rec = if_pfe_ms_rec_of(d);
	rec->opts.password.password_len = 5;
	memcpy(rec->opts.password.password, "hello", 5);
	rec->opts.attr13.value = 99;
	rec->red.attr1 = 4;
	const uint32_t masks[] = { RTS_IFD_REPLY_MASK, RTS_IFD_REPLY_MASK | RTS_IFD_MASK_SECRETS };
	for (uint32_t mask : masks) {
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_ifdmput(RTM_GET, 0, d, mask, &list), 0);
		KT_ASSERT_TRUE(list != nullptr);
		const rts_hdr_rec *h = rts_idl_hdr(list);
		const if_pfe_multiservice_options_rec *o = nullptr;
		const if_pfe_redundancy_options_rec *red = nullptr;
		bool opts = false;
		for (uint32_t i = 0; i < h->info.count; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it->sel == MS_INFO_OPTIONS)
				o = &it->u.if_pfe_multiservice_options;
			else if (it->sel == MS_INFO_REDUNDANCY)
				red = &it->u.if_pfe_redundancy_options;
			else if (it->sel == MS_INFO_PFE_OPTIONS)
				opts = true;
		}
		KT_ASSERT_TRUE(o != nullptr && red != nullptr);
		KT_EXPECT_TRUE(opts);
		KT_EXPECT_EQ(o->attr13.value, 99u);
		KT_EXPECT_EQ(red->attr1, 4);
		const bool backup = (mask & RTS_IFD_MASK_SECRETS) != 0;
		KT_EXPECT_EQ(o->password.password_len, backup ? 5u : 0u);
		KT_EXPECT_EQ(o->password.password[0], backup ? 'h' : 0);
		rts_free_mbuf_pktlist(list);
	}
}

// The bundle at an engine that takes IFD ioctls: each bit a command in
// order; mask 0x1A stops at command 4 with no redundancy peer, so command
// 5 is not sent; with one, 2, 4 and 5 go. The device update sends commands
// 1 and 3 once the device took configuration elements (only 1 with flag
// 0x800000), none before.
KTEST(IfPfeMs, TheBundleAtAnEngine)
{
	using namespace pfecap;
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_listener_find_by_type(5, 49, 0);
	if (p == nullptr)
		p = pfe_peer_alloc(nullptr, 5, 49, 0x200 + 49, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = 49;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = cap_xmit;
	p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_IFD_IOCTL] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	struct ifd_t d = {};
	d.ifd_index = 0x41;
	d.ifd_media.ifm_porttype = MO_PORTTYPE;
	struct if_pfe_multiservice_rec rec = {};
	rec.opts.attr13.value = 7;
	struct if_pfe_ms_svcset sets = {};
	sets.count = 1;
	static char cmds[40];
	// The commands captured, in order ("E" first when the call failed).
	auto taken = [&](int e) {
		int n = 0;
		if (e != 0)
			cmds[n++] = 'E';
		for (int i = 0; i < cap.n && n < 39; i++)
			if (cap.m[i].type == IPC_MSG_TYPE_IFM && cap.m[i].subtype == IF_MSG_IFD_IOCTL &&
			    cap.m[i].length == IF_MSG_MS_IOCTL_LEN)
				cmds[n++] = (char)('0' + cap.m[i].body[4]);
		cmds[n] = 0;
		return (const char *)cmds;
	};
	auto sent = [&](uint32_t mask) {
		cap.n = 0;
		int e = if_pfe_multiservice_sendmsg_bundle(&d, &rec, mask, p, &sets);
		peer_flush(p);
		return taken(e);
	};
	KT_EXPECT_STREQ(sent(0x1a), "2");
	KT_EXPECT_STREQ(sent(0x1f), "123");
	d.ifd_media.ifm_porttype = 53;
	rec.opts.attr24.value = 9;
	KT_EXPECT_STREQ(sent(0x1a), "245");
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 8), 7u);
	d.ifd_media.ifm_porttype = 102;
	KT_EXPECT_STREQ(sent(0x1f), "");   // command 1 is never sent for it, and ends the bundle
	d.ifd_media.ifm_porttype = MO_PORTTYPE;
	rec.opts.attr24.value = 0;

	// The update hook, on a device of its own.
	{
		mo_dev dev(0, "mo-0/1/0", false);
		struct ifd_t *m = dev.d;
		KT_ASSERT_TRUE(m != nullptr);
		auto updated = [&]() {
			cap.n = 0;
			int e = if_pfe_multiservice_ifdupdate(m, p, 1);
			peer_flush(p);
			return taken(e);
		};
		m->ifd_flags &= ~(IFD_F_PFE_TLV | 0x800000u);
		KT_EXPECT_STREQ(updated(), "");
		m->ifd_flags |= IFD_F_PFE_TLV;
		KT_EXPECT_STREQ(updated(), "13");
		m->ifd_flags |= 0x800000u;
		KT_EXPECT_STREQ(updated(), "1");
	}
	mtx_unlock(&Giant);
}

namespace {

// The TLVs of a statistics buffer: type and length of each, in order.
const char *tlv_list(const uint8_t *b, uint32_t n)
{
	static char s[256];
	size_t used = 0;
	s[0] = 0;
	for (uint32_t at = 0; at + 4 <= n && used < sizeof(s);) {
		uint16_t t, l;
		memcpy(&t, b + at, 2);
		memcpy(&l, b + at + 2, 2);
		if (l < 4 || l > n - at) {
			strlcat(s, "!", sizeof(s));
			break;
		}
		used += snprintf(s + used, sizeof(s) - used, "%s%u:%u", used ? "," : "", (unsigned)t, (unsigned)l);
		at += l;
	}
	return s;
}

// The value of the first TLV of a type, or null.
const uint8_t *tlv_value(const uint8_t *b, uint32_t n, uint16_t type)
{
	for (uint32_t at = 0; at + 4 <= n;) {
		uint16_t t, l;
		memcpy(&t, b + at, 2);
		memcpy(&l, b + at + 2, 2);
		if (l < 4 || l > n - at)
			return nullptr;
		if (t == type)
			return b + at + 4;
		at += l;
	}
	return nullptr;
}

struct stat_read {
	uint8_t buf[8192] = {};
	struct ifallstats st = {};
	int get(struct ifd_t *d)
	{
		bzero(buf, sizeof(buf));
		st = {};
		st.tlv = buf;
		st.tlv_len = if_pfe_ms_stat_tlv_len(d);
		return d->ifd_statsop(d, IFR_GET, nullptr, 0, &st);
	}
	const char *list() const { return tlv_list(buf, st.tlv_len); }
	uint64_t u64(uint16_t type, uint32_t off) const
	{
		const uint8_t *v = tlv_value(buf, st.tlv_len, type);
		uint64_t x = 0;
		if (v != nullptr)
			memcpy(&x, v + off, 8);
		return x;
	}
};

} // namespace

// A device's statistics: the fabric counters and the egress and ingress
// queues now and at the last clear (zero before one), then the peer mask;
// a PIC-peer device carries no ingress queues; the buffer is sized for
// the device's queues; queues that changed since the clear are refused.
KTEST(IfPfeMs, StatisticsTlvsAndTheirBaselines)
{
	mtx_lock(&Giant);
	const uint32_t pics = platform_attributes.pics_per_fpc;
	platform_attributes.pics_per_fpc = 4;
	const int fpcs = qzv_router_max_fpc_slots;
	qzv_router_max_fpc_slots = 8;
	const uint32_t card = pic_pfe_get_id(1, 2);
	const uint32_t bits = PIC_ATTR_PICPEER;
	KT_ASSERT_EQ(attrib_pic_store(card, ATTRIB_PIC_GENERIC, sizeof(bits), &bits), 0);
	struct {
		bool picpeer;
		const char *name, *tlvs;
	} cases[] = {
		{ false, "mo-1/2/0", "6:96,7:96,110:516,111:516,171:516,172:516,5:12" },
		{ true, "pc-1/2/0", "6:96,7:96,110:516,111:516,5:12" },
	};
	for (const auto &k : cases) {
		add_req r(1, 2, k.picpeer ? 0 : MO_PORTTYPE, k.picpeer ? (uint16_t)card : 700);
		r.attrs.media.ifm_nqueues = 2;
		KT_ASSERT_EQ(add(k.picpeer, k.name, &r.arg), 0);
		struct ifd_t *d = r.arg.ifd;
		KT_ASSERT_TRUE(d != nullptr);
		// Ingress queues as well (no card of this board asks for them).
		KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 2, 0, IF_QS_INGRESS), 0);
		struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(d);
		KT_EXPECT_GE(c->pfe.stat_tlv_len, if_pfe_ms_stat_tlv_len(d));
		stat_read rd;
		KT_ASSERT_EQ(rd.get(d), 0);   // the first read refreshes
		struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(d);
		KT_ASSERT_TRUE(q != nullptr);
		q->fixed[0] = 5;
		q->fixed[10] = 6;
		q->reply_flags = 0x100;
		q->egress->q[1].q[0] = 7;
		q->ingress->q[0].q[1] = 9;
		KT_ASSERT_EQ(rd.get(d), 0);
		KT_EXPECT_STREQ(rd.list(), k.tlvs);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC, 0), 5u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC, 80), 6u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC, 88) & 0xffffffffu, 0x100u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC_BASE, 0), 0u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_QUEUES, 16 + 248), 7u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_QUEUES_BASE, 0) & 0xffff, 2u);   // the baseline's queue count
		KT_EXPECT_EQ(rd.u64(MS_TLV_QUEUES_BASE, 16 + 248), 0u);
		uint8_t mask[8];
		be64enc(mask, 1ull << 1);
		const uint8_t *peers = tlv_value(rd.buf, rd.st.tlv_len, MS_TLV_PEERS);
		KT_EXPECT_TRUE(peers != nullptr && memcmp(peers, mask, 8) == 0);
		if (!k.picpeer)
			KT_EXPECT_EQ(rd.u64(MS_TLV_INGRESS, 16 + 8), 9u);
		// A clear takes them as the baseline.
		struct ifallstats none = {};
		KT_ASSERT_EQ(d->ifd_statsop(d, IFR_CLEAR, nullptr, 0, &none), 0);
		q->fixed[0] = 11;
		KT_ASSERT_EQ(rd.get(d), 0);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC, 0), 11u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_TRAFFIC_BASE, 0), 5u);
		KT_EXPECT_EQ(rd.u64(MS_TLV_QUEUES_BASE, 16 + 248), 7u);
		if (!k.picpeer)
			KT_EXPECT_EQ(rd.u64(MS_TLV_INGRESS_BASE, 16 + 8), 9u);
		// Kinds other than the interface statistics cannot be read.
		KT_EXPECT_EQ(d->ifd_statsop(d, IFR_GET, nullptr, 1, &rd.st), -1);
		// The device's queues set up again for three: the baseline still
		// counts two.
		KT_ASSERT_EQ(if_pfe_ifd_qstats_setup(d, 3, 0, IF_QS_INGRESS), 0);
		int err = 0;
		const char *log = getest::logged([&] { err = rd.get(d); });
		KT_EXPECT_EQ(err, -1);
		KT_EXPECT_TRUE(strstr(log, "inconsistent number of queues in PFE statistics, 3, 2") != nullptr);
		// A clear takes the three queues as the baseline: reads are whole
		// again.
		KT_ASSERT_EQ(d->ifd_statsop(d, IFR_CLEAR, nullptr, 0, &none), 0);
		KT_EXPECT_GE(c->pfe.stat_tlv_len, if_pfe_ms_stat_tlv_len(d));
		KT_ASSERT_EQ(rd.get(d), 0);
		KT_EXPECT_EQ(rd.u64(MS_TLV_QUEUES_BASE, 0) & 0xffff, 3u);
		drop(d);
	}
	attrib_pic_delete(card, ATTRIB_PIC_GENERIC);
	platform_attributes.pics_per_fpc = pics;
	qzv_router_max_fpc_slots = fpcs;
	mtx_unlock(&Giant);
}

// ---- the inet families of monitoring and PIC-peer units

namespace {

using svctest::ip4;

struct ifl_t *unit_add(struct ifd_t *d, uint32_t unit, int *err = nullptr)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifd_req r = {};
	struct ifl_config_arg la = { &r, &lr, nullptr };
	const int e = d->ifd_iflconfig(d, nullptr, IFR_ADD, &la);
	if (err != nullptr)
		*err = e;
	return la.result;
}

struct iff_t *family_add(struct ifl_t *u, uint8_t af, uint32_t mtu, int *err)
{
	struct iff_req fr = {};
	fr.af = af;
	fr.mtu = mtu;
	struct iff_config_arg a = { &fr, u, nullptr, nullptr };
	*err = u->ifl_dev->ifd_iffconfig(u->ifl_dev, nullptr, IFR_ADD, &a);
	return a.result;
}

int family_op(struct iff_t *f, int op, uint32_t mtu = 0)
{
	struct iff_req fr = {};
	fr.af = f->iff_af;
	fr.mtu = mtu;
	struct iff_config_arg a = { &fr, f->iff_ifl, nullptr, nullptr };
	return f->iff_ifl->ifl_dev->ifd_iffconfig(f->iff_ifl->ifl_dev, f, op, &a);
}

int nhreq(struct iff_t *f, uint8_t type, uint8_t sel, struct rnh_t **out)
{
	struct rt_iff_nhreq_args r = {};
	r.type = type;
	r.selector = sel;
	r.out = out;
	return f->iff_procs->slot[IFFP_NHREQUEST](f, &r, 0);
}

int rewrite(struct rnh_t *nh, uint32_t kind, uint8_t *buf, uint32_t cap)
{
	struct iff_rewrite_args a = { nh, buf, cap };
	return nh->rnh_iff->iff_procs->slot[IFFP_GETREWRITE](nh->rnh_iff, &a, kind);
}

// Whether the bytes read as the hex string (its length gives the count).
bool bytes_are(const uint8_t *p, const char *hex)
{
	auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
	for (size_t i = 0; hex[2 * i] != 0; i++)
		if (p[i] != (uint8_t)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1])))
			return false;
	return true;
}

} // namespace

// A monitoring unit's inet family: the device's MTU whatever is asked,
// inet6 refused; the family next hop made at add and given again for flag
// byte 0, a new service next hop for each flag byte 5, flag byte 3 and
// next-hop type 3 refused; the rewrite of unit 0 and of unit 16383; the
// trailing words of the unit.
KTEST(IfPfeMs, AMonitoringUnitsFamilyNextHopsAndRewrite)
{
	mo_dev m(3, "mo-3/1/0");
	KT_ASSERT_TRUE(m.d != nullptr);
	struct ifl_t *u0 = unit_add(m.d, 0), *uc = unit_add(m.d, PICPEER_UNIT);
	KT_ASSERT_TRUE(u0 != nullptr && uc != nullptr);
	const uint16_t *words = reinterpret_cast<const uint16_t *>(u0 + 1);
	KT_EXPECT_EQ(words[0], 0);
	KT_EXPECT_EQ(words[1], (uint16_t)(u0->ifl_index | 0x2000));
	KT_EXPECT_EQ(words[2], 8);
	KT_EXPECT_EQ(u0->ifl_linktype, 27);
	KT_EXPECT_EQ(u0->ifl_encaps, 44);
	int e = 0;
	KT_EXPECT_TRUE(family_add(u0, 28, 0, &e) == nullptr);
	KT_EXPECT_EQ(e, EPFNOSUPPORT);
	struct iff_t *f = family_add(u0, 2, 1400, &e);
	KT_ASSERT_EQ(e, 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_mtu, m.d->ifd_media.ifm_mtu);
	KT_EXPECT_EQ(family_op(f, IFR_CHANGE, 1400), 0);
	KT_EXPECT_EQ(f->iff_mtu, m.d->ifd_media.ifm_mtu);
	struct rnh_t *fnh = f->iff_nh;
	KT_ASSERT_TRUE(fnh != nullptr);
	KT_EXPECT_TRUE(fnh->rnh_output == in_monitor_rnhoutput);
	KT_EXPECT_TRUE((fnh->rnh_kflags & 0x8) != 0);
	struct rnh_t *out = nullptr;
	KT_EXPECT_EQ(nhreq(f, RNH_UNICAST, 0, &out), 0);
	KT_EXPECT_TRUE(out == fnh);
	struct rnh_t *s1 = nullptr, *s2 = nullptr;
	KT_EXPECT_EQ(nhreq(f, RNH_UNICAST, 5, &s1), 0);
	KT_EXPECT_EQ(nhreq(f, RNH_UNICAST, 5, &s2), 0);
	KT_ASSERT_TRUE(s1 != nullptr && s2 != nullptr && s1 != s2);
	KT_EXPECT_EQ(s1->rnh_flags & 0x4, 0x4);
	out = fnh;
	KT_EXPECT_EQ(nhreq(f, RNH_UNICAST, 3, &out), EINVAL);
	KT_EXPECT_TRUE(out == nullptr);
	KT_EXPECT_EQ(nhreq(f, 3, 0, &out), EOPNOTSUPP);

	uint8_t b[16];
	memset(b, 0xee, sizeof(b));
	KT_EXPECT_EQ(rewrite(fnh, 2, nullptr, 0), 8);
	KT_EXPECT_EQ(rewrite(fnh, 1, b, sizeof(b)), 0);
	KT_EXPECT_EQ(rewrite(fnh, 3, b, sizeof(b)), 0);
	KT_EXPECT_EQ(b[0], 0xee);
	KT_EXPECT_EQ(rewrite(fnh, 2, b, sizeof(b)), 8);
	KT_EXPECT_TRUE(bytes_are(b, "0100000000000000ee"));
	struct iff_t *fc = family_add(uc, 2, 0, &e);
	KT_ASSERT_TRUE(fc != nullptr);
	KT_EXPECT_EQ(rewrite(fc->iff_nh, 0, b, sizeof(b)), 8);
	KT_EXPECT_TRUE(bytes_are(b, "0000000000000000"));

	// A unit with families stays.
	struct ifl_config_arg la = { nullptr, nullptr, nullptr };
	KT_EXPECT_NE(m.d->ifd_iflconfig(m.d, u0, IFR_DELETE, &la), 0);
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_NHFREE](f, s1, 0), 0);
	KT_EXPECT_EQ(family_op(f, IFR_DELETE), 0);
	KT_EXPECT_EQ(family_op(fc, IFR_DELETE), 0);
	KT_EXPECT_EQ(m.d->ifd_iflconfig(m.d, u0, IFR_DELETE, &la), 0);
	KT_EXPECT_EQ(m.d->ifd_iflconfig(m.d, uc, IFR_DELETE, &la), 0);
	// The cards take nothing from the input side.
	KT_EXPECT_EQ(monitor_input(nullptr, ip4(40)), EOPNOTSUPP);
	KT_EXPECT_EQ(picpeer_input(nullptr, ip4(40)), EOPNOTSUPP);
}

// Monitoring output: the header in front and the unit's index on the
// packet; past the family MTU every fragment carries the header; the
// control unit's packets carry flags 0x30; a down device or unit refuses
// with ENETDOWN, a dropping device with ENOBUFS and a counted error.
KTEST(IfPfeMs, AMonitoringUnitsOutput)
{
	mo_dev m(3, "mo-3/1/0");
	KT_ASSERT_TRUE(m.d != nullptr);
	struct ifl_t *u0 = unit_add(m.d, 0), *uc = unit_add(m.d, PICPEER_UNIT);
	KT_ASSERT_TRUE(u0 != nullptr && uc != nullptr);
	int e = 0;
	struct iff_t *f = family_add(u0, 2, 0, &e), *fc = family_add(uc, 2, 0, &e);
	KT_ASSERT_TRUE(f != nullptr && fc != nullptr);
	auto *was = m.d->ifd_output;
	const uint32_t dflags = m.d->ifd_flags, uflags = u0->ifl_flags;
	m.d->ifd_flags &= ~0xbu;
	u0->ifl_flags &= ~0x3u;
	uc->ifl_flags &= ~0x3u;
	m.d->ifd_output = svctest::capture;
	struct rnh_t *nh = f->iff_nh;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(100), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 108);
	uint8_t b[28];
	m_copydata(svctest::sent[0], 0, 28, b);
	KT_EXPECT_TRUE(bytes_are(b, "010000000000000045"));
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.fwdidx, u0->ifl_index);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x30u, 0u);
	svctest::clear();

	f->iff_mtu = 576;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(1400), 0), 0);
	KT_ASSERT_TRUE(svctest::nsent >= 3);
	for (int i = 0; i < svctest::nsent; i++) {
		m_copydata(svctest::sent[i], 0, 9, b);
		KT_EXPECT_TRUE(bytes_are(b, "010000000000000045"));
		KT_EXPECT_TRUE(svctest::sent[i]->m_pkthdr.len <= 576 + 8);
		KT_EXPECT_EQ(svctest::sent[i]->m_pkthdr.fwdidx, u0->ifl_index);
	}
	svctest::clear();

	KT_ASSERT_EQ(fc->iff_nh->rnh_output(fc->iff_nh, ip4(60), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x30u, 0x30u);
	m_copydata(svctest::sent[0], 0, 8, b);
	KT_EXPECT_TRUE(bytes_are(b, "0000000000000000"));
	svctest::clear();

	u0->ifl_flags |= 0x1;
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(60), 0), ENETDOWN);
	u0->ifl_flags &= ~0x1u;
	m.d->ifd_flags |= 0x2;
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(60), 0), ENETDOWN);
	m.d->ifd_flags &= ~0x2u;
	m.d->ifd_flags |= 0x200;
	const uint64_t oerr = if_counter(m.d, IFC_OERRORS);
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(60), 0), ENOBUFS);
	KT_EXPECT_EQ(if_counter(m.d, IFC_OERRORS), oerr + 1);
	KT_EXPECT_EQ(svctest::nsent, 0);

	m.d->ifd_output = was;
	m.d->ifd_flags = dflags;
	u0->ifl_flags = uflags;
	KT_EXPECT_EQ(family_op(f, IFR_DELETE), 0);
	KT_EXPECT_EQ(family_op(fc, IFR_DELETE), 0);
	struct ifl_config_arg la = { nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(m.d->ifd_iflconfig(m.d, u0, IFR_DELETE, &la), 0);
	KT_EXPECT_EQ(m.d->ifd_iflconfig(m.d, uc, IFR_DELETE, &la), 0);
}

// A PIC-peer unit's header follows attribute 14 of its card's type, in
// the order Ethernet-like (0x8), TDM (0x4), services (0x2), plain; the
// rewrite and the output agree. The family's one next hop; flag byte 5
// refused, next-hop type 3 answered with none. On types 2644-2648 only
// the control unit's packets keep their header. The control unit of a
// card with attribute-0 bit 0x4000 is in picpeer_ifl_table until its
// delete.
KTEST(IfPfeMs, APicPeerUnitsHeaders)
{
	pc_dev pc;
	struct ifd_t *d = pc.d;
	KT_ASSERT_TRUE(d != nullptr);
	struct pic card_pic = {};
	card_pic.pic_type_id = 2600;
	d->ifd_pic = &card_pic;
	struct ifl_t *uc = unit_add(d, PICPEER_UNIT), *u2 = unit_add(d, PICPEER_UNIT + 1);
	KT_ASSERT_TRUE(uc != nullptr && u2 != nullptr);
	KT_EXPECT_TRUE(picpeer_ifl_table[1 * 4 + 2] == uc);
	int e = 0;
	KT_EXPECT_TRUE(family_add(uc, 28, 0, &e) == nullptr);
	KT_EXPECT_EQ(e, EPFNOSUPPORT);
	struct iff_t *fc = family_add(uc, 2, 0, &e), *f2 = family_add(u2, 2, 0, &e);
	KT_ASSERT_TRUE(fc != nullptr && f2 != nullptr);
	struct rnh_t *nh = nullptr, *again = nullptr;
	KT_EXPECT_EQ(nhreq(f2, RNH_UNICAST, 0, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nhreq(f2, RNH_UNICAST, 0, &again), 0);
	KT_EXPECT_TRUE(again == nh);
	KT_EXPECT_EQ(nhreq(f2, RNH_UNICAST, 5, &again), EINVAL);
	KT_EXPECT_EQ(nhreq(f2, 3, 0, &again), 0);
	KT_EXPECT_TRUE(again == nullptr);

	const struct {
		uint8_t attr;
		int len;
		const char *hdr;
	} cases[] = {
		{ 0, 8, "0001000000000000" },
		{ 0x10, 8, "0001000000000000" },
		{ 0x4, 12, "000100000000000000001000" },
		{ 0x8 | 0x4, 14, "0000000000000000000000000800" },
		// the services header of a unit of no services device, its index
		// merged in
		{ 0x2, 8, nullptr },
	};
	auto *was = d->ifd_output;
	const uint32_t dflags = d->ifd_flags, uflags = u2->ifl_flags;
	d->ifd_flags &= ~0xbu;
	u2->ifl_flags &= ~0x3u;
	d->ifd_output = svctest::capture;
	for (const auto &c : cases) {
		KT_ASSERT_EQ(attrib_pic_store(card_pic.pic_type_id, PICPEER_ATTR_HDR, 1, &c.attr), 0);
		uint8_t b[16] = {}, sent[16] = {};
		KT_EXPECT_EQ(rewrite(nh, 2, b, sizeof(b)), c.len);
		if (c.hdr != nullptr)
			KT_EXPECT_TRUE(bytes_are(b, c.hdr));
		else {
			KT_EXPECT_EQ(b[0], 0x40);
			KT_EXPECT_EQ(b[7], (uint8_t)u2->ifl_index);
		}
		KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60), 0), 0);
		KT_ASSERT_EQ(svctest::nsent, 1);
		KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 60 + c.len);
		KT_EXPECT_TRUE(svctest::sent[0]->m_len >= c.len + 20);
		m_copydata(svctest::sent[0], 0, c.len, sent);
		KT_EXPECT_EQ(memcmp(sent, b, (size_t)c.len), 0);
		KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x30u, 0x30u);
		svctest::clear();
		KT_EXPECT_EQ(attrib_pic_delete(card_pic.pic_type_id, PICPEER_ATTR_HDR), 0);
	}
	// Bit 0x1 marks the packets.
	const uint8_t mark = 0x1;
	KT_ASSERT_EQ(attrib_pic_store(card_pic.pic_type_id, PICPEER_ATTR_HDR, 1, &mark), 0);
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x100000u, 0x100000u);
	svctest::clear();
	KT_EXPECT_EQ(attrib_pic_delete(card_pic.pic_type_id, PICPEER_ATTR_HDR), 0);
	// Types 2644-2648: bare packets but for the control unit.
	card_pic.pic_type_id = 2645;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 60);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x400u, 0x400u);
	svctest::clear();
	uc->ifl_flags &= ~0x3u;
	struct rnh_t *cnh = nullptr;
	KT_EXPECT_EQ(nhreq(fc, RNH_UNICAST, 0, &cnh), 0);
	KT_ASSERT_TRUE(cnh != nullptr);
	KT_ASSERT_EQ(cnh->rnh_output(cnh, ip4(60), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 68);
	svctest::clear();

	d->ifd_output = was;
	d->ifd_flags = dflags;
	u2->ifl_flags = uflags;
	KT_EXPECT_EQ(family_op(fc, IFR_DELETE), 0);
	KT_EXPECT_EQ(family_op(f2, IFR_DELETE), 0);
	struct ifl_config_arg la = { nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(d->ifd_iflconfig(d, uc, IFR_DELETE, &la), 0);
	KT_EXPECT_TRUE(picpeer_ifl_table[1 * 4 + 2] == nullptr);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u2, IFR_DELETE, &la), 0);
	d->ifd_pic = nullptr;
}
