// ATM virtual path messages (type 46) on a routing socket, over a device
// whose path hook keeps a small table: adds, changes, deletes, reads,
// walks and clears, the replies with the counters the device fills, the
// relay record the device sees, the subscribers of bit 22, and refusals.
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

struct path {
	struct ifvp_t vp;
	bool used;
	uint16_t flags;
	uint32_t sustain;
	bool shaped;
};
path paths[4];
struct pfestat_info seen_relay;

path *find(uint32_t vpi)
{
	for (path &p : paths)
		if (p.used && p.vp.ifvp_num == vpi)
			return &p;
	return nullptr;
}

// The device's path hook: a table of four paths.
int vpconfig(struct ifd_t *ifd, struct ifvp_t **out, void *arg, int op, int32_t sel, int *, int *)
{
	auto *a = static_cast<const struct ifvp_msg_args *>(arg);
	if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr)
		seen_relay = *static_cast<const struct pfestat_info *>(current_rtcb->rtcb_pfestati);
	path *p = find((uint32_t)sel);
	switch (op) {
	case IFR_ADD:
		if (p != nullptr)
			return 0;
		for (path &q : paths)
			if (!q.used) {
				p = &q;
				break;
			}
		if (p == nullptr)
			return 0;
		*p = {};
		p->used = true;
		p->vp.ifvp_num = (uint32_t)sel;
		p->vp.ifd = ifd;
		[[fallthrough]];
	case IFR_CHANGE:
		if (p == nullptr)
			return 0;
		p->flags = (uint16_t)(a->vp_flags | 0x0001);
		p->shaped = a->shape != nullptr;
		p->sustain = p->shaped ? static_cast<const vpci_shape_1_rec *>(a->shape)->sustain : 0;
		// The media records its paths in the ifstate chain as well.
		if (op == IFR_ADD) {
			ifvp_attached(&p->vp);
			(void)if_rts_hooks.ifvp_ifstate_attach(&p->vp);
		} else
			ifvp_changed(&p->vp);
		break;
	case IFR_DELETE:
		if (p != nullptr) {
			ifvp_detaching(&p->vp);
			if (p->vp.ifvp_ifstate != nullptr)
				if_rts_hooks.ifvp_ifstate_detach(&p->vp);
			p->used = false;
		}
		return 0;
	case IFR_GETNEXT:
		p = nullptr;
		for (path &q : paths)
			if (q.used && q.vp.ifvp_num > (uint32_t)sel && (p == nullptr || q.vp.ifvp_num < p->vp.ifvp_num))
				p = &q;
		break;
	default:
		break;
	}
	*out = p != nullptr ? &p->vp : nullptr;
	return 0;
}

void vpstats(struct ifd_t *, struct ifvp_t *vp, void *msg, uint16_t selector)
{
	auto *m = static_cast<ifvp_msg_rec *>(msg);
	path *p = find(vp->ifvp_num);
	if (p == nullptr)
		return;
	m->vp_flags = p->flags;
	if (p->shaped) {
		m->shape_len = 24;
		m->shape.sustain = p->sustain;
	}
	if (selector == 0) {
		m->traffic_stats_len = 44;
		m->traffic_stats.input_packets = 7;
		m->traffic_stats.counter_flags = 5;
	}
}

struct ifd_t *make_device(const char *name, bool with_paths)
{
	struct ifd_t *d = iftest::new_ifd(name);
	if (with_paths) {
		d->ifd_media_opts = 0x02;
		d->ifd_vpconfig = vpconfig;
		d->ifd_vpstats = vpstats;
	}
	KT_EXPECT_EQ(ifd_attach(d), 0);
	return d;
}

int request(struct socket *so, uint8_t op, const char *dev, uint16_t vpi, uint16_t flags = 0, uint32_t sustain = 0,
    uint8_t query = 1, int32_t namelen = -1)
{
	auto *m = new_rec<ifvp_msg_rec>(RTS_TYPE_IFVP, op, RTS_IFVP_VERSION);
	if (dev != nullptr)
		set_name(&m->ifd_name, dev, namelen);
	m->vpi = vpi;
	m->vp_flags = flags;
	m->query_mode = query;
	m->relay_id = 0x77;
	m->cflags = 0x2;
	if (sustain != 0) {
		m->shape_len = 24;
		m->shape.sustain = sustain;
	}
	return ktidl::send(so, RTS_TYPE_IFVP, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	ifvp_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[2048];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_IFVP);
		m = static_cast<ifvp_msg_rec *>(v);
		return chain != nullptr;
	}
	bool named(const char *n) const
	{
		return m->ifd_name.ptr.get() != nullptr && strcmp((const char *)m->ifd_name.ptr.get(), n) == 0;
	}
};

} // namespace

KTEST(IfvpMsg, DaemonPathsOfADevice)
{
	setup();
	memset(paths, 0, sizeof(paths));
	struct ifd_t *atm = make_device("at-0/0/0", true);
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_IFVP), 0);

	// An add is silent to its writer and told to the subscriber with the
	// path's flags and shaping; the device saw the request's relay record.
	KT_ASSERT_EQ(request(so, IFR_ADD, "at-0/0/0", 5, 0x0004, 1000), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(seen_relay.cflags, 0x2);
	KT_EXPECT_EQ(seen_relay.relay_id, 0x77);
	KT_EXPECT_EQ(seen_relay.type, RTS_TYPE_IFVP);
	KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(sub));
		KT_EXPECT_EQ(a.m->hdr.op, IFR_ADD);
		KT_EXPECT_EQ(a.m->hdr.version, RTS_IFVP_VERSION);
		KT_EXPECT_EQ(a.m->ifd_index, atm->ifd_index);
		KT_EXPECT_EQ(a.m->vpi, 5);
		KT_EXPECT_EQ(a.m->vp_flags, 0x0005);
		KT_EXPECT_EQ(a.m->query_mode, 1);
		KT_EXPECT_EQ(a.m->shape_len, 24);
		KT_EXPECT_EQ(a.m->shape.sustain, 1000u);
		KT_EXPECT_EQ(a.m->traffic_stats_len, 0);
		KT_EXPECT_TRUE(a.named("at-0/0/0"));
	}
	// A full get carries the device's counters; the reply repeats the mode.
	KT_ASSERT_EQ(request(so, IFR_GET, "at-0/0/0", 5, 0, 0, 0), 0);
	{
		reply g;
		KT_ASSERT_TRUE(g.take(so));
		KT_EXPECT_EQ(g.m->hdr.op, IFR_GET);
		KT_EXPECT_EQ(g.m->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(g.m->query_mode, 0);
		KT_EXPECT_EQ(g.m->traffic_stats_len, 44);
		KT_EXPECT_EQ((uint64_t)g.m->traffic_stats.input_packets, 7u);
		KT_EXPECT_EQ(g.m->traffic_stats.counter_flags, 5u);
	}
	// A second path, the walk, the change and the delete.
	KT_ASSERT_EQ(request(so, IFR_ADD, "at-0/0/0", 9, 0x0002 | 0x0000, 0), EINVAL);   // OAM mode, no settings
	KT_ASSERT_EQ(request(so, IFR_ADD, "at-0/0/0", 9), 0);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(sub));
		KT_EXPECT_EQ(a.m->vpi, 9);
	}
	KT_ASSERT_EQ(request(so, IFR_GETNEXT, "at-0/0/0", 5), 0);
	{
		reply n;
		KT_ASSERT_TRUE(n.take(so));
		KT_EXPECT_EQ(n.m->hdr.op, IFR_GETNEXT);
		KT_EXPECT_EQ(n.m->vpi, 9);
	}
	KT_EXPECT_EQ(request(so, IFR_GETNEXT, "at-0/0/0", 9), ENOENT);
	KT_ASSERT_EQ(request(so, IFR_CHANGE, "at-0/0/0", 5), 0);
	{
		reply c;
		KT_ASSERT_TRUE(c.take(sub));
		KT_EXPECT_EQ(c.m->hdr.op, IFR_CHANGE);
		KT_EXPECT_EQ(c.m->vp_flags, 0x0001);
		KT_EXPECT_EQ(c.m->shape_len, 0);
	}
	KT_ASSERT_EQ(request(so, IFR_CLEAR, "at-0/0/0", 5), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_ASSERT_EQ(request(so, IFR_DELETE, "at-0/0/0", 9), 0);
	{
		// A delete names the device and the path alone.
		reply d;
		KT_ASSERT_TRUE(d.take(sub));
		KT_EXPECT_EQ(d.m->hdr.op, IFR_DELETE);
		KT_EXPECT_EQ(d.m->vpi, 9);
		KT_EXPECT_EQ(d.m->ifd_index, atm->ifd_index);
		KT_EXPECT_EQ(d.m->ifd_name.len, 0u);
	}
	KT_EXPECT_EQ(request(so, IFR_GET, "at-0/0/0", 9), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	soclose(so);
	soclose(sub);
}

KTEST(IfvpMsg, Refusals)
{
	setup();
	memset(paths, 0, sizeof(paths));
	make_device("at-0/0/1", true);
	make_device("ge-0/0/7", false);
	struct socket *so = kt_rts_socket();
	struct {
		uint8_t op;
		const char *dev;
		uint16_t flags;
		uint32_t sustain;
		int32_t namelen;
		int want;
	} cases[] = {
		{ 7, "at-0/0/1", 0, 0, -1, EOPNOTSUPP },
		{ 8, "at-0/0/1", 0, 0, -1, EOPNOTSUPP },
		{ IFR_ADD, "at-0/0/1", 0x0012, 0, -1, EINVAL },        // both OAM modes
		{ IFR_ADD, "at-0/0/1", 0x0004, 0, -1, EINVAL },        // shaped without shaping
		{ IFR_CHANGE, "at-0/0/1", 0x0010, 0, -1, EINVAL },     // an OAM mode without its settings
		{ IFR_ADD, "at-0/0/1", 0, 0, 8, EINVAL },              // a name without its zero
		{ IFR_ADD, nullptr, 0, 0, -1, EINVAL },                // no device at all
		{ IFR_GET, "at-9/9/9", 0, 0, -1, ENOENT },
		{ IFR_ADD, "ge-0/0/7", 0, 0, -1, EINVAL },             // a device without paths
		{ IFR_GET, "at-0/0/1", 0, 0, -1, ENOENT },
	};
	for (const auto &c : cases) {
		int got = request(so, c.op, c.dev, 3, c.flags, c.sustain, 1, c.namelen);
		KT_EXPECT_EQ(got, c.want);
		if (got != c.want)
			printf("op %d flags %#x\n", c.op, c.flags);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	}
	soclose(so);
}

// A reader of the ifstate stream that takes paths gets each add, change and
// delete as the path message: an add or change with the device's name and
// what the device fills, a delete naming the path and its device alone. A
// reader of devices, units, families and addresses gets none of them.
KTEST(IfvpMsg, StreamCarriesThePathsOfADevice)
{
	setup();
	memset(paths, 0, sizeof(paths));
	struct ifd_t *atm = make_device("at-0/0/2", true);
	struct socket *w = kt_rts_socket(), *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 22), 0);
	struct socket *others = stream_socket();
	KT_ASSERT_EQ(request(w, IFR_ADD, "at-0/0/2", 5, 0x0004, 1000), 0);
	{
		reply a;
		KT_ASSERT_TRUE(a.take(reader));
		KT_EXPECT_EQ(a.m->hdr.op, IFR_ADD);
		KT_EXPECT_EQ(a.m->vpi, 5);
		KT_EXPECT_EQ(a.m->ifd_index, atm->ifd_index);
		KT_EXPECT_TRUE(a.named("at-0/0/2"));
		KT_EXPECT_EQ(a.m->vp_flags, 0x0005);
		KT_EXPECT_EQ(a.m->shape.sustain, 1000u);
	}
	KT_ASSERT_EQ(request(w, IFR_CHANGE, "at-0/0/2", 5), 0);
	{
		reply c;
		KT_ASSERT_TRUE(c.take(reader));
		KT_EXPECT_EQ(c.m->hdr.op, IFR_CHANGE);
		KT_EXPECT_EQ(c.m->vpi, 5);
		KT_EXPECT_EQ(c.m->shape_len, 0);
	}
	KT_ASSERT_EQ(request(w, IFR_DELETE, "at-0/0/2", 5), 0);
	{
		reply d;
		KT_ASSERT_TRUE(d.take(reader));
		KT_EXPECT_EQ(d.m->hdr.op, IFR_DELETE);
		KT_EXPECT_EQ(d.m->vpi, 5);
		KT_EXPECT_EQ(d.m->ifd_index, atm->ifd_index);
		KT_EXPECT_EQ(d.m->ifd_name.len, 0u);
	}
	KT_EXPECT_EQ(kt_rts_records(reader), 0);
	KT_EXPECT_EQ(kt_rts_records(others), 0);
	soclose(w);
	soclose(reader);
	soclose(others);
}
