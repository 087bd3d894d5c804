// Execution with a bound on its work, for the fuzz target and the tests: a template may loop or
// call far more often than any page needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/htmltemplate.h"

namespace htmltemplate::internal {

// As execute(), but fails once more than `max_steps` nodes have run (0: no bound).
std::string execute_bounded(const Set& set, std::string_view name, const Value& data, Writer& out,
                            std::uint64_t max_steps);

}  // namespace htmltemplate::internal
