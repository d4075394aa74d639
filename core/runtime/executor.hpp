#pragma once
// Asio 1.22's any_executor::target<T>() casts to T without looking at what it
// holds: asked for the wrong type it gives the bytes of another executor.
#include <typeinfo>

#include <asio/any_io_executor.hpp>

namespace halvane::runtime::detail {

// The executor `executor` holds when it is an Executor, else none.
template <class Executor>
const Executor* target_of(const asio::any_io_executor& executor) {
  return executor.target_type() == typeid(Executor) ? executor.target<Executor>() : nullptr;
}

}  // namespace halvane::runtime::detail
