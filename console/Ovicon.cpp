#include "console/tuq_qev_cli_main.h"

int main(int argc, char** argv) {
  return qev::QEVConsoleMain(argc, argv);
}
