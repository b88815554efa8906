/*
 * Gives the register numbers of a clause 22 PHY and the masks of their bits as compile-time
 * constants, and cuts the two identifier words into OUI, model and revision. The PHY drivers hand
 * the numbers to PHY_READ and PHY_WRITE and test or build the 16-bit values with the masks. Bit
 * positions matter beyond their own register: mii_phy_auto shifts status and extended-status bits
 * straight into the advertisement registers.
 */
#ifndef _DEV_MII_MII_H_
#define _DEV_MII_MII_H_

// Registers of a clause 22 PHY and the bits the drivers use.
#include <cstdint>

inline constexpr int MII_NPHY = 32;

inline constexpr int MII_BMCR = 0;
inline constexpr uint16_t BMCR_RESET = 0x8000, BMCR_LOOP = 0x4000, BMCR_SPEED0 = 0x2000, BMCR_AUTOEN = 0x1000,
			  BMCR_PDOWN = 0x0800, BMCR_ISO = 0x0400, BMCR_STARTNEG = 0x0200, BMCR_FDX = 0x0100,
			  BMCR_SPEED1 = 0x0040;
// Ten megabit is the absence of both speed bits, so BMCR_S10 cannot be tested with an AND.
inline constexpr uint16_t BMCR_S10 = 0, BMCR_S100 = BMCR_SPEED0, BMCR_S1000 = BMCR_SPEED1;

inline constexpr int MII_BMSR = 1;
inline constexpr uint16_t BMSR_100T4 = 0x8000, BMSR_100TXFDX = 0x4000, BMSR_100TXHDX = 0x2000,
			  BMSR_10TFDX = 0x1000, BMSR_10THDX = 0x0800, BMSR_EXTSTAT = 0x0100, BMSR_ACOMP = 0x0020,
			  BMSR_ANEG = 0x0008, BMSR_LINK = 0x0004;
inline constexpr uint16_t BMSR_MEDIAMASK = 0xFE00;   // 0xFF00 less the extended-status bit
inline constexpr uint16_t BMSR_ANSWER = 0xFF00;      // some bit here: a PHY answers

inline constexpr int MII_PHYIDR1 = 2, MII_PHYIDR2 = 3;
inline constexpr int MII_ANAR = 4, MII_ANLPAR = 5;
inline constexpr uint16_t ANAR_NP = 0x8000, ANAR_X_PAUSE_ASYM = 0x0800, ANAR_FC = 0x0400, ANAR_T4 = 0x0200,
			  ANAR_TX_FD = 0x0100, ANAR_TX = 0x0080, ANAR_10_FD = 0x0040, ANAR_10 = 0x0020, ANAR_CSMA = 0x0001;
inline constexpr uint16_t ANAR_PAUSE_MASK = 0x0C00;
// Register 4 again, with another layout for 1000BASE-X: 0x0020 is full duplex here but half-duplex
// 10BASE-T above.
inline constexpr uint16_t ANAR_X_FD = 0x0020, ANAR_X_HD = 0x0040, ANAR_X_PAUSE_TOWARDS = 0x0180;
inline constexpr uint16_t ANLPAR_X_FD = 0x0020;

inline constexpr int MII_100T2CR = 9;    // GTCR
inline constexpr uint16_t GTCR_MAN_MS = 0x1000, GTCR_ADV_MS = 0x0800, GTCR_ADV_1000TFDX = 0x0200,
			  GTCR_ADV_1000THDX = 0x0100;
inline constexpr int MII_100T2SR = 10;   // GTSR
inline constexpr uint16_t GTSR_MS_RES = 0x4000, GTSR_LP_1000TFDX = 0x0800, GTSR_LP_1000THDX = 0x0400;

inline constexpr int MII_EXTSR = 15;
inline constexpr uint16_t EXTSR_1000XFDX = 0x8000, EXTSR_1000XHDX = 0x4000, EXTSR_1000TFDX = 0x2000,
			  EXTSR_1000THDX = 0x1000;
inline constexpr uint16_t EXTSR_MEDIAMASK = 0xF000;

// Identifier words: OUI, model, revision.
inline constexpr uint32_t MII_OUI(uint16_t id1, uint16_t id2) { return (uint32_t)id1 << 6 | (uint32_t)id2 >> 10; }
// Identifier words 0x1234 and 0x5678 give OUI 0x48d15, model 0x27 and revision 8.
inline constexpr uint32_t MII_MODEL(uint16_t id2) { return ((uint32_t)id2 >> 4) & 0x3f; }
inline constexpr uint32_t MII_REV(uint16_t id2) { return (uint32_t)id2 & 0xf; }

#endif
