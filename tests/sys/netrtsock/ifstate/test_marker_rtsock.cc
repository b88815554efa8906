// Markers on the routing socket of the booted kernel: daemons' ifstate
// streams never carry them (engines take them), and a marker message
// written on a socket is refused by the master and injected by a backup.
#include "schema/rts_marker.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_markers.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace {

ktm::mpeer engine;

struct mbuf *decode_marker(const uint8_t *buf, int n, rts_marker_msg_rec **out)
{
	void *m;
	struct mbuf *chain = ktidl::decode(buf, n, &m, 102);
	*out = static_cast<rts_marker_msg_rec *>(m);
	return chain;
}

void enable_markers()
{
	mtx_lock(&Giant);
	ifs_marker_enabled = 1;
	// The stand-in engines take the peer kinds over from the peer manager.
	for (uint32_t t = 1; t < 4; t++) {
		client_methods[t] = nullptr;
		rts_ifstate_client_type_register(t, &kta::peer_client_methods);
	}
	ktm::open(&engine, 10, 0);
	mtx_unlock(&Giant);
}

} // namespace

KTEST(MarkerRtsock, DaemonStreamsNeverCarryMarkers)
{
	enable_markers();
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 0xfull | 1ull << 6 | 1ull << 54), 0);
	static uint8_t buf[4096];
	while (kt_rts_read(reader, buf, sizeof(buf)) > 0)
		;
	mtx_lock(&Giant);
	rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
	KT_ASSERT_TRUE(rts_marker_tail != nullptr && rts_marker_tail->seq != 0);
	mtx_unlock(&Giant);
	pause("ktmark", hz / 10);
	int n;
	while ((n = kt_rts_read(reader, buf, sizeof(buf))) > 0) {
		rts_marker_msg_rec *m;
		struct mbuf *chain = decode_marker(buf, n, &m);
		KT_EXPECT_TRUE(chain == nullptr);
		if (chain != nullptr)
			m_freem(chain);
	}
	// The engine was handed it.
	mtx_lock(&Giant);
	ktm::proxy(&engine);
	KT_EXPECT_EQ(engine.rrm_seq, rts_marker_tail->seq);
	mtx_unlock(&Giant);
	soclose(reader);
}

KTEST(MarkerRtsock, WrittenMarkerRefusedByTheMasterInjectedByABackup)
{
	enable_markers();
	struct socket *so = kt_rts_socket();
	static rts_marker_msg_rec m;
	memset(&m, 0, sizeof(m));
	m.hdr.version = 99;
	m.hdr.type = 102;
	m.hdr.op = RTM_ADD;
	m.hdr.msglen = 52;
	m.hdr.recsize = 52;
	m.seq = 500;
	m.cookie = 0x1234;
	m.flags = 2;
	KT_EXPECT_EQ(ktrt::send_member(so, 102, &m), EOPNOTSUPP);
	rts_re_roles = {0, 0, 1, 0};
	KT_ASSERT_EQ(ktrt::send_member(so, 102, &m), 0);
	mtx_lock(&Giant);
	rts_marker *t = rts_marker_tail;
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->seq, 500u);
	KT_EXPECT_EQ(t->remote, 0x1234u);
	mtx_unlock(&Giant);
	m.seq = 0;
	KT_EXPECT_EQ(ktrt::send_member(so, 102, &m), EINVAL);
	rts_re_roles = {1, 0, 0, 1};
	soclose(so);
}
