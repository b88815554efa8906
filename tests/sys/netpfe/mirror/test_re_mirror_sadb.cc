// An SA's message for the backup routing engine carries its key bytes,
// the readers' form of the same SA none; the backup's mirror writes it
// into its routing socket, the SA it makes there has the master's keys,
// and a flush takes the mirrored SA away again.
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/kt_ipsec.h"
#include "tests/sys/netpfe/mirror/kt_re_record.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

constexpr uint8_t AUTH_BYTE = 0xc5, ENC_BYTE = 0xc6;

struct key_rec {
	struct ipsec_sadb_key h;
	uint8_t b[24];
};

bool has_run_of(const uint8_t *b, uint32_t n, uint8_t v)
{
	for (uint32_t i = 0; i + 4 <= n; i++)
		if (b[i] == v && b[i + 1] == v && b[i + 2] == v && b[i + 3] == v)
			return true;
	return false;
}

struct socket *writer;

int rts_write(void *, const uint8_t *body, uint32_t len)
{
	int error = kt_rts_send(writer, kt_rts_mbuf(body, len));
	uint8_t reply[512];
	while (kt_rts_records(writer) > 0)
		kt_rts_recv(writer, reply, sizeof(reply));
	return error;
}

} // namespace

KTEST(ReMirrorSadb, TheBackupsSaMessageCarriesTheKeysAndMakesTheSameSa)
{
	mtx_lock(&Giant);
	key_rec enc = {}, auth = {};
	enc.h = { 3, 192 };
	memset(enc.b, ENC_BYTE, 24);
	auth.h = { 3, 160 };
	memset(auth.b, AUTH_BYTE, 20);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(kt_sa_pair_add("kt-master", 0x4242, 50, IPSEC_SADB_MODE_TRANSPORT, 0, &enc.h, &auth.h, &in, &out),
	    0);
	KT_ASSERT_TRUE(out != nullptr);

	static uint8_t msg[512], readers[512], rec[600];
	const uint32_t n = rts_sadbmlen(out);
	KT_ASSERT_TRUE(n <= sizeof(msg));
	KT_EXPECT_EQ(rts_sadbmput(RTM_ADD, 0, out, msg, true), n);
	KT_EXPECT_EQ(rts_sadbmput(RTM_ADD, 0, out, readers, false), n);
	KT_EXPECT_TRUE(has_run_of(msg, n, AUTH_BYTE) && has_run_of(msg, n, ENC_BYTE));
	KT_EXPECT_FALSE(has_run_of(readers, n, AUTH_BYTE) || has_run_of(readers, n, ENC_BYTE));

	// The master's SA is in this same kernel: its copy is applied under
	// another name (of the same length) and at any free index.
	struct rts_sadb_msg h;
	memcpy(&h, msg, sizeof(h));
	KT_ASSERT_EQ(memcmp(msg + RTS_SADB_HDRLEN, "kt-master", 9), 0);
	memcpy(msg + RTS_SADB_HDRLEN, "kt-mirror", 9);
	h.index = 0;
	memcpy(msg, &h, sizeof(h));

	writer = kt_rts_socket();
	struct re_mirror_state st = {};
	st.apply = rts_write;
	const uint32_t applied = re_mirror_stats.applied;
	KT_EXPECT_EQ(re_mirror_input(&st, rec, kt_re_record(rec, RE_MSG_TYPE_COS, RE_MSG_SADB, msg, n)), 0);
	KT_EXPECT_EQ(re_mirror_stats.applied - applied, 1u);
	struct ipsec_sadb_entry *copy = ipsec_sadb_first_child(ipsec_sadb_outbound_head("kt-mirror"));
	KT_ASSERT_TRUE(copy != nullptr);
	KT_EXPECT_NE(copy, out);
	KT_EXPECT_EQ(copy->sadbe_spi, out->sadbe_spi);
	KT_ASSERT_TRUE(copy->sadbe_enc_key != nullptr && copy->sadbe_auth_key != nullptr);
	KT_EXPECT_EQ(memcmp(copy->sadbe_enc_key->sadbk_key, enc.b, 24), 0);
	KT_EXPECT_EQ(memcmp(copy->sadbe_auth_key->sadbk_key, auth.b, 20), 0);

	// A new connection's flush deletes what the mirror made, and only that.
	re_mirror_flush(&st);
	KT_EXPECT_TRUE(ipsec_sadb_outbound_head("kt-mirror") == nullptr);
	KT_EXPECT_TRUE(ipsec_sadb_outbound_head("kt-master") != nullptr);
	re_mirror_reset(&st);
	soclose(writer);
	mtx_unlock(&Giant);
}
