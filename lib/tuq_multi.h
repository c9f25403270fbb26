// The interrupt event of the waiters: a manual-reset event that another
// thread sets to cut a wait short.
#pragma once

namespace qev {

class TEventManual {
 public:
  // Starts non-signalled.
  TEventManual();
  ~TEventManual();
  TEventManual(const TEventManual&) = delete;
  TEventManual& operator=(const TEventManual&) = delete;

  // Any thread may call this; it stays set until Reset.
  void SetEvent() noexcept;
  void ResetEvent() noexcept;
  bool IsSet() const;
  // The descriptor that becomes readable while the event is set.
  int Handle() const { return f_Fd; }

 private:
  int f_Fd;
};

}  // namespace qev
