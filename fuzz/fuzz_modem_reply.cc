// What a modem's line and the modem daemon send while no PPP runs: every
// input is a run of records, each a read of reply bytes with the replies
// awaited, a daemon's asynchronous opaque message, or a carrier change or
// dial-out tick. The call state, the texts kept from the line and the dial
// strings must stay within their bounds after every record; a crash, a
// panic or a sanitizer report is a finding.
//
// Input: records of [op][arg][length][bytes...]; op % 4: 0 reply bytes
// with arg the awaited flags, 1 a daemon message (its first two bytes are
// replaced by the device's index unless arg bit 0 is set), 2 carrier
// arg & 1, 3 a dial-out tick with arg as the configured direction.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_modem.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct modem_ifd *fz_md;
int fz_written;

int fz_write(struct ifd_t *, const void *, int len, int *taken)
{
	fz_written += len;
	*taken = len;
	return 0;
}

struct ucomdev_methods fz_methods = { MODEM_PORTTYPE, 0, nullptr, nullptr, nullptr, nullptr, nullptr, fz_write,
	nullptr, nullptr, nullptr, nullptr };

int fz_attr(uint16_t, struct modem_port_attr *o)
{
	*o = {};
	o->mpa_maxdev = 1;
	o->mpa_speed = 115200;
	strlcpy(o->mpa_prefix, "umd", sizeof(o->mpa_prefix));
	return 0;
}

void fz_report(int, uint8_t, const uint8_t *data, uint32_t len)
{
	if (data == nullptr || (len != MODEM_MSG_INCOMING_LEN && len != MODEM_MSG_DIALFAIL_LEN))
		panic("fuzz_modem_reply: report of %u bytes", len);
}

void fz_setup(void)
{
	modem_hooks.port_attr = fz_attr;
	modem_hooks.async_report = fz_report;
	mtx_lock(&Giant);
	if (modem_ifd_add(MODEM_PORTTYPE, 4, nullptr, &fz_methods) != 0)
		panic("fuzz_modem_reply: no device");
	fz_md = modem_ifd_of(ifd_find("umd4", 4));
	mtx_unlock(&Giant);
	if (fz_md == nullptr)
		panic("fuzz_modem_reply: no device");
	fz_md->md_dialer.len = (uint32_t)strlcpy(fz_md->md_dialer.name, "dl0", sizeof(fz_md->md_dialer.name));
	fz_md->md_dialer_cfg = 1;
}

bool printable(const char *s, size_t cap)
{
	size_t n = strnlen(s, cap);
	if (n == cap)
		return false;
	for (size_t i = 0; i < n; i++)
		if (s[i] < 0x20 || s[i] > 0x7e)
			return false;
	return true;
}

void fz_check(void)
{
	struct modem_ifd *md = fz_md;
	if (md->md_callstate > MODEM_CALL_CONNECTED)
		panic("fuzz_modem_reply: call state %u", md->md_callstate);
	if (!printable(md->md_ident, sizeof(md->md_ident)) || !printable(md->md_status, sizeof(md->md_status)) ||
	    !printable(md->md_dialnum, sizeof(md->md_dialnum)))
		panic("fuzz_modem_reply: text");
	if (md->md_dialidx > md->md_ndial || (md->md_ndial != 0 && md->md_dial == nullptr))
		panic("fuzz_modem_reply: dial index %u of %u", md->md_dialidx, md->md_ndial);
	for (int i = 0; i < md->md_ndial; i++)
		if (md->md_dial[i] == nullptr || !printable(md->md_dial[i], MODEM_DIALNUM_LEN))
			panic("fuzz_modem_reply: dial string %d", i);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_md == nullptr)
		fz_setup();
	if (size > 8192)
		return 0;
	static uint8_t msg[512];
	mtx_lock(&Giant);
	for (size_t at = 0; at + 3 <= size;) {
		const uint8_t op = data[at], arg = data[at + 1];
		size_t n = data[at + 2];
		at += 3;
		if (n > size - at)
			n = size - at;
		const uint8_t *b = data + at;
		at += n;
		switch (op % 4) {
		case 0:
			fz_md->md_await = arg;
			(void)modem_expect_response(fz_md, b, (int)n);
			break;
		case 1: {
			memcpy(msg, b, n);
			if (!(arg & 1) && n >= 2)
				memcpy(msg, &fz_md->md_ifd.ifd_index, 2);
			// a rejected call hangs up, which waits seconds: left out
			if (n >= 16 && msg[10] == MODEM_CMD_ANSWER && msg[12] == MODEM_ANSWER_REJECT)
				break;
			// into a buffer of its own size, so that reading past it is seen
			auto *m = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n, M_TEMP, M_WAITOK));
			memcpy(m, msg, n);
			modem_rts_async_opaque_handler(m, (uint32_t)n, MODEM_ASYNC_TYPE);
			free(m, M_TEMP);
			break;
		}
		case 2:
			fz_md->md_ifd.ifd_flags &= ~MODEM_IFD_DISABLED;
			(void)modem_call_connect(fz_md, arg & 1);
			break;
		default:
			fz_md->md_cfg_dir = arg & 3;
			modem_process_dialout(fz_md);
			break;
		}
		fz_check();
	}
	// the next input starts from an idle line
	fz_md->md_await = 0;
	fz_md->md_callstate = MODEM_CALL_IDLE;
	mtx_unlock(&Giant);
	return 0;
}
