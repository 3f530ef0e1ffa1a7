#include "stl/random.h"

#include <random>

namespace stl {
namespace random {

template <>
int random<int>(int min, int max)
{
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(generator);
}

void seed(int)
{
}

} // namespace random
} // namespace stl
