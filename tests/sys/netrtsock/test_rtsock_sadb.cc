// The SA database's messages on routing sockets, as bytes: an SA's key
// bytes reach no other socket (a daemon watching every write, a get's
// reply, a subscriber of topic 26) and no log line, even with every IPsec
// trace on; subscribers of topic 26 hear each add and delete.
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

constexpr uint8_t KEY_BYTE = 0xc7;

// An SA add (or another op) of an outbound ESP SA with 20-byte
// authentication and 24-byte encryption keys of KEY_BYTE.
uint32_t sa_msg(uint8_t *b, uint8_t op, const char *name, uint32_t spi, uint16_t hdrlen = RTS_SADB_HDRLEN)
{
	memset(b, 0, 512);
	struct rts_sadb_msg h;
	memset(&h, 0, sizeof(h));
	h.version = RTS_SADB_VERSION;
	h.type = RTS_TYPE_SADB;
	h.op = op;
	h.hdrlen = hdrlen;
	h.satype = 1;
	h.mode = IPSEC_SADB_MODE_TRANSPORT;
	h.dir = IPSEC_SADB_DIR_OUT;
	h.proto = 50;
	h.spi = spi;
	uint32_t at = hdrlen;
	size_t nl = strlen(name);
	h.name_len = (uint8_t)(nl + 1);
	memcpy(b + at, name, nl);
	at += (uint32_t)((nl + 1 + 3) & ~3u);
	if (op == RTM_ADD) {
		for (int k = 0; k < 2; k++) {
			uint16_t bytes = k == 0 ? 20 : 24;
			le16enc(b + at, k == 0 ? 3 : 3);
			le16enc(b + at + 2, (uint16_t)(bytes * 8));
			memset(b + at + 4, KEY_BYTE, bytes);
			(k == 0 ? h.auth_len : h.enc_len) = (uint16_t)(bytes + 4);
			at += bytes + 4u;
		}
	}
	h.msglen = at;
	memcpy(b, &h, sizeof(h));
	return at;
}

bool has_key_bytes(const uint8_t *b, int n)
{
	for (int i = 0; i + 4 <= n; i++)
		if (b[i] == KEY_BYTE && b[i + 1] == KEY_BYTE && b[i + 2] == KEY_BYTE && b[i + 3] == KEY_BYTE)
			return true;
	return false;
}

} // namespace

KTEST(RtsockSadb, KeyBytesReachNoOtherSocketAndNoLog)
{
	struct socket *writer = kt_rts_socket();
	struct socket *watcher = kt_rts_socket();
	kt_rts_subscribe(watcher, 53);
	KT_ASSERT_EQ(rts_inputregister(0, rts_inputreporter, &rts_topics[53]), 1);
	sotortcb(watcher)->rtcb_pid += 1000;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	int saved_level = ipsec_debug_level;
	ipsec_debug_level = LOG_DEBUG;
	u_int seq = msgbufp->write_seq;

	uint8_t b[512], got[1024];
	uint32_t n = sa_msg(b, RTM_ADD, "kt-keys", 77);
	KT_ASSERT_EQ(kt_rts_send(writer, kt_rts_mbuf(b, n)), 0);
	// The watcher's copy: the request whole, its key records' algorithm
	// and length kept, their bytes zero.
	int len = kt_rts_recv(watcher, got, sizeof(got));
	KT_ASSERT_EQ(len, (int)n);
	KT_EXPECT_EQ(got[RTS_HDR_TYPE], RTS_TYPE_SADB);
	KT_EXPECT_FALSE(has_key_bytes(got, len));
	KT_EXPECT_EQ(le16dec(got + RTS_SADB_HDRLEN + 8 + 2), 160u);

	// A get's answer: the keys' algorithms and lengths, no bytes.
	n = sa_msg(b, RTM_GET, "kt-keys", 77);
	KT_ASSERT_EQ(kt_rts_send(writer, kt_rts_mbuf(b, n)), 0);
	len = kt_rts_recv(writer, got, sizeof(got));
	KT_ASSERT_TRUE(len > (int)RTS_SADB_HDRLEN);
	struct rts_sadb_msg h;
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.op, RTM_GET);
	KT_EXPECT_EQ(h.auth_len, 24u);
	KT_EXPECT_EQ(h.enc_len, 28u);
	KT_EXPECT_FALSE(has_key_bytes(got, len));
	// The database still has them for the transforms.
	struct ipsec_sadb_entry *head = ipsec_sadb_outbound_head("kt-keys");
	struct ipsec_sadb_entry *se = ipsec_sadb_first_child(head);
	KT_ASSERT_NE(se, nullptr);
	KT_ASSERT_NE(se->sadbe_enc_key, nullptr);
	KT_EXPECT_EQ(se->sadbe_enc_key->sadbk_key[23], KEY_BYTE);

	n = sa_msg(b, RTM_DELETE, "kt-keys", 77);
	KT_EXPECT_EQ(kt_rts_send(writer, kt_rts_mbuf(b, n)), 0);
	KT_EXPECT_EQ(ipsec_sadb_outbound_head("kt-keys"), nullptr);
	static char text[16384];
	kt_msgbuf_since(seq, text, sizeof(text));
	// The traces ran (the dump names the key lengths) and show no key.
	KT_EXPECT_NE(strstr(text, "auth_key=yes, auth_keylen=20"), nullptr);
	KT_EXPECT_EQ(strstr(text, "c7c7"), nullptr);
	KT_EXPECT_EQ(strstr(text, "C7C7"), nullptr);
	ipsec_debug_level = saved_level;
	KT_EXPECT_EQ(rts_inputregister(1, rts_inputreporter, &rts_topics[53]), 1);
	kt_klog_close(klog);
	soclose(writer);
	soclose(watcher);
}

// A longer header than the kernel's puts the parts where the sender says,
// at any alignment: the keys are read from them all the same.
KTEST(RtsockSadb, PartsBehindAnOddHeaderLength)
{
	struct socket *so = kt_rts_socket();
	uint8_t b[512];
	uint32_t n = sa_msg(b, RTM_ADD, "kt-odd", 78, RTS_SADB_HDRLEN + 2);
	KT_ASSERT_EQ(kt_rts_send(so, kt_rts_mbuf(b, n)), 0);
	struct ipsec_sadb_entry *se = ipsec_sadb_first_child(ipsec_sadb_outbound_head("kt-odd"));
	KT_ASSERT_NE(se, nullptr);
	KT_ASSERT_NE(se->sadbe_auth_key, nullptr);
	KT_EXPECT_EQ(se->sadbe_auth_key->sadbk_bits, 160u);
	KT_EXPECT_EQ(se->sadbe_enc_key->sadbk_key[0], KEY_BYTE);
	n = sa_msg(b, RTM_DELETE, "kt-odd", 78);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(b, n)), 0);
	soclose(so);
}

// Topic 26: a daemon subscribed to the SA database hears each add and
// delete as a type-41 message of the entry (its keys' records without
// their bytes); a socket not subscribed hears nothing, and with the last
// subscriber gone the routing socket's listener leaves.
KTEST(RtsockSadb, SubscribersHearAddsAndDeletes)
{
	struct socket *writer = kt_rts_socket(), *sub = kt_rts_socket(), *quiet = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	sotortcb(quiet)->rtcb_pid += 1000;
	const int before = rts_sadblisteners;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_SADB), 0);
	KT_EXPECT_EQ(rts_sadblisteners, before + 1);

	uint8_t b[512], got[1024];
	uint32_t n = sa_msg(b, RTM_ADD, "kt-topic", 79);
	KT_ASSERT_EQ(kt_rts_send(writer, kt_rts_mbuf(b, n)), 0);
	int len = kt_rts_recv(sub, got, sizeof(got));
	KT_ASSERT_TRUE(len > (int)RTS_SADB_HDRLEN);
	struct rts_sadb_msg h;
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.type, RTS_TYPE_SADB);
	KT_EXPECT_EQ(h.op, RTM_ADD);
	KT_EXPECT_EQ(h.spi, 79u);
	KT_EXPECT_EQ(h.dir, IPSEC_SADB_DIR_OUT);
	KT_EXPECT_EQ(h.auth_len, 24u);
	KT_EXPECT_EQ(memcmp(got + RTS_SADB_HDRLEN, "kt-topic", 9), 0);
	KT_EXPECT_FALSE(has_key_bytes(got, len));
	KT_EXPECT_EQ(kt_rts_records(sub), 0);

	n = sa_msg(b, RTM_DELETE, "kt-topic", 79);
	KT_ASSERT_EQ(kt_rts_send(writer, kt_rts_mbuf(b, n)), 0);
	len = kt_rts_recv(sub, got, sizeof(got));
	KT_ASSERT_TRUE(len > (int)RTS_SADB_HDRLEN);
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.op, RTM_DELETE);
	KT_EXPECT_EQ(h.spi, 79u);
	KT_EXPECT_EQ(kt_rts_records(quiet), 0);

	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	KT_EXPECT_EQ(rts_sadblisteners, before);
	soclose(writer);
	soclose(sub);
	soclose(quiet);
}
