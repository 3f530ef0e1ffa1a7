#pragma once
// Random numbers from the system entropy source.

namespace stl {
namespace random {

// Uniform from min to max, both included. Each call seeds a fresh MT19937 from a fresh random
// device, so calls share no state and may come from any thread.
template <typename T>
T random(T min, T max);

template <>
int random<int>(int min, int max);

// Does nothing: there is no shared generator.
void seed(int value);

} // namespace random
} // namespace stl
