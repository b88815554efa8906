// IPv6 socket options and packet options on a socket's control block in
// the booted kernel: value ranges, the older option form, sticky headers,
// group memberships with their blocks, the raw checksum offset, and the
// control messages of a send call.
#include <initializer_list>

#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

// Opens a socket for protocol 17 with thread0's credentials, or returns null, so each test asserts
// on the result before using it. The caller closes it with soclose. The helpers below hand this
// socket straight to the IPv6 option handler.
struct socket *udp_socket()
{
	struct socket *so = nullptr;
	if (socreate(2, &so, 2, 17, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	return so;
}

// Calls ip6_ctloutput directly instead of going through a system call. The last member of the
// request is a null thread, which is why options that need privilege answer EPERM in these tests.
// The length is passed on as given, so a caller can state one that does not fit the value.
int set(struct socket *so, int name, const void *v, size_t n, int level = IPPROTO_IPV6_LEVEL)
{
	struct sockopt s = { SOPT_SET, level, name, const_cast<void *>(v), n, nullptr };
	return ip6_ctloutput(so, &s);
}

int set_int(struct socket *so, int name, int32_t v) { return set(so, name, &v, 4); }

// The value read back (its length in *n), or the error.
int get(struct socket *so, int name, void *buf, size_t *n)
{
	// *n is the buffer's capacity on the way in and the value's length on the way out, and it is
	// rewritten even when the call fails. A caller that reads twice has to reset it in between, or
	// the second read gets the first one's length as its capacity.
	struct sockopt s = { SOPT_GET, IPPROTO_IPV6_LEVEL, name, buf, *n, nullptr };
	int e = ip6_ctloutput(so, &s);
	*n = s.sopt_valsize;
	return e;
}

// Returns -12345 both when the call fails and when it succeeds without writing the value, so
// either shows up as a mismatch. No expected value in the tests may be -12345.
int32_t get_int(struct socket *so, int name)
{
	int32_t v = -12345;
	size_t n = 4;
	return get(so, name, &v, &n) == 0 ? v : -12345;
}

// Builds ff02::g, with g in the last two bytes, for the unit with index ifl. For example, g = 103
// gives ff02::67 and g = 158 gives ff02::9e, so different 16-bit numbers give different groups.
struct ipv6_mreq mreq(int g, uint32_t ifl)
{
	struct ipv6_mreq r = {};
	r.ipv6mr_multiaddr.s6_addr[0] = 0xff;
	r.ipv6mr_multiaddr.s6_addr[1] = 0x02;
	r.ipv6mr_multiaddr.s6_addr[14] = (uint8_t)(g >> 8);
	r.ipv6mr_multiaddr.s6_addr[15] = (uint8_t)g;
	r.ipv6mr_interface = ifl;
	return r;
}

// A routing header of type 0 with hl (the length byte) and segments left.
void rthdr(uint8_t *b, uint8_t hl, uint8_t left)
{
	// The length byte counts 8-byte units after the first one. With hl = 4 the header is (4 + 1) *
	// 8 = 40 bytes: 8 fixed bytes and two 16-byte addresses. The caller's buffer must hold that
	// much, since all of it is cleared.
	memset(b, 0, ((size_t)hl + 1) * 8);
	b[1] = hl;
	b[3] = left;
}

// Control messages laid end to end (each padded to 4 bytes) in one mbuf.
struct cmsgs {
	// One fixed buffer holds all the messages. The total has to stay within it and within the data
	// area of the single mbuf that mbuf() copies it to.
	uint8_t b[512] = {};
	int len = 0;
	void add(int level, int type, const void *data, int n, int claimed = -1)
	{
		// A claimed length of 0 or more goes into the header in place of the true 12 + n, so 0
		// itself can be tested; -1 asks for the true length.
		struct ip6_cmsghdr h = { (uint32_t)(claimed >= 0 ? claimed : 12 + n), level, type };
		memcpy(b + len, &h, 12);
		memcpy(b + len + 12, data, (size_t)n);
		// Advances by the true size and not the claimed one, so a false length in one message does
		// not move the next. A 4-byte value takes 16 bytes, and a 20-byte packet-info record takes
		// 32.
		len += (12 + n + 3) & ~3;
	}
	void add_int(int type, int32_t v) { add(IPPROTO_IPV6_LEVEL, type, &v, 4); }
	// trim shortens only the recorded length; the bytes are still copied. It must not exceed len.
	// The caller owns the returned mbuf and frees it.
	struct mbuf *mbuf(int trim = 0) const
	{
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		memcpy(mtod(m, uint8_t *), b, (size_t)len);
		m->m_len = len - trim;
		return m;
	}
};

// Runs the messages through ip6_setpktopts and frees the mbuf before returning. Anything in sel
// that points into message data would be stale afterwards, so callers look only at plain values
// there. They clear opt themselves, after a failure as well.
int send_opts(const cmsgs &c, struct ip6_pktopts *opt, struct ip6_sendsel *sel, const struct ip6_pktopts *sticky = nullptr,
    struct inpcb *inp = nullptr, int priv = 0, int trim = 0)
{
	struct mbuf *m = c.mbuf(trim);
	int e = ip6_setpktopts(m, opt, sticky, priv, 17, sel, inp);
	m_freem(m);
	return e;
}

KTEST(Ip6Sockopt, IntegerOptionsKeepTheirRanges)
{
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	// The rows run in order on one socket and later rows see what earlier ones left. The flow
	// label is set to 0xabcde before the traffic classes, so reading it after the loop shows that
	// they did not disturb it. 0xabcde fits in 20 bits, while 1 << 20 is the first value that does
	// not.
	const struct {
		int name;
		int32_t value;
		int error;
		int32_t reads;                 // after a successful set
	} cases[] = {
		{ IPV6_UNICAST_HOPS, 255, 0, 255 },
		{ IPV6_UNICAST_HOPS, -1, 0, -1 },
		{ IPV6_UNICAST_HOPS, 256, EINVAL, 0 },
		{ IPV6_UNICAST_HOPS, -2, EINVAL, 0 },
		{ IPV6_MULTICAST_HOPS, 7, 0, 7 },
		{ IPV6_MULTICAST_HOPS, -1, 0, ip6_defmcasthlim },
		{ IPV6_MULTICAST_HOPS, 256, EINVAL, 0 },
		{ IPV6_MULTICAST_LOOP, 1, 0, 1 },
		{ IPV6_MULTICAST_LOOP, 2, EINVAL, 0 },
		{ IPV6_PORTRANGE, 2, 0, 2 },
		{ IPV6_PORTRANGE, 3, EINVAL, 0 },
		{ IPV6_FLOWLABEL, 0xabcde, 0, 0xabcde },
		{ IPV6_FLOWLABEL, 1 << 20, EINVAL, 0 },
		{ IPV6_TRAFFIC_CLASS, 0x2e, 0, 0x2e },
		{ IPV6_TRAFFIC_CLASS, 256, EINVAL, 0 },
		{ IPV6_TCLASS, 300, EINVAL, 0 },
		{ IPV6_TCLASS, 0xb8, 0, 0xb8 },
		{ IPV6_USE_MIN_MTU, 2, EINVAL, 0 },
		{ IPV6_USE_MIN_MTU, 1, 0, 1 },
		{ IPV6_PREFER_TEMPADDR, -2, EINVAL, 0 },
		{ IPV6_PREFER_TEMPADDR, 0, 0, 0 },
		{ IPV6_DONTFRAG, 5, 0, 1 },
		{ IPV6_RECVPKTINFO, 3, 0, 1 },
		{ IPV6_RECVTCLASS, 1, 0, 1 },
		{ IPV6_RECVHOPOPTS, 1, EPERM, 0 },      // no privileged thread
		{ IPV6_RECVDSTOPTS, 1, EPERM, 0 },
		{ IPV6_RTBL_INDEX, -1, EINVAL, 0 },
		{ IPV6_HOPLIMIT, 5, ENOPROTOOPT, 0 },   // a sticky hop limit is refused
		{ IPV6_2292NEXTHOP, 1, ENOPROTOOPT, 0 },
		{ 200, 1, ENOPROTOOPT, 0 },
		{ IPV6_MULTICAST_IF, 9999, EADDRNOTAVAIL, 0 },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(set_int(so, c.name, c.value), c.error);
		// The value is read back only after a successful set; the 0 in the refused rows is a
		// filler and is not compared.
		if (c.error == 0)
			KT_EXPECT_EQ(get_int(so, c.name), c.reads);
	}
	// The flow label and the traffic class share the header template.
	KT_EXPECT_EQ(get_int(so, IPV6_FLOWLABEL), 0xabcde);
	// Integers are exactly 4 bytes; another level is not ours.
	int16_t two = 1;
	KT_EXPECT_EQ(set(so, IPV6_UNICAST_HOPS, &two, 2), EINVAL);
	KT_EXPECT_EQ(set(so, IPV6_UNICAST_HOPS, &two, 2, 0), EINVAL);
	uint16_t table = 0;
	size_t n = 2;
	// The option is set as a 4-byte integer but kept as a 16-bit table number: 0x10003 loses its
	// upper half and reads back as 3. It is read here through a 2-byte buffer, unlike the other
	// integer options.
	KT_ASSERT_EQ(set_int(so, IPV6_RTBL_INDEX, 0x10003), 0);
	KT_ASSERT_EQ(get(so, IPV6_RTBL_INDEX, &table, &n), 0);
	KT_EXPECT_EQ((int)n, 2);
	KT_EXPECT_EQ((int)table, 3);
	KT_EXPECT_TRUE((sotoinpcb(so)->inp_flags3 & INP_RTBL_SET) != 0);
	soclose(so);
}

KTEST(Ip6Sockopt, OlderFormLocksOutTheNewerOptions)
{
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	// The newer option is set first, to show that it works until the older form is used on the
	// same socket. The next call is what locks it out.
	KT_ASSERT_EQ(set_int(so, IPV6_RECVPKTINFO, 1), 0);
	KT_ASSERT_EQ(set_int(so, IPV6_2292PKTINFO, 1), 0);
	KT_EXPECT_EQ(get_int(so, IPV6_2292PKTINFO), 1);
	// IPV6_HOPLIMIT answers ENOPROTOOPT on a fresh socket, as in the test above. Getting EINVAL
	// here shows that the lock is tested before the option itself is judged.
	for (int name : { IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_HOPLIMIT, IPV6_RTHDR })
		KT_EXPECT_EQ(set_int(so, name, 1), EINVAL);
	// EPERM and not EINVAL: the older names stay open after the lock and go on to their own
	// privilege check.
	KT_EXPECT_EQ(set_int(so, IPV6_2292HOPOPTS, 1), EPERM);
	soclose(so);
}

KTEST(Ip6Sockopt, StickyHeadersAreCheckedAndReadBack)
{
	// W.unit and the address 2001:db8::1 used below belong to the fixture, so it has to be set up
	// before the socket options refer to them.
	KT_ASSERT_TRUE(make());
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	uint8_t rh[48], out[64];
	size_t n = sizeof(out);
	// Nothing set: no header, and packet-info reads as 20 zero bytes.
	KT_ASSERT_EQ(get(so, IPV6_RTHDR, out, &n), 0);
	KT_EXPECT_EQ((int)n, 0);
	n = sizeof(out);
	// Filled with a non-zero pattern so that zeros found afterwards must have been written by the
	// call.
	memset(out, 0xee, sizeof(out));
	KT_ASSERT_EQ(get(so, IPV6_PKTINFO, out, &n), 0);
	KT_EXPECT_EQ((int)n, 20);
	KT_EXPECT_EQ(out[0] | out[19], 0);
	// With hl = 4 there are two addresses, so segments left must be 2 and a 1 is refused. hl = 3
	// makes 32 bytes, which is one and a half addresses. hl = 0 leaves no address at all. The
	// valid row comes first, so the read after the loop also shows that refused sets leave the
	// stored header in place.
	const struct {
		uint8_t hl, left;
		int error;
	} cases[] = { { 4, 2, 0 }, { 3, 1, EINVAL }, { 4, 1, EINVAL }, { 0, 0, EINVAL } };
	for (const auto &c : cases) {
		rthdr(rh, c.hl, c.left);
		KT_EXPECT_EQ(set(so, IPV6_RTHDR, rh, ((size_t)c.hl + 1) * 8), c.error);
	}
	// The last row overwrote the buffer with an empty header, so the accepted one is rebuilt for
	// the comparison.
	rthdr(rh, 4, 2);
	n = sizeof(out);
	KT_ASSERT_EQ(get(so, IPV6_RTHDR, out, &n), 0);
	KT_EXPECT_EQ((int)n, 40);
	KT_EXPECT_EQ(memcmp(out, rh, 40), 0);
	// Not its own length; then length 0 removes it.
	KT_EXPECT_EQ(set(so, IPV6_RTHDR, rh, 32), EINVAL);
	KT_EXPECT_EQ(set(so, IPV6_RTHDR, rh, 0), 0);
	n = sizeof(out);
	KT_ASSERT_EQ(get(so, IPV6_RTHDR, out, &n), 0);
	KT_EXPECT_EQ((int)n, 0);
	// Hop-by-hop options need privilege.
	uint8_t hbh[8] = { 17, 0, 1, 4, 0, 0, 0, 0 };
	// The header itself is well formed: a length byte of 0 means 8 bytes, filled by 2 fixed bytes
	// and a padding option of 2 + 4. The refusal is therefore about privilege; OneOptionRefusals
	// has the same bytes accepted with it.
	KT_EXPECT_EQ(set(so, IPV6_HOPOPTS, hbh, 8), EPERM);
	// Packet-info: the unit must exist; the record reads back.
	struct in6_pktinfo pi = {};
	pi.ipi6_ifindex = 9999;
	KT_EXPECT_EQ(set(so, IPV6_PKTINFO, &pi, sizeof(pi)), ENXIO);
	// One byte less than the 20-byte record: the size must match exactly.
	KT_EXPECT_EQ(set(so, IPV6_PKTINFO, &pi, 19), EINVAL);
	pi.ipi6_ifindex = W.unit->ifl_index;
	pi.ipi6_addr = a6("2001:db8::1");
	KT_ASSERT_EQ(set(so, IPV6_PKTINFO, &pi, sizeof(pi)), 0);
	n = sizeof(out);
	KT_ASSERT_EQ(get(so, IPV6_PKTINFO, out, &n), 0);
	KT_EXPECT_EQ(memcmp(out, &pi, 20), 0);
	// The null packet-info removes it.
	struct in6_pktinfo none = {};
	KT_ASSERT_EQ(set(so, IPV6_PKTINFO, &none, sizeof(none)), 0);
	// Removing packet-info drops only that member. The sticky record stays attached to the control
	// block, so it is looked at directly here.
	auto *sticky = static_cast<struct ip6_pktopts *>(sotoinpcb(so)->in6p_outputopts);
	KT_ASSERT_TRUE(sticky != nullptr);
	KT_EXPECT_TRUE(sticky->ip6po_pktinfo == nullptr);
	soclose(so);
}

KTEST(Ip6Sockopt, V6OnlyOnlyBeforeBinding)
{
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	struct inpcb *inp = sotoinpcb(so);
	KT_ASSERT_EQ(set_int(so, IPV6_V6ONLY, 1), 0);
	KT_EXPECT_EQ(get_int(so, IPV6_V6ONLY), 1);
	// The option has no state of its own to look at here but shows in inp_vflag: turning it on
	// clears INP_IPV4 and turning it off sets the bit again.
	KT_EXPECT_TRUE((inp->inp_vflag & INP_IPV4) == 0);
	KT_ASSERT_EQ(set_int(so, IPV6_V6ONLY, 0), 0);
	KT_EXPECT_TRUE((inp->inp_vflag & INP_IPV4) != 0);
	// A local port written straight into the control block stands in for a bind. It is put back to
	// 0 before soclose, because the socket was not really bound to that port.
	inp->inp_lport = 0x1234;
	KT_EXPECT_EQ(set_int(so, IPV6_V6ONLY, 1), EINVAL);
	inp->inp_lport = 0;
	soclose(so);
}

KTEST(Ip6Sockopt, GroupsJoinOnceAndGoWithTheSocket)
{
	KT_ASSERT_TRUE(make());
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	uint32_t ifl = W.unit->ifl_index;
	struct ipv6_mreq r = mreq(3, ifl);
	// Zeroed after the address has been added, so that the count covers only what the join sends.
	W.nframes = 0;
	KT_ASSERT_EQ(set(so, IPV6_JOIN_GROUP, &r, sizeof(r)), 0);
	KT_EXPECT_TRUE(in6_multi_joined(ifl, &r.ipv6mr_multiaddr));
	KT_EXPECT_EQ(W.nframes, 1);                                   // the report
	// The same group on the same unit is refused per socket. The second socket below joins it
	// without an error.
	KT_EXPECT_EQ(set(so, IPV6_JOIN_GROUP, &r, sizeof(r)), EADDRINUSE);
	// Refused joins: not a group, the unspecified group unprivileged, no
	// such unit, a short request.
	struct ipv6_mreq bad = r;
	bad.ipv6mr_multiaddr = a6("2001:db8::5");
	KT_EXPECT_EQ(set(so, IPV6_JOIN_GROUP, &bad, sizeof(bad)), EINVAL);
	bad.ipv6mr_multiaddr = {};
	KT_EXPECT_EQ(set(so, IPV6_JOIN_GROUP, &bad, sizeof(bad)), EACCES);
	bad = mreq(4, 9999);
	KT_EXPECT_EQ(set(so, IPV6_JOIN_GROUP, &bad, sizeof(bad)), ENXIO);
	// The first 16 bytes are a whole group address, but the interface index is cut off, so the
	// request is refused.
	KT_EXPECT_EQ(set(so, IPV6_JOIN_GROUP, &r, 16), EINVAL);
	size_t n = sizeof(r);
	KT_EXPECT_EQ(get(so, IPV6_JOIN_GROUP, &r, &n), EOPNOTSUPP);
	// A second socket shares the membership; leaving one keeps it.
	struct socket *so2 = udp_socket();
	KT_ASSERT_TRUE(so2 != nullptr);
	KT_ASSERT_EQ(set(so2, IPV6_JOIN_GROUP, &r, sizeof(r)), 0);
	KT_ASSERT_EQ(set(so, IPV6_LEAVE_GROUP, &r, sizeof(r)), 0);
	// The group is still joined on the unit through so2, yet so no longer holds it. Leaving looks
	// at the socket's own memberships, not at the unit's state.
	KT_EXPECT_EQ(set(so, IPV6_LEAVE_GROUP, &r, sizeof(r)), EADDRNOTAVAIL);
	KT_EXPECT_TRUE(in6_multi_joined(ifl, &r.ipv6mr_multiaddr));
	struct ipv6_mreq never = mreq(99, ifl);
	KT_EXPECT_EQ(set(so2, IPV6_LEAVE_GROUP, &never, sizeof(never)), EADDRNOTAVAIL);
	// so2 does not leave the group first. Closing it has to give up the last membership, which
	// takes the group off the unit.
	soclose(so2);
	KT_EXPECT_FALSE(in6_multi_joined(ifl, &r.ipv6mr_multiaddr));
	// The 58th membership opens a second block; a leave leaves a hole.
	for (int i = 1; i <= 58; i++) {
		// Groups 101 to 158. The socket has already left group 3, so these 58 are its only
		// memberships and the counts below start from nothing.
		struct ipv6_mreq j = mreq(100 + i, ifl);
		KT_ASSERT_EQ(set(so, IPV6_JOIN_GROUP, &j, sizeof(j)), 0);
	}
	// A new block goes in at the head of the list. The 58th membership, group 158, is alone in the
	// head block, and groups 101 to 157 fill the 57 places of the one behind it.
	auto *head = static_cast<struct ip_mship *>(sotoinpcb(so)->in6p_moptions);
	KT_ASSERT_TRUE(head != nullptr && head->ims_next != nullptr);
	KT_EXPECT_EQ((int)head->ims_nmembers, 1);
	KT_EXPECT_EQ((int)head->ims_next->ims_nmembers, 57);
	struct ipv6_mreq j = mreq(103, ifl);
	KT_ASSERT_EQ(set(so, IPV6_LEAVE_GROUP, &j, sizeof(j)), 0);
	// Leaving group 103 lowers the member count from 57 to 56, but the slot count stays at 57.
	// Code that walks a block must go by its slots and pass over the empty ones, not stop after
	// ims_nmembers entries.
	KT_EXPECT_EQ((int)head->ims_next->ims_nmembers, 56);
	KT_EXPECT_EQ((int)head->ims_next->ims_nslots, 57);
	// The last one of the head block frees it.
	j = mreq(158, ifl);
	KT_ASSERT_EQ(set(so, IPV6_LEAVE_GROUP, &j, sizeof(j)), 0);
	// head is freed by now. Only its old address is compared with the list's new start; it must
	// not be followed.
	KT_EXPECT_TRUE(sotoinpcb(so)->in6p_moptions != head);
	soclose(so);
	// Covers all 58 groups: the two that were left by hand and the 56 that only the close could
	// give up.
	for (int i = 1; i <= 58; i++) {
		struct ipv6_mreq k = mreq(100 + i, ifl);
		KT_EXPECT_FALSE(in6_multi_joined(ifl, &k.ipv6mr_multiaddr));
	}
	KT_EXPECT_FALSE(in6_multi_recorded(ifl));
}

KTEST(Ip6Sockopt, WholeStickySetReplacesTheOptions)
{
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	KT_ASSERT_EQ(set_int(so, IPV6_USE_MIN_MTU, 1), 0);
	cmsgs c;
	c.add_int(IPV6_TCLASS, 0x20);
	// A hop limit is refused as a sticky option set by itself, with ENOPROTOOPT, but it is
	// accepted as a message inside a whole set.
	c.add_int(IPV6_HOPLIMIT, 9);
	KT_ASSERT_EQ(set(so, IPV6_2292PKTOPTIONS, c.b, (size_t)c.len), 0);
	KT_EXPECT_EQ(get_int(so, IPV6_TCLASS), 0x20);
	// -1 is what the option reads as when it is not set, so the 1 stored before the whole set is
	// gone.
	KT_EXPECT_EQ(get_int(so, IPV6_USE_MIN_MTU), -1);             // replaced, not merged
	KT_EXPECT_EQ(static_cast<struct ip6_pktopts *>(sotoinpcb(so)->in6p_outputopts)->ip6po_hlim, 9);
	// A failing set leaves no sticky options at all.
	cmsgs bad;
	// The first message is valid and the second is not. Neither the 0x40 nor the earlier 0x20
	// survives: the old record is dropped and the half-built one is not attached.
	bad.add_int(IPV6_TCLASS, 0x40);
	bad.add_int(IPV6_TCLASS, 999);
	KT_EXPECT_EQ(set(so, IPV6_2292PKTOPTIONS, bad.b, (size_t)bad.len), EINVAL);
	KT_EXPECT_TRUE(sotoinpcb(so)->in6p_outputopts == nullptr);
	KT_EXPECT_EQ(get_int(so, IPV6_TCLASS), 0);
	// Options are stored again so that the set of length 0 on the next line has something to
	// remove.
	KT_ASSERT_EQ(set(so, IPV6_2292PKTOPTIONS, c.b, (size_t)c.len), 0);
	KT_ASSERT_EQ(set(so, IPV6_2292PKTOPTIONS, c.b, 0), 0);
	KT_EXPECT_TRUE(sotoinpcb(so)->in6p_outputopts == nullptr);
	soclose(so);
}

KTEST(Ip6Sockopt, RawChecksumOffset)
{
	struct socket *so = udp_socket();
	KT_ASSERT_TRUE(so != nullptr);
	// Goes to the raw handler, ip6_raw_ctloutput, instead of ip6_ctloutput as the other helpers
	// do. v carries the value in both directions, so tests change it before a read to be sure that
	// the result was written.
	auto raw = [&](enum sopt_dir dir, int level, int name, int32_t *v, size_t n) {
		struct sockopt s = { dir, level, name, v, n, nullptr };
		return ip6_raw_ctloutput(so, &s);
	};
	int32_t v = 4;
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), 0);
	v = 0;
	KT_EXPECT_EQ(raw(SOPT_GET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), 0);
	KT_EXPECT_EQ(v, 4);
	// An odd offset is refused, while 4 was accepted.
	v = 3;
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), EINVAL);
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 2), EINVAL);
	KT_EXPECT_EQ(raw(SOPT_SET, 0, IPV6_CHECKSUM, &v, 4), EINVAL);
	// IPV6_V6ONLY is a valid name for ip6_ctloutput but not for this handler, which answers
	// ENOPROTOOPT.
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY, &v, 4), ENOPROTOOPT);
	// On an ICMPv6 socket the offset is always 2.
	struct protosw icmp6 = *so->so_proto;
	// The socket is pointed at a local copy of its protocol entry, so the shared entry stays
	// unchanged. The old pointer must be restored before soclose and before any return, or the
	// socket would refer to a dead stack frame.
	const struct protosw *was = so->so_proto;
	icmp6.pr_protocol = IPPROTO_ICMPV6;
	so->so_proto = &icmp6;
	// 6 is even, like the 4 accepted earlier, so this refusal comes from the protocol and not from
	// the alignment.
	v = 6;
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), EINVAL);
	v = 2;
	KT_EXPECT_EQ(raw(SOPT_SET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), 0);
	v = 0;
	KT_EXPECT_EQ(raw(SOPT_GET, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &v, 4), 0);
	KT_EXPECT_EQ(v, 2);
	so->so_proto = const_cast<struct protosw *>(was);
	soclose(so);
}

KTEST(Ip6Pktopts, ControlMessagesOfASend)
{
	// Passed on without ip6_initpktopts: ip6_setpktopts gives the record its starting values. The
	// single-option call, ip6_setpktopt, works on an existing record, so OneOptionRefusals
	// initializes its own.
	struct ip6_pktopts opt;
	struct ip6_sendsel sel = {};
	cmsgs c;
	c.add_int(IPV6_HOPLIMIT, 5);
	c.add(65535, 1, "xyzw", 4);                                   // another level is passed over
	c.add_int(IPV6_TCLASS, 0x10);
	KT_ASSERT_EQ(send_opts(c, &opt, &sel), 0);
	KT_EXPECT_EQ(opt.ip6po_hlim, 5);
	// This message stands behind the one of another level, so finding its value shows that the
	// walk went on after the one it skipped.
	KT_EXPECT_EQ(opt.ip6po_tclass, 0x10);
	ip6_clearpktopts(&opt, -1);
	// Each walk has two messages of 16 bytes, 32 in all. A claimed 64 runs past the end, a claimed
	// 0 would not move the walk forward, and 8 is less than the 12-byte header. With 8 bytes
	// trimmed, 24 remain: the first message takes 16 and the 8 left over cannot hold another
	// header.
	const struct {
		const char *what;
		int claimed;                   // the first message's length field
		int trim;                      // bytes cut off the buffer's end
		int error;
	} walks[] = {
		{ "length past the buffer", 64, 0, EINVAL },
		{ "length 0", 0, 0, EINVAL },
		{ "shorter than its header", 8, 0, EINVAL },
		{ "8 bytes left after a message", 16, 8, EINVAL },
		{ "buffer shorter than a header", 16, 20, EINVAL },
	};
	for (const auto &w : walks) {
		cmsgs b;
		int32_t v = 5;
		b.add(IPPROTO_IPV6_LEVEL, IPV6_HOPLIMIT, &v, 4, w.claimed);
		b.add_int(IPV6_HOPLIMIT, 6);
		KT_EXPECT_EQ(send_opts(b, &opt, &sel, nullptr, nullptr, 0, w.trim), w.error);
		// The next walk uses opt again, so whatever the failed call left in it is released first.
		ip6_clearpktopts(&opt, -1);
	}
	// An empty buffer is nothing to do; a chain of two is refused.
	cmsgs empty;
	KT_EXPECT_EQ(send_opts(empty, &opt, &sel), 0);
	struct mbuf *m = c.mbuf();
	// The extra mbuf is linked behind the first, and the single m_freem below frees both.
	m->m_next = m_get(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(ip6_setpktopts(m, &opt, nullptr, 0, 17, &sel, nullptr), EINVAL);
	m_freem(m);
	KT_EXPECT_EQ(ip6_setpktopts(nullptr, &opt, nullptr, 0, 17, &sel, nullptr), EINVAL);
	ip6_clearpktopts(&opt, -1);
}

KTEST(Ip6Pktopts, OneOptionRefusals)
{
	struct ip6_pktopts opt;
	ip6_initpktopts(&opt);
	struct ip6_sendsel sel = {};
	// Fixes the mode to "not sticky, from a message" (0, 1) with protocol 17 and no control block.
	// Only the option, its data, the privilege and the selection record vary, so a row's error
	// comes from these.
	auto one = [&](int name, const void *d, int n, int priv, struct ip6_sendsel *s) {
		return ip6_setpktopt(name, static_cast<const uint8_t *>(d), n, &opt, priv, 0, 1, 17, s, nullptr);
	};
	uint8_t sa6[28] = { 28, AF_INET6_FAMILY };
	uint8_t sa4[16] = { 16, AF_INET_FAMILY, 0, 0, 192, 0, 2, 1 };
	uint8_t sa4d[16] = { 16, AF_INET_FAMILY, 0, 0, 224, 0, 0, 1 };
	uint8_t sa7[16] = { 16, 7 };
	uint8_t lsp[8] = { 0, 1 }, lsp0[8] = {}, l2[72] = {};
	// dl gives unit index 7 in the two bytes after the family, low byte first. dl_long states 20
	// bytes but is passed as 8, which its row expects to be refused.
	uint8_t dl[8] = { 8, AF_LINK_FAMILY, 7, 0 }, dl_long[8] = { 20, AF_LINK_FAMILY };
	uint8_t dl_inet[8] = { 8, AF_INET_FAMILY };
	struct ip6_parent_rec parent_bad = { 1, 0, 1 };
	uint8_t hbh[8] = { 17, 0, 1, 4, 0, 0, 0, 0 };
	int32_t v2 = 2;
	// All rows work on one opt, so what an accepted row stores must outlast the refusals after it.
	// The first row's address is also unspecified, yet it answers EPERM: privilege is tested
	// before the address.
	const struct {
		const char *what;
		int name;
		const void *data;
		int len, priv;
		// False passes a null selection record. A layer-2 record is then refused with EINVAL,
		// while a link address is let through with 0.
		bool takes;
		int error;
	} cases[] = {
		{ "next hop unprivileged", IPV6_NEXTHOP, sa6, 28, 0, true, EPERM },
		{ "next hop unspecified", IPV6_NEXTHOP, sa6, 28, 1, true, EINVAL },
		{ "next hop shorter than its length", IPV6_NEXTHOP, sa6, 16, 1, true, EINVAL },
		{ "next hop IPv4", IPV6_NEXTHOP, sa4, 16, 1, true, 0 },
		{ "next hop class D", IPV6_NEXTHOP, sa4d, 16, 1, true, EINVAL },
		{ "next hop other family", IPV6_NEXTHOP, sa7, 16, 1, true, EAFNOSUPPORT },
		{ "hop-by-hop unprivileged", IPV6_HOPOPTS, hbh, 8, 0, true, EPERM },
		{ "hop-by-hop not its length", IPV6_HOPOPTS, hbh, 6, 1, true, EINVAL },
		{ "hop-by-hop", IPV6_HOPOPTS, hbh, 8, 1, true, 0 },
		{ "minimum MTU 2", IPV6_USE_MIN_MTU, &v2, 4, 0, true, EINVAL },
		{ "label path short", IPV6_LSP, lsp, 7, 0, true, EMSGSIZE },
		{ "label path count 0", IPV6_LSP, lsp0, 8, 0, true, EINVAL },
		{ "label path", IPV6_LSP, lsp, 8, 0, true, 0 },
		{ "layer-2 record short", IPV6_L2ADDR, l2, 71, 0, true, EMSGSIZE },
		{ "layer-2 record untaken", IPV6_L2ADDR, l2, 72, 0, false, EINVAL },
		{ "link address longer than given", IPV6_UNIT, dl_long, 8, 0, true, EMSGSIZE },
		{ "link address of another family", IPV6_UNIT, dl_inet, 8, 0, true, EINVAL },
		{ "link address untaken", IPV6_UNIT, dl, 8, 0, false, 0 },
		{ "parent without untagged", IPV6_PARENT_UNIT, &parent_bad, 4, 0, true, EINVAL },
		{ "parent short", IPV6_PARENT_UNIT, &parent_bad, 3, 0, true, EMSGSIZE },
		{ "source short", IPV6_SRCADDR, sa6, 15, 0, true, EMSGSIZE },
		{ "source without a socket", IPV6_SRCADDR_STRICT, sa4, 16, 0, true, EINVAL },
		{ "unknown", 200, sa6, 4, 0, true, ENOPROTOOPT },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(one(c.name, c.data, c.len, c.priv, c.takes ? &sel : nullptr), c.error);
	}
	// 16 is the length byte of sa4. The IPv4 next hop is still in place although two more next
	// hops were refused after it.
	KT_EXPECT_TRUE(opt.ip6po_nexthop != nullptr && opt.ip6po_nexthop[0] == 16);
	// The selection keeps a pointer to the caller's bytes and not a copy, so message data must
	// live as long as sel is used.
	KT_EXPECT_TRUE(sel.lsp == lsp);
	// Neither sticky nor from a message; an older option as a sticky one;
	// sticky and from a message at once.
	KT_EXPECT_EQ(ip6_setpktopt(IPV6_TCLASS, (const uint8_t *)&v2, 4, &opt, 0, 0, 0, 17, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(ip6_setpktopt(IPV6_2292HOPLIMIT, (const uint8_t *)&v2, 4, &opt, 0, 1, 0, 17, nullptr, nullptr),
	    ENOPROTOOPT);
	// Both modes at once gives ENOPROTOOPT, while neither mode, tested above, gives EINVAL.
	KT_EXPECT_EQ(ip6_setpktopt(IPV6_TCLASS, (const uint8_t *)&v2, 4, &opt, 0, 1, 1, 17, nullptr, nullptr),
	    ENOPROTOOPT);
	// The outgoing unit's link address names the unit and gives packet-info.
	struct ip6_sendsel s2 = {};
	// Uses a fresh record, because the rows above have already written to sel.
	KT_ASSERT_EQ(one(IPV6_UNIT, dl, 8, 0, &s2), 0);
	KT_EXPECT_TRUE(s2.ifl_given);
	KT_EXPECT_EQ((int)s2.ifl, 7);
	KT_EXPECT_TRUE(opt.ip6po_pktinfo != nullptr && opt.ip6po_pktinfo->ipi6_ifindex == 7);
	ip6_clearpktopts(&opt, -1);
	KT_EXPECT_TRUE(opt.ip6po_nexthop == nullptr && opt.ip6po_hbh == nullptr && opt.ip6po_pktinfo == nullptr);
}

KTEST(Ip6Pktopts, PacketInfoSourceIsAUsableOwnAddress)
{
	KT_ASSERT_TRUE(make());
	struct in6_ifa *ia = ifatoia6(W.ifa);
	// The address belongs to the shared fixture and its state is overwritten in each row, so it is
	// saved here and put back at the end.
	uint32_t was = ia->ia6_state;
	// A source that is tentative, duplicated or not the host's own is no error: the call returns 0
	// and merely leaves src_given unset. Only the multicast address makes the call fail.
	const struct {
		const char *addr;
		uint32_t state;
		int error;
		bool used;
	} cases[] = {
		{ "2001:db8::1", 0, 0, true },
		{ "2001:db8::1", IN6A_TENTATIVE, 0, false },
		{ "2001:db8::1", IN6A_DUPLICATED, 0, false },
		{ "2001:db8::77", 0, 0, false },
		{ nullptr, 0, EADDRNOTAVAIL, false },                 // ff02::1
	};
	for (const auto &c : cases) {
		ia->ia6_state = c.state;
		struct in6_pktinfo pi = {};
		if (c.addr != nullptr) {
			pi.ipi6_addr = a6(c.addr);
		} else {
			pi.ipi6_addr.s6_addr[0] = 0xff;
			pi.ipi6_addr.s6_addr[1] = 0x02;
			pi.ipi6_addr.s6_addr[15] = 1;
		}
		pi.ipi6_ifindex = W.unit->ifl_index;
		cmsgs m;
		m.add(IPPROTO_IPV6_LEVEL, IPV6_PKTINFO, &pi, sizeof(pi));
		struct ip6_pktopts opt;
		struct ip6_sendsel sel = {};
		int e = send_opts(m, &opt, &sel);
		KT_EXPECT_EQ(e, c.error);
		KT_EXPECT_EQ(sel.src_given, c.used);
		// Holds for every row, the failing one included: the unit named by the record is selected
		// before the source address can be refused.
		KT_EXPECT_TRUE(sel.ifl_given && sel.ifl == W.unit->ifl_index);
		ip6_clearpktopts(&opt, -1);
	}
	ia->ia6_state = was;
}

KTEST(Ip6Pktopts, StickyRecordIsCopiedWhole)
{
	struct ip6_pktopts sticky;
	ip6_initpktopts(&sticky);
	int32_t one = 1, tc = 0x28;
	// The length byte 1 makes (1 + 1) * 8 = 16 bytes: 2 fixed bytes, then a padding option of 2 +
	// 12.
	uint8_t hbh[16] = { 17, 1, 1, 12 };
	uint8_t rh[40];
	rthdr(rh, 4, 2);
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_USE_MIN_MTU, (const uint8_t *)&one, 4, &sticky, 0, 1, 0, 17, nullptr, nullptr), 0);
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_PREFER_TEMPADDR, (const uint8_t *)&one, 4, &sticky, 0, 1, 0, 17, nullptr, nullptr),
	    0);
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_DONTFRAG, (const uint8_t *)&one, 4, &sticky, 0, 1, 0, 17, nullptr, nullptr), 0);
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_HOPOPTS, hbh, 16, &sticky, 1, 1, 0, 17, nullptr, nullptr), 0);
	// Has to be set before the older destination-options header below, whose place depends on a
	// routing header being there already.
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_RTHDR, rh, 40, &sticky, 0, 1, 0, 17, nullptr, nullptr), 0);
	// A destination-options header of the older form goes after a routing header.
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_2292DSTOPTS, hbh, 16, &sticky, 1, 0, 1, 17, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(sticky.ip6po_dest2 != nullptr && sticky.ip6po_dest1 == nullptr);
	// A send's messages start from the sticky record; the MTU and address
	// preferences come along with the headers.
	cmsgs c;
	c.add_int(IPV6_TCLASS, tc);
	struct ip6_pktopts opt;
	struct ip6_sendsel sel = {};
	// opt holds the one message's traffic class on top of everything taken from sticky. The
	// message itself brings no headers and no MTU preference.
	KT_ASSERT_EQ(send_opts(c, &opt, &sel, &sticky), 0);
	KT_EXPECT_EQ(opt.ip6po_tclass, tc);
	KT_EXPECT_EQ(opt.ip6po_minmtu, 1);
	KT_EXPECT_EQ(opt.ip6po_prefer_tempaddr, 1);
	KT_EXPECT_TRUE((opt.ip6po_flags & IP6PO_DONTFRAG) != 0);
	struct ip6_pktopts *copy = ip6_copypktopts(&opt, 0);
	KT_ASSERT_TRUE(copy != nullptr);
	// Both source records are emptied before the copy is read. If the copy shared their headers
	// instead of owning its own, the comparisons below would read freed memory.
	ip6_clearpktopts(&sticky, -1);
	ip6_clearpktopts(&opt, -1);
	KT_ASSERT_TRUE(copy->ip6po_hbh != nullptr && copy->ip6po_rthdr != nullptr && copy->ip6po_dest2 != nullptr);
	KT_EXPECT_EQ(memcmp(copy->ip6po_hbh, hbh, 16), 0);
	KT_EXPECT_EQ(memcmp(copy->ip6po_rthdr, rh, 40), 0);
	// A null destination is refused; copy is only the source here and stays valid for the free
	// that follows.
	KT_EXPECT_EQ(copypktopts(nullptr, copy, 0), EINVAL);
	// Frees the record along with its headers, as ip6_copypktopts allocated it. The records on the
	// stack are only cleared.
	ip6_freepcbopts(copy);
	// Do-not-fragment is never kept for TCP.
	struct ip6_pktopts tcp;
	ip6_initpktopts(&tcp);
	// With protocol 6 the set succeeds but records nothing, so a caller cannot tell from the
	// return value that the flag was dropped.
	KT_ASSERT_EQ(ip6_setpktopt(IPV6_DONTFRAG, (const uint8_t *)&one, 4, &tcp, 0, 1, 0, 6, nullptr, nullptr), 0);
	KT_EXPECT_EQ(tcp.ip6po_flags & IP6PO_DONTFRAG, 0u);
}

} // namespace

namespace {

using namespace nd6test;

// Builds 2001:db8:g2::last, so net(1) and net(2) lie in different /48s and tests can add routes
// without overlap. net(1, 9) is 2001:db8:1::9.
struct in6_addr net(uint16_t g2, uint16_t last = 0)
{
	struct in6_addr a = a6("2001:db8::0");
	a.s6_addr[4] = (uint8_t)(g2 >> 8);
	a.s6_addr[5] = (uint8_t)g2;
	a.s6_addr[14] = (uint8_t)(last >> 8);
	a.s6_addr[15] = (uint8_t)last;
	return a;
}

struct rtentry *add6(const struct in6_addr &a, uint16_t plen, uint8_t type, uint32_t owner)
{
	return rt_add(W.rtb, plen, a.s6_addr, 0, type, owner, 0, rttest::plain_nh(), nullptr);
}

// Three routes cover the same addresses at /48, /64 and /128, and the tests compare route
// pointers, so each case shows exactly which one a mode settled on.
KTEST(Ip6Lookup, ModesPassOverRoutesTheyDoNotTake)
{
	KT_ASSERT_TRUE(make());
	// other only has to differ from the fixture unit's index; it marks routes as belonging to a
	// different unit.
	uint32_t mine = W.unit->ifl_index, other = mine + 100;
	struct rtentry *wide = add6(net(1), 48, RTT_IF, mine);
	struct rtentry *narrow = add6(net(1), 64, RTT_IF, other);
	struct rtentry *clone = add6(net(1, 9), 128, RTT_CLONE, 0);
	KT_ASSERT_TRUE(wide != nullptr && narrow != nullptr && clone != nullptr);
	struct in6_addr far = net(0x7777, 1), in1 = net(1, 5), host = net(1, 9);
	struct rtentry *def = ip6_rtmatch(IP6_MATCH_ANY, &far, 0, W.rtb);
	KT_ASSERT_TRUE(def != nullptr);
	KT_EXPECT_EQ((int)def->rt_plen, 0);
	// An ifl of 0 accepts any unit. For host with ifl = mine the lookup starts at the /128 clone,
	// which is no interface route, passes the /64 of the other unit and ends at the /48. Modes 9
	// and -1 are outside the known range and find nothing.
	const struct {
		int mode;
		const struct in6_addr *a;
		uint32_t ifl;
		struct rtentry *want;
	} cases[] = {
		{ IP6_MATCH_IF, &far, 0, nullptr },          // the default route is no interface route
		{ IP6_MATCH_IF, &in1, mine, wide },          // another unit's /64 is passed over
		{ IP6_MATCH_IF, &in1, other, narrow },
		{ IP6_MATCH_IF, &in1, 0, narrow },
		{ IP6_MATCH_ANY, &host, 0, clone },
		{ IP6_MATCH_CLONES, &host, 0, clone },
		{ IP6_MATCH_CLONES, &in1, 0, nullptr },
		{ IP6_MATCH_IF, &host, mine, wide },
		{ IP6_MATCH_NONE, &in1, 0, nullptr },
		{ 9, &in1, 0, nullptr },
		{ -1, &in1, 0, nullptr },
	};
	for (const auto &c : cases)
		KT_EXPECT_TRUE(ip6_rtmatch(c.mode, c.a, c.ifl, W.rtb) == c.want);
	KT_EXPECT_TRUE(ip6_rtmatch(IP6_MATCH_ANY, &in1, 0, nullptr) == nullptr);
	// The packet lookup takes the destination of the header.
	struct ip6_hdr h = {};
	h.ip6_dst = in1;
	// The source is an address that only the default route covers, so a lookup that used it by
	// mistake could not return wide or narrow.
	h.ip6_src = far;
	KT_EXPECT_TRUE(ip6_rtlookup(IP6_MATCH_IF, &h, mine, W.rtb) == wide);
	// narrow belongs to the other unit: in this mode the unit given picks the table but does not
	// restrict the route.
	KT_EXPECT_TRUE(ip6_rtlookup(IP6_MATCH_ANY, &h, mine, nullptr) == narrow);   // the unit's table
	KT_EXPECT_TRUE(ip6_rtlookup(IP6_MATCH_CLONES, &h, 0, W.rtb) == nullptr);  // not a packet mode
}

// Unlike ip6_rtmatch, this find wants a route for the full 128-bit address and does not fall back
// to a shorter prefix. The type, unit and kind arguments then narrow the choice, with 0 meaning no
// restriction.
KTEST(Ip6Lookup, HostRouteFindBySelectors)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr a = net(2, 5), on_subnet = net(2, 6);
	KT_ASSERT_TRUE(add6(net(2), 64, RTT_IF, 0) != nullptr);
	// Two routes share one /128 and differ only in type, so the type argument alone decides which
	// is returned.
	struct rtentry *ifr = add6(a, 128, RTT_IF, 0);
	struct rtentry *dest = add6(a, 128, RTT_IFDEST, 0);
	KT_ASSERT_TRUE(ifr != nullptr && dest != nullptr);
	const struct {
		const struct in6_addr *a;
		uint8_t types;
		uint32_t ifl;
		uint16_t kind;
		struct rtentry *want;
	} cases[] = {
		{ &a, 201, 0, 0, dest },                     // types 12 and 9
		{ &a, RTT_IF, 0, 0, ifr },
		{ &a, RTT_IF, 5, 0, nullptr },               // another unit
		{ &a, RTT_IF, 0, 2, nullptr },               // no route-data record
		{ &a, RTT_CLONE, 0, 0, nullptr },
		{ &on_subnet, 0, 0, 0, nullptr },            // its path ends in the /64
	};
	for (const auto &c : cases)
		KT_EXPECT_TRUE(ip6_rtfind(c.a, c.types, c.ifl, c.kind, 0, W.rtb) == c.want);
	// Without a type either of the two /128 routes would do, so only the presence of a result is
	// checked.
	KT_EXPECT_TRUE(ip6_rtfind(&a, 0, 0, 0, 0, W.rtb) != nullptr);
	KT_EXPECT_TRUE(ip6_rtfind(&a, 0, 0, 0, 0, nullptr) == nullptr);
}

KTEST(Ip6Lookup, OwnReceiveAddressAndKeys)
{
	KT_ASSERT_TRUE(make());
	// The family's own address is a local next hop, not a receive route.
	struct in6_addr own = a6("2001:db8::1");
	KT_EXPECT_TRUE(ip6_rtmatch_sraddr(W.iff, &own) == nullptr);
	struct rtentry *rcv = rt_add(W.rtb, 128, net(3, 1).s6_addr, 0, RTT_IFDEST, W.unit->ifl_index, 0,
	    rttest::plain_nh(9), nullptr);
	KT_ASSERT_TRUE(rcv != nullptr);
	struct in6_addr r = net(3, 1);
	KT_EXPECT_TRUE(ip6_rtmatch_sraddr(W.iff, &r) == rcv);
	KT_EXPECT_TRUE(ip6_rtmatch_sraddr(nullptr, &r) == nullptr);
	// Keys: the destination, then the source; bounds.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	memset(ip6, 0, sizeof(*ip6));
	ip6->ip6_dst = net(3, 1);
	ip6->ip6_src = a6("fe80::1");
	// The source's first byte becomes 0xff so that a masked source byte in the key can be told
	// from an unmasked one.
	ip6->ip6_src.s6_addr[0] = 0xff;
	m->m_len = 40;
	uint8_t key[32];
	// The pattern shows how far the key is written: bytes beyond the requested bits must still be
	// 0xaa.
	memset(key, 0xaa, sizeof(key));
	// Destination and source give 256 bits at most, so 300 is too many.
	KT_EXPECT_EQ(ip6_prefix(W.rtb, m, 300, key), E2BIG);
	KT_ASSERT_EQ(ip6_prefix(W.rtb, m, 130, key), 0);
	KT_EXPECT_EQ(memcmp(key, ip6->ip6_dst.s6_addr, 16), 0);
	// 130 bits are the 16 destination bytes and 2 bits of the source: 0xff masked to its top two
	// bits is 0xc0. Byte 17 is not touched.
	KT_EXPECT_EQ((int)key[16], 0xc0);
	KT_EXPECT_EQ((int)key[17], 0xaa);
	KT_ASSERT_EQ(ip6_prefix(W.rtb, m, 20, key), 0);
	KT_EXPECT_EQ((int)key[2], 0x00);                // 0x0d masked to its top 4 bits
	// The destination takes bytes 24 to 39 of the header. With 39 bytes present its last byte is
	// missing, so 128 bits fail, but 120 bits need only 24 + 15 = 39 bytes and succeed.
	m->m_len = 39;
	KT_EXPECT_EQ(ip6_prefix(W.rtb, m, 130, key), EMSGSIZE);
	KT_EXPECT_EQ(ip6_prefix(W.rtb, m, 128, key), EMSGSIZE);
	KT_EXPECT_EQ(ip6_prefix(W.rtb, m, 120, key), 0);
	m->m_len = 30;
	KT_EXPECT_EQ(ip6_prefix(W.rtb, m, 128, key), EMSGSIZE);
	m_freem(m);
	// The result is the position of the first set bit counted from the top. 0x30 in byte 3 gives 3
	// * 8 + 2 = 26, and an all-zero value gives 128, one past the last bit.
	const struct {
		uint8_t first, at;
		uint32_t bits;
	} hb[] = { { 0x80, 0, 0 }, { 0x01, 0, 7 }, { 0x30, 3, 26 }, { 0x00, 0, 128 } };
	for (const auto &c : hb) {
		uint8_t v[16] = {};
		v[c.at] = c.first;
		KT_EXPECT_EQ(in6_prf_highbit(v), c.bits);
	}
}

} // namespace

// Declared by hand for the tests below, so it has to be changed together with the function's
// definition.
int ip6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);

namespace {

// Asks for an IPv6 table through the request interface and returns it, or null with the reason in
// *error. options = 1 asks for the group routes as well, and def_kind is the kind of next hop the
// default route gets.
struct rtb *table6(const char *name, uint32_t options, uint8_t def_kind, int *error)
{
	struct rt_table_req r = rttest::table_req(28, name);
	r.options = options;
	r.options_present = 1;
	r.def_rt_nh_type = def_kind;
	struct rtb *t = nullptr;
	*error = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
	return t;
}

// Finds the route with exactly this prefix and length, not the best match, and returns its next
// hop's kind. 0xff stands for no route or no next hop and must stay distinct from the kinds in
// use.
uint8_t kind_at(struct rtb *t, const struct in6_addr &a, uint16_t plen)
{
	struct rtentry *rt = t->rtb_ops->rn_find(t, plen, a.s6_addr, 0, 0, 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0xff;
}

KTEST(Ip6Tables, PermanentRoutesAndNextHops)
{
	rttest::install();
	int e = 0;
	struct rtb *plain = table6("v6plain", 0, 0, &e);
	KT_ASSERT_TRUE(plain != nullptr);
	KT_EXPECT_EQ((int)plain->rtb_routes, 2);
	struct rtb *mc = table6("v6mc", 1, 0, &e);
	KT_ASSERT_TRUE(mc != nullptr);
	// Two more than the plain table: ff02::1/128 with kind 12 and ff00::/8 with kind 14, both
	// checked below.
	KT_EXPECT_EQ((int)mc->rtb_routes, 4);
	struct in6_addr zero = {}, all_nodes = {}, mprefix = {};
	all_nodes.s6_addr[0] = 0xff;
	all_nodes.s6_addr[1] = 0x02;
	all_nodes.s6_addr[15] = 1;
	mprefix.s6_addr[0] = 0xff;
	KT_EXPECT_EQ((int)kind_at(mc, zero, 128), 0);
	KT_EXPECT_EQ((int)kind_at(mc, all_nodes, 128), 12);
	KT_EXPECT_EQ((int)kind_at(mc, mprefix, 8), 14);
	KT_EXPECT_EQ((int)kind_at(plain, all_nodes, 128), 0xff);
	// Seven permanent next hops: no broadcast one.
	struct rnh_t *nh = nullptr;
	for (uint8_t k : { 0, 1, 9, 12, 14, 16 }) {
		KT_EXPECT_EQ(ip6_getnh(mc, k, 0, 0, &nh), 0);
		KT_EXPECT_TRUE(nh != nullptr && nh->rnh_type == k);
	}
	KT_EXPECT_TRUE(*rtb_perm_nh_slot(mc, 1) == nullptr);
	KT_EXPECT_EQ(ip6_getnh(mc, 17, 0, 0, &nh), EOPNOTSUPP);
	KT_EXPECT_EQ(ip6_getnh(nullptr, 0, 0, 0, &nh), ENOENT);
	// nh still pointed to a next hop found by the loop, so a null here shows that a failing call
	// clears its result.
	KT_EXPECT_TRUE(nh == nullptr);
	KT_EXPECT_EQ(ip6_getnh(nullptr, 15, 7, 4000, &nh), ENOENT);   // no such table
	// Kind 15 can name its table by number when no table pointer is given.
	KT_EXPECT_EQ(ip6_getnh(nullptr, 15, 0, mc->rtb_id, &nh), 0);
	KT_EXPECT_TRUE(nh != nullptr && nh->rnh_type == 15);
	// The table's local family takes next-hop requests: permanent kinds and
	// the table next hop; a multicast next hop needs its list or the index
	// of one that exists.
	struct iff_t *lf = iff_find(ifl_local_find(mc->rtb_id), 28);
	KT_ASSERT_TRUE(lf != nullptr && lf->iff_procs != nullptr && lf->iff_procs->slot[IFFP_NHREQUEST] != nullptr);
	const struct {
		uint8_t type, selector;
		int error;
	} reqs[] = { { 0, 0, 0 }, { 16, 0, 0 }, { 15, 0, 0 }, { 0, 1, EINVAL }, { 10, 0, EINVAL }, { 17, 0, EOPNOTSUPP } };
	for (const auto &q : reqs) {
		struct rnh_t *got = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.rtb = mc;
		a.type = q.type;
		a.selector = q.selector;
		a.out = &got;
		KT_EXPECT_EQ(lf->iff_procs->slot[IFFP_NHREQUEST](lf, &a, 0), q.error);
		// A result must be set exactly when there is no error, so this one line also catches a
		// refused request that still hands back a next hop.
		KT_EXPECT_EQ(got != nullptr && got->rnh_type == q.type, q.error == 0);
	}
	// The built-in default table carries the group routes.
	struct rtb *def = rt_table_get(28, 0);
	KT_ASSERT_TRUE(def != nullptr);
	KT_EXPECT_EQ((int)kind_at(def, all_nodes, 128), 12);
}

// Lookups for source choice follow table next hops: sixteen in a row
// reach the last table's route, seventeen none, nor one back into its
// own table; with follow, a route whose next hop's family is of another
// table gives the first route found.
KTEST(Ip6Tables, SourceLookupFollowsTableNextHops)
{
	rttest::install();
	// 18 tables make 17 links. From t[1] the last table is 16 steps away and its route is found;
	// from t[0] it is 17 steps away, one more than the lookup will follow.
	constexpr int N = 18;
	struct rtb *t[N];
	int e = 0;
	for (int i = 0; i < N; i++) {
		char name[16] = "v6chain-aa";
		// Two letters count in tens and ones, so each table gets its own name: number 17 becomes
		// v6chain-bh.
		name[8] = (char)('a' + i / 10);
		name[9] = (char)('a' + i % 10);
		t[i] = table6(name, 0, 0, &e);
		KT_ASSERT_TRUE(t[i] != nullptr);
	}
	struct in6_addr a = nd6test::a6("2001:db8::99");
	// Stops one short of the end: the last table gets a route with an ordinary next hop instead,
	// which ends the chain. Each link's next hop is allocated on the local family of the table
	// that holds it.
	for (int i = 0; i + 1 < N; i++) {
		struct rnh_t *to = rnh_table_alloc(t[i + 1], iff_find(ifl_local_find(t[i]->rtb_id), 28), 0);
		KT_ASSERT_TRUE(to != nullptr);
		KT_ASSERT_TRUE(rt_add(t[i], 48, a.s6_addr, 0, RTT_USER, 0, 0, to, nullptr) != nullptr);
	}
	struct rtentry *last = rt_add(t[N - 1], 48, a.s6_addr, 0, RTT_USER, 0, 0, t[N - 1]->rtb_reject_nh, nullptr);
	KT_ASSERT_TRUE(last != nullptr);
	KT_EXPECT_TRUE(in6_src_rtlookup(IP6_MATCH_ANY, &a, 0, t[1], 0) == last);
	KT_EXPECT_TRUE(in6_src_rtlookup(IP6_MATCH_ANY, &a, 0, t[0], 0) == nullptr);
	// the reject next hop's family is the last table's: follow gives the
	// first route found
	struct rtentry *first = ip6_rtmatch(IP6_MATCH_ANY, &a, 0, t[1]);
	KT_EXPECT_TRUE(in6_src_rtlookup(IP6_MATCH_ANY, &a, 0, t[1], 1) == first);
	// Started in the last table, the first route found is also the final one, so follow makes no
	// difference.
	KT_EXPECT_TRUE(in6_src_rtlookup(IP6_MATCH_ANY, &a, 0, t[N - 1], 1) == last);
	// a table next hop into its own table
	struct in6_addr b = nd6test::a6("2001:db8::77");
	// Moves the address to 2001:db8:7700::77, outside the /48 that already leads from t[0] to
	// t[1], so only the new route into the same table can match.
	b.s6_addr[4] = 0x77;
	struct rnh_t *self = rnh_table_alloc(t[0], iff_find(ifl_local_find(t[0]->rtb_id), 28), 0);
	KT_ASSERT_TRUE(self != nullptr);
	KT_ASSERT_TRUE(rt_add(t[0], 48, b.s6_addr, 0, RTT_USER, 0, 0, self, nullptr) != nullptr);
	KT_EXPECT_TRUE(in6_src_rtlookup(IP6_MATCH_ANY, &b, 0, t[0], 0) == nullptr);
}

KTEST(Ip6Tables, DefaultKindsAndDelete)
{
	// Tries each kind of default next hop, then deletes one table that holds an added route and
	// one that holds only its permanent routes.
	rttest::install();
	const struct {
		uint8_t kind;
		int error;
	} kinds[] = { { 0, 0 }, { 1, 0 }, { 9, 0 }, { 16, 0 }, { 8, EINVAL }, { 12, EINVAL }, { 14, EINVAL } };
	int n = 0;
	for (const auto &k : kinds) {
		char name[16] = "v6kind-a";
		// Each kind gets a table name of its own, so a refusal cannot come from a name already in
		// use.
		name[7] = (char)('a' + n++);
		int e = -1;
		struct rtb *t = table6(name, 0, k.kind, &e);
		KT_EXPECT_EQ(e, k.error);
		if (k.error == 0 && t != nullptr) {
			struct in6_addr far = {};
			// 2000:: is covered by no route of these tables but the default one, so the match
			// shows which next hop the table was given.
			far.s6_addr[0] = 0x20;
			struct rtentry *rt = ip6_rtmatch(IP6_MATCH_ANY, &far, 0, t);
			KT_EXPECT_TRUE(rt != nullptr && rt->rt_plen == 0 && rt->rt_nh->rnh_type == k.kind);
		}
	}
	int e = 0;
	struct rtb *t = table6("v6busy", 1, 0, &e);
	KT_ASSERT_TRUE(t != nullptr);
	struct in6_addr p = {};
	p.s6_addr[0] = 0x20;
	p.s6_addr[1] = 0x01;
	p.s6_addr[2] = 0x0d;
	p.s6_addr[3] = 0xb8;
	struct rtentry *extra = rt_add(t, 32, p.s6_addr, 0, RTT_USER, 0, 0, rttest::plain_nh(), nullptr);
	KT_ASSERT_TRUE(extra != nullptr);
	// The number is saved now because t must not be used once its last added route is gone.
	uint16_t id = t->rtb_id;
	// A table still holding a route of its own is only marked deleted; it
	// goes with that route.
	KT_EXPECT_EQ(rttest::delete_table(t), EBUSY);
	// The four permanent routes and the added one are all still there: a refused delete removes
	// nothing yet.
	KT_EXPECT_EQ((int)t->rtb_routes, 5);
	KT_EXPECT_TRUE((t->rtb_flags & RTBF_DELETED) != 0);
	// Takes away the only thing that held the table, so t is gone after this call and the check
	// goes by number.
	rt_delete(t, extra);
	KT_EXPECT_TRUE(rt_table_get(28, id) == nullptr);
	struct rtb *gone = table6("v6gone", 1, 0, &e);
	KT_ASSERT_TRUE(gone != nullptr);
	uint16_t gid = gone->rtb_id;
	// The permanent routes alone do not keep a table alive, so this delete succeeds at once.
	KT_EXPECT_EQ(rttest::delete_table(gone), 0);
	KT_EXPECT_TRUE(rt_table_get(28, gid) == nullptr);
}

} // namespace
