#ifndef TESTS_SYS_DEV_MII_KT_PHY_H_
#define TESTS_SYS_DEV_MII_KT_PHY_H_

// A clause 22 PHY as the management interface sees it, and a link partner
// at the other end of its cable: reset clears itself, the link bit of the
// status latches its loss until read, autonegotiation completes at once
// against what the partner offers, and the vendor status registers of the
// Marvell and Cicada parts report the outcome.
#include <cstdint>

struct kt_phy {
	enum kind_t { GENERIC, MARVELL, CICADA, TBI };
	kind_t kind = GENERIC;
	uint16_t id1 = 0, id2 = 0;
	uint16_t bmsr_caps = 0x7949;      // 10/100 both duplexes, autonegotiation, extended status
	uint16_t extsr = 0x3000;          // 1000BASE-T both duplexes
	uint16_t regs[32] = {};
	uint16_t page3[32] = {};          // Marvell LED page
	uint16_t page2_scr = 0;           // 88E1112 page 2 of the specific control
	// The cable and the partner.
	bool cable = true;                // the link would come up
	bool latched_down = false;        // the link went down since the status was read
	uint16_t partner_anar = 0x05E1;   // 10/100 both duplexes, pause
	uint16_t partner_gtcr = 0x0300;   // 1000BASE-T both duplexes
	bool partner_master = false;
	uint32_t writes = 0;              // register writes taken
	uint16_t last_written = 0xffff;   // the last register written
	uint32_t resets = 0;
	bool absent = false;              // reads float (0xffff)

	void init(kind_t k, uint16_t i1, uint16_t i2)
	{
		kind = k;
		id1 = i1;
		id2 = i2;
		for (uint16_t &r : regs)
			r = 0;
		regs[0] = 0x1140;             // autonegotiation on, full duplex, 1000
		regs[4] = 0x01E1;
		regs[9] = 0x0300;
		if (kind == TBI) {
			bmsr_caps = 0x0109;
			extsr = 0xC000;
		}
	}

	// What the two ends agree on: 1000 (2), 100 (1) or 10 (0), and duplex.
	bool resolve(int &speed, bool &fdx) const
	{
		uint16_t gt = regs[9] & partner_gtcr;
		uint16_t common = regs[4] & partner_anar;
		if (kind == TBI) {
			speed = 2;
			fdx = (regs[4] & 0x20) != 0;
			return true;
		}
		if (gt & 0x0200) {
			speed = 2, fdx = true;
		} else if (gt & 0x0100) {
			speed = 2, fdx = false;
		} else if (common & 0x0100) {
			speed = 1, fdx = true;
		} else if (common & 0x0080) {
			speed = 1, fdx = false;
		} else if (common & 0x0040) {
			speed = 0, fdx = true;
		} else if (common & 0x0020) {
			speed = 0, fdx = false;
		} else {
			return false;
		}
		return true;
	}

	bool aneg() const { return (regs[0] & 0x1000) != 0; }
	bool link_up() const
	{
		if (!cable || (regs[0] & 0x0C00) != 0)   // isolated or powered down
			return false;
		int s;
		bool f;
		return !aneg() || resolve(s, f);
	}
	// Speed and duplex in use: autonegotiated, else forced by the control.
	void current(int &speed, bool &fdx) const
	{
		if (aneg() && resolve(speed, fdx))
			return;
		speed = (regs[0] & 0x0040) ? 2 : (regs[0] & 0x2000) ? 1 : 0;
		fdx = (regs[0] & 0x0100) != 0;
	}

	void set_cable(bool on)
	{
		if (cable && !on)
			latched_down = true;
		cable = on;
	}

	uint16_t read(int reg)
	{
		if (absent || reg < 0 || reg > 31)
			return 0xffff;
		bool up = link_up();
		switch (reg) {
		case 1: {
			uint16_t v = bmsr_caps;
			if (up && !latched_down)
				v |= 0x0004;
			if (up && aneg())
				v |= 0x0020;
			latched_down = false;
			return v;
		}
		case 2: return id1;
		case 3: return id2;
		case 5: return up && aneg() ? (kind == TBI ? 0x0020 : partner_anar) : 0;
		case 10: {
			if (!up)
				return 0;
			uint16_t v = (uint16_t)((partner_gtcr & 0x0300) << 2);
			if (!partner_master)
				v |= 0x4000;          // this end resolved as master
			return v;
		}
		case 15: return extsr;
		}
		if (kind == MARVELL) {
			if ((reg == 16 || reg == 17) && regs[22] == 3)
				return page3[reg];
			if (reg == 16 && regs[22] == 2)
				return page2_scr;
			if (reg == 17) {
				if (!up)
					return 0;
				int s;
				bool f;
				current(s, f);
				return (uint16_t)((s == 2 ? 0x8000 : s == 1 ? 0x4000 : 0) | (f ? 0x2000 : 0) | 0x0C00);
			}
		}
		if (kind == CICADA && reg == 28) {
			int s = 0;
			bool f = false;
			if (up)
				current(s, f);
			return (uint16_t)((regs[28] & ~0x0038) | (s == 2 ? 0x10 : s == 1 ? 0x08 : 0) | (f ? 0x20 : 0));
		}
		return regs[reg];
	}

	void write(int reg, uint16_t v)
	{
		if (absent || reg < 0 || reg > 31)
			return;
		writes++;
		last_written = (uint16_t)reg;
		if (kind == MARVELL && (reg == 16 || reg == 17) && regs[22] == 3) {
			page3[reg] = v;
			return;
		}
		if (kind == MARVELL && reg == 16 && regs[22] == 2) {
			page2_scr = v;
			return;
		}
		if (reg == 0 && (v & 0x8000)) {
			resets++;
			v &= (uint16_t)~0x8000;    // done at once
		}
		if (reg == 0)
			v &= (uint16_t)~0x0200;    // restart taken
		regs[reg] = v;
	}
};

#endif
