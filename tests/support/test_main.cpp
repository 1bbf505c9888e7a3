// The test executables end as the agent does: a WebRTC warm-up or a room
// close still running in a kept thread would otherwise crash in the exit
// handlers (OpenSSL's cleanup under a certificate being made).

#include <gmock/gmock.h>

#include "base/keep_until_exit.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  tl::end_process(RUN_ALL_TESTS());
}
