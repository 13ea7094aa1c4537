/*
 * Throws a broken invariant as `InternalError`, which owns its message text.
 */
#include "base/errors.hpp"

namespace zorbant {

void internal_failure(std::string_view message) { throw InternalError(std::string(message)); }

}  // namespace zorbant
