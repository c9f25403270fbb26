/*
 * The constructor starts sockets and loads the interface; the destructor undoes both in reverse
 * order.
 */
#include "lib/tuq_sock_init.h"

#include "lib/tuq_sockapi.h"

namespace qev {

TSockInit::TSockInit() {
  WinsockStartup();
  LoadWinsockInterface(std::string());
}

TSockInit::~TSockInit() {
  ReleaseWinsockInterface();
  WinsockCleanup();
}

}  // namespace qev
