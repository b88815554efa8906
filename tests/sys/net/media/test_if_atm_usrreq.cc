// ATM sockets: a daemon's requests checked before anything is acted on
// (length, type, port, unit, circuit, payload bounds), frames sent down a
// circuit behind its transmit header and counted, ILMI cells and OAM
// loopback answers delivered to the socket whose last request named the
// circuit and selector, a full receive buffer dropping.
#include "sys/mutex.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

constexpr uint32_t VPCI = 0x00010020;   // 1.32

int user_requests;
int user_request(struct ifd_t *, const void *hdr, struct vpci_node *)
{
	user_requests++;
	return static_cast<const struct atm_sock_req *>(hdr)->selector == 99 ? EIO : 0;
}
// The fixture's port with a driver that takes requests.
const struct atm_drv_ops ops_ur = { user_request, nullptr, nullptr, key_from, rx_hdr_op, vc_ready, nullptr, has_cap,
	hdr_len, vpci_action, nullptr, nullptr, nullptr };

struct lab {
	struct ifd_t *ifd, *plain;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	uint64_t ucount[16] = {}, vcount[8] = {};
	lab()
	{
		mtx_lock(&Giant);
		memset(&P, 0, sizeof(P));
		P.rx_hdr = TXHDR;
		atm_oaminit();
		atm_oam_rx_process_disable = 0;
		ifd = make_port("at-3/0/0", M_TEMP);
		ifd->ifd_atm->ops = &ops_ur;
		ifl = make_unit(ifd, 5, ATM_ENCAPS_SNAP, M_TEMP);
		vc = make_vc(ifl, 1, 32);
		ifl->ifl_stats[IFL_ST_CUR] = ucount;
		vc->dn_vc.ifvc_stats[0] = vcount;
		plain = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(plain->ifd_name, "ge-3/0/0", sizeof(plain->ifd_name));
		KT_EXPECT_EQ(ifd_attach(plain), 0);
		user_requests = 0;
	}
	~lab()
	{
		ifd_detach(plain);
		ifl->ifl_stats[IFL_ST_CUR] = nullptr;
		vc->dn_vc.ifvc_stats[0] = nullptr;
		if_free_vpci_oam(vc, ifd);
		atm_vpci_delete(ifl, htobe32_k(vc->dn_vc.ifvc_vcdlci));
		ifl_detach(ifl, 0, 0);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
};

struct socket *atm_socket()
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	KT_EXPECT_EQ(socreate(AF_ATM, &so, SOCK_RAW, 0, td->td_ucred, td), 0);
	return so;
}

struct atm_sock_req req_of(uint8_t type, uint32_t vpci = VPCI, uint32_t selector = 1, int payload = 0)
{
	struct atm_sock_req r = {};
	r.total_len = (uint16_t)(sizeof(r) + (size_t)payload);
	r.type = type;
	r.unit = 5;
	r.vpci = vpci;
	r.selector = selector;
	strlcpy(r.name, "at-3/0/0", sizeof(r.name));
	r.name_len = (uint16_t)strlen(r.name);
	r.payload_len = (uint16_t)payload;
	return r;
}

// The request as a daemon writes it: the header, then payload bytes
// counting up; extra bytes past what the header says.
int send(struct socket *so, const struct atm_sock_req &r, int payload = 0, int extra = 0)
{
	uint8_t buf[2048];
	memcpy(buf, &r, sizeof(r));
	for (int i = 0; i < payload + extra; i++)
		buf[sizeof(r) + i] = (uint8_t)i;
	struct mbuf *m = m_devget(reinterpret_cast<char *>(buf), (int)sizeof(r) + payload + extra, 0, 0, nullptr);
	return sosend(so, nullptr, nullptr, m, nullptr, 0, curthread);
}

int records(struct socket *so)
{
	int n = 0;
	for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt)
		n++;
	return n;
}

struct mbuf *packet(int len)
{
	uint8_t b[1200] = {};
	return m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
}

KTEST(AtmSockets, RequestsAreCheckedBeforeAnythingIsActedOn)
{
	lab l;
	struct socket *so = atm_socket();
	KT_ASSERT_TRUE(so != nullptr);
	struct row {
		const char *what;
		struct atm_sock_req r;
		int payload, extra;
		int result;
	} rows[] = {
		{ "check", req_of(ATM_SOCK_REQ_CHECK), 0, 0, 0 },
		{ "length one byte off", req_of(ATM_SOCK_REQ_CHECK), 0, 1, EINVAL },
		{ "unknown type", req_of(2), 0, 0, EINVAL },
		{ "unknown port",
		    [] {
			    auto r = req_of(ATM_SOCK_REQ_CHECK);
			    strlcpy(r.name, "at-9/9/9", sizeof(r.name));
			    return r;
		    }(),
		    0, 0, ENOENT },
		{ "not an ATM port",
		    [] {
			    auto r = req_of(ATM_SOCK_REQ_CHECK);
			    strlcpy(r.name, "ge-3/0/0", sizeof(r.name));
			    return r;
		    }(),
		    0, 0, ENODEV },
		{ "name length past the field",
		    [] {
			    auto r = req_of(ATM_SOCK_REQ_CHECK);
			    memset(r.name, 'a', sizeof(r.name));
			    r.name_len = 0xffff;
			    return r;
		    }(),
		    0, 0, ENOENT },
		{ "unknown unit",
		    [] {
			    auto r = req_of(ATM_SOCK_REQ_CHECK);
			    r.unit = 6;
			    return r;
		    }(),
		    0, 0, ENETUNREACH },
		{ "unknown circuit", req_of(ATM_SOCK_REQ_CHECK, 0x00010021), 0, 0, ENETUNREACH },
		{ "payload past the message",
		    [] {
			    auto r = req_of(ATM_SOCK_REQ_SEND, VPCI, 1, 4);
			    r.payload_len = 5;
			    return r;
		    }(),
		    4, 0, EINVAL },
		{ "driver request", req_of(ATM_SOCK_REQ_DRIVER), 0, 0, 0 },
		{ "driver request the driver refuses", req_of(ATM_SOCK_REQ_DRIVER, VPCI, 99), 0, 0, EIO },
	};
	for (const row &r : rows) {
		P.n = 0;
		const int e = send(so, r.r, r.payload, r.extra);
		if (e != r.result)
			printf("    in row: %s\n", r.what);
		KT_EXPECT_EQ(e, r.result);
		KT_EXPECT_EQ(P.n, 0);
	}
	KT_EXPECT_EQ(user_requests, 2);
	// shorter than the header
	struct mbuf *m = packet(43);
	KT_EXPECT_EQ(sosend(so, nullptr, nullptr, m, nullptr, 0, curthread), ENOBUFS);
	// a device that is down, a circuit still opening
	l.ifd->ifd_flags |= 0x2;
	KT_EXPECT_EQ(send(so, req_of(ATM_SOCK_REQ_CHECK)), ENETUNREACH);
	l.ifd->ifd_flags &= ~0x2u;
	l.vc->dn_vc.ifvc_flags |= VC_OPEN_PENDING;
	KT_EXPECT_EQ(send(so, req_of(ATM_SOCK_REQ_SEND, VPCI, 1, 8), 8), ENETUNREACH);
	l.vc->dn_vc.ifvc_flags &= (uint16_t)~VC_OPEN_PENDING;
	KT_EXPECT_EQ(P.n, 0);
	KT_EXPECT_EQ(soclose(so), 0);
}

KTEST(AtmSockets, FramesGoDownTheCircuitBehindItsHeaderAndAreCounted)
{
	lab l;
	struct socket *so = atm_socket();
	KT_ASSERT_TRUE(so != nullptr);
	struct row {
		int payload;
		bool cluster;
	} rows[] = { { 48, false }, { MHLEN - TXHDR, false }, { MHLEN - TXHDR + 1, true }, { (int)ATM_SOCK_SPACE - 44, true } };
	uint64_t bytes = 0;
	for (const row &r : rows) {
		P.n = 0;
		KT_EXPECT_EQ(send(so, req_of(ATM_SOCK_REQ_SEND, VPCI, 1, r.payload), r.payload), 0);
		KT_ASSERT_EQ(P.n, 1);
		KT_EXPECT_EQ(P.len[0], r.payload + TXHDR);
		KT_EXPECT_EQ((P.flags[0] & M_EXT) != 0, r.cluster);
		KT_EXPECT_EQ(be32dec(P.cell[0]), VPCI);
		KT_EXPECT_EQ(P.cell[0][TXHDR + 1], 1);
		KT_EXPECT_EQ(P.fwdidx[0], l.ifl->ifl_index);
		bytes += (uint64_t)(r.payload + TXHDR - 1);
	}
	KT_EXPECT_EQ(l.ucount[IFC_OPACKETS], 4u);
	KT_EXPECT_EQ(l.vcount[IFC_OPACKETS], 4u);
	KT_EXPECT_EQ(l.ucount[IFC_OBYTES], bytes);
	// a request past the socket's send space
	P.n = 0;
	KT_EXPECT_EQ(send(so, req_of(ATM_SOCK_REQ_SEND, VPCI, 1, ATM_SOCK_SPACE - 43), ATM_SOCK_SPACE - 43), EMSGSIZE);
	KT_EXPECT_EQ(P.n, 0);
	KT_EXPECT_EQ(soclose(so), 0);
}

KTEST(AtmSockets, DeliveryByCircuitAndSelectorIlmiToTheFirstAndAFullBufferDrops)
{
	lab l;
	struct socket *a = atm_socket(), *b = atm_socket();
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(send(a, req_of(ATM_SOCK_REQ_CHECK, VPCI, 1)), 0);
	KT_EXPECT_EQ(send(b, req_of(ATM_SOCK_REQ_CHECK, VPCI, 2)), 0);
	atm_usr_response(l.ifd, packet(52), VPCI, 2);
	KT_EXPECT_EQ(records(a), 0);
	KT_EXPECT_EQ(records(b), 1);
	atm_usr_response(l.ifd, packet(52), VPCI, 3);   // nobody's
	atm_usr_response(l.ifd, packet(52), ATM_ILMI_VPCI, 7);
	KT_EXPECT_EQ(records(a), 1);
	KT_EXPECT_EQ(records(b), 1);
	// a fills up; what would fit b is not tried
	KT_EXPECT_EQ(send(b, req_of(ATM_SOCK_REQ_CHECK, VPCI, 1)), 0);
	atm_usr_response(l.ifd, packet(1000), VPCI, 1);
	KT_EXPECT_EQ(records(a), 1);
	KT_EXPECT_EQ(records(b), 1);
	KT_EXPECT_EQ(soclose(a), 0);
	// the list no longer holds a
	atm_usr_response(l.ifd, packet(52), VPCI, 1);
	KT_EXPECT_EQ(records(b), 2);
	KT_EXPECT_EQ(soclose(b), 0);
	KT_EXPECT_TRUE(atmsocb_list == nullptr);
}

KTEST(AtmSockets, AnIlmiCellAndAUserLoopbackAnswerReachTheDaemon)
{
	lab l;
	struct socket *so = atm_socket();
	KT_ASSERT_TRUE(so != nullptr);
	KT_EXPECT_EQ(send(so, req_of(ATM_SOCK_REQ_CHECK, VPCI, 0x41)), 0);
	// a loopback answer to the daemon's own request, its tag in the cell
	uint8_t c[ATM_CELL_IMAGE] = {};
	be32enc(c, 1u << 20 | 32u << 4 | 0x0a);
	c[ATM_CELL_HDR] = 0x18;
	c[ATM_CELL_HDR + 1] = 0;        // an answer
	c[ATM_CELL_HDR + 2] = 0x41;     // the daemon's tag
	c[ATM_CELL_HDR + 5] = 1;        // sent by a user
	P.rx_cell = 1;
	KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, VPCI, c)), 0);
	atm_oam_intr(nullptr);
	KT_EXPECT_EQ(records(so), 1);
	KT_EXPECT_EQ(so->so_rcv.sb_cc, (uint32_t)(TXHDR + ATM_CELL_IMAGE));
	KT_EXPECT_EQ(soclose(so), 0);
}

KTEST(AtmSockets, CellHeaderWords)
{
	lab l;
	KT_EXPECT_EQ(atm_get_hdr(l.ifl, nullptr, 1, 32, 0, 1), 0x100201u);
	KT_EXPECT_EQ(atm_get_hdr(l.ifl, nullptr, 0xfff, 0x1ffff, 0xf, 3), 0xffffffffu);   // an NNI path, fields held to their widths
	KT_EXPECT_EQ(atm_get_hdr(l.ifl, nullptr, 0, 16, 0, 0), 0x100u);
	atm_unit(l.ifl)->vc_kind = 3;
	KT_EXPECT_EQ(atm_get_hdr(l.ifl, nullptr, 7, 32, 0, 1), 7u);
	atm_unit(l.ifl)->vc_kind = 0;
	l.ifl->ifl_encaps = ATM_ENCAPS_VLAN_CCC;
	vpci_info vi = {};
	vi.vci_range.first_vci = 100;
	vi.vci_range.last_vci = 200;
	KT_EXPECT_EQ(atm_get_hdr(l.ifl, &vi, 1, 32, 0, 1), 200u << 16 | 100u);
	l.ifl->ifl_encaps = ATM_ENCAPS_SNAP;
	KT_EXPECT_EQ(atm_check_rates(l.plain, nullptr), ENODEV);
	KT_EXPECT_EQ(atm_check_rates(l.ifd, nullptr), 0);
}

// The counted maps: the same pair again counts up (0, 1, 2 and 34 at the
// limit), another value is refused, deletes take one reference each and
// the last empties the map; a key that is not there changes nothing.
KTEST(AtmSockets, CountedMaps)
{
	struct patroot *m = nullptr;
	KT_EXPECT_EQ(atm_map_find(m, 7), 0u);
	atm_map_delete(&m, 7);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(atm_map_insert(&m, 0x00010020, 77), i);
	KT_EXPECT_EQ(atm_map_insert(&m, 0x00010020, 78), EADDRINUSE);
	KT_EXPECT_EQ(atm_map_insert(&m, 0x00020030, 88), 0);
	KT_EXPECT_EQ(atm_map_find(m, 0x00010020), 77u);
	KT_EXPECT_EQ(atm_map_find(m, 0x00020030), 88u);
	KT_EXPECT_EQ(atm_map_find(m, 0x00030040), 0u);
	atm_map_delete(&m, 0x00030040);
	KT_EXPECT_EQ(atm_map_find(m, 0x00010020), 77u);
	KT_EXPECT_EQ(atm_map_insert(&m, 0x00020030, 88), 1);   // its count stood at 1
	atm_map_delete(&m, 0x00020030);
	atm_map_delete(&m, 0x00020030);
	KT_EXPECT_EQ(atm_map_find(m, 0x00020030), 0u);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(atm_map_find(m, 0x00010020), 77u);
		atm_map_delete(&m, 0x00010020);
	}
	KT_EXPECT_TRUE(m == nullptr);

	for (int i = 0; i < 255; i++)
		KT_ASSERT_EQ(atm_map_insert(&m, 5, 1), i);
	KT_EXPECT_EQ(atm_map_insert(&m, 5, 1), ERANGE);
	for (int i = 0; i < 255; i++)
		atm_map_delete(&m, 5);
	KT_EXPECT_TRUE(m == nullptr);
}

} // namespace
