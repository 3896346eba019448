#pragma once
// Helpers of the job workers (LocalService::Impl::jobWorkerLoop) that need
// no service state.

#include <string>
#include <string_view>

namespace ravo {

// The error message a rejected job keeps: the failure's text, or "Job failed
// without a message" for an empty one, so that the state file reads back.
std::string jobFailureMessage(std::string_view what);

}  // namespace ravo
