// Packet labels: a label tag on every packet header while a policy labels
// packets, made with the header, copied by the policies with the packet and
// released with it; the capture device's writes labelled from the
// descriptor.
#include "tests/sys/security/kt_mac_pktlabel.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/vm/uma_int.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_bpf.h"

namespace {

using namespace ktpktlabel;

struct label *label_tag_of(struct mbuf *m)
{
	struct m_tag *t = m_tag_locate(m, 0, MTAG_MAC_LABEL, nullptr);
	return t != nullptr && t->m_tag_len == sizeof(struct label) ? (struct label *)(t + 1) : nullptr;
}

struct mbuf *packet(int how, bool cluster, int len = 100)
{
	struct mbuf *m = cluster ? m_getcl(how, MT_DATA, M_PKTHDR) : m_gethdr(how, MT_DATA);
	if (m == nullptr)
		return nullptr;
	static const uint8_t b[2048] = {};
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, len, b);
	return m;
}

uma_zone_t zone_named(const char *name)
{
	static uma_zone_t found;
	static const char *want;
	found = nullptr;
	want = name;
	zone_foreach([](uma_zone_t z) {
		if (strcmp(z->uz_name, want) == 0)
			found = z;
	});
	return found;
}

} // namespace

KTEST(mac_packets, headers_carry_a_label_tag_only_while_a_policy_labels_packets)
{
	// The built-in policies label no packets.
	KT_EXPECT_EQ(mac_labelmbufs, 0);
	struct mbuf *m = packet(M_WAITOK, false);
	KT_EXPECT_TRUE(m_tag_first(m) == nullptr);
	KT_EXPECT_TRUE(mac_mbuf_to_label(m) == nullptr);
	m_freem(m);
	KT_EXPECT_TRUE(mac_mbuf_to_label(nullptr) == nullptr);

	{
		loaded p;
		KT_EXPECT_EQ(mac_labelmbufs, 1);
		const struct {
			const char *what;
			int how;
			bool cluster;
		} cases[] = {
		    {"header, waiting", M_WAITOK, false},
		    {"header, not waiting", M_NOWAIT, false},
		    {"header with a cluster", M_NOWAIT, true},
		};
		for (const auto &c : cases) {
			const int before = made;
			m = packet(c.how, c.cluster);
			KT_ASSERT_TRUE(m != nullptr);
			struct label *l = label_tag_of(m);
			if (l == nullptr || !marked(l) || serial(l) != before + 1 || mac_mbuf_to_label(m) != l)
				ktest_fail(__FILE__, __LINE__, "%s: no label of its own", c.what);
			KT_EXPECT_TRUE((m_tag_first(m)->m_tag_id & MTAG_PERSISTENT) != 0);
			// A tag of the label's type too short for a label is none.
			struct m_tag *shorty = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_MAC_LABEL, 8, M_WAITOK);
			memset(shorty + 1, 0xee, 8);
			m_tag_prepend(m, shorty);
			KT_EXPECT_TRUE(mac_mbuf_to_label(m) == l);
			struct mbuf *n = m_dup(m, M_WAITOK);
			KT_ASSERT_TRUE(n != nullptr);
			struct m_tag *sc = m_tag_locate(n, MTAG_ABI_COMPAT, MTAG_MAC_LABEL, nullptr);
			KT_EXPECT_TRUE(sc != nullptr && sc->m_tag_len == 8 && *(uint8_t *)(sc + 1) == 0xee);
			KT_EXPECT_EQ(serial(mac_mbuf_to_label(n)), serial(l));
			m_freem(n);
			// A label survives the removal of the packet's passing tags.
			m_tag_delete_nonpersistent(m);
			KT_EXPECT_TRUE(mac_mbuf_to_label(m) == l);
			m_freem(m);
			KT_EXPECT_EQ(alive, 0);
		}
		// A plain mbuf has no header, so no label.
		const int before = made;
		m = m_get(M_WAITOK, MT_DATA);
		m_free(m);
		KT_EXPECT_EQ(made, before);
	}
	KT_EXPECT_EQ(mac_labelmbufs, 0);
	m = packet(M_WAITOK, false);
	KT_EXPECT_TRUE(m_tag_first(m) == nullptr);
	m_freem(m);
}

KTEST(mac_packets, copies_and_duplicates_carry_the_label_and_each_copy_is_released_once)
{
	loaded p;
	struct mbuf *m = packet(M_WAITOK, true, 1500);
	KT_ASSERT_TRUE(m != nullptr);
	// A tag of another kind rides along as bytes.
	struct m_tag *other = m_tag_alloc(MTAG_ABI_COMPAT, 5, 4, M_WAITOK);
	memcpy(other + 1, "abcd", 4);
	m_tag_prepend(m, other);
	const long s = serial(mac_mbuf_to_label(m));

	const struct {
		const char *what;
		struct mbuf *(*copy)(struct mbuf *);
	} cases[] = {
	    {"m_dup", [](struct mbuf *o) { return m_dup(o, M_NOWAIT); }},
	    {"m_copypacket", [](struct mbuf *o) { return m_copypacket(o, M_NOWAIT); }},
	    {"m_copym of the whole", [](struct mbuf *o) { return m_copym(o, 0, M_COPYALL, M_NOWAIT); }},
	};
	for (const auto &c : cases) {
		const int copies = copied;
		struct mbuf *n = c.copy(m);
		KT_ASSERT_TRUE(n != nullptr);
		struct label *l = mac_mbuf_to_label(n);
		if (l == nullptr || l == mac_mbuf_to_label(m) || serial(l) != s || copied != copies + 1)
			ktest_fail(__FILE__, __LINE__, "%s: the copy lacks the source's label", c.what);
		struct m_tag *t = m_tag_locate(n, MTAG_ABI_COMPAT, 5, nullptr);
		KT_EXPECT_TRUE(t != nullptr && memcmp(t + 1, "abcd", 4) == 0);
		KT_EXPECT_EQ(alive, 2);
		m_freem(n);
		KT_EXPECT_EQ(alive, 1);
	}

	// Moving the header in front keeps the same label.
	struct label *l = mac_mbuf_to_label(m);
	m = m_prepend(m, (int)MHLEN, M_NOWAIT);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_TRUE(mac_mbuf_to_label(m) == l);
	KT_EXPECT_EQ(alive, 1);
	m_freem(m);
	KT_EXPECT_EQ(alive, 0);
}

KTEST(mac_packets, a_refused_label_fails_the_allocation_or_the_copy_and_leaks_nothing)
{
	loaded p;
	struct mbuf *m = packet(M_WAITOK, false);
	KT_ASSERT_TRUE(m != nullptr);
	uma_zone_t zm = zone_named("mbuf"), zp = zone_named("mbuf_packet");
	KT_ASSERT_TRUE(zm != nullptr && zp != nullptr);
	const uint64_t tags = malloc_type_inuse(M_PACKET_TAGS);
	const int mbufs = uma_zone_get_cur(zm), packs = uma_zone_get_cur(zp);
	refuse_init = EDOM;
	KT_EXPECT_TRUE(m_gethdr(M_NOWAIT, MT_DATA) == nullptr);
	KT_EXPECT_TRUE(m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR) == nullptr);
	// The copy of the label tag fails, so does the packet's.
	KT_EXPECT_TRUE(m_dup(m, M_NOWAIT) == nullptr);
	struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(n != nullptr);
	n->m_flags |= M_PKTHDR;
	n->m_pkthdr.tags = nullptr;
	KT_EXPECT_EQ(m_dup_pkthdr(n, m, M_NOWAIT), 0);
	KT_EXPECT_TRUE(m_tag_first(n) == nullptr);
	m_freem(n);
	refuse_init = 0;
	KT_EXPECT_EQ(uma_zone_get_cur(zm), mbufs);
	KT_EXPECT_EQ(uma_zone_get_cur(zp), packs);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), tags);
	KT_EXPECT_EQ(alive, 1);
	m_freem(m);
	KT_EXPECT_EQ(alive, 0);
}

namespace {

struct {
	struct label *dlabel;     // what the descriptor was made with
	struct label *seen_dlabel, *seen_mlabel;
	struct mbuf *seen_m;
	bool seen_marked;
	int labelled;
	long out_serial;          // the label of the frame handed to the device
	int outputs;
} bw;

void bw_create_bpfdesc(struct ucred *, struct bpfdesc *, struct label *l)
{
	l->slots[slot].num = 77;
	bw.dlabel = l;
}
void bw_from_bpfdesc(struct bpfdesc *, struct label *dl, struct mbuf *m, struct label *ml)
{
	bw.labelled++;
	bw.seen_dlabel = dl;
	bw.seen_mlabel = ml;
	bw.seen_m = m;
	bw.seen_marked = marked(ml);
	if (ml != nullptr && marked(ml))
		ml->slots[slot].num = MARK | dl->slots[slot].num;
}
int bw_rawoutput(struct ifd_t *, struct mbuf *m)
{
	bw.outputs++;
	bw.out_serial = serial(mac_mbuf_to_label(m));
	m_freem(m);
	return 0;
}

struct mac_policy_ops bw_ops;
struct mac_policy_conf bw_quiet_conf = {"bq", "capture labeller", &bw_ops, MAC_POLICY_UNLOADOK, &slot, 0, {}};

} // namespace

// A frame written to a capture device is labelled from the descriptor, under
// its lock, before the device sends it; without packet labels the policies
// are still told, with no packet label.
KTEST(mac_packets, a_capture_write_labels_its_frame_from_the_descriptor)
{
	struct ifd_t *d = iftest::new_ifd("xe-0/0/29");
	d->ifd_media.ifm_kind = 3;
	d->ifd_media.ifm_type = 70;   // link type 178: a 14-byte link header
	d->ifd_media.ifm_hdrlen = 14;
	d->ifd_media.ifm_mtu = 1500;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	d->ifd_rawoutput = bw_rawoutput;
	fill(&bw_ops);
	bw_ops.create_bpfdesc = bw_create_bpfdesc;
	bw_ops.create_mbuf_from_bpfdesc = bw_from_bpfdesc;
	ktbpf::ubuf frame(60);
	uint8_t bytes[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	frame.put(bytes, sizeof(bytes));

	for (bool labelling : {true, false}) {
		bw = {};
		if (labelling) {
			loaded p(&bw_ops);
			int fd;
			KT_ASSERT_EQ(ktbpf::bpf_open("/dev/bpf7", &fd), 0);
			KT_ASSERT_EQ(ktbpf::set_if(fd, "xe-0/0/29"), 0);
			KT_EXPECT_EQ(kt_sc(SYS_write, {(register_t)fd, (register_t)frame.a, 60}), 0);
			KT_EXPECT_EQ(bw.labelled, 1);
			KT_EXPECT_TRUE(bw.dlabel != nullptr && bw.seen_dlabel == bw.dlabel);
			KT_EXPECT_TRUE(bw.seen_mlabel != nullptr && bw.seen_marked);
			KT_EXPECT_EQ(bw.outputs, 1);
			KT_EXPECT_EQ(bw.out_serial, 77);
			// A write the filter refuses is never labelled.
			const struct bpf_insn drop[] = {{BPF_RET | BPF_K, 0, 0, 0}};
			ktbpf::ubuf prog(8);
			prog.put(drop, sizeof(drop));
			struct bpf_program32 pr = {1, prog.a};
			KT_EXPECT_EQ(ktbpf::ioc(fd, BIOCSETWF, &pr, sizeof(pr)), 0);
			KT_EXPECT_EQ(kt_sc(SYS_write, {(register_t)fd, (register_t)frame.a, 60}), EPERM);
			KT_EXPECT_EQ(bw.labelled, 1);
			ktbpf::bpf_close(fd);
			KT_EXPECT_EQ(alive, 0);
		} else {
			owner = curthread;
			KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &bw_quiet_conf), 0);
			KT_EXPECT_EQ(mac_labelmbufs, 0);
			int fd;
			KT_ASSERT_EQ(ktbpf::bpf_open("/dev/bpf7", &fd), 0);
			KT_ASSERT_EQ(ktbpf::set_if(fd, "xe-0/0/29"), 0);
			KT_EXPECT_EQ(kt_sc(SYS_write, {(register_t)fd, (register_t)frame.a, 60}), 0);
			KT_EXPECT_EQ(bw.labelled, 1);
			KT_EXPECT_TRUE(bw.seen_m != nullptr && bw.seen_mlabel == nullptr);
			KT_EXPECT_EQ(bw.outputs, 1);
			ktbpf::bpf_close(fd);
			KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &bw_quiet_conf), 0);
			owner = nullptr;
		}
	}
	ifd_detach(d);
}
