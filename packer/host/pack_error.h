// The one error type of talven-pack: thrown with a one-line reason that the user sees as it is.
#pragma once

#include <stdexcept>

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
