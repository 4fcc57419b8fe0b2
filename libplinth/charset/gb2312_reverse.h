// The reverse of gUCS2Table, generated with it: the GB2312 code of each UCS-2
// unit from 0x80 up, the cell the table walk finds first. About 27 KiB of
// read-only data instead of a 128 KiB direct table.
#ifndef PLINTH_CHARSET_GB2312_REVERSE_H
#define PLINTH_CHARSET_GB2312_REVERSE_H

#include <stdint.h>

namespace plinth {

constexpr int kGbUnitWords = 65536 / 32;

// Bit u % 32 of word u / 32: unit u has a cell.
extern const uint32_t kGbUnitBits[kGbUnitWords];
// Codes of the units below word w's first unit that have a cell.
extern const uint16_t kGbUnitBase[kGbUnitWords];
// Lead byte << 8 | trail byte, in unit order.
extern const uint16_t kGbCodes[];

// The unit's GB2312 code, or 0 when GB2312 lacks it.
inline uint16_t gb2312_code_of(uint16_t unit)
{
	const uint32_t word = kGbUnitBits[unit / 32];
	const uint32_t below = word & ((uint32_t{1} << (unit % 32)) - 1);
	if ((word >> (unit % 32) & 1) == 0)
		return 0;
	return kGbCodes[kGbUnitBase[unit / 32] + __builtin_popcount(below)];
}

} // namespace plinth

#endif
