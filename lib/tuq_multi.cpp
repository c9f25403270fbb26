#include "lib/tuq_multi.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

TEventManual::TEventManual() : f_Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (f_Fd < 0) throw EWaiterException(std::string("Cannot create event: ") + std::strerror(errno));
}

TEventManual::~TEventManual() { close(f_Fd); }

void TEventManual::SetEvent() noexcept {
  const uint64_t one = 1;
  // A full counter already means "set"; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = write(f_Fd, &one, sizeof(one));
}

void TEventManual::ResetEvent() noexcept {
  // One read takes the whole counter back to zero.
  uint64_t value;
  [[maybe_unused]] const ssize_t n = read(f_Fd, &value, sizeof(value));
}

bool TEventManual::IsSet() const {
  pollfd p{f_Fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace qev
