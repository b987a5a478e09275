// The sport of an event. Codes are stable: they are compared and stored by name
// in an event's configuration, and the code order is the matching order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pellix {

enum class Discipline : std::uint8_t {
  Moto = 0,
  Auto = 1,
  Kart = 2,
  Rally = 3,
  Motocross = 4,
  Running = 5,
  Cycling = 6,
  Triathlon = 7,
  Gymnastics = 8,
  Other = 9,
  Aviation = 10,
};

inline constexpr std::array<std::string_view, 11> kDisciplineNames = {
    "moto",    "auto",      "kart",       "rally", "motocross", "running",
    "cycling", "triathlon", "gymnastics", "other", "aviation"};

// The stored lower-case name of a discipline.
constexpr std::string_view discipline_name(Discipline d) {
  return kDisciplineNames[static_cast<std::size_t>(d)];
}

constexpr int discipline_code(Discipline d) { return static_cast<int>(d); }

}  // namespace pellix
