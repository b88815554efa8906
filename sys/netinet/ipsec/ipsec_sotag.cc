// The bindings on the packet paths (see ipsec_sainfo.h): packet tags, the
// binding key of a packet, the outbound SA and the inbound check.
#include "sys/netinet/ipsec/ipsec_sainfo.h"

#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/domain.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Ties packets to the SAs their sockets are bound to, in both directions. Senders tag a packet
// with its socket or time-wait record, and the outbound lookup turns the owner's tree and the
// packet's addresses into a key, the key into a binding, and the binding's name into the SA found
// first under that name. Inbound, a tag naming the SA is set on the packet, and the delivery check
// later compares that SA's name with the binding the same key builder finds. Both directions share
// the tree's flags word, which decides the parts of the key and what happens to traffic without a
// binding.
PATNODE_TO_STRUCT(node_of, struct ipsec_sainfo_node, sainfo_node)

struct ipsec_sainfo_tree *tree_of(void *t) { return static_cast<struct ipsec_sainfo_tree *>(t); }

// A tree can exist with flags but no node. It counts as unbound here, while the lookups further
// down still obey its flags.
bool tree_has_node(void *t) { return t != nullptr && tree_of(t)->root.root != nullptr; }

// A socket without a protocol or domain is taken as IPv4, so its addresses are read as 4 bytes.
int family_of(const struct socket *so)
{
	return so->so_proto != nullptr && so->so_proto->pr_domain != nullptr ? so->so_proto->pr_domain->dom_family
									    : AF_INET;
}

// The key of a packet; false for a family that has none. peer is the far
// end (outbound the destination, inbound the source).
bool build_key(uint16_t flags, int family, const uint8_t *src, const uint8_t *dst, bool outbound, uint32_t ifl,
    uint16_t rtbl, struct ipsec_sainfo_key *k)
{
	// The lookup compares all 24 bytes, so the parts left out, the pad and the tail behind an IPv4
	// address must be zero to match.
	memset(k, 0, sizeof(*k));
	if (family != AF_INET && family != AF_INET6)
		return false;
	const uint8_t *peer = outbound ? dst : src;
	const size_t alen = family == AF_INET ? 4 : 16;
	constexpr uint16_t ALL = IPSEC_SAINFO_F_IFL | IPSEC_SAINFO_F_RTBL | IPSEC_SAINFO_F_ADDR;
	// With one or two of the key flags set, exactly those parts are filled. With RTBL and ADDR,
	// for example, the key holds table and peer and a zero unit index. Only all three together
	// select the choice by address below.
	if ((flags & ALL) != ALL) {
		if ((flags & IPSEC_SAINFO_F_ADDR) && peer != nullptr)
			memcpy(k->addr, peer, alen);
		if (flags & IPSEC_SAINFO_F_IFL)
			k->ifl_idx = ifl;
		if (flags & IPSEC_SAINFO_F_RTBL)
			k->rtbl_idx = rtbl;
		return true;
	}
	bool unit_only;
	if (family == AF_INET) {
		unit_only = dst != nullptr && dst[0] >= 224 && dst[0] <= 239;
	} else {
		// The local end: the source when sending, the destination when receiving. The mask tests
		// for fe80::/10, so a second byte of 0xbf gives 0x80 and matches, while 0xc0 does not.
		const uint8_t *ll = outbound ? src : dst;
		unit_only = (dst != nullptr && dst[0] == 0xff) || (ll != nullptr && ll[0] == 0xfe && (ll[1] & 0xc0) == 0x80);
	}
	if (unit_only) {
		k->ifl_idx = ifl;
	} else {
		k->rtbl_idx = rtbl;
		if (peer != nullptr)
			memcpy(k->addr, peer, alen);
	}
	return true;
}

// The tree must not be null. A null result means no binding matched or the family has no keys;
// callers that must tell these apart check the family first.
struct ipsec_sainfo_node *binding_of(void *tree, int family, const uint8_t *src, const uint8_t *dst, bool outbound,
    uint32_t ifl, uint16_t rtbl)
{
	struct ipsec_sainfo_key k;
	if (!build_key(tree_of(tree)->flags, family, src, dst, outbound, ifl, rtbl, &k))
		return nullptr;
	return node_of(patricia_get(&tree_of(tree)->root, sizeof(k), &k));
}

} // namespace

bool ipsec_so_has_sainfo(const struct socket *so) { return so != nullptr && tree_has_node(so->so_sainfo); }

bool ipsec_sainfo_key_of(const struct socket *so, const uint8_t *src, const uint8_t *dst, bool outbound,
    uint32_t ifl, uint16_t rtbl, struct ipsec_sainfo_key *k)
{
	if (so == nullptr || so->so_sainfo == nullptr) {
		// The key is cleared on failure too, so the caller never holds stale bytes.
		memset(k, 0, sizeof(*k));
		return false;
	}
	return build_key(tree_of(so->so_sainfo)->flags, family_of(so), src, dst, outbound, ifl, rtbl, k);
}

void *ipsec_get_aux(struct mbuf *m, uint16_t type)
{
	if (m == nullptr)
		panic("No mbuf \n");
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr);
	if (t == nullptr)
		return nullptr;
	void *p;
	// The tag's data is the pointer value itself, copied bytewise so that its alignment does not
	// matter.
	memcpy(&p, m_tag_data(t), sizeof(p));
	return p;
}

int32_t ipsec_tag_alloc_fail_after = IPSEC_TAG_ALLOC_NEVER_FAILS;

// A null p deletes the tag and also returns null, so the result shows a failure only when p was
// not null.
void *ipsec_set_aux(struct mbuf *m, void *p, uint16_t type)
{
	if (m == nullptr)
		panic("ipsec_set_aux: NULL mbuf passed");
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr);
	if (p == nullptr) {
		if (t != nullptr)
			m_tag_delete(m, t);
		return nullptr;
	}
	// An existing tag keeps the pointer it was made with; to tag for another record, delete it
	// first with a null p.
	if (t != nullptr)
		return p;
	// The counter drops only while it is not negative. Set to 2, it lets two allocations through
	// (2 to 1, 1 to 0), fails the third, and ends at -1, which switches it off again.
	const bool forced = ipsec_tag_alloc_fail_after >= 0 && ipsec_tag_alloc_fail_after-- == 0;
	t = forced ? nullptr : m_tag_alloc(MTAG_ABI_COMPAT, type, (int)sizeof(p), M_NOWAIT);
	if (t == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Unable to allocate memory for mbuf\n", __func__, __LINE__);
		return nullptr;
	}
	memcpy(m_tag_data(t), &p, sizeof(p));
	m_tag_prepend(m, t);
	return p;
}

struct socket *ipsec_get_so_from_mbuf(struct mbuf *m)
{
	return static_cast<struct socket *>(ipsec_get_aux(m, IPSEC_TAG_SOCKET));
}

namespace {

// Tag 43 names its SA rather than pointing at it: a tunnel's inner packet
// waits on the input queue, and a delete in between frees the entry.
struct ipsec_sa_tag {
	uint32_t spi; // network byte order, as the entry keeps it
	// Tells this SA from a later one that has the same SPI and protocol.
	uint32_t gen;
	uint8_t proto;
};

} // namespace

struct ipsec_sadb_entry *ipsec_get_sa_from_mbuf(struct mbuf *m)
{
	if (m == nullptr)
		panic("No mbuf \n");
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, IPSEC_TAG_SA, nullptr);
	if (t == nullptr)
		return nullptr;
	struct ipsec_sa_tag id;
	memcpy(&id, m_tag_data(t), sizeof(id));
	// Gone since, or its SPI taken by another: no SA.
	struct ipsec_sadb_entry *se = ipsec_sadb_inbound_lookup(id.spi, id.proto);
	// A tag with number 5 yields null once the SPI belongs to an entry numbered 6.
	return se != nullptr && se->sadbe_gen == id.gen ? se : nullptr;
}

void *ipsec_get_twso_from_mbuf(struct mbuf *m) { return ipsec_get_aux(m, IPSEC_TAG_TWSO); }

// A socket without bindings gets no tag and still yields true, so false means only that the
// allocation failed.
bool ipsec_set_so_in_mbuf(struct mbuf *m, struct socket *so)
{
	if (so == nullptr)
		ipsec_set_aux(m, nullptr, IPSEC_TAG_SOCKET);
	else if (tree_has_node(so->so_sainfo))
		return ipsec_set_aux(m, so, IPSEC_TAG_SOCKET) != nullptr;
	return true;
}

bool ipsec_set_twso_in_mbuf(struct mbuf *m, void *tw, void *tree)
{
	if (tw == nullptr)
		ipsec_set_aux(m, nullptr, IPSEC_TAG_TWSO);
	else if (tree_has_node(tree))
		return ipsec_set_aux(m, tw, IPSEC_TAG_TWSO) != nullptr;
	return true;
}

void *ipsec_get_gen_so_from_mbuf(struct mbuf *m, int *is_tw)
{
	// Tag 42 is tried first and wins if a packet carries both.
	if (void *so = ipsec_get_aux(m, IPSEC_TAG_SOCKET)) {
		*is_tw = 0;
		return so;
	}
	if (void *tw = ipsec_get_aux(m, IPSEC_TAG_TWSO)) {
		*is_tw = 1;
		return tw;
	}
	return nullptr;
}

// Unlike the two setters above, this does not look at the record's tree: any record that is not
// null is tagged.
bool ipsec_set_gen_so_in_mbuf(struct mbuf *m, void *rec, int is_tw)
{
	const uint16_t type = is_tw ? IPSEC_TAG_TWSO : IPSEC_TAG_SOCKET;
	if (rec == nullptr) {
		ipsec_set_aux(m, nullptr, type);
		return true;
	}
	return ipsec_set_aux(m, rec, type) != nullptr;
}

// A failed allocation is only logged. The packet then reads as having come through no SA, and the
// inbound check judges it as clear traffic.
void ipsec_set_sa_in_mbuf(struct mbuf *m, struct ipsec_sadb_entry *se)
{
	if (m == nullptr)
		panic("ipsec_set_aux: NULL mbuf passed");
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, IPSEC_TAG_SA, nullptr);
	if (se == nullptr) {
		if (t != nullptr)
			m_tag_delete(m, t);
		return;
	}
	if (t != nullptr)
		return;
	t = m_tag_alloc(MTAG_ABI_COMPAT, IPSEC_TAG_SA, (int)sizeof(struct ipsec_sa_tag), M_NOWAIT);
	if (t == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Unable to allocate memory for mbuf\n", "ipsec_set_aux", __LINE__);
		return;
	}
	struct ipsec_sa_tag id = {};
	id.spi = se->sadbe_spi;
	id.gen = se->sadbe_gen;
	id.proto = se->sadbe_proto;
	memcpy(m_tag_data(t), &id, sizeof(id));
	m_tag_prepend(m, t);
}

// A null result has two meanings, told apart by *allowed: 1 lets the packet leave in clear, 0
// drops it. An SA is returned only with *allowed at 1.
struct ipsec_sadb_entry *ipsec_find_sa_in_so_gen(void *tree, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl, int family, int *allowed)
{
	*allowed = 1;
	if (tree == nullptr || (tree_of(tree)->flags & IPSEC_SAINFO_F_INFORCE) == 0)
		return nullptr;
	if (family != AF_INET && family != AF_INET6) {
		ipsec_log(LOG_ERR, "%s(%d): Unknown family number %d\n", __func__, __LINE__, family);
		*allowed = 0;
		return nullptr;
	}
	ipsec_log(LOG_DEBUG, "%s(%p): doing SA look up ifl=%d, rtbl_idx=%d, dest=0x%x\n", __func__, tree, (int)ifl, rtbl,
	    dst != nullptr ? (unsigned)dst[0] << 24 | dst[1] << 16 | dst[2] << 8 | dst[3] : 0u);
	struct ipsec_sainfo_node *n = binding_of(tree, family, src, dst, true, ifl, rtbl);
	if (n == nullptr) {
		if ((tree_of(tree)->flags & IPSEC_SAINFO_F_CLEAR) == 0)
			*allowed = 0;
		return nullptr;
	}
	// The binding stores a name, resolved for each packet, so SAs can be replaced under the name
	// without touching the socket's tree. A binding whose name finds no SA drops the packet, even
	// with the CLEAR flag set.
	struct ipsec_sadb_entry *head = ipsec_sadb_outbound_head(n->sa_name);
	if (head == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Couldn't dereference the sa name = %s\n", __func__, __LINE__, n->sa_name);
		*allowed = 0;
		return nullptr;
	}
	struct ipsec_sadb_entry *c = ipsec_sadb_first_child(head);
	if (c == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Couldn't find the outbound SA in the %s list\n", __func__, __LINE__, n->sa_name);
		*allowed = 0;
	}
	return c;
}

struct ipsec_sadb_entry *ipsec_find_sa_in_so(struct socket *so, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl, int *allowed)
{
	return ipsec_find_sa_in_so_gen(so->so_sainfo, src, dst, ifl, rtbl, family_of(so), allowed);
}

// Delivery needs the SA and the binding to agree: both present with the same name, or neither
// present and clear traffic permitted.
int ipsec_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl)
{
	if (m == nullptr || so == nullptr)
		return 1;
	struct ipsec_sadb_entry *sa = ipsec_get_sa_from_mbuf(m);
	void *tree = so->so_sainfo;
	const bool inforce = tree != nullptr && (tree_of(tree)->flags & IPSEC_SAINFO_F_INFORCE) != 0;
	const int family = family_of(so);
	struct ipsec_sainfo_node *n = nullptr;
	// Without enforcement n stays null, so a packet that came through an SA is refused below for
	// want of a binding.
	if (inforce) {
		if (family != AF_INET && family != AF_INET6) {
			ipsec_log(LOG_ERR, "%s(%d): Unknown family number %d\n", __func__, __LINE__, family);
			return 0;
		}
		n = binding_of(tree, family, src, dst, false, ifl, rtbl);
	}
	if (sa != nullptr) {
		if (n != nullptr) {
			// Names are compared, not entries, so any SA installed under the bound name will do.
			if (strncmp(n->sa_name, sa->sadbe_name, IPSEC_SA_NAME_MAX) == 0)
				return 1;
			ipsec_log(LOG_WARNING, "%s(%d): SA passed to a wrong socket\n", __func__, __LINE__);
			return 0;
		}
		if (family == AF_INET6) {
			struct in6_addr a;
			memcpy(&a, src, sizeof(a));
			ipsec_log(LOG_ERR, "%s(%d): Socket option not set with the addr=%s, ifl=%d, rtbl_idx=%d, so=%p\n",
			    __func__, __LINE__, ip6_sprintf(&a), (int)ifl, rtbl, (void *)so);
		} else {
			ipsec_log(LOG_ERR, "%s(%d): Socket option not set with the addr=%u.%u.%u.%u, ifl=%d, rtbl_idx=%d, so=%p\n",
			    __func__, __LINE__, src[0], src[1], src[2], src[3], (int)ifl, rtbl, (void *)so);
		}
		return 0;
	}
	// No SA and no binding: delivered if the tree is not in force or has CLEAR, otherwise refused.
	if (n == nullptr)
		return inforce && (tree_of(tree)->flags & IPSEC_SAINFO_F_CLEAR) == 0 ? 0 : 1;
	// A binding matched but the packet came in clear. It is refused whatever CLEAR says, since
	// that flag covers only unmatched traffic.
	if (family == AF_INET6) {
		struct in6_addr a, b;
		memcpy(&a, src, sizeof(a));
		memcpy(&b, dst, sizeof(b));
		char sa6[64];
		// Copied out before the second ip6_sprintf call, so the message does not rely on both
		// results standing at once.
		strlcpy(sa6, ip6_sprintf(&a), sizeof(sa6));
		ipsec_log(LOG_ERR,
		    "%s(%d): Packets are sent in clear to a socket with ipsec enabled; src=%s, dst=%s, ifl=%d, rtbl_idx = %d\n",
		    __func__, __LINE__, sa6, ip6_sprintf(&b), (int)ifl, rtbl);
	} else {
		ipsec_log(LOG_ERR,
		    "%s(%d): Packets are sent in clear to a socket with ipsec enabled; src=%u.%u.%u.%u, dst=%u.%u.%u.%u, "
		    "ifl=%d, rtbl_idx=%d\n",
		    __func__, __LINE__, src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3], (int)ifl, rtbl);
	}
	return 0;
}

int ipsec_is_inbound_hdr_valid(struct mbuf *m, struct socket *so, uint16_t rtbl)
{
	if (m == nullptr || so == nullptr)
		return 1;
	// Behind a link header the IP header may be only 2-byte aligned: the
	// addresses are copied out by offset.
	uint8_t src[16] = {}, dst[16] = {};
	const uint8_t *h = mtod(m, const uint8_t *);
	// The version is the high nibble, so a first byte of 0x60 gives 6; anything else is read as
	// IPv4. The length test keeps h[0] from being read in an empty mbuf, which the branch below
	// refuses.
	if (m->m_len >= 1 && (h[0] >> 4) == 6) {
		// The whole fixed header must lie in the first mbuf, since the addresses are read straight
		// from its data.
		if (m->m_len < (int)sizeof(struct ip6_hdr))
			return 0;
		memcpy(src, h + offsetof(struct ip6_hdr, ip6_src), 16);
		memcpy(dst, h + offsetof(struct ip6_hdr, ip6_dst), 16);
	} else {
		if (m->m_len < (int)sizeof(struct ip))
			return 0;
		const bool v6 = family_of(so) == AF_INET6;
		const int at = v6 ? 12 : 0;
		if (v6)
			src[10] = src[11] = dst[10] = dst[11] = 0xff;
		memcpy(src + at, h + offsetof(struct ip, ip_src), 4);
		memcpy(dst + at, h + offsetof(struct ip, ip_dst), 4);
	}
	return ipsec_is_inbound_pkt_valid(m, so, src, dst, m->m_pkthdr.rcvidx, rtbl);
}
