// Drawn race photos for the readers: light number plates with dark numbers in
// the embedded font, on a darker textured ground whose luma stays below the
// readers' light threshold, so every plate is the only light area around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace pellix::test {

// A plate: its rectangle in the photo and the number drawn in its middle,
// the digits about 40 % of the plate's height.
struct Plate {
  std::string number;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// An RGB photo w × h with the plates drawn in order, deterministic for a seed.
Image draw_plate_photo(std::uint32_t w, std::uint32_t h, const std::vector<Plate>& plates, std::uint32_t seed = 1);

}  // namespace pellix::test
