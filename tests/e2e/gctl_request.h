// A geom.ctl request and its parameter table laid out in a call's segment
// as a program lays them out, sent through the system-call bridge.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/gctl.h"
#include "tools/libsyscall/libsyscall.h"

namespace gctl_test {

// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;
// [request 36][table at 64][names and values from 1024][error buffer last]
constexpr uint32_t TABLE_OFF = 64, DATA_OFF = 1024, SEG_LEN = 20480, ERROR_OFF = SEG_LEN - 512;

struct param {
	std::string name;       // the name's bytes; nlen is their count plus a NUL unless given
	std::string value;
	int flag = sysabi::SYS_GCTL_PARAM_RD | sysabi::SYS_GCTL_PARAM_ASCII;
	int32_t len = -1;       // -1: the value's bytes plus its NUL when it is text
	int32_t nlen = -1;
	bool name_nul = true;
};

struct request {
	std::vector<param> params;
	uint32_t version = sysabi::SYS_GCTL_VERSION;
	uint32_t lerror = 256;
	uint32_t error = SEG0 + ERROR_OFF;
	uint32_t table = SEG0 + TABLE_OFF;
	int32_t narg = -1;      // -1: the table's length
};

struct answer {
	int error;
	std::string text;                   // the error text the kernel left
	std::vector<std::string> values;    // each parameter's value after the call
};

inline answer send(libsyscall::conn &c, uint32_t fd, const request &rq)
{
	using libsyscall::arg;
	std::vector<uint8_t> seg(SEG_LEN, 0);
	gctl_ureq u = {};
	u.version = rq.version;
	u.narg = rq.narg >= 0 ? (uint32_t)rq.narg : (uint32_t)rq.params.size();
	u.arg = rq.table;
	u.lerror = rq.lerror;
	u.error = rq.error;
	memcpy(seg.data(), &u, sizeof(u));
	uint32_t at = DATA_OFF;
	std::vector<std::pair<uint32_t, size_t>> where;
	for (size_t i = 0; i < rq.params.size(); i++) {
		const param &p = rq.params[i];
		gctl_uarg a = {};
		std::string name = p.name + (p.name_nul ? std::string(1, '\0') : std::string());
		a.nlen = p.nlen >= 0 ? (uint32_t)p.nlen : (uint32_t)name.size();
		a.name = SEG0 + at;
		memcpy(seg.data() + at, name.data(), name.size());
		at += (uint32_t)name.size() + 1;
		bool text = p.flag & sysabi::SYS_GCTL_PARAM_ASCII;
		a.len = p.len >= 0 ? p.len : (int32_t)(p.value.size() + (text ? 1 : 0));
		a.value = SEG0 + at;
		a.flag = p.flag;
		memcpy(seg.data() + at, p.value.data(), p.value.size());
		where.push_back({ at, p.value.size() });
		at += (uint32_t)p.value.size() + 1;
		memcpy(seg.data() + TABLE_OFF + i * sizeof(a), &a, sizeof(a));
	}
	answer r;
	r.error = c.call(sysabi::CALL_ioctl,
			 { arg::value_of(fd), arg::value_of(sysabi::SYS_GEOM_CTL), arg::inout(seg.data(), SEG_LEN) })
		      .error;
	r.text = std::string((char *)seg.data() + ERROR_OFF, strnlen((char *)seg.data() + ERROR_OFF, 512));
	for (auto &w : where)
		r.values.push_back(std::string((char *)seg.data() + w.first, w.second));
	return r;
}

inline param text(const std::string &name, const std::string &value)
{
	param p;
	p.name = name;
	p.value = value;
	return p;
}

// A value of bytes, readable by the kernel.
inline param bytes(const std::string &name, const std::string &value, int flag = sysabi::SYS_GCTL_PARAM_RD)
{
	param p;
	p.name = name;
	p.value = value;
	p.flag = flag;
	return p;
}

} // namespace gctl_test
