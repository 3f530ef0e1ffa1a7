#pragma once
// One process-wide object of a type, made on first use.

namespace stl {

template <typename T>
class Singleton {
public:
    // Constructed once on the first call (concurrent first calls wait for it), destroyed after main returns.
    static T& instance()
    {
        static T object;
        return object;
    }

    Singleton() = delete;
};

} // namespace stl
