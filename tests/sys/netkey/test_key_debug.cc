// The key engine's console dumps: a message with keys, the SA it made and
// a policy print their fields, never the key bytes.
#include "sys/netkey/key_debug.h"
#include "sys/sys/msgbuf.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

u_int kt_mark(void)
{
	printf("\n");
	return msgbufp->write_seq;
}

void kt_since(u_int seq, char *buf, int size)
{
	int n = 0, r;
	while (n < size - 1 && (r = msgbuf_peekbytes(msgbufp, buf + n, size - 1 - n, &seq)) > 0)
		n += r;
	buf[n] = '\0';
}

} // namespace

KTEST(KeyDebug, DumpsShowKeyLengthsNotKeys)
{
	struct socket *so = kt_pfkey_socket();
	kt_pfkey_msg m;
	kt_pfkey_esp(m, SADB_ADD, 0x6000);   // keys of bytes 0x3c and 0x3d
	m.hdr()->sadb_msg_len = (uint16_t)(m.len / PFKEY_UNIT);
	u_int mark = kt_mark();
	kdebug_sadb(m.hdr());
	KT_ASSERT_EQ(kt_pfkey_ask(so, m), 0);
	struct secasvar *sav = kt_sav_of(0x6000);
	KT_ASSERT_TRUE(sav != nullptr);
	kdebug_secasv(sav);
	static char out[16384];
	kt_since(mark, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "sadb_msg{ version=2 type=SADB_ADD") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "sadb_sa{ spi=24576") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "sadb_key{ bits=160") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "  refcnt=1 state=1 auth=3 enc=3") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "3c3c3c3c") == nullptr);
	KT_EXPECT_TRUE(strstr(out, "3d3d3d3d") == nullptr);
	KT_EXPECT_TRUE(strstr(out, "<<<<") == nullptr);   // 0x3c as text
	KT_EXPECT_STREQ(kdebug_typestr(3, key_msgtypes), "SADB_ADD");
	KT_EXPECT_STREQ(kdebug_typestr(77, key_exttypes), "77");
	soclose(so);
}
