// Circuit messages (type 27) on a routing socket, over a unit whose device
// keeps circuits through its map hook (as an ATM media does on a replica):
// adds, changes, reads, walks and clears, the replies with the kernel's
// counter blocks and what the device's producer adds (64-bit arrays and
// policer lists among them), subscribers of bit 18, the ifstate stream,
// and refusals.
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ifmsgtest;

namespace {

struct circuit {
	struct ifvc_t vc;
	bool used;
};
circuit circuits[4];
struct pfestat_info seen_relay;
int cleared;

circuit *find(uint32_t key)
{
	for (circuit &c : circuits)
		if (c.used && c.vc.ifvc_num == key)
			return &c;
	return nullptr;
}

// Adds and changes reach the device through its map hook; the circuit
// record and its ifstate are the device's to make.
int vcmap(struct ifl_t *ifl, uint32_t kind, int32_t *sel, int op, void *)
{
	if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr)
		seen_relay = *static_cast<const struct pfestat_info *>(current_rtcb->rtcb_pfestati);
	circuit *c = find((uint32_t)*sel);
	if (op == IFR_ADD && c == nullptr) {
		for (circuit &q : circuits)
			if (!q.used) {
				c = &q;
				break;
			}
		if (c == nullptr)
			return 0;
		*c = {};
		c->used = true;
		c->vc.ifvc_vcdlci = (uint32_t)*sel;
		c->vc.ifvc_dst = 0xc0000205;
		c->vc.ifvc_flags = (uint16_t)kind;
		ifvc_add(ifl, &c->vc, (uint32_t)*sel);
		(void)if_rts_hooks.ifvc_ifstate_attach(&c->vc);
		ifvc_attached(&c->vc);
	} else if (op == IFR_CHANGE && c != nullptr) {
		c->vc.ifvc_flags = (uint16_t)kind;
		ifvc_changed(&c->vc);
	}
	return 0;
}

int vcconfig(struct ifl_t *, int op, struct ifvc_t *, uint32_t)
{
	if (op == IFR_CLEAR)
		cleared++;
	return 0;
}

// The device's producer: two 64-bit values and a policer of the VC.
void vcstats(struct ifd_t *, struct ifvc_t *vc, void *msg, uint8_t, struct mbuf **chain)
{
	auto *m = static_cast<ifvc_msg_rec *>(msg);
	auto *v = static_cast<idl_u64_ent *>(rts_idl_alloc(2 * sizeof(idl_u64_ent), chain));
	auto *p = static_cast<vpci_policer_rec *>(rts_idl_alloc(sizeof(vpci_policer_rec), chain));
	if (v == nullptr || p == nullptr || !m->attr30.ptr.set(v) || !m->attr37.ptr.set(p))
		return;
	v[0].v = 0x1122334455667788ull;
	v[1].v = vc->ifvc_vcdlci;
	m->attr30.count = 2;
	*p = {};
	p->attr3 = 0xfedcba9876543210ull;
	m->attr37.count = 1;
}

struct unit_fixture {
	struct socket *so = kt_rts_socket();
	struct ifl_t *ifl = nullptr;
	bool make(const char *name)
	{
		memset(circuits, 0, sizeof(circuits));
		if (send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, name)) != 0)
			return false;
		ifl = ifl_get_by_index(add_unit(so, name, 0));
		if (ifl == nullptr)
			return false;
		struct ifd_t *d = ifl->ifl_dev;
		d->ifd_media_opts |= IFD_MEDIA_OPT_VC_STATS;
		d->ifd_vcmap = vcmap;
		d->ifd_vcconfig = vcconfig;
		d->ifd_vcstats = vcstats;
		return true;
	}
	~unit_fixture() { soclose(so); }
};

int request(struct socket *so, uint8_t op, const char *dev, uint32_t unit, uint32_t key, uint16_t flags = 0,
    uint8_t query = 1, int32_t namelen = -1, uint32_t ifl_index = 0)
{
	auto *m = new_rec<ifvc_msg_rec>(RTS_TYPE_IFVC, op, RTS_IFVC_VERSION);
	if (dev != nullptr)
		set_name(&m->ifd_name, dev, namelen);
	m->ifl_unit = unit;
	m->ifl_index.value = ifl_index;
	m->vpci = key;
	m->circuit_flags = flags;
	m->query_mode = query;
	m->relay_id = 0x55;
	m->cflags = 0x2;
	return ktidl::send(so, RTS_TYPE_IFVC, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	ifvc_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[4096];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_IFVC);
		m = static_cast<ifvc_msg_rec *>(v);
		return chain != nullptr;
	}
};

constexpr uint32_t KEY_A = 5u << 16 | 32, KEY_B = 5u << 16 | 40;

} // namespace

KTEST(IfvcMsg, DaemonCircuitsOfAUnit)
{
	setup();
	unit_fixture u;
	KT_ASSERT_TRUE(u.make("ge-0/1/0"));
	struct socket *so = u.so, *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_IFVC), 0);

	// The add is told to the subscriber with the circuit's fields and what
	// the device adds; a notification carries no counter lists.
	KT_ASSERT_EQ(request(so, IFR_ADD, "ge-0/1/0", 0, KEY_A, 0x0010), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(seen_relay.cflags, 0x2);
	KT_EXPECT_EQ(seen_relay.relay_id, 0x55);
	KT_EXPECT_EQ(seen_relay.type, RTS_TYPE_IFVC);
	KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(sub));
		KT_EXPECT_EQ(a.m->hdr.op, IFR_ADD);
		KT_EXPECT_EQ(a.m->hdr.version, RTS_IFVC_VERSION);
		KT_EXPECT_EQ(a.m->ifd_index, u.ifl->ifl_dev->ifd_index);
		KT_EXPECT_EQ(a.m->ifl_index.value, u.ifl->ifl_index);
		KT_EXPECT_EQ(a.m->vpci, KEY_A);
		KT_EXPECT_EQ(a.m->ip_dst, 0xc0000205u);
		KT_EXPECT_EQ(a.m->circuit_flags, 0x0010);
		KT_EXPECT_EQ(a.m->query_mode, 1);
		KT_EXPECT_EQ(a.m->traffic_stats.count, 0u);
		KT_EXPECT_EQ(a.m->baseline_stats.count, 0u);
		KT_ASSERT_EQ(a.m->attr30.count, 2u);
		KT_EXPECT_EQ((uint64_t)a.m->attr30.ptr.get()[0].v, 0x1122334455667788ull);   // copied: the entries are 4-aligned
		KT_EXPECT_EQ((uint64_t)a.m->attr30.ptr.get()[1].v, (uint64_t)KEY_A);
		KT_ASSERT_EQ(a.m->attr37.count, 1u);
		KT_EXPECT_EQ((uint64_t)a.m->attr37.ptr.get()->attr3, 0xfedcba9876543210ull);
		KT_EXPECT_STREQ((const char *)a.m->ifd_name.ptr.get(), "ge-0/1/0");
	}
	// A full get adds the kernel's current counters and their baseline.
	auto *cur = static_cast<ifvcstats_rec *>(find(KEY_A)->vc.ifvc_stats[0]);
	KT_ASSERT_TRUE(cur != nullptr);
	cur->input_packets = 70;
	cur->output_bytes = 1ull << 40;
	cur->counter_flags = 5;
	KT_ASSERT_EQ(request(so, IFR_GET, "ge-0/1/0", 0, KEY_A, 0, 0), 0);
	{
		reply g;
		KT_ASSERT_TRUE(g.take(so));
		KT_EXPECT_EQ(g.m->hdr.op, IFR_GET);
		KT_EXPECT_EQ(g.m->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(g.m->query_mode, 0);
		KT_ASSERT_EQ(g.m->traffic_stats.count, 1u);
		KT_EXPECT_EQ((uint64_t)g.m->traffic_stats.ptr.get()->input_packets, 70u);
		KT_EXPECT_EQ((uint64_t)g.m->traffic_stats.ptr.get()->output_bytes, 1ull << 40);
		KT_EXPECT_EQ((uint64_t)g.m->traffic_stats.ptr.get()->counter_flags, 5u);
		KT_ASSERT_EQ(g.m->baseline_stats.count, 1u);
		KT_EXPECT_EQ((uint64_t)g.m->baseline_stats.ptr.get()->input_packets, 0u);
	}
	// A clear copies the current block over the baseline, silently.
	KT_ASSERT_EQ(request(so, IFR_CLEAR, "ge-0/1/0", 0, KEY_A), 0);
	KT_EXPECT_EQ(cleared, 1);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ((uint64_t)static_cast<ifvcstats_rec *>(find(KEY_A)->vc.ifvc_stats[1])->input_packets, 70u);

	// A second circuit; the walk from "none" and from a key, by unit index.
	KT_ASSERT_EQ(request(so, IFR_ADD, "ge-0/1/0", 0, KEY_B), 0);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(sub));
		KT_EXPECT_EQ(a.m->vpci, KEY_B);
	}
	KT_ASSERT_EQ(request(so, IFR_GETNEXT, nullptr, 0, 0xFFFFFFFFu, 0, 1, -1, u.ifl->ifl_index), 0);
	{
		reply n;
		KT_ASSERT_TRUE(n.take(so));
		KT_EXPECT_EQ(n.m->hdr.op, IFR_GETNEXT);
		KT_EXPECT_EQ(n.m->vpci, KEY_A);
	}
	KT_ASSERT_EQ(request(so, IFR_GETNEXT, "ge-0/1/0", 0, KEY_A), 0);
	{
		reply n;
		KT_ASSERT_TRUE(n.take(so));
		KT_EXPECT_EQ(n.m->vpci, KEY_B);
	}
	KT_EXPECT_EQ(request(so, IFR_GETNEXT, "ge-0/1/0", 0, KEY_B), ENOENT);
	// A change is told with the new flags and a counted flap (a new
	// circuit counts as down until a change says it is up).
	KT_ASSERT_EQ(request(so, IFR_CHANGE, "ge-0/1/0", 0, KEY_B, 0x0010), 0);
	{
		reply c;
		KT_ASSERT_TRUE(c.take(sub));
		KT_EXPECT_EQ(c.m->hdr.op, IFR_CHANGE);
		KT_EXPECT_EQ(c.m->vpci, KEY_B);
		KT_EXPECT_EQ(c.m->circuit_flags, 0x0010);
		KT_EXPECT_EQ((uint64_t)c.m->attr21, 1u);
	}
	// The media's delete is told by the key fields alone.
	circuit *b = find(KEY_B);
	ifvc_detaching(&b->vc);
	ifvc_remove(&b->vc);
	b->used = false;
	{
		reply d;
		KT_ASSERT_TRUE(d.take(sub));
		KT_EXPECT_EQ(d.m->hdr.op, IFR_DELETE);
		KT_EXPECT_EQ(d.m->vpci, KEY_B);
		KT_EXPECT_EQ(d.m->ifl_index.value, u.ifl->ifl_index);
		KT_EXPECT_EQ(d.m->ip_dst, 0xc0000205u);
		KT_EXPECT_EQ(d.m->query_mode, 1);
		KT_EXPECT_EQ(d.m->ifd_index, 0);
		KT_EXPECT_EQ(d.m->ifd_name.len, 0u);
	}
	KT_EXPECT_EQ(request(so, IFR_GET, "ge-0/1/0", 0, KEY_B), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	circuit *a = find(KEY_A);
	ifvc_detaching(&a->vc);
	ifvc_remove(&a->vc);
	ifvc_free_stats(&a->vc);
	a->used = false;
	soclose(sub);
}

KTEST(IfvcMsg, Refusals)
{
	setup();
	unit_fixture u;
	KT_ASSERT_TRUE(u.make("ge-0/1/1"));
	KT_ASSERT_EQ(send(u.so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "ge-0/2/7")), 0);
	KT_ASSERT_NE(add_unit(u.so, "ge-0/2/7", 0), 0u);
	KT_ASSERT_EQ(request(u.so, IFR_ADD, "ge-0/1/1", 0, KEY_A), 0);
	struct {
		uint8_t op;
		const char *dev;
		uint32_t unit, key;
		int32_t namelen;
		int want;
	} cases[] = {
		{ IFR_DELETE, "ge-0/1/1", 0, KEY_A, -1, EOPNOTSUPP },   // circuits are deleted by their media
		{ 7, "ge-0/1/1", 0, KEY_A, -1, EOPNOTSUPP },
		{ 8, "ge-0/1/1", 0, KEY_A, -1, EOPNOTSUPP },            // no add-and-get
		{ 9, "ge-0/1/1", 0, KEY_A, -1, EOPNOTSUPP },
		{ IFR_GET, "ge-0/1/1", 0, 0xFFFFFFFFu, -1, ENOENT },    // get and clear need a key
		{ IFR_CLEAR, "ge-0/1/1", 0, 0xFFFFFFFFu, -1, ENOENT },
		{ IFR_GET, "ge-0/1/1", 0, KEY_B, -1, ENOENT },
		{ IFR_GET, "ge-0/1/1", 3, KEY_A, -1, ENOENT },           // no such unit
		{ IFR_GET, "at-9/9/9", 0, KEY_A, -1, ENOENT },
		{ IFR_GET, "ge-0/1/1", 0, KEY_A, 8, EINVAL },            // a name without its zero
		{ IFR_GET, "ge-0/2/7", 0, KEY_A, -1, ENOENT },           // a device without circuits
		{ IFR_ADD, "ge-0/2/7", 0, KEY_A, -1, 0 },                // ... takes adds and changes as done
	};
	for (const auto &c : cases) {
		int got = request(u.so, c.op, c.dev, c.unit, c.key, 0, 1, c.namelen);
		KT_EXPECT_EQ(got, c.want);
		if (got != c.want)
			printf("op %d dev %s key %#x\n", c.op, c.dev, c.key);
		KT_EXPECT_EQ(kt_rts_records(u.so), 0);
		KT_EXPECT_EQ(sotortcb(u.so)->rtcb_pfestati, nullptr);
	}
	circuit *a = find(KEY_A);
	ifvc_detaching(&a->vc);
	ifvc_remove(&a->vc);
	ifvc_free_stats(&a->vc);
}

// A reader of the ifstate stream taking circuits gets each add, change and
// delete as the circuit message, in order after its unit; a reader of
// devices, units, families and addresses gets none of them.
KTEST(IfvcMsg, StreamCarriesTheCircuitsOfAUnit)
{
	setup();
	unit_fixture u;
	KT_ASSERT_TRUE(u.make("ge-0/1/2"));
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_IFVC), 0);
	struct socket *others = stream_socket();
	KT_ASSERT_EQ(request(u.so, IFR_ADD, "ge-0/1/2", 0, KEY_A, 0x0004), 0);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(reader));
		KT_EXPECT_EQ(a.m->hdr.op, IFR_ADD);
		KT_EXPECT_EQ(a.m->vpci, KEY_A);
		KT_EXPECT_EQ(a.m->circuit_flags, 0x0004);
		KT_EXPECT_EQ(a.m->ifl_index.value, u.ifl->ifl_index);
		KT_EXPECT_EQ(a.m->attr30.count, 2u);
	}
	KT_ASSERT_EQ(request(u.so, IFR_CHANGE, "ge-0/1/2", 0, KEY_A, 0x0006), 0);
	{
		reply c;
		KT_ASSERT_TRUE(c.take(reader));
		KT_EXPECT_EQ(c.m->hdr.op, IFR_CHANGE);
		KT_EXPECT_EQ(c.m->circuit_flags, 0x0006);
	}
	circuit *a = find(KEY_A);
	ifvc_detaching(&a->vc);
	ifvc_remove(&a->vc);
	{
		reply d;
		KT_ASSERT_TRUE(d.take(reader));
		KT_EXPECT_EQ(d.m->hdr.op, IFR_DELETE);
		KT_EXPECT_EQ(d.m->vpci, KEY_A);
		KT_EXPECT_EQ(d.m->ifl_index.value, u.ifl->ifl_index);
		KT_EXPECT_EQ(d.m->ip_dst, 0xc0000205u);
	}
	KT_EXPECT_EQ(kt_rts_records(reader), 0);
	msg m;
	while (recv(others, &m)) {
		KT_EXPECT_NE(m.type, RTS_TYPE_IFVC);
		m_freem(m.chain);
		m.chain = nullptr;
	}
	ifvc_free_stats(&a->vc);
	soclose(reader);
	soclose(others);
}
