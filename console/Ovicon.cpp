#include "console/tuq_qev_cli_main.h"
#include "console/tuq_qev_cli_signals.h"

int main(int argc, char** argv) {
  // Before anything else: a stop signal from the first instant ends the
  // command as one that comes later does.
  qev::TQEVConsoleSignals::BlockHandledSignals();
  return qev::QEVConsoleMain(argc, argv);
}
