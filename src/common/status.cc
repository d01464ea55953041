/*
 * Ends the process when a failed Result's value is read.
 */
#include "common/status.h"

#include <unistd.h>

#include <cstdlib>

namespace common {
namespace internal {

void DieOnValueOfError(const Status& status) {
  const std::string text = "Result value read from an error: " + status.message() + "\n";
  // Written directly, as abort need not flush buffered output.
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::abort();
}

}  // namespace internal
}  // namespace common
