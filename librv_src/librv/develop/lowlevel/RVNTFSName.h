// NTFS names (UTF-16LE units) to UTF-8 without iconv, for the MFT walk that
// converts one or more names per record.
#ifndef RV_RVNTFSNAME_H
#define RV_RVNTFSNAME_H

#include <cstdint>

// Converts up to count units (stopping at a zero unit) into out, capacity
// bytes with room for the zero terminator, exactly as iconv converts
// UTF-16LE to UTF-8. The byte count without the terminator; -1 (out holding
// an empty text) on a lone surrogate or when the text does not fit, where
// iconv fails too.
int NTFSNameToUTF8(const uint16_t *units, int count, char *out, int capacity);

#endif
