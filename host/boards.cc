// Board profiles: the ids the product line's loader can report.
#include "host/machine.h"

namespace {
const host_board boards[] = {
	{0x534, "zt1100-48p", 512, 0xddb4}, {0x535, "zt1100-48t", 512, 0xddb4}, {0x536, "zt1100-24p", 512, 0xddb4},
	{0x537, "zt1100-24t", 512, 0xddb4}, {0x54d, "zt1100-c-12t", 512, 0xdd54}, {0x54e, "zt1100-c-12p", 512, 0xdd54},
	{0x550, "zt1100-24t-dc", 512, 0xddb4}, {0x9eb, "zt1400-48p", 1024, 0}, {0x9ec, "zt1400-48t", 1024, 0},
	{0x9ed, "zt1400-24p", 1024, 0}, {0x9ee, "zt1400-24t", 1024, 0}, {0x9ef, "zt1400-48-bf", 1024, 0},
	{0x9f0, "zt1400-24-dc", 1024, 0},
};
}

const host_board *host_board_find(uint32_t id)
{
	for (const host_board &b : boards)
		if (b.id == id)
			return &b;
	return nullptr;
}
