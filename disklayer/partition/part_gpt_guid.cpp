// Random GUIDs for the GPT writer; C++ for the Boost random UUID generator.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "disklayer/partition/part_gpt.h"

extern "C" void new_random_guid(uint8_t guid[16])
{
  // A generator per call: seeded afresh from the system's entropy each time.
  boost::uuids::random_generator generator;
  const boost::uuids::uuid value = generator();
  // Stored mixed-endian: the first three groups little-endian, so that the
  // GUID read back from disk still carries its version and variant.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++)
    guid[i] = value.data[order[i]];
}
