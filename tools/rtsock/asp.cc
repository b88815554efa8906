// A services card's configuration blob: "asp OP KIND ID ..." as message
// type 53. The blob travels in the daemon's own memory, so the program
// places it there (rtsock.cc); this file makes the message and reads the
// reply.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/aggr/rtsock_asp_wire.h"

bool rts_parse_asp(const std::vector<std::string> &w, rts_l2tp_words &out, std::string &err)
{
	static const named OPS[] = { { "add", 1 }, { "change", 2 }, { "delete", 3 }, { "get", 4 }, { "get-next", 5 } };
	uint8_t op = 0;
	uint32_t kind = 0, id = 0;
	if (w.size() < 4 || !lookup(OPS, w[1], op)) {
		err = "asp needs an operation, a kind and an id";
		return false;
	}
	if (!parse_u32(w[2], 0xffff, kind) || !parse_u32(w[3], 0xffff, id)) {
		err = "bad kind or id";
		return false;
	}
	struct aspm m;
	memset(&m, 0, sizeof(m));
	out.buffer = 0;
	out.config.clear();
	for (size_t i = 4; i < w.size(); i += 2) {
		if (i + 1 >= w.size()) {
			err = "'" + w[i] + "' needs a value";
			return false;
		}
		const std::string &k = w[i], &v = w[i + 1];
		uint32_t n = 0;
		bool ok = true;
		if (k == "selector" || k == "extra") {
			ok = parse_u32(v, 0xffff, n);
			(k == "selector" ? m.selector : m.extra) = (uint16_t)n;
		} else if (k == "config") {
			out.config = v;
		} else if (k == "buffer") {
			ok = parse_u32(v, ASP_CFG_MAX, out.buffer);
		} else {
			err = "unknown word '" + k + "'";
			return false;
		}
		if (!ok) {
			err = "bad " + k + " '" + v + "'";
			return false;
		}
	}
	m.version = ASP_VERSION;
	m.type = RTS_TYPE_ASP;
	m.op = op;
	m.len = ASPM_LEN;
	m.seq = 1;
	m.hdrlen = ASPM_LEN;
	m.kind = (uint16_t)kind;
	m.id = (uint16_t)id;
	out.msg.assign(ASPM_LEN, 0);
	memcpy(out.msg.data(), &m, sizeof(m));
	return true;
}

void rts_asp_set_blob(std::vector<uint8_t> &msg, uint32_t at, uint32_t len)
{
	auto *m = reinterpret_cast<struct aspm *>(msg.data());
	m->blob_ptr = at;
	m->blob_len = len;
}

std::string rts_asp_line(const uint8_t *p, size_t n, uint32_t *blob_len)
{
	if (n < ASPM_LEN || p[RTS_PLAIN_TYPE] != RTS_TYPE_ASP)
		return "";
	struct aspm m;
	memcpy(&m, p, sizeof(m));
	*blob_len = m.blob_len;
	return "asp op " + std::to_string(m.op) + " kind " + std::to_string(m.kind) + " id " + std::to_string(m.id) +
	       " selector " + std::to_string(m.selector) + " extra " + std::to_string(m.extra) + " config-length " +
	       std::to_string(m.blob_len);
}
