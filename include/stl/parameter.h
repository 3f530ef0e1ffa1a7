#pragma once
// A value that remembers whether a change altered it.

#include <utility>

namespace stl {

// set() raises the changed flag only when the new value differs (by the type's own ==); nothing
// but clearChanged() lowers it. The owner of a record clears the flag once it consumed the change.
template <typename T>
class Parameter {
public:
    Parameter() = default;
    // Starts from the zero value with the flag down, then sets `value`.
    Parameter(T const& value) { set(value); }

    Parameter(Parameter const&) = default;
    Parameter(Parameter&&) = default;
    Parameter& operator=(Parameter const&) = default;
    Parameter& operator=(Parameter&&) = default;

    void set(T const& value)
    {
        if (!(m_value == value)) {
            m_value = value;
            m_changed = true;
        }
    }
    void set(T&& value)
    {
        if (!(m_value == value)) {
            m_value = std::move(value);
            m_changed = true;
        }
    }
    // Takes the other's value by the set rule; its flag is not copied.
    void set(Parameter const& other) { set(other.m_value); }

    T const& get() const { return m_value; }
    T const& value() const { return m_value; }
    bool isChanged() const { return m_changed; }
    void clearChanged() { m_changed = false; }
    void markChanged() { m_changed = true; }

private:
    T m_value{};
    bool m_changed = false;
};

} // namespace stl
