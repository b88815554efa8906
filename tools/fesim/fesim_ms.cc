// The IFD ioctl of a service card's device, decoded by its command.
#include "tools/fesim/fesim_ms.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "sys/netpfe/ifmedia/if_pfe_ms_wire.h"
#include "sys/sys/endian.h"

namespace fesim {

namespace {

// Turns a service card's IFD ioctl message into a state record of named fields. decode_ms_ioctl()
// accepts one type, subtype and exact size, copies the body into a union and picks the member to
// read by the command in its head. Multi-byte fields are read big-endian except f27, which is
// little-endian.
std::string num(uint64_t v) { return std::to_string(v); }

} // namespace

bool decode_ms_ioctl(const ipc_msg &m, state_record &r)
{
	if (m.type != 3 || m.subtype != 10 || m.body.size() != IF_MSG_MS_IOCTL_LEN)
		return false;
	union if_msg_ms_ioctl b;
	memcpy(b.bytes, m.body.data(), sizeof(b.bytes));
	r.kind = "device";
	r.name = "IFD ioctl";
	r.fields = { { "index", num(be32dec(b.head.ifd_index)) }, { "ioctl", num(b.head.cmd) }, { "ms", "1" } };
	auto add = [&](const char *k, uint64_t v) { r.fields.push_back({ k, num(v) }); };
	auto addx = [&](const char *k, uint64_t v) { r.fields.push_back({ k, hexnum(v) }); };
	switch (b.head.cmd) {
	case IF_MS_CMD_CONFIG: {
		const struct if_msg_ms_config &c = b.config;
		add("f1", c.f1);
		add("f2", c.f2);
		add("mtu", be16dec(c.mtu));
		add("f7", c.f7);
		add("f8", be16dec(c.f8));
		add("password_len", be32dec(c.pw_len));
		static const char *const addr[5] = { "pic_addr", "scc_addr", "lcc_addr", "addr19", "addr20" };
		for (int i = 0; i < 5; i++)
			addx(addr[i], be32dec(c.tnp_addr[i]));
		add("f9", be32dec(c.f9));
		add("f6", c.f6);
		add("f25", c.f25);
		add("f11", c.f11);
		add("f12", c.f12);
		add("f21", c.f21);
		add("svc_flag", c.svc_flag);
		add("f26", c.f26);
		add("f27", le16dec(c.f27_le));
		// The secret stays with the engine: the record keeps zeros.
		r.redact_at = offsetof(struct if_msg_ms_config, pw);
		r.redact_len = sizeof(c.pw);
		break;
	}
	case IF_MS_CMD_UNIT:
		add("unit", be32dec(b.unit.f13));
		break;
	case IF_MS_CMD_SERVICE:
		add("f3", b.service.f3);
		add("f4", b.service.f4);
		add("f5", b.service.f5);
		add("f23", b.service.f23);
		add("f22", be32dec(b.service.f22));
		break;
	case IF_MS_CMD_REDUNDANCY:
		add("peer", be32dec(b.redundancy.f24));
		break;
	case IF_MS_CMD_SVCSET: {
		const uint32_t n = be32dec(b.svcset.count);
		add("count", n);
		add("mode", be32dec(b.svcset.mode));
		std::string names;
		// The count is reported as sent, but entries are read only up to IF_MS_SVCSET_MAX, so a
		// larger count cannot lead past the array.
		for (uint32_t i = 0; i < n && i < IF_MS_SVCSET_MAX; i++) {
			const uint8_t *nm = b.svcset.e[i].name;
			size_t l = 0;
			// A name that fills its field has no terminator, so the field's size ends the scan
			// too.
			while (l < IF_MS_SVCSET_NAME && nm[l] != 0)
				l++;
			names += (i ? "," : "") + std::string(reinterpret_cast<const char *>(nm), l);
		}
		r.fields.push_back({ "sets", names });
		break;
	}
	// An unknown command still gives a record, holding just index, ioctl and ms.
	default:
		break;
	}
	r.whole = true;
	return true;
}

} // namespace fesim
