// Modem call control: the AT command dialogue and its replies, dial-out
// with redial, dial-in with the daemon's answer, hang-up, and the daemon's
// and forwarding engines' messages. Everything the line sends is checked
// here before it changes a call.
#include "sys/net/if/if.h"
#include "sys/net/media/if_modem.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_DIALERFLTLIST, "dialerfltlist", "modem dial strings");

void modem_hangup(struct modem_ifd *md, int send_hangup, bool can_sleep);

namespace {

constexpr char DEFAULT_CFG[] = "AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0\n";
constexpr char CFG_SUFFIX[] = " S2=43S3=13S4=10E0V1\n";
constexpr char HANGUP_CMD[] = "+++ATHS0=0\n";
constexpr int MIN_REDIAL = 3;

uint32_t dialer_len(const struct modem_ifd *md)
{
	return md->md_dialer.len < sizeof(md->md_dialer.name) ? md->md_dialer.len : sizeof(md->md_dialer.name);
}

bool is_cell(const struct modem_ifd *md) { return strncmp(md->md_ifd.ifd_name, "cl", 2) == 0; }
bool is_down(const struct modem_ifd *md) { return (md->md_ifd.ifd_flags & (MODEM_IFD_MISSING | MODEM_IFD_DISABLED)) != 0; }

void set_text(char *dst, int cap, const char *src, int len)
{
	int n = 0;
	for (int i = 0; i < len && n < cap - 1; i++)
		if (src[i] >= 0x20 && src[i] < 0x7f)
			dst[n++] = src[i];
	dst[n] = '\0';
}

// The reply chunk as lines: where a CR LF starts, at or after pos; -1 none.
int find_crlf(const char *b, int n, int pos)
{
	for (int i = pos; i + 1 < n; i++)
		if (b[i] == '\r' && b[i + 1] == '\n')
			return i;
	return -1;
}

// The line after the CR LF at at: [*start, *end) and where the next step
// looks from.
int line_after(const char *b, int n, int at, int *start, int *end)
{
	*start = at + 2;
	int e = find_crlf(b, n, *start);
	*end = e < 0 ? n : e;
	return e < 0 ? n : e;
}

// The next reply line at or after *pos (the text after its CR LF), *pos
// moved past it; false when the chunk holds no further CR LF.
bool next_line(const char *b, int n, int *pos, int *start, int *end)
{
	int at = find_crlf(b, n, *pos);
	if (at < 0)
		return false;
	*pos = line_after(b, n, at, start, end);
	return true;
}

bool line_is(const char *b, int s, int e, const char *word)
{
	size_t w = strlen(word);
	return (size_t)(e - s) >= w && memcmp(b + s, word, w) == 0;
}

uint32_t speed_after(const char *b, int s, int e)
{
	int i = s + 7;   // "CONNECT"
	while (i < e && b[i] == ' ')
		i++;
	uint64_t v = 0;
	for (; i < e && b[i] >= '0' && b[i] <= '9'; i++) {
		v = v * 10 + (uint64_t)(b[i] - '0');
		if (v > 0xffffffffu)
			return 0xffffffffu;
	}
	return (uint32_t)v;
}

void modem_report(int op, uint8_t type, const uint8_t *data, uint32_t len)
{
	if (modem_hooks.async_report != nullptr)
		modem_hooks.async_report(op, type, data, len);
}

void report_dialfail(struct modem_ifd *md)
{
	struct modem_async_msg msg = {};
	msg.ifd_index = md->md_ifd.ifd_index;
	msg.event = MODEM_EV_DIALFAIL;
	msg.kind = MODEM_MSG_DIALFAIL;
	strlcpy(reinterpret_cast<char *>(msg.body), md->md_ifd.ifd_name, sizeof(msg.body));
	msg.dialfail = 1;
	// the record may fill its array: the message's copy stays terminated
	const uint32_t n = md->md_dialer.len < sizeof(msg.dialer) ? md->md_dialer.len : sizeof(msg.dialer) - 1;
	memcpy(msg.dialer, md->md_dialer.name, n);
	modem_report(1, MODEM_ASYNC_TYPE, reinterpret_cast<const uint8_t *>(&msg), MODEM_MSG_DIALFAIL_LEN);
}

void report_incoming(struct modem_ifd *md)
{
	struct modem_async_msg msg = {};
	msg.ifd_index = md->md_ifd.ifd_index;
	msg.event = MODEM_EV_INCOMING;
	msg.kind = MODEM_MSG_INCOMING;
	strlcpy(reinterpret_cast<char *>(msg.body), md->md_ifd.ifd_name, sizeof(msg.body));
	modem_report(1, MODEM_ASYNC_TYPE, reinterpret_cast<const uint8_t *>(&msg), MODEM_MSG_INCOMING_LEN);
}

// Timers may not sleep: they wait busily, and shorter.
void modem_wait(bool can_sleep)
{
	if (can_sleep)
		(void)pause("umdwait", hz);
	else
		DELAY(100000);
}

void set_dtr(struct modem_ifd *md, bool on)
{
	auto *sc = static_cast<struct ucom_softc *>(md->md_devstate);
	if (sc != nullptr && sc->sc_modemctl != nullptr)
		sc->sc_modemctl(sc, on ? UCOM_LINE_DTR : 0, on ? 0 : UCOM_LINE_DTR);
}

void modem_answer(struct modem_ifd *md, uint32_t answer)
{
	callout_stop(&md->md_inans);
	if (answer != MODEM_ANSWER_REJECT)
		return;
	if (is_cell(md)) {
		if (md->md_cellcb != nullptr)
			md->md_cellcb(md, nullptr, 0, MODEM_CB_REJECT, md->md_cellarg);
		md->md_callstate = MODEM_CALL_IDLE;
		return;
	}
	modem_call_disconnect(md, 0);
}

void refresh_dialer(struct modem_ifd *md, int op) { (void)if_check_config_dialer_state(&md->md_ifd, op); }

} // namespace

int modem_write_cmd(struct modem_ifd *md, const char *cmd)
{
	if (md->md_methods == nullptr || md->md_methods->write == nullptr)
		return ENXIO;
	int len = (int)strlen(cmd), off = 0;
	while (off < len) {
		int taken = 0;
		int err = md->md_methods->write(&md->md_ifd, cmd + off, len - off, &taken);
		if (err != 0)
			return err;
		if (taken <= 0)
			return EIO;
		off += taken;
	}
	return 0;
}

int modem_stripoff_command_str(const char *text, int *pos)
{
	int i = *pos;
	while (text[i] == ' ' || text[i] == '\t')
		i++;
	if ((text[i] == 'A' || text[i] == 'a') && (text[i + 1] == 'T' || text[i + 1] == 't'))
		i += 2;
	int e = (int)strlen(text);
	if (e > i && text[e - 1] == '\n')
		e--;
	while (e > i && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r'))
		e--;
	*pos = i;
	return e - i;
}

void clear_existing_dial_strings(struct modem_ifd *md)
{
	if (md->md_dial != nullptr) {
		for (int i = 0; i < md->md_ndial; i++)
			free(md->md_dial[i], M_DIALERFLTLIST);
		free(md->md_dial, M_DIALERFLTLIST);
	}
	md->md_dial = nullptr;
	md->md_ndial = 0;
	md->md_dialidx = 0;
}

void modem_reset_interface_redial_delay(struct modem_ifd *md, int apply_min)
{
	// No dialer here carries a redial delay of its own: 0 seconds.
	int delay = 0;
	if (apply_min && delay < MIN_REDIAL)
		delay = MIN_REDIAL;
	md->md_redial = (uint16_t)delay;
}

void modem_update_parm(struct modem_ifd *md, const struct modem_parm *parm, int code)
{
	if (md == nullptr || parm == nullptr)
		return;
	if (code == MODEM_PARM_USE_MODE) {
		if (is_cell(md) || parm->mp_use_mode == 0)
			return;
		if (md->md_callstate == MODEM_CALL_CONNECTED)
			pending_modem_use_mode = (int)parm->mp_use_mode;
		else
			modem_use_mode = (int)parm->mp_use_mode;
		return;
	}
	if (code != MODEM_PARM_CFG)
		return;
	char cfg[MODEM_CFG_LEN];
	strlcpy(cfg, parm->mp_cfg[0] != '\0' ? parm->mp_cfg : DEFAULT_CFG, sizeof(cfg));
	if (parm != &md->md_parm)
		memcpy(&md->md_parm, parm, sizeof(md->md_parm));
	md->md_parm.mp_cfg[sizeof(md->md_parm.mp_cfg) - 1] = '\0';
	if (strcmp(cfg, md->md_curcfg) == 0)
		return;
	mtx_lock(&md->md_lock);
	if (md->md_callstate != MODEM_CALL_IDLE) {
		log(LOG_INFO, "ifd (%s): modem call is up or dial-out is in progress. Modem configs will be applied when "
		    "the call is disconnected (or modem is reset)\n", md->md_ifd.ifd_name);
	} else if (md->md_ifd.ifd_flags & MODEM_IFD_DISABLED) {
		log(LOG_INFO, "ifd (%s): modem interface is disabled. Configs will be applied when the interface is "
		    "enabled", md->md_ifd.ifd_name);
	} else {
		strlcpy(md->md_curcfg, cfg, sizeof(md->md_curcfg));
		int at = 0, n = modem_stripoff_command_str(cfg, &at);
		if (n > 0) {
			char cmd[2 + MODEM_CFG_LEN + sizeof(CFG_SUFFIX)];
			snprintf(cmd, sizeof(cmd), "AT%.*s%s", n, cfg + at, CFG_SUFFIX);
			md->md_await |= MODEM_AWAIT_CONFIG;
			(void)modem_write_cmd(md, cmd);
		}
	}
	mtx_unlock(&md->md_lock);
}

int modem_expect_response(struct modem_ifd *md, const uint8_t *bytes, int count)
{
	if (md == nullptr || bytes == nullptr || count < 0)
		return EINVAL;
	char b[256];
	int n = count > 255 ? 255 : count;
	memcpy(b, bytes, (size_t)n);
	b[n] = '\0';
	for (int i = 0; i < n; i++)
		log(LOG_DEBUG, "%c", b[i]);
	const bool ends_crlf = n >= 2 && b[n - 2] == '\r' && b[n - 1] == '\n';
	int pos = 0, s = 0, e = 0;

	if (md->md_await & MODEM_AWAIT_ECHO) {
		if (ends_crlf)
			md->md_await &= (uint8_t)~MODEM_AWAIT_ECHO;
		return 0;
	}
	if (md->md_await & MODEM_AWAIT_IDENT) {
		const size_t have = strlen(md->md_ident);
		if (!ends_crlf) {
			set_text(md->md_ident + have, (int)(sizeof(md->md_ident) - have), b, n);
			return 0;
		}
		// the last non-empty line, and the one before it
		int ls = -1, le = -1, ps = -1, pe = -1;
		for (int at = find_crlf(b, n, 0); at >= 0; at = find_crlf(b, n, at + 2)) {
			int st = at + 2, en = find_crlf(b, n, st);
			if (en < 0)
				break;
			if (en > st)
				ps = ls, pe = le, ls = st, le = en;
		}
		int lead = (n >= 2 && b[0] == '\r' && b[1] == '\n') ? 2 : 0;
		// a chunk that starts with text has its first line there
		if (lead == 0) {
			int en = find_crlf(b, n, 0);
			if (en > 0 && (ls < 0 || ls > en)) {
				ps = ls >= 0 ? 0 : -1, pe = ls >= 0 ? en : -1;
				if (ls < 0)
					ls = 0, le = en;
			}
		}
		if (ls < 0 || ls <= lead)
			return EINVAL;
		if (line_is(b, ls, le, "OK")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_IDENT;
		} else if (line_is(b, ls, le, "ERROR")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_IDENT;
			md->md_ident[0] = '\0';
		}
		if (ps >= 0) {
			const size_t h = strlen(md->md_ident);
			set_text(md->md_ident + h, (int)(sizeof(md->md_ident) - h), b + ps, pe - ps);
		}
		pos = n;
		if (md->md_await == 0)
			return 0;
	}
	if (md->md_await & (MODEM_AWAIT_CONFIG | MODEM_AWAIT_RESET)) {
		if (!next_line(b, n, &pos, &s, &e))
			return EINVAL;
		if (line_is(b, s, e, "OK")) {
			md->md_cfgstatus = 1;
			if (md->md_await & MODEM_AWAIT_RESET) {
				md->md_await &= (uint8_t)~MODEM_AWAIT_RESET;
				md->md_curcfg[0] = '\0';
				modem_update_parm(md, &md->md_parm, MODEM_PARM_CFG);
			} else {
				md->md_await &= (uint8_t)~MODEM_AWAIT_CONFIG;
				if (md->md_ident[0] == '\0') {
					mtx_lock(&md->md_lock);
					md->md_await |= MODEM_AWAIT_IDENT;
					(void)modem_write_cmd(md, "ATI3\n");
					mtx_unlock(&md->md_lock);
				}
			}
		} else if (line_is(b, s, e, "ERROR")) {
			md->md_cfgstatus = 2;
			md->md_await &= (uint8_t)~(MODEM_AWAIT_CONFIG | MODEM_AWAIT_RESET);
		}
		if (md->md_await == 0)
			return 0;
	}
	if (md->md_await & MODEM_AWAIT_ANSWER) {
		if (!next_line(b, n, &pos, &s, &e))
			return EINVAL;
		if (line_is(b, s, e, "CONNECT")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_ANSWER;
			md->md_speed = speed_after(b, s, e);
			md->md_dir = MODEM_DIR_IN;
			modem_call_direction = MODEM_DIR_IN;
			md->md_conntime = time_second;
			md->md_callstate = MODEM_CALL_CONNECTED;
		} else if (line_is(b, s, e, "NO CARRIER")) {
			// The call is over: nothing else would clear the bit, and
			// data mode would never run again.
			md->md_await &= (uint8_t)~MODEM_AWAIT_ANSWER;
			set_text(md->md_status, sizeof(md->md_status), b + s, e - s);
			md->md_callstate = MODEM_CALL_IDLE;
		}
		if (md->md_await == 0)
			return 0;
	}
	if (md->md_await & MODEM_AWAIT_DIAL) {
		if (!next_line(b, n, &pos, &s, &e))
			return EINVAL;
		if (line_is(b, s, e, "NO DIALTONE")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_DIAL;
			callout_stop(&md->md_dialans);
			strlcpy(md->md_status, "NO DIALTONE", sizeof(md->md_status));
			md->md_callstate = MODEM_CALL_IDLE;
			modem_dialout_err_handler(md);
		} else if (line_is(b, s, e, "NO ANSWER") || line_is(b, s, e, "NO CARRIER") || line_is(b, s, e, "BUSY")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_DIAL;
			callout_stop(&md->md_dialans);
			set_text(md->md_status, sizeof(md->md_status), b + s, e - s);
			md->md_callstate = MODEM_CALL_IDLE;
			modem_reset_interface_redial_delay(md, 0);
		} else if (line_is(b, s, e, "CONNECT")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_DIAL;
			md->md_speed = speed_after(b, s, e);
			md->md_dir = MODEM_DIR_OUT;
			modem_call_direction = MODEM_DIR_OUT;
			md->md_conntime = time_second;
			md->md_callstate = MODEM_CALL_CONNECTED;
			if (md->md_dialidx < md->md_ndial)
				md->md_dialidx++;
			callout_stop(&md->md_dialans);
		}
		if (md->md_await == 0)
			return 0;
	}
	if (md->md_await & MODEM_AWAIT_HANGUP) {
		if (!next_line(b, n, &pos, &s, &e))
			return EINVAL;
		if (line_is(b, s, e, "NO CARRIER")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_HANGUP;
			set_text(md->md_status, sizeof(md->md_status), b + s, e - s);
		} else if (line_is(b, s, e, "OK") || line_is(b, s, e, "ERROR")) {
			md->md_await &= (uint8_t)~MODEM_AWAIT_HANGUP;
		}
	}
	return 0;
}

void modem_process_dialout(void *arg)
{
	static const char op[] = "modem_process_dialout";
	auto *md = static_cast<struct modem_ifd *>(arg);
	if (is_down(md)) {
		log(LOG_INFO, "%s: ifd (%s), is disabled/missing, dial-out will be tried after enabling it\n", op,
		    md->md_ifd.ifd_name);
		return;
	}
	if (md->md_cfg_dir != MODEM_DIR_OUT) {
		log(LOG_ERR, "%s: ifd (%s), call direction %d\n", op, md->md_ifd.ifd_name, (int)md->md_cfg_dir);
		return;
	}
	mtx_lock(&md->md_lock);
	bool rearm = true;
	if (md->md_redial != 0) {
		md->md_redial--;
	} else if (md->md_callstate == MODEM_CALL_DIALING) {
	} else if (md->md_callstate != MODEM_CALL_IDLE) {
		rearm = false;
	} else if (md->md_ndial == 0) {
	} else if (md->md_dialidx == 0) {
		mtx_unlock(&md->md_lock);
		modem_dialout_err_handler(md);
		mtx_lock(&md->md_lock);
	} else {
		const char *num = md->md_dial[--md->md_dialidx];
		if (num == nullptr || num[0] == '\0') {
			log(LOG_ERR, "%s: ifd (%s), NULL dial string\n", op, md->md_ifd.ifd_name);
		} else {
			char cmd[4 + MODEM_DIALNUM_LEN + 2];
			snprintf(cmd, sizeof(cmd), "ATDT%s\n", num);
			md->md_callstate = MODEM_CALL_DIALING;
			strlcpy(md->md_dialnum, num, sizeof(md->md_dialnum));
			md->md_await |= MODEM_AWAIT_DIAL;
			(void)modem_write_cmd(md, cmd);
			callout_reset(&md->md_dialans, 60 * hz, modem_dialout_err_handler, md);
		}
	}
	mtx_unlock(&md->md_lock);
	if (rearm)
		callout_reset(&md->md_dialtick, hz, modem_process_dialout, md);
}

void modem_dialout_err_handler(void *arg)
{
	auto *md = static_cast<struct modem_ifd *>(arg);
	modem_reset_interface_redial_delay(md, 1);
	if (md->md_callstate == MODEM_CALL_DIALING) {
		modem_hangup(md, 0, false);
	} else if (md->md_dialer_cfg) {
		report_dialfail(md);
		md->md_dialidx = md->md_ndial;
	}
}

void modem_dialin_err_handler(void *arg)
{
	auto *md = static_cast<struct modem_ifd *>(arg);
	log(LOG_ERR, "%s: ifd (%s), No response from DAZU! Rejecting incoming call\n", "modem_dialin_err_handler",
	    md->md_ifd.ifd_name);
	if (md->md_callstate != MODEM_CALL_IDLE)
		modem_hangup(md, 0, false);
}

void modem_incoming_call(struct modem_ifd *md)
{
	if (md->md_callstate == MODEM_CALL_IDLE)
		md->md_await |= MODEM_AWAIT_ANSWER;
	report_incoming(md);
	callout_reset(&md->md_inans, 3 * hz, modem_dialin_err_handler, md);
}

int modem_call_connect(struct modem_ifd *md, int carrier)
{
	if (md == nullptr)
		return EINVAL;
	md->md_carrier_changes++;
	const bool dialout = md->md_cfg_dir == MODEM_DIR_OUT;
	if (carrier) {
		if (dialout) {
			md->md_ifd.ifd_flags &= ~MODEM_IFD_NOCARRIER;
			ifd_change(&md->md_ifd, 0x2);
			callout_stop(&md->md_dialtick);
			if (md->md_dialer_cfg)
				refresh_dialer(md, 1);
		} else {
			struct ifl_t *ifl = nullptr;
			const struct uppp_ifl *u = nullptr;
			if (if_modem_get_dialer(md, &ifl) != nullptr && ifl != nullptr && (u = uppp_ifl_of(ifl)) != nullptr &&
			    (u->ready_flags & UPPP_L1READY)) {
				log(LOG_ERR, "%s: incoming call on ifd (%s) dialer: %.*s already using this interface!\n",
				    "modem_call_connect", md->md_ifd.ifd_name, (int)dialer_len(md), md->md_dialer.name);
				return EINVAL;
			}
			md->md_ifd.ifd_flags &= ~MODEM_IFD_NOCARRIER;
			ifd_change(&md->md_ifd, 0x2);
			modem_incoming_call(md);
		}
		md->md_callstate = MODEM_CALL_CONNECTED;
		return 0;
	}
	md->md_ifd.ifd_flags |= MODEM_IFD_NOCARRIER;
	ifd_change(&md->md_ifd, 0x2);
	const bool torn = md->md_callstate == MODEM_CALL_CONNECTED;
	md->md_callstate = MODEM_CALL_IDLE;
	if (torn && md->md_dialer_cfg)
		refresh_dialer(md, 3);
	if (dialout)
		modem_process_dialout(md);
	md->md_curcfg[0] = '\0';
	modem_update_parm(md, &md->md_parm, MODEM_PARM_CFG);
	return 0;
}

void modem_call_disconnect(struct modem_ifd *md, int send_hangup) { modem_hangup(md, send_hangup, true); }

void modem_hangup(struct modem_ifd *md, int send_hangup, bool can_sleep)
{
	if (md == nullptr)
		return;
	if (md->md_callstate == MODEM_CALL_DIALING)
		callout_stop(&md->md_dialans);
	set_dtr(md, false);
	modem_wait(can_sleep);
	set_dtr(md, true);
	modem_wait(can_sleep);
	md->md_callstate = MODEM_CALL_IDLE;
	if (send_hangup) {
		mtx_lock(&md->md_lock);
		md->md_await = MODEM_AWAIT_HANGUP;
		(void)modem_write_cmd(md, HANGUP_CMD);
		mtx_unlock(&md->md_lock);
	}
	if (pending_modem_use_mode != 0) {
		modem_use_mode = pending_modem_use_mode;
		pending_modem_use_mode = 0;
	}
}

void modem_rts_async_opaque_handler(void *data, uint32_t len, uint8_t)
{
	static const char op[] = "modem_rts_async_opaque_handler";
	if (data == nullptr) {
		log(LOG_ERR, "%s: async_msg ptr is NULL\n", op);
		return;
	}
	const auto *b = static_cast<const uint8_t *>(data);
	// the index and the command must be there
	if (len <= offsetof(struct modem_async_msg, kind))
		return;
	uint16_t index;
	memcpy(&index, b, sizeof(index));
	const uint8_t cmd = b[offsetof(struct modem_async_msg, kind)];
	struct modem_ifd *md = modem_ifd_of(ifd_get_by_index(index));
	if (md == nullptr) {
		log(LOG_ERR, "%s: ifd_index=%u does not exist, cmd_type=%d rcvd\n", op, (unsigned)index, (int)cmd);
		return;
	}
	if (cmd == MODEM_CMD_ANSWER) {
		if (len < offsetof(struct modem_async_msg, body) + sizeof(uint32_t))
			return;
		uint32_t answer;
		memcpy(&answer, b + offsetof(struct modem_async_msg, body), sizeof(answer));
		modem_answer(md, answer);
		return;
	}
	if (cmd != MODEM_CMD_DIALSTR || len <= offsetof(struct modem_async_msg, body))
		return;
	const uint32_t at0 = offsetof(struct modem_async_msg, body);
	const uint8_t want = b[at0];
	clear_existing_dial_strings(md);
	if (want > 0) {
		md->md_dial = static_cast<char **>(malloc(sizeof(char *) * want, M_DIALERFLTLIST, M_NOWAIT | M_ZERO));
		if (md->md_dial == nullptr) {
			log(LOG_ERR, "%s: failed to allocate memory\n", op);
			return;
		}
	}
	uint32_t at = at0 + 1;
	uint8_t got = 0;
	while (got < want && at < len) {
		uint32_t end = at;
		while (end < len && b[end] != '\0')
			end++;
		const uint32_t slen = end - at;
		char *str = static_cast<char *>(malloc(slen + 1, M_DIALERFLTLIST, M_NOWAIT));
		if (str == nullptr) {
			log(LOG_ERR, "%s: failed to allocate memory\n", op);
			break;
		}
		// a dial string goes into an AT command: printable and short
		char tmp[MODEM_DIALNUM_LEN];
		set_text(tmp, sizeof(tmp), reinterpret_cast<const char *>(b + at), (int)slen);
		strlcpy(str, tmp, slen + 1);
		md->md_dial[got++] = str;
		md->md_ndial = got;
		at = end + 1;
	}
	md->md_dialidx = md->md_ndial;
	if (is_cell(md) && md->md_ndial > 0 && md->md_cellcb != nullptr) {
		md->md_cellcb(md, md->md_dial[0], (int)strlen(md->md_dial[0]), MODEM_CB_DIALSTRINGS, md->md_cellarg);
		if (md->md_cfg_dir == MODEM_DIR_OUT && md->md_callstate == MODEM_CALL_IDLE) {
			md->md_cellcb(md, md->md_dial[0], (int)strlen(md->md_dial[0]), MODEM_CB_DIAL, md->md_cellarg);
			md->md_callstate = MODEM_CALL_DIALING;
		}
	}
}

int modem_call_state_request(uint8_t req, int, uint32_t ifd_index)
{
	static const char op[] = "modem_call_state_handler";
	struct modem_ifd *md = modem_ifd_of(ifd_get_by_index((uint16_t)ifd_index));
	if (md == nullptr || ifd_index > 0xffff || !is_cell(md)) {
		log(LOG_ERR, "%s: ifd_index: %d ifd not found", op, (int)ifd_index);
		return EINVAL;
	}
	switch (req) {
	case 16:
		md->md_ifd.ifd_flags &= ~MODEM_IFD_NOCARRIER;
		ifd_change(&md->md_ifd, 0x2);
		if (md->md_dialer_cfg)
			refresh_dialer(md, 1);
		md->md_callstate = MODEM_CALL_CONNECTED;
		md->md_dir = MODEM_DIR_OUT;
		md->md_conntime = time_second;
		return 0;
	case 32:
	case 48:
		return 0;
	case 64: {
		md->md_ifd.ifd_flags |= MODEM_IFD_NOCARRIER;
		ifd_change(&md->md_ifd, 0x2);
		const bool torn = md->md_callstate == MODEM_CALL_CONNECTED;
		md->md_callstate = MODEM_CALL_IDLE;
		if (torn && md->md_dialer_cfg)
			refresh_dialer(md, 3);
		return 0;
	}
	default:
		log(LOG_ERR, "%s: unknown request: %d", op, (int)req);
		return EINVAL;
	}
}
