// The L2TP configuration tree: "l2tp global|group|tunnel|session OP ..."
// as message type 56. The configuration bytes travel in the daemon's own
// memory, so the program places them there (rtsock.cc); this file makes
// the message and reads the reply.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/l2tp/rtsock_l2tp_wire.h"

namespace {

const named KINDS[] = { { "tunnel", L2TP_SUB_TUNNEL }, { "session", L2TP_SUB_SESSION },
	{ "group", L2TP_SUB_TUN_GROUP }, { "global", L2TP_SUB_GLOBAL } };

// "A.B.C.D:PORT" into an endpoint, port and address in network order.
bool endpoint(const std::string &s, struct l2tp_sin &out)
{
	size_t c = s.rfind(':');
	rts_addr a;
	uint32_t port = 0;
	if (c == std::string::npos || !rts_parse_addr(s.substr(0, c), false, a) || a.af != 2 ||
	    !parse_u32(s.substr(c + 1), 0xffff, port))
		return false;
	memset(&out, 0, sizeof(out));
	out.len = sizeof(out);
	out.family = L2TP_AF_INET;
	be16enc(&out.port, (uint16_t)port);
	memcpy(&out.addr, a.bytes, 4);
	return true;
}

std::string endpoint_text(const uint8_t *p)
{
	return rts_addr_text(2, p + 4, 4, -1) + ":" + std::to_string(be16dec(p + 2));
}

} // namespace

bool rts_parse_l2tp(const std::vector<std::string> &w, rts_l2tp_words &out, std::string &err)
{
	static const named OPS[] = { { "add", 1 }, { "change", 2 }, { "delete", 3 }, { "get", 4 }, { "get-next", 5 } };
	uint8_t kind = 0, op = 0;
	if (w.size() < 3 || !lookup(KINDS, w[1], kind)) {
		err = "l2tp needs global, group, tunnel or session and an operation";
		return false;
	}
	if (!lookup(OPS, w[2], op)) {
		err = "unknown operation '" + w[2] + "'";
		return false;
	}
	struct l2tpm m;
	memset(&m, 0, sizeof(m));
	struct l2tp_sin local = {}, remote = {};
	std::string services;
	out.buffer = 0;
	out.config.clear();
	for (size_t i = 3; i < w.size(); i += 2) {
		if (i + 1 >= w.size()) {
			err = "'" + w[i] + "' needs a value";
			return false;
		}
		const std::string &k = w[i], &v = w[i + 1];
		uint32_t n = 0;
		bool ok = true;
		if (k == "pic" || k == "group" || k == "tunnel" || k == "session") {
			ok = parse_u32(v, 0xffff, n);
			if (k == "pic")
				m.l2tpm_pic_id = (uint16_t)n;
			else if (k == "group")
				m.l2tpm_tun_grp_id = (uint16_t)n;
			else if (k == "tunnel")
				m.l2tpm_tun_id = (uint16_t)n;
			else
				m.l2tpm_sess_id = (uint16_t)n;
		} else if (k == "unit") {
			ok = parse_u32(v, 0xffffffffu, n);
			m.l2tpm_ifl_index = n;
		} else if (k == "local") {
			ok = endpoint(v, local);
		} else if (k == "remote") {
			ok = endpoint(v, remote);
		} else if (k == "services") {
			ok = rts_device_name(v, 59, err);
			services = v;
		} else if (k == "config") {
			out.config = v;
		} else if (k == "buffer") {
			ok = parse_u32(v, L2TP_CFG_MAX, out.buffer);
		} else {
			err = "unknown word '" + k + "'";
			return false;
		}
		if (!ok) {
			if (err.empty())
				err = "bad " + k + " '" + v + "'";
			return false;
		}
	}
	uint32_t len = L2TPM_LEN + L2TP_ADDR_AREA + (services.empty() ? 0 : (uint32_t)services.size() + 1);
	len = (len + 3) & ~3u;
	out.msg.assign(len, 0);
	m.l2tpm_version = L2TPM_VERSION;
	m.l2tpm_type = RTS_TYPE_L2TP;
	m.l2tpm_op = op;
	m.l2tpm_len = len;
	m.l2tpm_seq = 1;
	m.l2tpm_addr_off = L2TPM_LEN;
	m.l2tpm_subtype = kind;
	m.l2tpm_af = L2TP_AF_INET;
	m.l2tpm_pic_name_present = services.empty() ? 0 : 1;
	memcpy(out.msg.data(), &m, sizeof(m));
	memcpy(out.msg.data() + L2TPM_LEN, &local, sizeof(local));
	memcpy(out.msg.data() + L2TPM_LEN + sizeof(local), &remote, sizeof(remote));
	if (!services.empty())
		memcpy(out.msg.data() + L2TPM_LEN + L2TP_ADDR_AREA, services.c_str(), services.size());
	return true;
}

void rts_l2tp_set_config(std::vector<uint8_t> &msg, uint32_t at, uint32_t len)
{
	auto *m = reinterpret_cast<struct l2tpm *>(msg.data());
	m->l2tpm_cfg_ptr = at;
	m->l2tpm_cfg_len = len;
}

std::string rts_l2tp_line(const uint8_t *p, size_t n, uint32_t *cfg_len)
{
	if (n < L2TPM_LEN || p[RTS_PLAIN_TYPE] != RTS_TYPE_L2TP)
		return "";
	struct l2tpm m;
	memcpy(&m, p, sizeof(m));
	*cfg_len = m.l2tpm_cfg_len;
	std::string s = "l2tp " + name_of(KINDS, m.l2tpm_subtype) + " op " + std::to_string(m.l2tpm_op);
	s += " pic " + std::to_string(m.l2tpm_pic_id);
	if (m.l2tpm_subtype != L2TP_SUB_GLOBAL)
		s += " group " + std::to_string(m.l2tpm_tun_grp_id);
	if (m.l2tpm_subtype == L2TP_SUB_TUNNEL || m.l2tpm_subtype == L2TP_SUB_SESSION)
		s += " tunnel " + std::to_string(m.l2tpm_tun_id);
	if (m.l2tpm_subtype == L2TP_SUB_SESSION)
		s += " session " + std::to_string(m.l2tpm_sess_id);
	if (n >= L2TPM_LEN + 16 && (m.l2tpm_subtype == L2TP_SUB_TUNNEL || m.l2tpm_subtype == L2TP_SUB_SESSION))
		s += " local " + endpoint_text(p + L2TPM_LEN);
	if (n >= L2TPM_LEN + 32 && m.l2tpm_subtype == L2TP_SUB_TUNNEL)
		s += " remote " + endpoint_text(p + L2TPM_LEN + 16);
	s += " config-length " + std::to_string(m.l2tpm_cfg_len);
	return s;
}
